#include "support/prom_text.h"

#include <charconv>
#include <regex>

namespace tarv::test {

namespace {

using Result = boost::system::result<PromPage, std::string>;

Result Fail(size_t lineNo, std::string_view line, const std::string& why) {
  return Result(boost::system::in_place_error,
                "line " + std::to_string(lineNo) + " \"" + std::string(line) + "\": " + why);
}

// Checks the label block "{a="x",b="y"}" from `pos` and returns the index past it, or npos.
size_t SkipLabels(std::string_view line, size_t pos) {
  static const std::regex name("[a-zA-Z_][a-zA-Z0-9_]*");
  if (pos >= line.size() || line[pos] != '{') return pos;
  ++pos;
  for (;;) {
    const size_t eq = line.find('=', pos);
    if (eq == std::string_view::npos) return std::string_view::npos;
    if (!std::regex_match(std::string(line.substr(pos, eq - pos)), name)) return std::string_view::npos;
    pos = eq + 1;
    if (pos >= line.size() || line[pos] != '"') return std::string_view::npos;
    ++pos;
    for (;;) {
      if (pos >= line.size()) return std::string_view::npos;
      const char c = line[pos];
      if (c == '"') break;
      if (c == '\\') {
        if (pos + 1 >= line.size()) return std::string_view::npos;
        const char e = line[pos + 1];
        if (e != '\\' && e != '"' && e != 'n') return std::string_view::npos;
        pos += 2;
        continue;
      }
      ++pos;
    }
    ++pos;  // the closing quote
    if (pos < line.size() && line[pos] == ',') {
      ++pos;
      continue;
    }
    if (pos < line.size() && line[pos] == '}') return pos + 1;
    return std::string_view::npos;
  }
}

std::string UnescapeHelp(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size()) {
      out += s[i + 1] == 'n' ? '\n' : s[i + 1];
      ++i;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

Result ParsePromText(std::string_view text) {
  static const std::regex help(R"(# HELP ([a-zA-Z_:][a-zA-Z0-9_:]*) (.*))");
  static const std::regex type(R"(# TYPE ([a-zA-Z_:][a-zA-Z0-9_:]*) (counter|gauge))");
  static const std::regex metricName("[a-zA-Z_:][a-zA-Z0-9_:]*");
  PromPage page;
  std::string family, announced;
  size_t lineNo = 0;
  while (!text.empty()) {
    ++lineNo;
    const size_t end = text.find('\n');
    if (end == std::string_view::npos) return Fail(lineNo, text, "no newline at the end");
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end + 1);
    std::smatch m;
    const std::string owned(line);
    if (line.starts_with("# HELP ")) {
      if (!std::regex_match(owned, m, help)) return Fail(lineNo, line, "malformed HELP");
      if (page.help.contains(m[1])) return Fail(lineNo, line, "family described twice");
      page.help[m[1]] = UnescapeHelp(m[2].str());
      announced = m[1];
      family.clear();
      continue;
    }
    if (line.starts_with("# TYPE ")) {
      if (!std::regex_match(owned, m, type)) return Fail(lineNo, line, "malformed TYPE");
      if (m[1] != announced) return Fail(lineNo, line, "TYPE does not follow its HELP");
      page.types[m[1]] = m[2];
      family = m[1];
      announced.clear();
      continue;
    }
    if (line.starts_with("#")) return Fail(lineNo, line, "unexpected comment");
    const size_t nameEnd = std::min(line.find('{'), line.find(' '));
    if (nameEnd == std::string_view::npos) return Fail(lineNo, line, "no value");
    const std::string name(line.substr(0, nameEnd));
    if (!std::regex_match(name, metricName)) return Fail(lineNo, line, "bad metric name");
    if (name != family) return Fail(lineNo, line, "sample outside its family (current: " + family + ")");
    const size_t labelsEnd = SkipLabels(line, nameEnd);
    if (labelsEnd == std::string_view::npos) return Fail(lineNo, line, "malformed labels");
    if (labelsEnd >= line.size() || line[labelsEnd] != ' ') return Fail(lineNo, line, "no blank before the value");
    const std::string_view valueText = line.substr(labelsEnd + 1);
    double value = 0;
    auto [ptr, ec] = std::from_chars(valueText.data(), valueText.data() + valueText.size(), value);
    if (ec != std::errc() || ptr != valueText.data() + valueText.size()) return Fail(lineNo, line, "bad value");
    if (!page.samples.emplace(std::string(line.substr(0, labelsEnd)), value).second) {
      return Fail(lineNo, line, "series written twice");
    }
  }
  return page;
}

}  // namespace tarv::test
