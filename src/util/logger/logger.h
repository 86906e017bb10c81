// The two log channels, both on standard error.
//
// Standard logger: "2024/03/05 14:07:09 " + message, never filtered. Call it as
//   log::Println("Load blockList success, rule num:", n);     // values joined by single blanks
//   log::Printf("Trojan start at {}\n", addr);                 // fmt format string; one trailing newline dropped
//   log::Warnln("config warning:", text);                     // the same at warning (Errorln: error) level
// Levelled logger (module "tarv"): colour, time, short function name, reset, message; threshold from log_level.
//   LOG_DEBUG("Handle Fallback start:", addr);                 // values joined by single blanks
//
// On a terminal the lines read as above. Elsewhere (journald, a file; UseJournalFormat) each line begins with its
// syslog level, "<3>" error to "<7>" debug, as journald reads it, and carries no colour sequences. Once the
// configuration is read (InitLogger), log_level drops the lines of both channels below it.
#pragma once

#include <exception>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <vector>

#include <boost/system/error_code.hpp>
#include <fmt/format.h>

namespace tarv::log {

// The "default form" of a value in a log line: strings as they are, errors as their text, booleans as true/false.
inline std::string ToText(std::string_view s) { return std::string(s); }
inline std::string ToText(const char* s) { return s ? std::string(s) : std::string(); }
inline std::string ToText(const std::string& s) { return s; }
inline std::string ToText(bool b) { return b ? "true" : "false"; }
inline std::string ToText(const boost::system::error_code& ec) { return ec.message(); }
inline std::string ToText(const std::error_code& ec) { return ec.message(); }
inline std::string ToText(const std::exception& e) { return e.what(); }
template <typename T>
requires(std::is_arithmetic_v<T> && !std::is_same_v<T, bool>) std::string ToText(T v) { return fmt::format("{}", v); }
template <typename T>
std::string ToText(const std::vector<T>& v) {
  std::string out = "[";
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += ' ';
    out += ToText(v[i]);
  }
  return out + "]";
}

template <typename... Args>
std::string Join(const Args&... args) {
  std::string out;
  [[maybe_unused]] bool first = true;
  ((out += first ? "" : " ", first = false, out += ToText(args)), ...);
  return out;
}

enum class Level { Critical = 0, Error, Warning, Notice, Info, Debug };

// Writes one whole line on the standard logger (the line must not end in a newline).
void WriteStd(std::string_view message, Level level = Level::Info);

template <typename... Args>
void Println(const Args&... args) {
  WriteStd(Join(args...));
}
template <typename... Args>
void Warnln(const Args&... args) {
  WriteStd(Join(args...), Level::Warning);
}
template <typename... Args>
void Errorln(const Args&... args) {
  WriteStd(Join(args...), Level::Error);
}

template <typename... Args>
void Printf(fmt::format_string<Args...> f, Args&&... args) {
  std::string s = fmt::format(f, std::forward<Args>(args)...);
  if (!s.empty() && s.back() == '\n') s.pop_back();
  WriteStd(s);
}

// Lines with their syslog level and without colours (true), or the terminal's formats (false, the default).
// main decides it from whether standard error is a terminal.
void UseJournalFormat(bool on);

// ---- levelled logger ----

// Sets up the "tarv" logger with its threshold from log_level ("debug", "info", "warn", "error"; anything else is
// "info"). Before it runs, levelled lines are dropped.
void InitLogger();
// Threshold without reading the configuration (tests).
void SetLevel(Level threshold);
bool Enabled(Level level);
void WriteLevelled(Level level, std::string_view function, std::string_view message);

}  // namespace tarv::log

#define TARV_LOG_AT(level, ...)                                                                                       \
  do {                                                                                                                \
    if (::tarv::log::Enabled(level)) ::tarv::log::WriteLevelled(level, __FUNCTION__, ::tarv::log::Join(__VA_ARGS__)); \
  } while (0)
#define LOG_DEBUG(...) TARV_LOG_AT(::tarv::log::Level::Debug, __VA_ARGS__)
#define LOG_INFO(...) TARV_LOG_AT(::tarv::log::Level::Info, __VA_ARGS__)
#define LOG_NOTICE(...) TARV_LOG_AT(::tarv::log::Level::Notice, __VA_ARGS__)
#define LOG_WARN(...) TARV_LOG_AT(::tarv::log::Level::Warning, __VA_ARGS__)
#define LOG_ERROR(...) TARV_LOG_AT(::tarv::log::Level::Error, __VA_ARGS__)
#define LOG_CRITICAL(...) TARV_LOG_AT(::tarv::log::Level::Critical, __VA_ARGS__)
