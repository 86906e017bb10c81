// Fakes of the node APIs of the VNetPanel/ProxyPanel family and of the DJ panel, on top of FakePanel (which
// records every request). Each answers like the real panel: scripted node, users and rules, and the panel's
// success reply to every report.
//
//   FakeNodeApi panel("v2ray", 7, "node-key");
//   panel.SetNode({{"v2_port", 10086}, {"v2_alter_id", 0}});
//   panel.SetUsers({{{"uid", 1}, {"vmess_uid", "..."}}});
//   ... run the node with webapi_url = panel.BaseUrl() ...
//   panel.ReportedTraffic();   // uid -> (upload, download), summed over every traffic report
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "support/fake_panel.h"

namespace tarv::test {

// "api/<server_type>/v1/..." of VNetPanel and ProxyPanel.
class FakeNodeApi {
 public:
  // Requests whose Key header is not `key` get the panel's refusal (code 403) instead of data.
  FakeNodeApi(std::string serverType, int64_t nodeId, std::string key);
  // The panel's threads run the handlers, which read the members below it: they stop first.
  ~FakeNodeApi() { http_.Stop(); }

  FakePanel& Http() { return http_; }
  std::string BaseUrl() const { return http_.BaseUrl(); }
  // "/api/<server_type>/v1/<what>/<node id>"
  std::string Path(const std::string& what) const;

  // The "data" of the node, users and rules replies, sent with "code" `code`.
  void SetNode(boost::json::object data, int64_t code = 200);
  void SetUsers(boost::json::array data, int64_t code = 200);
  void SetRules(std::string mode, boost::json::array rules, int64_t code = 200);

  // uid -> (upload, download), summed over every userTraffic report received.
  std::map<int64_t, std::pair<int64_t, int64_t>> ReportedTraffic() const;

 private:
  void Serve(const std::string& what, const std::string& method, std::function<boost::json::value()> data,
             std::function<int64_t()> code);

  FakePanel http_;
  std::string serverType_;
  int64_t nodeId_;
  std::string key_;
  mutable std::mutex mu_;
  boost::json::object node_;
  boost::json::array users_;
  boost::json::object rules_{{"mode", "all"}, {"rules", boost::json::array()}};
  int64_t nodeCode_ = 200, usersCode_ = 200, rulesCode_ = 200;
};

// "sub_server/..." of the DJ panel: form POSTs with the key in the field "secret".
class FakeDjPanel {
 public:
  // Requests whose "secret" is not `secret` get status 403.
  explicit FakeDjPanel(std::string secret);
  ~FakeDjPanel() { http_.Stop(); }  // as ~FakeNodeApi

  FakePanel& Http() { return http_; }
  std::string BaseUrl() const { return http_.BaseUrl(); }

  // The document get_config answers with, as text (so tests can send broken ones).
  void SetConfig(std::string document);

  // The decoded form of every request to "/sub_server/<what>", in order of arrival.
  std::vector<std::map<std::string, std::vector<std::string>>> Forms(const std::string& what) const;
  // e-mail -> (upload, download), summed over every submit_traffic received.
  std::map<std::string, std::pair<int64_t, int64_t>> ReportedTraffic() const;

 private:
  FakePanel http_;
  std::string secret_;
  mutable std::mutex mu_;
  std::string config_ = "{}";
};

}  // namespace tarv::test
