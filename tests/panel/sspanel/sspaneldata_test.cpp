/*
 * Checks how the SSPanel JSON replies are decoded and how report elements are encoded. A table of
 * bodies goes through the users decoder with just success or failure compared; the next test reads
 * decoded values and one exact error text; the last compares serialized text byte for byte. The
 * tests share no state, so their order doesn't matter.
 */
#include "panel/sspanel/sspaneldata.h"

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

  // The first element is good, so the path must carry the zero-based index of the second one, not
  // just the field name.
  auto bad = DecodeUsersResult(R"({"ret":1,"data":[{"id":1},{"id":"2"}]})");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "json: data[1].id: expected integer, got string");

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
  // A boolean doesn't pass for the integer 1.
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
