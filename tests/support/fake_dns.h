// A DNS server on loopback UDP for tests: scripted answers per name, a silent mode, and a record of every query.
// It writes its messages itself and shares no code with the resolver under test.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tarv::test {

struct FakeDnsRecord {
  std::string name;   // owner name; "" means the question's name (written as a compression pointer)
  uint16_t type = 1;  // 1 A, 5 CNAME, 28 AAAA
  std::string data;   // A: "1.2.3.4"; CNAME: the target name; AAAA: "::1"
};

struct FakeDnsAnswer {
  uint8_t rcode = 0;
  std::vector<FakeDnsRecord> records;
};

struct FakeDnsQuery {
  uint16_t id = 0;
  std::string name;  // as it came, with its trailing "."
  uint16_t type = 0;
  uint16_t flags = 0;
};

// What to send back for one query: the datagrams in order; each from the server's own socket unless
// fromOtherSocket is set (a second socket on another port, like a spoofer on the path).
struct FakeDnsDatagram {
  std::vector<uint8_t> bytes;
  bool fromOtherSocket = false;
};

class FakeDnsServer {
 public:
  // Binds 127.0.0.1 on a free port and starts serving on a thread of its own.
  FakeDnsServer();
  // Binds `ip` (an IPv4 loopback address) on `port` (0: a free one): port 53 for the binary, whose DNS servers
  // always listen there. Throws when the address cannot be bound.
  FakeDnsServer(const std::string& ip, uint16_t port);
  ~FakeDnsServer();
  FakeDnsServer(const FakeDnsServer&) = delete;
  FakeDnsServer& operator=(const FakeDnsServer&) = delete;

  uint16_t Port() const { return port_; }
  std::string Address() const;  // "<ip>:<port>"

  // Names are taken with or without their trailing ".". Unscripted names get NXDOMAIN.
  void SetAnswer(const std::string& name, FakeDnsAnswer answer);
  void SetA(const std::string& name, const std::string& ip) { SetAnswer(name, {0, {{"", 1, ip}}}); }
  // Full control: the datagrams to send back for a query (raw bytes of the query given too).
  using Responder = std::function<std::vector<FakeDnsDatagram>(const FakeDnsQuery&, const std::vector<uint8_t>&)>;
  void SetResponder(Responder responder);
  // A silent server records queries and answers none.
  void SetSilent(bool silent) { silent_ = silent; }

  std::vector<FakeDnsQuery> Queries() const;
  size_t QueryCount(const std::string& name) const;
  void ClearQueries();

  // The answer message the server would send for query with the given scripted answer (for responders that
  // want to corrupt a well-formed answer).
  static std::vector<uint8_t> Encode(const FakeDnsQuery& query, const std::vector<uint8_t>& raw,
                                     const FakeDnsAnswer& answer);

 private:
  void serve();

  int fd_ = -1;
  int otherFd_ = -1;
  uint16_t port_ = 0;
  std::string ip_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> silent_{false};
  mutable std::mutex mutex_;
  std::map<std::string, FakeDnsAnswer> answers_;
  Responder responder_;
  std::vector<FakeDnsQuery> queries_;
  std::thread thread_;
};

}  // namespace tarv::test
