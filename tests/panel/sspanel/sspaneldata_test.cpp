#include "panel/sspanel/sspaneldata.h"

#include <tuple>

#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

namespace tarv::panel::sspanel {
namespace {

TEST(SSPanelData, StrictDecodingTable) {
  struct Case {
    const char* body;
    bool ok;
  };
  // Absent, null and unknown fields (here "extra") pass, while a present value of the wrong kind
  // does not. Both 1.5 and 18446744073709551615 are refused as an id: one isn't whole, the other
  // is 2^64 - 1, above the signed 64-bit maximum.
  const Case users[] = {
      {R"({"ret":1,"data":[{"id":1,"port":2,"node_speedlimit":3,"extra":{"x":[1]}}]})", true},
      {R"({"ret":1,"data":[{"id":null,"passwd":null}]})", true},  // null leaves the zero value
      {R"({"ret":1,"data":null})", true},
      {R"({"ret":1})", true},
      {R"({})", true},
      {R"(null)", true},
      {R"({"ret":"1","data":[]})", false},  // a number sent as a string
      {R"({"ret":1,"data":"Invalid key"})", false},
      {R"({"ret":1,"data":{}})", false},
      {R"({"ret":1,"data":[{"id":"5"}]})", false},
      {R"({"ret":1,"data":[{"id":1.5}]})", false},
      {R"({"ret":1,"data":[{"id":18446744073709551615}]})", false},
      {R"({"ret":1,"data":[{"passwd":5}]})", false},
      {R"({"ret":1,"data":[{"node_speedlimit":"5"}]})", false},
      {R"({"ret":1,"data":[{"protocol":true}]})", false},
      {R"({"ret":1,"data":[1]})", false},
      {R"([])", false},
      {R"({"ret":1,"data":[]} x)", false},
      {R"({"ret":1,)", false},
      {"", false},
  };
  // The rows carry no name, so the body itself identifies a failing one.
  for (const auto& c : users) EXPECT_EQ(bool(DecodeUsersResult(c.body)), c.ok) << c.body;
}

TEST(SSPanelData, DecodedValuesAndErrorTexts) {
  auto node = DecodeNodeResult(
      R"({"ret":1,"data":{"node_speedlimit":5,"traffic_rate":0.5,"server":"a;b","type":"v2ray","sort":0}})");
  ASSERT_TRUE(node) << node.error();
  EXPECT_EQ(node->Ret, 1);
  EXPECT_EQ(node->Data.NodeSpeedlimit, 5.0);
  EXPECT_EQ(node->Data.TrafficRate, 0.5);
  EXPECT_EQ(node->Data.Server, "a;b");
  EXPECT_EQ(node->Data.Type, "v2ray");

  auto bad = DecodeUsersResult(R"({"ret":1,"data":[{"id":1},{"id":"2"}]})");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "json: data[1].id: expected integer, got string");

  // The users reply is decoded as it is parsed: every key reaches its field, whatever surrounds it.
  auto users = DecodeUsersResult(
      R"({"x":{"data":[1]},"data":[{"id":7,"passwd":"p\"w","uuid":"u","sha224uuid":"s","u":1,"d":2,)"
      R"("node_speedlimit":3,"node_connector":4,"port":5,"method":"m","protocol":"pr","protocol_param":"pp",)"
      R"("obfs":"o","obfs_param":"op","extra":[{"id":"no"}]},null,{"node_speedlimit":1.5}],"ret":1})");
  ASSERT_TRUE(users) << users.error();
  EXPECT_EQ(users->Ret, 1);
  ASSERT_EQ(users->Data.size(), 3u);
  const UserResult& u = users->Data[0];
  EXPECT_EQ(std::tie(u.Id, u.U, u.D, u.NodeConnector, u.Port), std::make_tuple(7, 1, 2, 4, 5));
  EXPECT_EQ(u.NodeSpeedlimit, 3.0);
  EXPECT_EQ(std::vector<std::string>({u.Passwd, u.Uuid, u.Sha224Uuid, u.Method, u.Protocol, u.ProtocolParam,
                                      u.Obfs, u.ObfsParam}),
            std::vector<std::string>({"p\"w", "u", "s", "m", "pr", "pp", "o", "op"}));
  EXPECT_EQ(users->Data[1].Id, 0);
  EXPECT_EQ(users->Data[2].NodeSpeedlimit, 1.5);

  // Of several faults, the one named is the first in reading order, and a reply that is not JSON says so.
  const std::pair<const char*, const char*> faults[] = {
      {R"({"data":[{"id":"x"}],"ret":"1"})", "json: ret: expected integer, got string"},
      {R"({"data":[{"port":{},"id":true},{"u":1.5}]})", "json: data[0].id: expected integer, got bool"},
      {R"({"data":[{"id":1},[1]]})", "json: data[1]: expected object, got array"},
      {R"({"data":{"a":1}})", "json: data: expected array, got object"},
      {R"({"data":[{"u":18446744073709551615}]})", "json: data[0].u: integer out of range"},
      {R"([{"ret":1}])", "json: value: expected object, got array"},
      {R"({"data":[{"id":"x"}]} x)", "json: invalid JSON: extra data"},
  };
  for (const auto& [body, error] : faults) {
    auto r = DecodeUsersResult(body);
    ASSERT_FALSE(r) << body;
    EXPECT_EQ(r.error(), error) << body;
  }

  // Fed a byte at a time (texts and keys then arrive in parts), the decoder hands on what the whole reply gives, and
  // names the same fault.
  std::vector<std::string> replies = {
      R"({"ret":1,"data":[{"id":7,"passwd":"p\"w","u":1,"port":5,"node_speedlimit":1.5},null,{"id":9}],"x":[{}]})",
      R"({"data":[{"id":1}],"data":[{"id":2,"uuid":"u2"}]})"};
  for (const auto& [body, error] : faults) replies.emplace_back(body);
  for (const auto& body : replies) {
    std::vector<UserResult> records;
    UsersReplyDecoder decoder([&](UserResult& r) { records.push_back(r); }, [&] { records.clear(); });
    for (char c : body) decoder.Write(std::string_view(&c, 1));
    auto streamed = decoder.Finish();
    auto whole = DecodeUsersResult(body);
    ASSERT_EQ(bool(streamed), bool(whole)) << body;
    if (!whole) {
      EXPECT_EQ(streamed.error(), whole.error()) << body;
      continue;
    }
    EXPECT_EQ(*streamed, whole->Ret) << body;
    ASSERT_EQ(records.size(), whole->Data.size()) << body;
    for (size_t i = 0; i < records.size(); ++i) {
      const UserResult& a = records[i];
      const UserResult& b = whole->Data[i];
      EXPECT_EQ(std::tie(a.Id, a.Passwd, a.Uuid, a.U, a.Port, a.NodeSpeedlimit),
                std::tie(b.Id, b.Passwd, b.Uuid, b.U, b.Port, b.NodeSpeedlimit))
          << body << " record " << i;
    }
  }
  // Nothing of one record lingers in the next.
  auto three = DecodeUsersResult(replies[0]);
  ASSERT_TRUE(three);
  ASSERT_EQ(three->Data.size(), 3u);
  for (const UserResult* r : {&three->Data[1], &three->Data[2]}) {
    EXPECT_EQ(std::tie(r->Passwd, r->U, r->Port, r->NodeSpeedlimit), std::make_tuple("", 0, 0, 0.0));
  }
  EXPECT_EQ(three->Data[2].Id, 9);
  auto twice = DecodeUsersResult(replies[1]);
  ASSERT_TRUE(twice);
  ASSERT_EQ(twice->Data.size(), 1u);  // the last "data" counts
  EXPECT_EQ(twice->Data[0].Uuid, "u2");

  auto ips = DecodeIpsResult(R"({"data":[{"nodeid":-1,"ip":"192.0.2.1"}]})");
  ASSERT_TRUE(ips);
  EXPECT_EQ((*ips).Data[0].NodeId, -1);

  auto rules = DecodeDetectRulesResult(R"({"data":[{"id":1,"regex":"x","type":2}]})");
  ASSERT_TRUE(rules);
  EXPECT_EQ(rules->Data[0].Type, 2);

  // The report reply: only "ret" matters, "data" may be anything.
  for (const char* body : {R"({"ret":1,"data":"ok"})", R"({"ret":1,"data":[1,{}]})", R"({"ret":1})"}) {
    auto common = DecodeCommonResult(body);
    ASSERT_TRUE(common) << body;
    EXPECT_EQ(common->Ret, 1);
  }
  EXPECT_FALSE(DecodeCommonResult(R"({"ret":true})"));
  EXPECT_FALSE(DecodeCommonResult("ok"));
}

TEST(SSPanelData, ReportElementsKeepTheirKeyOrder) {
  // Comparing the serialized text, not the parsed value, is what makes the key order count.
  EXPECT_EQ(boost::json::serialize(ToJson(AliveIpData{"192.0.2.1", 7})), R"({"ip":"192.0.2.1","user_id":7})");
  EXPECT_EQ(boost::json::serialize(ToJson(DetectData{3, 7})), R"({"list_id":3,"user_id":7})");
  EXPECT_EQ(boost::json::serialize(ToJson(NodeStatus{"0.10 0.20 0.30", 3600})),
            R"({"load":"0.10 0.20 0.30","uptime":3600})");
}

}  // namespace
}  // namespace tarv::panel::sspanel
