#include "server/session/destinations.h"

#include <algorithm>
#include <cctype>

#include "util/config/config.h"
#include "util/config/networks.h"

namespace tarv::server::session {

Destinations Destinations::FromConfig() {
  if (auto blocks = config::ReadDestinationBlocks()) return {std::move(blocks->refused), std::move(blocks->allowed)};
  for (const auto& key : config::KeyTable()) {
    if (key.name != "refused_networks") continue;
    if (auto fallback = util::network::IpBlockList::Parse(key.defaultValue)) return {std::move(*fallback), {}};
  }
  return {};
}

bool Destinations::IsLocalName(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  constexpr std::string_view kLocal = "localhost";
  auto equalNoCase = [](std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](char x, char y) { return std::tolower(static_cast<unsigned char>(x)) == y; });
  };
  if (name.size() < kLocal.size()) return false;
  const std::string_view tail = name.substr(name.size() - kLocal.size());
  if (!equalNoCase(tail, kLocal)) return false;
  return name.size() == kLocal.size() || name[name.size() - kLocal.size() - 1] == '.';
}

}  // namespace tarv::server::session
