#include "util/metrics/exposition.h"

#include <iterator>

#include <fmt/format.h>

namespace tarv::util::metrics {

std::string EscapeLabelValue(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string EscapeHelp(std::string_view help) {
  std::string out;
  out.reserve(help.size());
  for (char c : help) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      default:
        out += c;
    }
  }
  return out;
}

void TextWriter::Family(std::string_view name, Type type, std::string_view help) {
  fmt::format_to(std::back_inserter(out_), "# HELP {} {}\n# TYPE {} {}\n", name, EscapeHelp(help), name,
                 type == Type::kCounter ? "counter" : "gauge");
}

void TextWriter::SampleHead(std::string_view name, const Labels& labels) {
  out_ += name;
  if (labels.empty()) return;
  out_ += '{';
  bool first = true;
  for (const auto& [label, value] : labels) {
    if (!first) out_ += ',';
    first = false;
    fmt::format_to(std::back_inserter(out_), "{}=\"{}\"", label, EscapeLabelValue(value));
  }
  out_ += '}';
}

void TextWriter::Sample(std::string_view name, const Labels& labels, int64_t value) {
  SampleHead(name, labels);
  fmt::format_to(std::back_inserter(out_), " {}\n", value);
}

void TextWriter::Sample(std::string_view name, const Labels& labels, uint64_t value) {
  SampleHead(name, labels);
  fmt::format_to(std::back_inserter(out_), " {}\n", value);
}

}  // namespace tarv::util::metrics
