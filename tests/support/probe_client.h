// A prober as censors run them: connects to a port on 127.0.0.1, sends random bytes and watches how the server
// ends the connection — with FIN (a read returns 0) or RST (ECONNRESET), after how long, and what it answered.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tarv::test {

enum class ProbeEnd { kOpen, kFin, kRst };
const char* ProbeEndName(ProbeEnd e);

struct ProbeResult {
  size_t sent = 0;
  ProbeEnd end = ProbeEnd::kOpen;      // kOpen: still open when the limit passed
  std::chrono::milliseconds after{0};  // from the connect to the end
  size_t answered = 0;                 // bytes the server sent
};

// Sends `bytes` at once and waits up to `limit` for the end.
ProbeResult Probe(uint16_t port, const std::string& bytes, std::chrono::milliseconds limit);
// `n` random bytes.
std::string RandomProbe(size_t n);
// One probe per length, all at once (each on a thread of its own).
std::vector<ProbeResult> ProbeLengths(uint16_t port, const std::vector<size_t>& lengths,
                                      std::chrono::milliseconds limit);

// The lengths around every close threshold a node has had: 16-byte IDs, 16- and 32-byte salts plus a sealed
// length, TLS record headers.
inline const std::vector<size_t> kProbeLengths = {0, 1, 15, 16, 17, 33, 34, 35, 49, 50, 51, 100, 1000, 20000};

}  // namespace tarv::test
