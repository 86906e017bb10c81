// The real binary deciding who a client is: the peer address, unless the peer is one of `trusted_proxies` and
// speaks for someone else in forwarding headers (WebSocket) or a PROXY header. Forged claims from anyone else must
// not get a banned address in, a second address past an IP limit, or a made-up address into the online-IP report.
// Clients are raw sockets bound to chosen loopback sources (127.0.0.9 plays the proxy).
#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/eventually.h"
#include "support/loopback_targets.h"
#include "support/raw_tcp_client.h"
#include "support/sspanel_node.h"
#include "support/vless_raw.h"

namespace tarv {
namespace {

using namespace std::chrono_literals;
using test::Eventually;
using RawClient = test::RawTcpClient;

constexpr char kUuidOne[] = "b831381d-6324-4d53-ad4f-8cda48b30811";
constexpr char kUuidTwo[] = "0e4c6f35-5b4b-4b36-9cf5-2b9f1c2d4a7e";
constexpr char kProxy[] = "127.0.0.9";
constexpr char kBanned[] = "127.0.0.66";

// A WebSocket client on a raw socket, so that it can leave from any loopback source and send any header.
class RawWs {
 public:
  RawWs(uint16_t port, const std::string& source, const std::string& headers) : tcp_(port, source) {
    tcp_.Write("GET /vl HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
               "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n" +
               headers + "\r\n");
    std::string head;
    while (head.find("\r\n\r\n") == std::string::npos) {
      std::string more = tcp_.ReadSome();
      if (more.empty()) break;
      head += more;
    }
    upgraded_ = head.starts_with("HTTP/1.1 101");
    rest_ = head.substr(std::min(head.size(), head.find("\r\n\r\n") + 4));
  }
  bool Upgraded() const { return upgraded_; }

  void SendBinary(const std::string& data) {
    std::string frame{char(0x82)};
    if (data.size() < 126) {
      frame.push_back(char(0x80 | data.size()));
    } else {
      frame += {char(0x80 | 126), char(data.size() >> 8), char(data.size() & 0xff)};
    }
    const char mask[4] = {1, 2, 3, 4};
    frame.append(mask, 4);
    for (size_t i = 0; i < data.size(); ++i) frame.push_back(char(data[i] ^ mask[i % 4]));
    tcp_.Write(frame);
  }

  // The payload of the binary frames that arrive until `n` bytes are there, the end or the read limit.
  std::string ReadPayload(size_t n) {
    std::string raw = rest_, out;
    for (;;) {
      while (raw.size() >= 2) {
        size_t len = uint8_t(raw[1]) & 0x7f, at = 2;
        if (len == 126) {
          if (raw.size() < 4) break;
          len = size_t(uint8_t(raw[2])) << 8 | uint8_t(raw[3]);
          at = 4;
        }
        if (raw.size() < at + len) break;
        out += raw.substr(at, len);
        raw.erase(0, at + len);
      }
      if (out.size() >= n) break;
      std::string more = tcp_.ReadSome();
      if (more.empty()) break;
      raw += more;
    }
    rest_ = raw;
    return out;
  }

 private:
  RawClient tcp_;
  bool upgraded_ = false;
  std::string rest_;
};

class ClientAddress : public test::SSPanelNodeTest {
 protected:
  ClientAddress() : SSPanelNodeTest("CLIENT_ADDRESS_E2E_SHOW_LOG") {}

  // User 1 has no IP limit, user 2 a limit of one IP; `kBanned` is on the panel's block list.
  void StartNode(const std::string& network, const std::string& extraConf) {
    std::vector<test::SSPanelUser> users = {test::SSPanelUser::Uuid(1, kUuidOne), test::SSPanelUser::Uuid(2, kUuidTwo)};
    users[1].connector = 1;
    ScriptPanel({{"sort", 11}, {"server", "127.0.0.1;" + std::to_string(port_) + ";0;" + network + ";;path=/vl"}},
                users);
    panel_.On("GET", "/mod_mu/func/block_ip",
              test::FakePanel::Json(std::string(R"({"ret":1,"data":[{"ip":")") + kBanned + R"("}]})"));
    RunNode("v2ray", "vless=true\nlog_level=debug\n" + extraConf,
            "VLESS " + std::string(network == "ws" ? "WS" : "TCP") + " start at 127.0.0.1:" + std::to_string(port_));
    // The block list comes with the first sync after the start.
    ASSERT_TRUE(panel_.WaitFor("GET", "/mod_mu/func/block_ip", 10s, 2));
  }

  // Whether a WebSocket client from `source` with forwarding `headers` gets the user's stream echoed.
  bool WsServed(const std::string& source, const std::string& headers, const char* uuid = kUuidOne) {
    RawWs ws(port_, source, headers);
    if (!ws.Upgraded()) return false;
    const std::string payload = "who am i " + source;
    ws.SendBinary(test::VlessTcpTo(uuid, echo_.port(), payload));
    return ws.ReadPayload(2 + payload.size()) == std::string(2, '\0') + payload;
  }

  // Whether a raw TCP client from `source` that opens with `preamble` gets the user's stream echoed.
  bool TcpServed(const std::string& source, const std::string& preamble, const char* uuid = kUuidOne) {
    RawClient tcp(port_, source);
    const std::string payload = "who am i " + source;
    tcp.Write(preamble + test::VlessTcpTo(uuid, echo_.port(), payload));
    return tcp.ReadN(2 + payload.size()) == std::string(2, '\0') + payload;
  }

  // Every address the node has reported online so far, in every report's body.
  std::string AliveReports() const {
    std::string all;
    for (const auto& r : panel_.Requests("POST", "/mod_mu/users/aliveip")) all += r.Body;
    return all;
  }

  test::TcpEchoTarget echo_;
};

TEST_F(ClientAddress, ForwardingHeadersCountOnlyFromATrustedProxy) {
  StartNode("ws", std::string("trusted_proxies=") + kProxy + "/32, 10.0.0.0/8\n");
  // A banned client cannot name another address; a proxy naming a banned client is refused as well.
  EXPECT_FALSE(WsServed(kBanned, "X-Forwarded-For: 203.0.113.5\r\nX-Real-Ip: 203.0.113.5\r\n"));
  EXPECT_FALSE(WsServed(kProxy, std::string("X-Forwarded-For: ") + kBanned + "\r\n"));
  EXPECT_FALSE(WsServed(kProxy, std::string("X-Real-Ip: ") + kBanned + "\r\n"));
  // What a client put in front of the proxies' entries does not count.
  EXPECT_FALSE(WsServed(kProxy, std::string("X-Forwarded-For: 203.0.113.9, ") + kBanned + ", 10.1.1.1\r\n"));
  EXPECT_TRUE(WsServed(kProxy, std::string("X-Forwarded-For: ") + kBanned + ", 198.51.100.7, 10.1.1.1\r\n"));

  // The online-IP report holds what the trusted proxy said and never an untrusted client's claim.
  EXPECT_TRUE(WsServed("127.0.0.1", "X-Real-Ip: 6.6.6.6\r\nX-Forwarded-For: 6.6.6.7\r\n"));
  {
    RawWs held(port_, kProxy, "X-Forwarded-For: 6.6.6.6, 203.0.113.5\r\n");
    ASSERT_TRUE(held.Upgraded());
    held.SendBinary(test::VlessTcpTo(kUuidOne, echo_.port(), "held"));
    ASSERT_EQ(held.ReadPayload(6), std::string(2, '\0') + "held");
    RawWs forged(port_, "127.0.0.1", "X-Real-Ip: 6.6.6.8\r\n");
    ASSERT_TRUE(forged.Upgraded());
    forged.SendBinary(test::VlessTcpTo(kUuidOne, echo_.port(), "forged"));
    ASSERT_EQ(forged.ReadPayload(8), std::string(2, '\0') + "forged");
    ASSERT_TRUE(Eventually([&] { return AliveReports().find("203.0.113.5") != std::string::npos; }, 15s, 100ms))
        << AliveReports();
    EXPECT_THAT(AliveReports(), ::testing::HasSubstr(R"({"ip":"127.0.0.1","user_id":1})"));
  }
  EXPECT_THAT(AliveReports(), ::testing::Not(::testing::HasSubstr("6.6.6.")));
}

TEST_F(ClientAddress, ForgedHeadersDoNotGetASecondAddressPastTheIpLimit) {
  StartNode("ws", std::string("trusted_proxies=") + kProxy + "\n");
  // User 2 may use one address. 127.0.0.1 holds it; 127.0.0.3 claiming to be 127.0.0.1 is still 127.0.0.3.
  RawWs first(port_, "127.0.0.1", "");
  ASSERT_TRUE(first.Upgraded());
  first.SendBinary(test::VlessTcpTo(kUuidTwo, echo_.port(), "first"));
  ASSERT_EQ(first.ReadPayload(7), std::string(2, '\0') + "first");
  EXPECT_FALSE(WsServed("127.0.0.3", "X-Real-Ip: 127.0.0.1\r\nX-Forwarded-For: 127.0.0.1\r\n", kUuidTwo));
  EXPECT_TRUE(WsServed("127.0.0.1", "X-Forwarded-For: 127.0.0.3\r\n", kUuidTwo));
  // Through the trusted proxy the named client is what counts: the same address is admitted, another is not.
  EXPECT_TRUE(WsServed(kProxy, "X-Forwarded-For: 127.0.0.1\r\n", kUuidTwo));
  EXPECT_FALSE(WsServed(kProxy, "X-Forwarded-For: 127.0.0.1, 203.0.113.5\r\n", kUuidTwo));
}

TEST_F(ClientAddress, ProxyHeadersAreReadOnlyFromATrustedPeer) {
  StartNode("tcp", std::string("proxy_protocol=true\ntrusted_proxies=") + kProxy + "\n");
  const std::string v1 = "PROXY TCP4 203.0.113.7 127.0.0.1 40000 443\r\n";
  // v2, PROXY command, TCP over IPv4: 198.51.100.8:40001 -> 127.0.0.1:443.
  const std::string v2 = std::string("\r\n\r\n\0\r\nQUIT\n", 12) +
                         std::string{0x21, 0x11, 0, 12, char(198), 51, 100, 8, 127, 0, 0, 1, char(0x9c), 0x41, 1,
                                     char(0xbb)};
  const std::string bannedV1 = std::string("PROXY TCP4 ") + kBanned + " 127.0.0.1 40000 443\r\n";

  // From anyone else the header is not even read: the connection ends, whatever it claims.
  for (const std::string& header : {v1, v2, std::string("PROXY TCP4 6.6.6.6 127.0.0.1 1 2\r\n")}) {
    EXPECT_FALSE(TcpServed("127.0.0.1", header));
  }
  ASSERT_TRUE(Eventually([&] { return node_->Stderr().find("PROXY header from untrusted peer 127.0.0.1 refused") !=
                                      std::string::npos; },
                         5s, 50ms))
      << node_->Stderr();
  EXPECT_FALSE(TcpServed(kBanned, v1));
  // From the proxy, the header names the client: a banned one is refused, others are served and reported.
  EXPECT_FALSE(TcpServed(kProxy, bannedV1));
  EXPECT_TRUE(TcpServed(kProxy, v1));
  RawClient held(port_, kProxy);
  held.Write(v2 + test::VlessTcpTo(kUuidOne, echo_.port(), "held"));
  ASSERT_EQ(held.ReadN(6), std::string(2, '\0') + "held");
  ASSERT_TRUE(Eventually([&] { return AliveReports().find("198.51.100.8") != std::string::npos; }, 15s, 100ms))
      << AliveReports();
  EXPECT_THAT(AliveReports(), ::testing::Not(::testing::HasSubstr("6.6.6.6")));
  EXPECT_THAT(AliveReports(), ::testing::Not(::testing::HasSubstr(kProxy)));
}

TEST_F(ClientAddress, ProxyProtocolWithoutTrustedProxiesRefusesEveryone) {
  StartNode("tcp", "proxy_protocol=true\n");
  EXPECT_THAT(node_->Stderr(), ::testing::HasSubstr("trusted_proxies is empty"));
  EXPECT_FALSE(TcpServed("127.0.0.1", "PROXY TCP4 203.0.113.7 127.0.0.1 40000 443\r\n"));
}

}  // namespace
}  // namespace tarv
