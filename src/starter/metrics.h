// The metrics endpoint of the node (`metrics_listen`; off when empty): the node-wide counters, every user's
// traffic and online IPs, and what the node runs, in the Prometheus text format.
#pragma once

#include <string>

namespace tarv::starter {

// Starts the endpoint when metrics_listen is set; returns the exit status for a failure (78 for an address
// the configuration may not use, 75 for one that cannot be bound now) after logging it, else 0. The endpoint
// then runs for the life of the process.
int StartMetrics();

// The page GET /metrics answers with.
std::string MetricsText();

}  // namespace tarv::starter
