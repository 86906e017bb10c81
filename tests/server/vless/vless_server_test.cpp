// The VLESS server's ID table in this process: every ID of a user authenticates it, and a UUID change or a
// removal takes effect without a restart.
#include "server/vless/vless_server.h"

#include <array>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <uuid/uuid.h>

#include "util/config/config.h"
#include "util/network/io_pool.h"

namespace tarv::server::vless {
namespace {

constexpr char kUuidOne[] = "b831381d-6324-4d53-ad4f-8cda48b30811";
constexpr char kUuidTwo[] = "0e4c6f35-5b4b-4b36-9cf5-2b9f1c2d4a7e";

paneldata::User Record(int64_t id, const std::string& uuid) {
  paneldata::User u;
  u.Id = id;
  u.Uuid = uuid;
  return u;
}

std::array<uint8_t, 16> Id(const char* text) {
  std::array<uint8_t, 16> id;
  uuid_parse(text, id.data());
  return id;
}

class VLESSServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config::ResetForTest();
    config::Set("type", "sspanel-uim");
    config::Set("allowed_networks", "127.0.0.2/31,127.0.0.4/32");  // the targets; 127.0.0.1 stays refused
    config::Set("server_type", "v2ray");
    config::Set("vless", "true");
    server_ = std::make_shared<VLESSServer>(pool_);
    auto node = std::make_shared<paneldata::Node>();
    node->OriginServer = "test";
    server_->Init(node);
  }
  void TearDown() override { server_->StopServer(); }

  util::network::IoPool pool_{1};
  std::shared_ptr<VLESSServer> server_;
};

TEST_F(VLESSServerTest, UuidChangeAndRemovalTakeEffectAtOnce) {
  server_->UpdateUsers(std::vector<paneldata::User>{Record(1, kUuidOne)});
  auto user = server_->FindById(Id(kUuidOne));
  ASSERT_TRUE(user);
  EXPECT_EQ(user->Id(), 1);
  EXPECT_FALSE(server_->FindById(Id(kUuidTwo)));

  server_->UpdateUsers(std::vector<paneldata::User>{Record(1, kUuidTwo)});
  EXPECT_EQ(server_->FindById(Id(kUuidTwo)), user) << "the same user under its new UUID";
  EXPECT_FALSE(server_->FindById(Id(kUuidOne)));

  server_->UpdateUsers(std::vector<paneldata::User>{});
  EXPECT_FALSE(server_->FindById(Id(kUuidTwo)));
  // An absent list (a failed fetch) changes nothing.
  server_->UpdateUsers(std::vector<paneldata::User>{Record(2, kUuidOne)});
  server_->UpdateUsers(std::nullopt);
  EXPECT_TRUE(server_->FindById(Id(kUuidOne)));
}

TEST_F(VLESSServerTest, XtlsComesFromTheSettingAtCreation) {
  EXPECT_FALSE(server_->IsXTls());
  config::Set("xtls", "true");
  auto other = std::make_shared<VLESSServer>(pool_);
  other->Init(std::make_shared<paneldata::Node>());
  EXPECT_TRUE(other->IsXTls());
}

}  // namespace
}  // namespace tarv::server::vless
