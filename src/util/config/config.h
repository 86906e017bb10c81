// The node's configuration store: defaults < file < environment < command-line options.
// Every setting is read by key at the moment of use; values are text, converted when read.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <boost/system/result.hpp>

#include "util/text_result.h"

namespace tarv::config {

inline constexpr std::string_view kVersion = "2.0.6";

// Every key the program knows, grouped as the README shows them.
struct KeyInfo {
  std::string_view name;
  std::string_view defaultValue;  // "" for listen, which has no default at all
  std::string_view group;
  std::string_view meaning;  // one line
};
const std::vector<KeyInfo>& KeyTable();

// The keys with a built-in default, in table order (`listen` has none and is not listed).
const std::vector<std::pair<std::string, std::string>>& Defaults();

// Paths resolved at start-up (the -c, -b and -d options).
extern std::string ConfigFilePath;
extern std::string BlockListPath;
extern std::string DnsConfigPath;

// Store access; keys are case-insensitive.
std::string GetString(std::string_view key);
int64_t GetInt(std::string_view key);   // Go literal syntax; anything else gives 0
double GetFloat(std::string_view key);  // decimal floating point; anything else gives 0
bool GetBool(std::string_view key);     // exactly "true"
bool Has(std::string_view key);
void Set(std::string_view key, std::string value);
std::vector<std::string> Keys();

// Parsers behind GetInt / GetFloat, exposed for reuse.
int64_t ParseInt(std::string_view text);   // "010" -> 8, "0x3c" -> 60, "1_000" -> 1000, "1e3" -> 0, "abc" -> 0
double ParseFloat(std::string_view text);  // "1.5", "-2e3"; hex, inf and nan are not accepted -> 0

// Trims white space (ASCII and the Unicode spaces) at both ends.
std::string TrimSpace(std::string_view text);

// A file option that does not begin with "/" (the empty one included) is taken under /etc/tarv/.
std::string ResolveFilePath(std::string_view option);

// Command-line options that were given (name -> value as text), copied into the store by LoadConfig.
extern std::map<std::string, std::string> GivenOptions;

// Fills the store from the file at ConfigFilePath, the environment and GivenOptions; computes the flags.
// The error text is what start-up logs.
util::TextResult<void> LoadConfig();

// Every key's value (lower-case key -> text), as the store holds them or as a load would leave them.
using Values = std::map<std::string, std::string>;
// What LoadConfig would put in the store now (defaults, file, environment, options, clean-up), without
// touching the store: a reload checks it before it takes it.
util::TextResult<Values> ReadConfigValues();
// Replaces the whole store with `values` (the certificate paths of SetCert stay in force) and computes the
// flags again.
void InstallValues(Values values);
// What the last InstallValues installed, as it was given.
Values LoadedValues();
// The store as it is now.
Values Snapshot();
namespace detail {
void ReplaceStore(Values values);  // InstallValues without the flags
}
// Reading one value of a set of values: "" for a key it does not hold.
std::string ValueOf(const Values& values, std::string_view key);

// Resets the store to its defaults and clears the flags (tests).
void ResetForTest();

std::string GetAPIUrl();
std::vector<std::string> GetTlsAlpn();
std::vector<std::string> GetDefaultDNS();
std::string GetFallbackAddr();
int64_t GetFallbackPort();
void SetCert(const std::string& certPath, const std::string& keyPath);

// Derived flags, computed once at the end of LoadConfig.
inline bool IsSSPanel = false;
inline bool IsV2board = false;
inline bool IsVNetPanel = false;
inline bool IsProxyPanel = false;
inline bool IsWhmcs = false;
inline bool IsDj = false;
inline bool IsV2ray = false;
inline bool IsTrojan = false;
inline bool IsSS = false;
inline bool IsWebApi = false;
inline bool IsDbApi = false;
inline bool IsProxyProtocol = false;
inline bool IsDocker = false;
inline std::string VlessFlow;

// Names of the DNS-provider variables passed to acme.sh; one option each on the command line.
const std::vector<std::string>& GetDnsNames();

}  // namespace tarv::config
