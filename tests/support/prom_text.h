// A strict reader of the Prometheus text format for tests: every family is announced by a HELP line and then a
// TYPE line (counter or gauge) before its samples, every sample belongs to the family announced last, label
// values use only the three escapes, no series comes twice, and every line ends in a newline.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include <boost/system/result.hpp>

namespace tarv::test {

struct PromPage {
  std::map<std::string, std::string> types;  // family name -> "counter" / "gauge"
  std::map<std::string, std::string> help;   // family name -> HELP text, unescaped
  std::map<std::string, double> samples;     // series as written ("name{a=\"b\"}") -> value
  // The value of `series`, or -1 when the page has none.
  double Get(const std::string& series) const {
    auto it = samples.find(series);
    return it == samples.end() ? -1 : it->second;
  }
};

// The page, or the first line that breaks a rule and why.
boost::system::result<PromPage, std::string> ParsePromText(std::string_view text);

}  // namespace tarv::test
