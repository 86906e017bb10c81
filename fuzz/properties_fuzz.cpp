// libFuzzer target for the configuration file reader and the value parsers behind GetInt / GetFloat.
#include <cstdlib>
#include <map>
#include <optional>
#include <string>

#include "fuzz/fuzz_input.h"
#include "util/config/config.h"
#include "util/config/properties.h"

using namespace tarv;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::AsText(data, size);
  // References to the environment resolve against a fixed table, so runs do not depend on the machine.
  const config::EnvLookup env = [](const std::string& name) -> std::optional<std::string> {
    if (name == "HOME") return "/root";
    if (name == "LOOP") return "${LOOP}";
    return std::nullopt;
  };
  auto parsed = config::ParseProperties(text, env);
  if (parsed) {
    for (const auto& [key, value] : *parsed) {
      for (char c : key) {
        if (c >= 'A' && c <= 'Z') std::abort();  // keys come back lower-case
      }
      (void)config::ParseInt(value);
      (void)config::ParseFloat(value);
      (void)config::TrimSpace(value);
    }
  }
  (void)config::ParseInt(text);
  (void)config::ParseFloat(text);
  (void)config::TrimSpace(text);
  return 0;
}
