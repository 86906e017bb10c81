// Mux frames as a client writes them, and the server's frames read back, for tests that speak Mux by hand.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include <boost/asio/ip/address_v4.hpp>

#include "server/mux/mux_frame.h"

namespace tarv::test::muxframes {

namespace mux = tarv::server::mux;

inline std::string U16(unsigned v) { return {char(v >> 8), char(v & 0xff)}; }

inline std::string WithData(std::string head, const std::string& data) {
  return head + U16(unsigned(data.size())) + data;
}

inline std::string NewIp(uint16_t id, uint8_t netType, const std::string& ip, uint16_t port, const std::string& data) {
  const auto a = boost::asio::ip::make_address_v4(ip).to_bytes();
  std::string head = U16(12) + U16(id) + char(mux::kMuxNew) + char(mux::kMuxOptData) + char(netType) + U16(port) +
                     char(mux::kMuxAddrIPv4) + std::string(a.begin(), a.end());
  return WithData(head, data);
}
inline std::string NewDomain(uint16_t id, uint8_t netType, const std::string& name, uint16_t port,
                             const std::string& data) {
  std::string head = U16(unsigned(9 + name.size())) + U16(id) + char(mux::kMuxNew) + char(mux::kMuxOptData) +
                     char(netType) + U16(port) + char(mux::kMuxAddrDomain) + char(name.size()) + name;
  return WithData(head, data);
}
inline std::string Keep(uint16_t id, const std::string& data) {
  return WithData(U16(4) + U16(id) + char(mux::kMuxKeep) + char(mux::kMuxOptData), data);
}
inline std::string End(uint16_t id) { return U16(4) + U16(id) + char(mux::kMuxEnd) + char(0); }
inline std::string KeepAlive(uint16_t id, const std::string& data) {
  return WithData(U16(4) + U16(id) + char(mux::kMuxKeepAlive) + char(mux::kMuxOptData), data);
}

// A frame from the server: data (status 2) or close (status 3).
struct Frame {
  uint16_t id = 0;
  uint8_t status = 0;
  std::string data;
  bool operator==(const Frame&) const = default;
};
inline std::ostream& operator<<(std::ostream& os, const Frame& f) {
  return os << "{id " << f.id << " status " << int(f.status) << " data \"" << f.data << "\"}";
}
inline Frame Data(uint16_t id, std::string data) { return {id, mux::kMuxKeep, std::move(data)}; }
inline Frame Close(uint16_t id) { return {id, mux::kMuxEnd, ""}; }

// Takes the whole server frames at the front of `bytes` (4-byte metadata, then the data block if any).
inline std::vector<Frame> TakeFrames(std::string& bytes) {
  std::vector<Frame> out;
  size_t at = 0;
  const auto b = [&](size_t i) { return unsigned(uint8_t(bytes[i])); };
  while (bytes.size() - at >= 6) {
    Frame f{uint16_t(b(at + 2) << 8 | b(at + 3)), uint8_t(b(at + 4)), ""};
    size_t end = at + 6;
    if (b(at + 5) & mux::kMuxOptData) {
      if (bytes.size() - end < 2) break;
      const size_t n = size_t(b(end)) << 8 | b(end + 1);
      if (bytes.size() - end - 2 < n) break;
      f.data = bytes.substr(end + 2, n);
      end += 2 + n;
    }
    out.push_back(std::move(f));
    at = end;
  }
  bytes.erase(0, at);
  return out;
}

}  // namespace tarv::test::muxframes
