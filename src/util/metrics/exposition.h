// The Prometheus text exposition format (version 0.0.4), written by hand: a HELP and a TYPE line per metric
// family, then its samples.
//
//   # HELP tarv_user_upload_bytes_total Bytes received from the user's clients.
//   # TYPE tarv_user_upload_bytes_total counter
//   tarv_user_upload_bytes_total{user_id="7"} 1048576
//
// Label values are escaped (backslash, double quote, newline), and so is HELP text (backslash, newline), so no
// value can end a line or a label early.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarv::util::metrics {

inline constexpr std::string_view kTextContentType = "text/plain; version=0.0.4; charset=utf-8";

using Labels = std::vector<std::pair<std::string_view, std::string_view>>;

std::string EscapeLabelValue(std::string_view value);
std::string EscapeHelp(std::string_view help);

class TextWriter {
 public:
  enum class Type { kCounter, kGauge };

  // Starts a family; its samples follow. `name` and label names are the program's own and are not checked.
  void Family(std::string_view name, Type type, std::string_view help);
  void Sample(std::string_view name, const Labels& labels, int64_t value);
  void Sample(std::string_view name, const Labels& labels, uint64_t value);
  void Sample(std::string_view name, const Labels& labels, double value);
  void Sample(std::string_view name, int64_t value) { Sample(name, {}, value); }
  void Sample(std::string_view name, uint64_t value) { Sample(name, {}, value); }
  void Sample(std::string_view name, double value) { Sample(name, {}, value); }

  const std::string& Text() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void SampleHead(std::string_view name, const Labels& labels);
  std::string out_;
};

}  // namespace tarv::util::metrics
