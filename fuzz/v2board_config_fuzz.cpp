// libFuzzer target for what a V2board panel sends as JSON: the node configuration (with its DNS list, rules and
// fingerprint), the users reply and the database settings columns (built by scripts/fuzz).
//
// Input: one selector byte, then the JSON text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "panel/v2board/v2board_convert.h"
#include "panel/v2board/v2boarddata.h"
#include "util/config/config.h"

namespace v2b = tarv::panel::v2board;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 6) {
    case 0: {
      static const bool kind = (tarv::config::Set("server_type", "v2ray"), true);
      (void)kind;
      auto node = v2b::DecodeNodeResult(text);
      if (!node) return 0;
      v2b::ConvertDnsServers(*node);
      if (!node->RawDnsServers.empty()) std::abort();  // every raw entry is sorted out
      for (const auto& s : node->DnsServers) {
        for (const auto& d : s.Domains) {
          if (d.empty()) std::abort();  // empty domains are dropped
        }
      }
      // The fingerprint is a function of the record.
      if (v2b::Render(*node) != v2b::Render(*node)) std::abort();
      auto rules = v2b::createDetectRuleByV2board(*node);
      for (size_t i = 0; i < rules.size(); ++i) {
        if (rules[i].Id != int64_t(i) + 1) std::abort();  // numbered 1, 2, 3 ... without gaps
      }
      (void)v2b::createNodeByV2board(*node);
      break;
    }
    case 1: {
      auto users = v2b::DecodeUsersResult(text);
      if (users && !users->HasData && !users->Data.empty()) std::abort();
      if (users) (void)v2b::createUsersByV2board(users->Data);
      break;
    }
    case 2:
      (void)v2b::DecodeRuleSettings(text);
      break;
    case 3:
      (void)v2b::DecodeDnsSettings(text);
      break;
    case 4:
      (void)v2b::DecodeNetworkSettingsPath(text);
      break;
    case 5:
      (void)v2b::DecodeGroupIds(text);
      break;
  }
  return 0;
}
