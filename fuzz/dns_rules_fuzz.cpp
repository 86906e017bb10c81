// libFuzzer target for the DNS rule file reader (YAML): the input is the file, loaded the way start-up loads it,
// and the servers it names are turned into routing entries as the resolver builds them.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "rules/rule.h"
#include "util/config/config.h"
#include "util/config/side_files.h"

using namespace tarv;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = [] {
    const char* dir = std::getenv("TMPDIR");
    return std::string(dir && *dir ? dir : "/tmp") + "/dns_rules_fuzz." + std::to_string(getpid()) + ".yml";
  }();
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return 0;
  std::fwrite(data, 1, size, f);
  std::fclose(f);
  config::ResetSideFilesForTest();
  config::DnsConfigPath = path;
  config::LoadDnsConfig();
  for (const auto& server : rules::MapToDnsServers(config::DnsRules())) {
    if (server.Port != 53 || !server.Rules) std::abort();
    for (const auto& text : *server.Rules) {
      rules::DetectRule rule;
      rule.Rule = text;
      rule.InitDetect();
      (void)rule.Test("www.example.com");
    }
  }
  std::remove(path.c_str());
  return 0;
}
