// Command-line options in the usual single-dash style:
//   -name value, -name=value, --name value; a boolean option takes no value (-v) or an explicit one (-v=false).
// Parsing stops at the first argument that is not an option ("-" alone counts as one) or after "--".
// -h / -help (when not registered) asks for the usage text.
#pragma once

#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarv::util::flags {

enum class ParseStatus {
  kOk,
  kHelp,   // -h or -help: print Usage() to standard error, exit 0
  kError,  // unknown option, missing value, bad boolean: print Error() and Usage() to standard error, exit 2
};

class FlagSet {
 public:
  explicit FlagSet(std::string program) : program_(std::move(program)) {}

  // Registering a name twice replaces the earlier option. A hidden option works but is left out of the usage
  // text (hundreds of alike options are better told once, in a Note).
  void String(const std::string& name, std::string defaultValue, std::string usage, bool hidden = false);
  // A paragraph printed after the options in the usage text.
  void Note(std::string text) { notes_.push_back(std::move(text)); }
  // A boolean switch, false by default. With sameAs, the option sets the switch of an earlier boolean (-v / -version).
  void Bool(const std::string& name, std::string usage, const std::string& sameAs = "");

  // args excludes the program name.
  ParseStatus Parse(std::span<const std::string> args);
  const std::string& Error() const { return error_; }

  // The usage text: "Usage of <program>:" and one entry per option, sorted by name.
  std::string Usage() const;

  std::string GetString(const std::string& name) const;
  bool GetBool(const std::string& name) const;
  // Options given on the command line, each once: name -> value as text ("true"/"false" for a switch).
  std::map<std::string, std::string> Given() const;
  // Arguments left after the options.
  const std::vector<std::string>& Args() const { return rest_; }

 private:
  struct Flag {
    std::string usage;
    std::string defaultValue;
    bool isBool = false;
    bool hidden = false;
    std::shared_ptr<std::string> value;  // shared between the names of one switch
  };
  ParseStatus Fail(std::string error);

  std::string program_;
  std::map<std::string, Flag> flags_;  // sorted for the usage text
  std::vector<std::string> given_;
  std::vector<std::string> rest_;
  std::string error_;
  std::vector<std::string> notes_;
};

}  // namespace tarv::util::flags
