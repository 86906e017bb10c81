// NatMap: the Shadowsocks UDP associations of a server, one per client address ("ip:port" as the port's socket
// reports the sender; IPv6 in brackets): the socket that talks to the destinations for that client.
//
// Thread safety: every operation may be called from any thread (reader/writer lock). The sockets themselves
// belong to their port's I/O thread.
#pragma once

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include <boost/asio/ip/udp.hpp>

namespace tarv::server::shadowsocks {

using UdpSocketPtr = std::shared_ptr<boost::asio::ip::udp::socket>;

class NatMap {
 public:
  UdpSocketPtr Get(const std::string& key) const {
    std::shared_lock lock(mu_);
    auto it = m_.find(key);
    return it == m_.end() ? nullptr : it->second;
  }
  void Set(const std::string& key, UdpSocketPtr socket) {
    std::unique_lock lock(mu_);
    m_[key] = std::move(socket);
  }
  // Removes the key and returns its socket, or null.
  UdpSocketPtr Del(const std::string& key) {
    std::unique_lock lock(mu_);
    auto it = m_.find(key);
    if (it == m_.end()) return nullptr;
    auto socket = std::move(it->second);
    m_.erase(it);
    return socket;
  }
  // Removes the key only while it still maps to `socket` (an association ending never drops its successor).
  bool DelIf(const std::string& key, const UdpSocketPtr& socket) {
    std::unique_lock lock(mu_);
    auto it = m_.find(key);
    if (it == m_.end() || it->second != socket) return false;
    m_.erase(it);
    return true;
  }
  size_t Size() const {
    std::shared_lock lock(mu_);
    return m_.size();
  }

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, UdpSocketPtr> m_;
};

using NatMapPtr = std::shared_ptr<NatMap>;

}  // namespace tarv::server::shadowsocks
