// The process-wide resolver of the panel HTTP client: panel host names are resolved through public DNS servers
// (8.8.8.8, 8.8.4.4, 1.1.1.1, 208.67.222.222, in that order), whatever the configuration says.
#pragma once

#include <optional>
#include <string>

#include "dns/dns_resolver.h"

namespace tarv::dns {

// Builds the resolver and its flush task (every 10 minutes) on a thread of its own. Call once at process start,
// before the configuration is loaded; later calls, and the functions below, reuse the same resolver (they build it
// on first use if start-up did not).
void InitPanelResolver();

DNSResolverPtr PanelResolver();

// Blocking look-up of a panel host (control plane), given up at deadline: the address, or the resolver's error text.
LookupResult LookUpPanelHost(const std::string& host, std::chrono::steady_clock::time_point deadline =
                                                          std::chrono::steady_clock::time_point::max());

// The same for the HTTP helpers' resolver seam: the address, or nothing when the name cannot be resolved.
std::optional<std::string> ResolvePanelHost(const std::string& host);

}  // namespace tarv::dns
