#include "util/logger/logger.h"

#include <atomic>
#include <ctime>

#include <fmt/chrono.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "util/config/config.h"

namespace tarv::log {
namespace {

// Both channels write through stderr sinks that share spdlog's console mutex, so whole lines never interleave.
spdlog::logger& StdLogger() {
  static spdlog::logger* logger = [] {
    auto l = new spdlog::logger("std", std::make_shared<spdlog::sinks::stderr_sink_mt>());
    l->set_pattern("%v");
    l->set_level(spdlog::level::trace);
    l->flush_on(spdlog::level::trace);
    return l;
  }();
  return *logger;
}

spdlog::logger& LevelledLogger() {
  static spdlog::logger* logger = [] {
    auto l = new spdlog::logger("tarv", std::make_shared<spdlog::sinks::stderr_sink_mt>());
    l->set_pattern("%v");
    l->set_level(spdlog::level::trace);
    l->flush_on(spdlog::level::trace);
    return l;
  }();
  return *logger;
}

// -1: not set up yet: every levelled line is dropped, every standard line shown.
std::atomic<int> g_threshold{-1};
std::atomic<bool> g_journal{false};

// "<6>" for info: syslog's numbers, one above ours (we have no emergency or alert).
std::string_view SyslogPrefix(Level level) {
  static constexpr std::string_view kPrefixes[] = {"<2>", "<3>", "<4>", "<5>", "<6>", "<7>"};
  return kPrefixes[static_cast<int>(level)];
}

std::string LocalTime() { return fmt::format("{:%Y/%m/%d %H:%M:%S}", fmt::localtime(std::time(nullptr))); }

std::string_view Colour(Level level) {
  switch (level) {
    case Level::Critical:
      return "\x1b[35m";
    case Level::Error:
      return "\x1b[31m";
    case Level::Warning:
      return "\x1b[33m";
    case Level::Notice:
      return "\x1b[32m";
    case Level::Debug:
      return "\x1b[36m";
    case Level::Info:
      break;
  }
  return "";
}

}  // namespace

void UseJournalFormat(bool on) { g_journal.store(on, std::memory_order_relaxed); }

void WriteStd(std::string_view message, Level level) {
  const int threshold = g_threshold.load(std::memory_order_relaxed);
  if (threshold >= 0 && static_cast<int>(level) > threshold) return;
  if (g_journal.load(std::memory_order_relaxed)) {
    StdLogger().info("{}{} {}", SyslogPrefix(level), LocalTime(), message);
  } else {
    StdLogger().info("{} {}", LocalTime(), message);
  }
}

void SetLevel(Level threshold) { g_threshold.store(static_cast<int>(threshold), std::memory_order_relaxed); }

void InitLogger() {
  const std::string level = config::GetString("log_level");
  Level threshold = Level::Info;
  if (level == "debug")
    threshold = Level::Debug;
  else if (level == "warn")
    threshold = Level::Warning;
  else if (level == "error")
    threshold = Level::Error;
  SetLevel(threshold);
}

bool Enabled(Level level) { return static_cast<int>(level) <= g_threshold.load(std::memory_order_relaxed); }

void WriteLevelled(Level level, std::string_view function, std::string_view message) {
  if (g_journal.load(std::memory_order_relaxed)) {
    LevelledLogger().info("{}{} {} {}", SyslogPrefix(level), LocalTime(), function, message);
    return;
  }
  LevelledLogger().info("{}{} {}\x1b[0m {}", Colour(level), LocalTime(), function, message);
}

}  // namespace tarv::log
