#include "util/flags/flags.h"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

namespace tarv::util::flags {
namespace {

std::optional<bool> ParseBool(std::string_view v) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"})
    if (v == t) return true;
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"})
    if (v == f) return false;
  return std::nullopt;
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

void FlagSet::String(const std::string& name, std::string defaultValue, std::string usage, bool hidden) {
  flags_[name] = Flag{std::move(usage), defaultValue, false, hidden, std::make_shared<std::string>(defaultValue)};
}

void FlagSet::Bool(const std::string& name, std::string usage, const std::string& sameAs) {
  std::shared_ptr<std::string> value;
  if (auto it = flags_.find(sameAs); !sameAs.empty() && it != flags_.end() && it->second.isBool) {
    value = it->second.value;
  } else {
    value = std::make_shared<std::string>("false");
  }
  flags_[name] = Flag{std::move(usage), "false", true, false, std::move(value)};
}

ParseStatus FlagSet::Fail(std::string error) {
  error_ = std::move(error);
  return ParseStatus::kError;
}

ParseStatus FlagSet::Parse(std::span<const std::string> args) {
  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t dashes = arg[1] == '-' ? 2 : 1;
    if (dashes == 2 && arg.size() == 2) {  // "--" ends the options
      ++i;
      break;
    }
    std::string name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return Fail("bad flag syntax: " + arg);
    std::optional<std::string> value;
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      if (name == "h" || name == "help") return ParseStatus::kHelp;
      return Fail("flag provided but not defined: -" + name);
    }
    Flag& flag = it->second;
    if (flag.isBool) {
      auto b = value ? ParseBool(*value) : std::optional<bool>(true);
      if (!b) return Fail(fmt::format("invalid boolean value {} for -{}: parse error", Quote(*value), name));
      *flag.value = *b ? "true" : "false";
    } else {
      if (!value) {
        if (i + 1 >= args.size()) return Fail("flag needs an argument: -" + name);
        value = args[++i];  // the next argument is the value, even when it begins with "-"
      }
      *flag.value = *value;
    }
    if (std::find(given_.begin(), given_.end(), name) == given_.end()) given_.push_back(name);
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return ParseStatus::kOk;
}

std::string FlagSet::Usage() const {
  std::string out = fmt::format("Usage of {}:\n", program_);
  for (const auto& [name, flag] : flags_) {
    if (flag.hidden) continue;
    std::string line = "  -" + name;
    if (!flag.isBool) line += " string";
    // A one-letter switch keeps its usage on the same line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    line += flag.usage;
    if (!flag.isBool && !flag.defaultValue.empty()) line += " (default " + Quote(flag.defaultValue) + ")";
    out += line + "\n";
  }
  for (const auto& note : notes_) out += note + "\n";
  return out;
}

std::string FlagSet::GetString(const std::string& name) const {
  auto it = flags_.find(name);
  return it == flags_.end() ? std::string() : *it->second.value;
}

bool FlagSet::GetBool(const std::string& name) const { return GetString(name) == "true"; }

std::map<std::string, std::string> FlagSet::Given() const {
  std::map<std::string, std::string> out;
  for (const auto& name : given_) out[name] = *flags_.at(name).value;
  return out;
}

}  // namespace tarv::util::flags
