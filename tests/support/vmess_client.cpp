#include "support/vmess_client.h"

#include <ctime>
#include <vector>

#include <openssl/rand.h>

#include "server/vmess/vmess_user.h"

namespace tarv::test {

namespace vm = tarv::server::vmess;

VMessTestSession::VMessTestSession(const VMessHello& hello) {
  const auto id = vm::createUserId(hello.uuid);
  if (!id) throw std::invalid_argument("bad uuid");
  RAND_bytes(header_.iv.data(), 16);
  RAND_bytes(header_.key.data(), 16);
  header_.ver = 1;
  header_.v = 0x5a;
  header_.opt = hello.opt;
  header_.padding = 3;
  header_.sec = hello.sec;
  header_.cmd = hello.cmd;
  header_.port = hello.port;
  header_.addrType = 1;
  header_.addr = hello.ip;
  std::vector<uint8_t> plain = vm::EncodeRequestHeader(header_);
  if (hello.badChecksum) plain.back() ^= 1;
  uint32_t random = 0;
  RAND_bytes(reinterpret_cast<uint8_t*>(&random), 4);
  authId_ = vm::MakeAuthId(id->GetCmdKey(), hello.time ? hello.time : int64_t(std::time(nullptr)), random);
  std::array<uint8_t, vm::kConnectionNonceSize> nonce;
  RAND_bytes(nonce.data(), nonce.size());
  const auto sealed = vm::SealAeadHeader(id->GetCmdKey(), authId_, nonce, plain);
  hello_.assign(authId_.begin(), authId_.end());
  hello_.append(sealed.begin(), sealed.end());
  sealer_ = std::make_unique<vm::ChunkSealer>(
      vm::StreamParams{header_.sec, header_.key, header_.iv, header_.optM(), header_.optPadding()});
  const auto keys = vm::MakeResponseKeys(true, header_.key, header_.iv);
  opener_ = std::make_unique<vm::ChunkOpener>(
      vm::StreamParams{header_.sec, keys.key, keys.iv, header_.optM(), header_.optPadding()});
}

std::string VMessTestSession::Chunk(const std::string& payload) {
  std::vector<uint8_t> block(2 + payload.size() + vm::kChunkMaxTail);
  std::copy(payload.begin(), payload.end(), block.begin() + 2);
  auto n = sealer_->Seal(block, 2, payload.size());
  if (!n) throw std::runtime_error("seal failed");
  return std::string(block.begin(), block.begin() + *n);
}

std::optional<std::string> VMessTestSession::Feed(const std::string& bytes) {
  pending_ += bytes;
  std::string out;
  if (!headerSeen_) {
    if (pending_.size() < vm::kAeadResponseHeaderSize) return out;
    pending_.erase(0, vm::kAeadResponseHeaderSize);  // its contents are checked by the codec's own tests
    headerSeen_ = true;
  }
  while (!ended_ && pending_.size() >= 2) {
    const std::array<uint8_t, 2> field = {uint8_t(pending_[0]), uint8_t(pending_[1])};
    // The mask is drawn once per chunk: keep the decoded size until the whole body is there.
    if (!size_) size_ = opener_->DecodeSize(field);
    if (size_->end) {
      ended_ = true;
      pending_.erase(0, 2);
      break;
    }
    if (pending_.size() < 2 + size_->length) break;
    std::vector<uint8_t> body(pending_.begin() + 2, pending_.begin() + 2 + long(size_->length));
    auto n = opener_->Open(body, size_->padding);
    if (!n) return std::nullopt;
    out.append(body.begin(), body.begin() + long(*n));
    pending_.erase(0, 2 + size_->length);
    size_.reset();
  }
  return out;
}

}  // namespace tarv::test
