#include "util/metrics/exposition.h"

#include <iterator>

#include <fmt/format.h>

namespace tarv::util::metrics {

namespace {

// Backslash and newline always; the double quote only inside a label value, where it would end the value.
std::string Escape(std::string_view text, bool quote) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '"' && quote) {
      out += "\\\"";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::string EscapeLabelValue(std::string_view value) { return Escape(value, true); }

std::string EscapeHelp(std::string_view help) { return Escape(help, false); }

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

void TextWriter::Sample(std::string_view name, const Labels& labels, double value) {
  SampleHead(name, labels);
  // The shortest text that reads back as the same double.
  fmt::format_to(std::back_inserter(out_), " {}\n", value);
}

}  // namespace tarv::util::metrics
