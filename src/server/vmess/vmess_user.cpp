#include "server/vmess/vmess_user.h"

#include <string>
#include <utility>

#include <openssl/evp.h>

#include "util/config/config.h"
#include "util/logger/logger.h"

namespace tarv::server::vmess {

namespace {

constexpr std::string_view kCmdKeySalt = "c48619fe-8f02-49e0-b9e9-edf763e17e21";
constexpr std::string_view kAlterIdSalt = "16167dc8-16b6-4e6d-b8bb-65dd68113a81";
constexpr std::string_view kAlterIdRetrySalt = "533eff8a-4113-4b10-b5ce-0f5d76b98cd2";

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads 32 hex digits, skipping a hyphen only where the canonical form has one (when `hyphens`).
std::optional<Bytes16> ParseHex(std::string_view s, bool hyphens) {
  if (s.size() != (hyphens ? 36u : 32u)) return std::nullopt;
  Bytes16 out{};
  size_t at = 0;
  for (size_t i = 0; i < 16; ++i) {
    if (hyphens && (at == 8 || at == 13 || at == 18 || at == 23)) {
      if (s[at] != '-') return std::nullopt;
      ++at;
    }
    const int hi = HexValue(s[at]);
    const int lo = HexValue(s[at + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = uint8_t(hi << 4 | lo);
    at += 2;
  }
  return out;
}

}  // namespace

UserId::UserId(const Bytes16& id) : id_(id) {
  std::array<uint8_t, 16 + kCmdKeySalt.size()> in;
  std::copy(id.begin(), id.end(), in.begin());
  std::copy(kCmdKeySalt.begin(), kCmdKeySalt.end(), in.begin() + 16);
  cmdKey_ = Md5(in);
}

std::optional<UserId> createUserId(std::string_view text) {
  std::optional<Bytes16> id;
  if (text.size() == 36) {
    id = ParseHex(text, true);
  } else if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
    id = ParseHex(text.substr(1, 36), true);
  } else if (text.size() == 45 && (text.starts_with("urn:uuid:") || text.starts_with("URN:UUID:"))) {
    id = ParseHex(text.substr(9), true);
  } else if (text.size() == 32) {
    id = ParseHex(text, false);
  }
  if (!id) return std::nullopt;
  return UserId(*id);
}

// The digest is taken from a running computation that is never reset, so a retry feeds the second salt on top
// of everything fed before.
UserId nextId(const UserId& previous) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_md5(), nullptr);
  EVP_DigestUpdate(ctx, previous.Id().data(), 16);
  EVP_DigestUpdate(ctx, kAlterIdSalt.data(), kAlterIdSalt.size());
  auto digest = [ctx] {
    Bytes16 out;
    EVP_MD_CTX* copy = EVP_MD_CTX_new();
    EVP_MD_CTX_copy_ex(copy, ctx);
    EVP_DigestFinal_ex(copy, out.data(), nullptr);
    EVP_MD_CTX_free(copy);
    return out;
  };
  Bytes16 candidate = digest();
  // Bounded by the odds of MD5 returning its own input: in practice never taken twice.
  for (int i = 0; i < 16 && candidate == previous.Id(); ++i) {
    EVP_DigestUpdate(ctx, kAlterIdRetrySalt.data(), kAlterIdRetrySalt.size());
    candidate = digest();
  }
  EVP_MD_CTX_free(ctx);
  return UserId(candidate);
}

VMessUser::VMessUser(const paneldata::User& record, network::SpeedLimiterPtr nodeSpeedLimiter)
    : BaseUser(record, std::move(nodeSpeedLimiter)), userIds_(std::make_shared<const std::vector<UserId>>()) {}

std::optional<Bytes16> VMessUser::GetCmdKey() const {
  auto ids = UserIds();
  if (ids->empty()) return std::nullopt;
  return ids->front().GetCmdKey();
}

void VMessUser::initAlterId(std::string_view uuid, int64_t count) {
  auto ids = std::make_shared<std::vector<UserId>>();
  if (count >= 0) {
    if (auto first = createUserId(uuid)) {
      ids->reserve(size_t(count) + 1);
      ids->push_back(*first);
      for (int64_t i = 0; i < count; ++i) ids->push_back(nextId(ids->back()));
    } else {
      log::Printf("invalid uuid {} by user id: {}\n", uuid, Id());
    }
  }
  userIds_.store(std::move(ids), std::memory_order_release);
}

bool VMessUser::UpdatePanelUser(const paneldata::User& record, const paneldata::Node* node) {
  const uint64_t uuid = std::hash<std::string_view>{}(record.Uuid);
  const bool rebuild = !built_ || uuid != uuidHash_;
  SetPanelUser(record);
  updateSpeedLimiter();
  if (!rebuild) return false;
  int64_t count = -1;
  const std::string kind = config::GetString("type");
  if (kind == "sspanel-uim" || kind == "vnetpanel" || kind == "proxypanel" || kind == "whmcs") {
    count = node ? node->AlterId : -1;
  } else if (kind == "v2board" || kind == "dj") {
    count = record.AlterId;
  } else {
    log::Println(fmt::format("Unknown type: {} -> UpdatePanelUser", kind));
  }
  initAlterId(record.Uuid, count);
  uuidHash_ = uuid;
  built_ = true;
  return true;
}

VMessUserPtr CreateVMessUser(const paneldata::User& record, const paneldata::Node* node,
                             network::SpeedLimiterPtr nodeSpeedLimiter) {
  auto user = std::make_shared<VMessUser>(record, std::move(nodeSpeedLimiter));
  user->UpdatePanelUser(record, node);  // builds the IDs and sets the speed limit
  return user;
}

}  // namespace tarv::server::vmess
