// A fake NTP server on loopback UDP: answers every request with a correct server reply built from the host
// clock plus a skew, which a test may edit field by field before it is sent.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <thread>

#include "util/clock.h"
#include "util/sntp.h"

namespace tarv::test {

struct FakeNtpOptions {
  std::chrono::nanoseconds Skew{0};                   // the server's clock minus the host's
  bool Silent = false;                                // receive but never answer
  std::function<void(util::NtpPacket& reply)> Tweak;  // edits the reply just before it is sent
};

class FakeNtpServer {
 public:
  explicit FakeNtpServer(FakeNtpOptions options = {});
  ~FakeNtpServer();
  FakeNtpServer(const FakeNtpServer&) = delete;
  FakeNtpServer& operator=(const FakeNtpServer&) = delete;

  uint16_t Port() const { return port_; }
  util::NtpServer Server() const { return {"127.0.0.1", port_}; }
  int Requests() const { return requests_.load(); }

 private:
  void Serve();

  FakeNtpOptions options_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<int> requests_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A loopback UDP port with nothing behind it: a query there is refused at once.
uint16_t ClosedUdpPort();

}  // namespace tarv::test
