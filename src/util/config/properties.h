// Reader for the configuration file's properties format.
//
//   key = value        separator "=", ":" or white space; blanks around key and separator skipped
//   # comment, ! comment, blank lines
//   long = first \     a trailing backslash continues the value; the next line's leading blanks are skipped
//          second
//   tab = a\tb\u00e9   escapes \t \n \r \f \uXXXX; a backslash before anything else stands for that character
//   url = ${host}:80   references: a key of the same file, else the environment variable of that name
//
// Keys are case-insensitive and come back lower-case; a later line for a key replaces an earlier one.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <boost/system/result.hpp>

#include "util/text_result.h"

namespace tarv::config {

// Looks up an environment variable for ${...} references; nullopt when unset.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

// The process environment (getenv).
std::optional<std::string> ProcessEnv(const std::string& name);

// Parses and expands a whole file's text. Nothing is returned unless the whole text is good; the error text is
// one of "circular reference", "expansion too deep", "malformed expression" or a syntax error naming the line.
util::TextResult<std::map<std::string, std::string>> ParseProperties(std::string_view text,
                                                                     const EnvLookup& env = ProcessEnv);

}  // namespace tarv::config
