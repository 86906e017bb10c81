// A fake V2board server API on loopback, over FakePanel: the node families "deepbwork" (v2ray),
// "TrojanTidalab" (trojan) and "ShadowsocksTidalab" (ss), each with GET config, GET user and POST submit, and
// the panel's own checks: a missing or wrong token or an unknown node id is answered with status 500 and a
// message, as the panel's server controllers do. Every request is recorded (panel()).
//
//   test::FakeV2board v2b("v2ray", "node-token", 1);
//   v2b.SetConfig(R"({"inbound":{"port":443,...}})");
//   v2b.SetUsers(R"([{"id":1,"v2ray_user":{"uuid":"...","alter_id":0}}])");
//   ... webapi_url = v2b.BaseUrl(), webapi_mukey = node-token, node_id = 1 ...
//   v2b.Traffic()  // user id -> summed (u, d) of every accepted submit
//
// Thread safety: every member may be called from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "support/fake_panel.h"

namespace tarv::test {

class FakeV2board {
 public:
  // kind: "v2ray", "trojan" or "ss".
  FakeV2board(std::string kind, std::string token, int64_t nodeId);
  // The panel's threads run the handlers, which read the members below it: they stop first.
  ~FakeV2board() { panel_.Stop(); }

  std::string BaseUrl() const { return panel_.BaseUrl(); }
  FakePanel& panel() { return panel_; }
  // "/api/v1/server/<family>/" + name
  std::string Path(const std::string& name) const;

  // The body of GET config (the whole JSON object) and the "data" array of GET user.
  void SetConfig(std::string json);
  void SetUsers(std::string jsonArray);
  // Replaces the whole users reply (for replies without "data").
  void SetUsersReply(Reply reply);
  // The next submit gets this reply instead of {"ret":1,"msg":"ok"} (and is not counted).
  void FailNextSubmit(Reply reply);

  // Summed traffic of every submit the panel accepted.
  std::map<int64_t, std::pair<int64_t, int64_t>> Traffic() const;

 private:
  std::optional<Reply> Check(const RecordedRequest& req) const;

  std::string family_;
  std::string token_;
  int64_t nodeId_;
  FakePanel panel_;
  mutable std::mutex mu_;
  std::string config_ = "{}";
  std::string users_ = "[]";
  std::optional<Reply> usersReply_;
  std::optional<Reply> failNext_;
  std::map<int64_t, std::pair<int64_t, int64_t>> traffic_;
};

}  // namespace tarv::test
