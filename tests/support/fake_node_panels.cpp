#include "support/fake_node_panels.h"

#include <boost/json.hpp>

namespace tarv::test {
namespace {

namespace bj = boost::json;

Reply Refusal() { return FakePanel::Json(R"({"code":403,"message":"key invalid"})"); }

}  // namespace

FakeNodeApi::FakeNodeApi(std::string serverType, int64_t nodeId, std::string key)
    : serverType_(std::move(serverType)), nodeId_(nodeId), key_(std::move(key)) {
  auto locked = [this](auto get) {
    return [this, get] {
      std::lock_guard lock(mu_);
      return get();
    };
  };
  Serve("node", "GET", locked([this] { return bj::value(node_); }), locked([this] { return nodeCode_; }));
  Serve("userList", "GET", locked([this] { return bj::value(users_); }), locked([this] { return usersCode_; }));
  Serve("nodeRule", "GET", locked([this] { return bj::value(rules_); }), locked([this] { return rulesCode_; }));
  for (const char* report : {"nodeStatus", "userTraffic", "nodeOnline", "trigger"}) {
    http_.On("POST", Path(report), [this](const RecordedRequest& req) {
      if (req.Header("Key") != key_) return Refusal();
      return FakePanel::Json(R"({"code":200,"message":"success"})");
    });
  }
}

std::string FakeNodeApi::Path(const std::string& what) const {
  return "/api/" + serverType_ + "/v1/" + what + "/" + std::to_string(nodeId_);
}

void FakeNodeApi::Serve(const std::string& what, const std::string& method, std::function<bj::value()> data,
                        std::function<int64_t()> code) {
  http_.On(method, Path(what), [this, data, code](const RecordedRequest& req) {
    if (req.Header("Key") != key_) return Refusal();
    return FakePanel::Json(bj::serialize(bj::object{{"code", code()}, {"message", "success"}, {"data", data()}}));
  });
}

void FakeNodeApi::SetNode(bj::object data, int64_t code) {
  std::lock_guard lock(mu_);
  node_ = std::move(data);
  nodeCode_ = code;
}

void FakeNodeApi::SetUsers(bj::array data, int64_t code) {
  std::lock_guard lock(mu_);
  users_ = std::move(data);
  usersCode_ = code;
}

void FakeNodeApi::SetRules(std::string mode, bj::array rules, int64_t code) {
  std::lock_guard lock(mu_);
  rules_ = bj::object{{"mode", std::move(mode)}, {"rules", std::move(rules)}};
  rulesCode_ = code;
}

std::map<int64_t, std::pair<int64_t, int64_t>> FakeNodeApi::ReportedTraffic() const {
  std::map<int64_t, std::pair<int64_t, int64_t>> sums;
  for (const auto& req : http_.Requests("POST", Path("userTraffic"))) {
    const bj::value body = bj::parse(req.Body);
    for (const auto& row : body.as_array()) {
      auto& s = sums[row.at("uid").as_int64()];
      s.first += row.at("upload").as_int64();
      s.second += row.at("download").as_int64();
    }
  }
  return sums;
}

FakeDjPanel::FakeDjPanel(std::string secret) : secret_(std::move(secret)) {
  auto keyed = [this](std::function<Reply()> answer) {
    return [this, answer](const RecordedRequest& req) {
      const auto form = DecodeUrlValues(req.Body);
      auto secret = form.find("secret");
      if (secret == form.end() || secret->second != std::vector<std::string>{secret_}) {
        return FakePanel::Text("secret invalid", 403);
      }
      return answer();
    };
  };
  http_.On("POST", "/sub_server/get_config", keyed([this] {
             std::lock_guard lock(mu_);
             return FakePanel::Json(config_);
           }));
  for (const char* what : {"/sub_server/submit_traffic", "/sub_server/submit_info"}) {
    http_.On("POST", what, keyed([] { return FakePanel::Json(R"({"ret":1})"); }));
  }
}

void FakeDjPanel::SetConfig(std::string document) {
  std::lock_guard lock(mu_);
  config_ = std::move(document);
}

std::vector<std::map<std::string, std::vector<std::string>>> FakeDjPanel::Forms(const std::string& what) const {
  std::vector<std::map<std::string, std::vector<std::string>>> out;
  for (const auto& req : http_.Requests("POST", "/sub_server/" + what)) out.push_back(DecodeUrlValues(req.Body));
  return out;
}

std::map<std::string, std::pair<int64_t, int64_t>> FakeDjPanel::ReportedTraffic() const {
  std::map<std::string, std::pair<int64_t, int64_t>> sums;
  for (const auto& form : Forms("submit_traffic")) {
    auto it = form.find("email_traffic");
    if (it == form.end() || it->second.empty()) continue;
    const bj::value body = bj::parse(it->second[0]);
    for (const auto& [email, ud] : body.as_object()) {
      auto& s = sums[std::string(email)];
      s.first += ud.at("upload").as_int64();
      s.second += ud.at("download").as_int64();
    }
  }
  return sums;
}

}  // namespace tarv::test
