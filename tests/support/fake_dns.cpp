#include "support/fake_dns.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace tarv::test {
namespace {

std::string Fqdn(std::string name) {
  if (name.empty() || name.back() != '.') name += '.';
  return name;
}

void Put16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

void PutName(std::vector<uint8_t>& out, const std::string& fqdn) {
  size_t start = 0;
  while (start < fqdn.size()) {
    size_t dot = fqdn.find('.', start);
    if (dot == std::string::npos) dot = fqdn.size();
    if (dot > start) {
      out.push_back(static_cast<uint8_t>(dot - start));
      out.insert(out.end(), fqdn.begin() + start, fqdn.begin() + dot);
    }
    start = dot + 1;
  }
  out.push_back(0);
}

int BindLoopback(uint16_t* port, const std::string& ip = "127.0.0.1", uint16_t fixedPort = 0) {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) throw std::runtime_error("fake dns: socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(fixedPort);
  if (::inet_pton(AF_INET, ip.c_str(), &addr.sin_addr) != 1) throw std::runtime_error("fake dns: address");
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("fake dns: bind");
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  if (port) *port = ntohs(addr.sin_port);
  return fd;
}

// The question of a query; false when it is not one we can read (uncompressed names only, as resolvers send).
bool ParseQuery(const std::vector<uint8_t>& m, FakeDnsQuery* q) {
  if (m.size() < 12) return false;
  q->id = static_cast<uint16_t>(m[0] << 8 | m[1]);
  q->flags = static_cast<uint16_t>(m[2] << 8 | m[3]);
  size_t at = 12;
  q->name.clear();
  while (at < m.size() && m[at] != 0) {
    size_t len = m[at];
    if (len > 63 || at + 1 + len > m.size()) return false;
    q->name.append(reinterpret_cast<const char*>(&m[at + 1]), len);
    q->name += '.';
    at += 1 + len;
  }
  if (q->name.empty()) q->name = ".";
  if (at + 5 > m.size()) return false;
  q->type = static_cast<uint16_t>(m[at + 1] << 8 | m[at + 2]);
  return true;
}

}  // namespace

FakeDnsServer::FakeDnsServer() : FakeDnsServer("127.0.0.1", 0) {}

FakeDnsServer::FakeDnsServer(const std::string& ip, uint16_t port) : ip_(ip) {
  fd_ = BindLoopback(&port_, ip, port);
  otherFd_ = BindLoopback(nullptr);
  thread_ = std::thread([this] { serve(); });
}

FakeDnsServer::~FakeDnsServer() {
  stop_ = true;
  thread_.join();
  ::close(fd_);
  ::close(otherFd_);
}

std::string FakeDnsServer::Address() const { return ip_ + ":" + std::to_string(port_); }

void FakeDnsServer::SetAnswer(const std::string& name, FakeDnsAnswer answer) {
  std::lock_guard lock(mutex_);
  answers_[Fqdn(name)] = std::move(answer);
}

void FakeDnsServer::SetResponder(Responder responder) {
  std::lock_guard lock(mutex_);
  responder_ = std::move(responder);
}

std::vector<FakeDnsQuery> FakeDnsServer::Queries() const {
  std::lock_guard lock(mutex_);
  return queries_;
}

size_t FakeDnsServer::QueryCount(const std::string& name) const {
  std::lock_guard lock(mutex_);
  size_t n = 0;
  for (const auto& q : queries_) n += q.name == Fqdn(name);
  return n;
}

void FakeDnsServer::ClearQueries() {
  std::lock_guard lock(mutex_);
  queries_.clear();
}

std::vector<uint8_t> FakeDnsServer::Encode(const FakeDnsQuery& query, const std::vector<uint8_t>& raw,
                                           const FakeDnsAnswer& answer) {
  std::vector<uint8_t> out;
  Put16(out, query.id);
  Put16(out, static_cast<uint16_t>(0x8000 | (query.flags & 0x0100) | 0x0080 | (answer.rcode & 0x0f)));
  Put16(out, 1);
  Put16(out, static_cast<uint16_t>(answer.records.size()));
  Put16(out, 0);
  Put16(out, 0);
  // The question as it came (header excluded, up to and including type and class).
  size_t at = 12;
  while (at < raw.size() && raw[at] != 0) at += 1 + raw[at];
  out.insert(out.end(), raw.begin() + 12, raw.begin() + std::min(raw.size(), at + 5));
  for (const auto& r : answer.records) {
    if (r.name.empty()) {
      Put16(out, 0xc00c);  // pointer to the question's name
    } else {
      PutName(out, Fqdn(r.name));
    }
    Put16(out, r.type);
    Put16(out, 1);
    Put16(out, 0);
    Put16(out, 60);  // TTL
    std::vector<uint8_t> data;
    if (r.type == 1) {
      in_addr a{};
      inet_pton(AF_INET, r.data.c_str(), &a);
      auto* p = reinterpret_cast<uint8_t*>(&a);
      data.assign(p, p + 4);
    } else if (r.type == 28) {
      in6_addr a{};
      inet_pton(AF_INET6, r.data.c_str(), &a);
      auto* p = reinterpret_cast<uint8_t*>(&a);
      data.assign(p, p + 16);
    } else {
      PutName(data, Fqdn(r.data));
    }
    Put16(out, static_cast<uint16_t>(data.size()));
    out.insert(out.end(), data.begin(), data.end());
  }
  return out;
}

void FakeDnsServer::serve() {
  std::vector<uint8_t> buf(65535);
  while (!stop_) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    sockaddr_in from{};
    socklen_t fromLen = sizeof from;
    ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
    if (n <= 0) continue;
    std::vector<uint8_t> raw(buf.begin(), buf.begin() + n);
    FakeDnsQuery query;
    if (!ParseQuery(raw, &query)) continue;

    std::vector<FakeDnsDatagram> replies;
    {
      std::lock_guard lock(mutex_);
      queries_.push_back(query);
      if (silent_) continue;
      if (responder_) {
        replies = responder_(query, raw);
      } else {
        auto it = answers_.find(query.name);
        FakeDnsAnswer answer = it != answers_.end() ? it->second : FakeDnsAnswer{3, {}};
        replies.push_back({Encode(query, raw, answer), false});
      }
    }
    for (const auto& r : replies)
      ::sendto(r.fromOtherSocket ? otherFd_ : fd_, r.bytes.data(), r.bytes.size(), 0,
               reinterpret_cast<sockaddr*>(&from), fromLen);
  }
}

}  // namespace tarv::test
