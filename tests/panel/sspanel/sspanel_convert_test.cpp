/*
 * Checks how replies of an SSPanel server become node, user, rule and address records. Most of it
 * concerns the server string, whose grammar depends on the server_type setting: tables pair an
 * input with the fields or the exact error it must give. The tests after them cover whole replies,
 * the limits on speeds and the credentials derived for users. The conversions read server_type
 * from process-wide settings, so it has to be set before the call.
 */
#include "panel/sspanel/sspanel_convert.h"

#include <gtest/gtest.h>

#include "util/config/config.h"

namespace tarv::panel::sspanel {
namespace {

using paneldata::Node;

class SSPanelConvert : public ::testing::Test {
 protected:
  void SetUp() override { config::ResetForTest(); }
  void TearDown() override { config::ResetForTest(); }
};

// One row of a grammar table. Trojan rows fill in just the first three fields, as the expected
// values of the others are fixed in that test.
struct ServerCase {
  std::string server;
  std::string error;  // empty: parses
  int64_t port = 0;
  int64_t alterId = 0;
  std::string stream;
  bool tls = false;
  std::string path;
  std::string origin;
};

// The fields are address, port, alter id, then transport and TLS in either order, then options
// split by bars. With no port field the port is 80, but an empty one gives 0. With no alter id
// field the count is 2, but an empty one gives 0. Four fields are an error, since transport and
// TLS must come as a pair. A usable inside_port replaces the port, so 443 with inside_port=880
// gives 880; 0 or x leaves 443.
TEST_F(SSPanelConvert, V2rayServerGrammar) {
  const ServerCase cases[] = {
      {"203.0.113.5;443;0;ws;tls;path=/v2|host=cdn.test|inside_port=880", "", 880, 0, "ws", true, "/v2",
       "203.0.113.5;443;0;ws;tls;path=/v2|host=cdn.test|inside_port=880"},
      {"203.0.113.5;443;2;tls;ws", "", 443, 2, "ws", true, "/", "203.0.113.5;443;2;tls;ws"},
      {"203.0.113.5;443;2;tcp;none", "", 443, 2, "tcp", false, "/", "203.0.113.5;443;2;tcp;none"},
      {"203.0.113.5;;2", "", 0, 2, "tcp", false, "/", "203.0.113.5;;2"},
      {"203.0.113.5", "", 80, 2, "tcp", false, "/", "203.0.113.5"},
      {"  203.0.113.5;443 \n", "", 443, 2, "tcp", false, "/", "203.0.113.5;443"},
      {"203.0.113.5;+443;", "", 443, 0, "tcp", false, "/", "203.0.113.5;+443;"},
      {"203.0.113.5;443;0;ws;tls;path=/a|inside_port=x|path=/last|junk|=|;ignored", "", 443, 0, "ws", true, "/last",
       "203.0.113.5;443;0;ws;tls;path=/a|inside_port=x|path=/last|junk|=|;ignored"},
      {"203.0.113.5;443;0;ws;tls;path=/p=q|inside_port=0", "", 443, 0, "ws", true, "/p", ""},
      {"203.0.113.5;443;2;ws", "parse server failed: 203.0.113.5;443;2;ws"},
      {"203.0.113.5;44x", "parse server failed: 203.0.113.5;44x, reason: port invalid: 44x"},
      {"203.0.113.5;99999999999999999999",
       "parse server failed: 203.0.113.5;99999999999999999999, reason: port invalid: 99999999999999999999"},
      {"203.0.113.5;443;two", "parse server failed: 203.0.113.5;443;two, reason: alterId invalid: two"},
      {"203.0.113.5;443;0;none;none", "parse server failed: 203.0.113.5;443;0;none;none"},
      {"203.0.113.5;443;0;WS;tls", "parse server failed: 203.0.113.5;443;0;WS;tls"},
  };
  config::Set("server_type", "v2ray");
  for (const auto& c : cases) {
    // A new node for each row keeps values of an earlier parse from hiding a field that was not
    // set.
    Node node;
    auto r = parseSSPanelServer(node, c.server);
    if (!c.error.empty()) {
      ASSERT_FALSE(r) << c.server;
      EXPECT_EQ(r.error(), c.error);
      continue;
    }
    ASSERT_TRUE(r) << c.server << ": " << r.error();
    EXPECT_EQ(node.Port, c.port) << c.server;
    EXPECT_EQ(node.AlterId, c.alterId) << c.server;
    EXPECT_EQ(node.StreamType, c.stream) << c.server;
    EXPECT_EQ(node.IsTls, c.tls) << c.server;
    EXPECT_EQ(node.Path, c.path) << c.server;
    // An empty origin in a row means it is not compared, not that it must be empty.
    if (!c.origin.empty()) EXPECT_EQ(node.OriginServer, c.origin) << c.server;
  }
}

// The options follow the first semicolon. In port=443#843 the part after the hash is the port, so
// the result is 843, and 1#2#3 gives 2. The last port wins, and a missing or zero port falls back
// to 443. Nothing after a second semicolon is read, so ;;port=9 gives 443 as well.
TEST_F(SSPanelConvert, TrojanServerGrammar) {
  const ServerCase cases[] = {
      {"203.0.113.5;port=443#843|host=cdn.test", "", 843},
      {"203.0.113.5;port=843", "", 843},
      {"203.0.113.5", "", 443},
      {" 203.0.113.5;port=844", "", 844},
      {"203.0.113.5;port=844 ", "parse server failed: 203.0.113.5;port=844 "},  // not trimmed
      {"203.0.113.5;port=0", "", 443},
      {"203.0.113.5;port=1#2#3", "", 2},
      {"203.0.113.5;host=a|port=5||port=6", "", 6},
      {"203.0.113.5;;port=9", "", 443},
      {"203.0.113.5;port", "", 443},
      {"203.0.113.5;port=x", "parse server failed: 203.0.113.5;port=x"},
      {"203.0.113.5;port=443#", "parse server failed: 203.0.113.5;port=443#"},
  };
  config::Set("server_type", "trojan");
  for (const auto& c : cases) {
    Node node;
    auto r = parseSSPanelServer(node, c.server);
    if (!c.error.empty()) {
      ASSERT_FALSE(r) << c.server;
      EXPECT_EQ(r.error(), c.error);
      continue;
    }
    ASSERT_TRUE(r) << c.server << ": " << r.error();
    EXPECT_EQ(node.Port, c.port) << c.server;
    EXPECT_TRUE(node.IsTls);
    EXPECT_EQ(node.AlterId, 0);
    EXPECT_EQ(node.StreamType, "");
    EXPECT_EQ(node.Path, "");
    // V2Ray strings are stored trimmed but Trojan ones are not, which is why a trailing space
    // makes the port in "port=844 " invalid.
    EXPECT_EQ(node.OriginServer, c.server);  // as received, not trimmed
  }
}

// One reply object is changed step by step, so each part depends on the values left by the part
// before it.
TEST_F(SSPanelConvert, NodeFromReply) {
  NodeResult reply;
  reply.Data.Server = " 203.0.113.5;443;0;ws;tls;path=/v2 ";
  reply.Data.NodeSpeedlimit = -5;
  reply.Data.TrafficRate = 2;

  config::Set("server_type", "v2ray");
  auto node = createNodeBySSPanel(reply);
  ASSERT_TRUE(node) << node.error();
  // A negative speed limit is raised to 0, while 12.5 below passes unchanged.
  EXPECT_EQ((*node)->SpeedLimit, 0);
  EXPECT_EQ((*node)->OriginServer, "203.0.113.5;443;0;ws;tls;path=/v2");
  EXPECT_EQ((*node)->Port, 443);
  EXPECT_TRUE((*node)->DnsServers.empty());
  EXPECT_EQ((*node)->ConnLimit, 0);

  config::Set("server_type", "ss");
  reply.Data.NodeSpeedlimit = 12.5;
  node = createNodeBySSPanel(reply);
  ASSERT_TRUE(node);
  EXPECT_EQ((*node)->SpeedLimit, 12.5);
  // For ss the server string is not parsed: it keeps its outer spaces and the port stays 0.
  EXPECT_EQ((*node)->OriginServer, reply.Data.Server);
  EXPECT_EQ((*node)->Port, 0);

  // An unknown server type must fail with an error that names it, not yield a node with empty
  // fields.
  config::Set("server_type", "vless");
  node = createNodeBySSPanel(reply);
  ASSERT_FALSE(node);
  EXPECT_EQ(node.error(), "unknown server_type on 'parseSSPanelServer': vless");

  config::Set("server_type", "v2ray");
  reply.Data.Server = "203.0.113.5;443;2;ws";
  node = createNodeBySSPanel(reply);
  ASSERT_FALSE(node);
  EXPECT_EQ(node.error(), "parse server failed: 203.0.113.5;443;2;ws");
}

TEST_F(SSPanelConvert, UserFields) {
  UserResult e;
  e.Id = 9;
  e.Passwd = "pw";
  e.Uuid = "0f1e2d3c-0000-4000-8000-000000000001";
  e.U = 100;
  e.D = 200;
  e.NodeSpeedlimit = 5;
  e.NodeConnector = 3;
  e.Port = 8388;
  e.Method = "chacha20-ietf-poly1305";
  config::Set("server_type", "ss");
  paneldata::User u = createUserBySSPanel(e);
  EXPECT_EQ(u.Id, 9);
  EXPECT_EQ(u.SpeedLimit, 5);
  EXPECT_EQ(u.ConnLimit, 3);
  EXPECT_EQ(u.U, 100);
  EXPECT_EQ(u.D, 200);
  EXPECT_EQ(u.Uuid, e.Uuid);
  // For ss the alter id is -1 and the Trojan hash stays empty. The uuid, port, cipher and password
  // are copied from the reply.
  EXPECT_EQ(u.AlterId, -1);
  EXPECT_EQ(u.Sha224Uuid, "");
  EXPECT_EQ(u.Port, 8388);
  EXPECT_EQ(u.Cipher, "chacha20-ietf-poly1305");
  EXPECT_EQ(u.Password, "pw");
}

TEST_F(SSPanelConvert, UserSpeedLimitBounds) {
  // The upper bound is inclusive: 10000 is kept and 10000.001 becomes 0, not 10000. Negative
  // values become 0 too, and fractions are not rounded.
  const std::pair<double, double> cases[] = {{100, 100}, {10000, 10000}, {10000.001, 0}, {-1, 0}, {0, 0}, {0.5, 0.5}};
  for (const auto& [in, want] : cases) {
    UserResult e;
    e.NodeSpeedlimit = in;
    EXPECT_EQ(createUserBySSPanel(e).SpeedLimit, want) << in;
  }
}

// A reply without a uuid gets one computed from the user id and password, so the same user keeps
// it across fetches with nothing stored.
TEST_F(SSPanelConvert, DerivedUuidAndTrojanCredential) {
  UserResult e;
  e.Id = 1;
  e.Passwd = "pass";
  config::Set("server_type", "v2ray");
  // uuid3(NAMESPACE_DNS, "1|pass"), as any RFC 4122 implementation computes it.
  EXPECT_EQ(createUserBySSPanel(e).Uuid, "910f6111-4372-3f30-be05-6800f0238ea6");
  EXPECT_EQ(createUserBySSPanel(e).Uuid, "910f6111-4372-3f30-be05-6800f0238ea6");  // stable
  EXPECT_EQ(createUserBySSPanel(e).Sha224Uuid, "");
  // The password is part of the hashed name, now "1|other", so changing it gives the user a new
  // uuid.
  e.Passwd = "other";
  EXPECT_EQ(createUserBySSPanel(e).Uuid, "c01e6e28-0112-34bb-a0ee-f9c0b6aaa6e7");

  config::Set("server_type", "trojan");
  e.Passwd = "pass";
  EXPECT_EQ(createUserBySSPanel(e).Sha224Uuid, "db53860f9d5cb6af98561d80d771658dd9eba921f0aece53212348a9");
  e.Uuid = "0f1e2d3c-0000-4000-8000-000000000001";
  // The password is still "pass", so the changed hash shows that the credential follows the uuid
  // once one is given.
  EXPECT_EQ(createUserBySSPanel(e).Sha224Uuid, "4ba44135d7e4b8cb4dd7abd0c92b3c43dba02a29a56f3d7c3958c528");
  // A hash sent by the panel is taken as it is, even if it is not 56 hex digits long.
  e.Sha224Uuid = "given";
  EXPECT_EQ(createUserBySSPanel(e).Sha224Uuid, "given");
}

TEST_F(SSPanelConvert, ListsKeepOrderAndEveryEntry) {
  // The ids 3, 1, 2 are out of order on purpose: sorting would show at once. The last user has a
  // negative speed limit and must still be in the list.
  std::vector<UserResult> users(3);
  users[0].Id = 3;
  users[1].Id = 1;
  users[2].Id = 2;
  users[2].NodeSpeedlimit = -7;
  auto converted = createUsersBySSPanel(users);
  ASSERT_EQ(converted.size(), 3u);
  EXPECT_EQ(converted[0].Id, 3);
  EXPECT_EQ(converted[1].Id, 1);
  EXPECT_EQ(converted[2].Id, 2);

  auto rules = createDetectRulesBySSPanel({{4, "(.*)torrent(.*)", 1}, {2, "domain:example.com", 0}});
  ASSERT_EQ(rules.size(), 2u);
  EXPECT_EQ(rules[0].Id, 4);
  EXPECT_EQ(rules[0].Rule, "(.*)torrent(.*)");
  EXPECT_FALSE(rules[0].IsConfig);
  EXPECT_EQ(rules[1].Rule, "domain:example.com");
  // Conversion copies only the rule text, so the detector is still null and must be set before
  // anything uses it.
  EXPECT_EQ(rules[1].detector, nullptr);

  // An entry with id 0 is kept like the others, and the IPv6 address passes as plain text.
  EXPECT_EQ(createBlockIpsBySSPanel({{7, "192.0.2.1"}, {0, "2001:db8::1"}}),
            (std::vector<std::string>{"192.0.2.1", "2001:db8::1"}));
}

}  // namespace
}  // namespace tarv::panel::sspanel
