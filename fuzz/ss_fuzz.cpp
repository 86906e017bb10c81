// libFuzzer target for finding a Shadowsocks user from a stream's first bytes (ParseShadowsocksRequest), for the
// stream codec the relay runs on the bytes after them (the request's own opener, fed in pieces as a relay block
// fills; what it opens is sealed again by a sealer and must open to the same payloads), and for a datagram
// (unpackUdp and the address after it).
//
// AEAD tags stop random input at the first trial decryption, so most inputs are sealed here first: the fuzzer
// chooses the user, the salt, the lengths announced and the plaintext, and the harness seals them with that
// user's key. The parser then sees well-sealed streams whose contents (lengths, address blocks, truncations) are
// the fuzzer's.
//
// Input: byte 0 mode (0 raw stream, 1 sealed stream, 2 raw datagram, 3 sealed datagram), byte 1 user index,
// then for sealed modes: two length bytes (the first chunk's announced length), then the plaintext; for raw
// modes the bytes as they are.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "server/shadowsocks/ip_user_cache.h"
#include "server/shadowsocks/shadowsocks_request.h"
#include "server/shadowsocks/shadowsocks_udp.h"
#include "server/shadowsocks/shadowsocks_user.h"
#include "server/shadowsocks/ss_stream_codec.h"
#include "server/shadowsocks/ss_user_table.h"
#include "util/bytes_reader.h"
#include "util/error.h"
#include "util/network/addr.h"

namespace net = boost::asio;
using namespace tarv;
using server::shadowsocks::ShadowsocksUserPtr;

namespace {

// A client connection held in memory: reads hand out the input in small, varying pieces.
class MemoryBuffer : public util::Buffer {
 public:
  explicit MemoryBuffer(std::vector<uint8_t> data) : data_(std::move(data)) {}
  net::awaitable<boost::system::error_code> Close() override { co_return boost::system::error_code{}; }
  boost::system::result<util::network::Conn*> GetConn() override {
    return boost::system::error_code(util::Errc::kWebSocketNoConn);
  }
  net::awaitable<util::IoResult> Read(std::span<uint8_t> buf) override {
    if (pos_ >= data_.size()) co_return util::IoResult{0, net::error::eof};
    const size_t n = std::min({buf.size(), data_.size() - pos_, size_t(1 + data_[pos_] % 37)});
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    co_return util::IoResult{n, {}};
  }
  net::awaitable<util::IoResult> ReadFull(std::span<uint8_t> buf) override {
    const size_t n = std::min(buf.size(), data_.size() - pos_);
    if (n > 0) std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    co_return util::IoResult{n,
                             n < buf.size() ? boost::system::error_code(net::error::eof) : boost::system::error_code{}};
  }
  util::tcp::endpoint RemoteAddr() override { return {}; }
  // What the parser left unread.
  std::vector<uint8_t> Rest() const {
    return std::vector<uint8_t>(data_.begin() + long(std::min(pos_, data_.size())), data_.end());
  }
  boost::system::error_code SetDeadline(util::Clock::time_point) override { return {}; }
  boost::system::error_code SetReadDeadline(util::Clock::time_point) override { return {}; }
  boost::system::error_code SetWriteDeadline(util::Clock::time_point) override { return {}; }
  net::awaitable<util::IoResult> Write(std::span<const uint8_t> buf) override {
    co_return util::IoResult{buf.size(), {}};
  }

 private:
  std::vector<uint8_t> data_;
  size_t pos_ = 0;
};

struct World {
  std::vector<ShadowsocksUserPtr> users;
  server::shadowsocks::SSUserTable table;
  std::shared_ptr<server::shadowsocks::IpUserCache> cache = std::make_shared<server::shadowsocks::IpUserCache>();
  World() {
    // Salts come from the input and repeat across runs: without the filter every run reaches the parser.
    setenv("SHADOWSOCKS_SF_CAPACITY", "0", 1);
    const char* ciphers[] = {"aes-128-gcm", "aes-192-gcm", "aes-256-gcm", "chacha20-ietf-poly1305"};
    for (int i = 0; i < 4; ++i) {
      panel::paneldata::User r;
      r.Id = i + 1;
      r.Port = 8388;
      r.Cipher = ciphers[i];
      r.Password = "fuzz-" + std::to_string(i);
      users.push_back(server::shadowsocks::CreateShadowsocksUser(r, nullptr));
      table.Store(users.back());
    }
  }
};

World& TheWorld() {
  static World* world = new World();
  return *world;
}

// Seals `plain` as a stream's opening for `user`: salt from the input, the announced length, the payload, and the
// input's rest as one further chunk.
std::vector<uint8_t> SealStream(const ShadowsocksUserPtr& user, uint16_t announced, std::span<const uint8_t> plain) {
  auto cred = user->Credential();
  std::vector<uint8_t> salt(cred->SaltSize(), 0);
  for (size_t i = 0; i < salt.size() && i < plain.size(); ++i) salt[i] = plain[i];
  auto aead = cred->GetEncrypter(salt);
  std::vector<uint8_t> nonce(cred->NonceSize(), 0);
  std::vector<uint8_t> out = salt;
  const uint8_t len[2] = {uint8_t(announced >> 8), uint8_t(announced)};
  out.resize(out.size() + 18);
  aead->Seal(nonce, len, out.data() + out.size() - 18);
  server::shadowsocks::Increment(nonce);
  const size_t first = std::min<size_t>(announced, plain.size());
  const size_t at = out.size();
  out.resize(at + first + 16);
  aead->Seal(nonce, plain.first(first), out.data() + at);
  server::shadowsocks::Increment(nonce);
  // The rest of the input, if any, as a second chunk of its own length.
  const auto rest = plain.subspan(first);
  if (!rest.empty()) {
    const uint16_t n = uint16_t(std::min<size_t>(rest.size(), 0xFFFF));
    const uint8_t len2[2] = {uint8_t(n >> 8), uint8_t(n)};
    const size_t at2 = out.size();
    out.resize(at2 + 18 + n + 16);
    aead->Seal(nonce, len2, out.data() + at2);
    server::shadowsocks::Increment(nonce);
    aead->Seal(nonce, rest.first(n), out.data() + at2 + 18);
  }
  return out;
}

// Goes on with the request's opener over the rest of the stream as the relay does: the bytes in hand grow by a
// few at a time (sizes from the stream itself) and every opened piece leaves the front. Each opened payload is
// sealed again; the sealed stream must open to the same payloads.
void OpenTheRest(server::shadowsocks::SSChunkOpener& opener, const server::shadowsocks::SSCredential& cred,
                 std::vector<uint8_t> rest) {
  using namespace server::shadowsocks;
  SSChunkSealer sealer(cred);
  std::vector<std::vector<uint8_t>> payloads;
  std::vector<uint8_t> resealed;
  size_t begin = 0;
  size_t end = 0;
  while (begin < rest.size()) {
    const bool payload = opener.state() == SSChunkOpener::State::kPayload;
    auto r = opener.Open(std::span(rest).subspan(begin, end - begin));
    if (!r) break;
    if (r->used == 0) {
      if (opener.Need() <= end - begin) std::abort();  // a whole piece must be taken
      if (end == rest.size()) break;
      end = std::min(rest.size(), end + 1 + rest[end] % 61);
      continue;
    }
    if (r->used > end - begin || r->payload.size() > r->used) std::abort();
    begin += r->used;
    if (!payload) continue;
    if (r->payload.size() + kSSTagSize > kSSBlockSize) std::abort();  // held to the block
    payloads.emplace_back(r->payload.begin(), r->payload.end());
    for (size_t at = 0; at < r->payload.size() || at == 0; at += kSSMaxPayload) {
      const size_t n = std::min(kSSMaxPayload, r->payload.size() - at);
      std::vector<uint8_t> buf(sealer.Headroom() + n + kSSTagSize);
      std::copy_n(r->payload.begin() + long(at), n, buf.begin() + long(sealer.Headroom()));
      auto sealed = sealer.Seal(buf, sealer.Headroom(), n);
      if (!sealed) std::abort();
      resealed.insert(resealed.end(), sealed->begin(), sealed->end());
      if (n == 0) break;
    }
  }
  SSChunkOpener check(cred);
  std::vector<uint8_t> got;
  std::vector<uint8_t> want;
  for (const auto& p : payloads) want.insert(want.end(), p.begin(), p.end());
  auto in = std::span(resealed);
  while (!in.empty()) {
    auto r = check.Open(in);
    if (!r || r->used == 0) std::abort();
    got.insert(got.end(), r->payload.begin(), r->payload.end());
    in = in.subspan(r->used);
  }
  if (got != want) std::abort();
}

net::awaitable<void> ParseAndOpen(World& w, std::vector<uint8_t> stream) {
  auto buffer = std::make_shared<MemoryBuffer>(std::move(stream));
  auto req = co_await server::shadowsocks::ParseShadowsocksRequest(*w.cache, "10.0.0.1", buffer, w.table);
  if (!req) co_return;
  if ((*req)->AddrType != 1 && (*req)->AddrType != 3 && (*req)->AddrType != 4) std::abort();
  const auto cred = (*req)->SSUser->Credential();
  OpenTheRest((*req)->Opener(), *cred, buffer->Rest());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  World& w = TheWorld();
  const uint8_t mode = data[0] % 4;
  const auto& user = w.users[data[1] % w.users.size()];
  std::span<const uint8_t> rest(data + 2, size - 2);

  if (mode == 0 || mode == 1) {
    std::vector<uint8_t> stream;
    if (mode == 0) {
      stream.assign(rest.begin(), rest.end());
    } else {
      if (rest.size() < 2) return 0;
      const uint16_t announced = uint16_t(rest[0] << 8 | rest[1]);
      stream = SealStream(user, announced, rest.subspan(2));
    }
    net::io_context ctx;
    net::co_spawn(ctx, ParseAndOpen(w, std::move(stream)), net::detached);
    ctx.run();
    return 0;
  }

  std::vector<uint8_t> packet;
  if (mode == 2) {
    packet.assign(rest.begin(), rest.end());
  } else {
    auto cred = user->Credential();
    std::vector<uint8_t> salt(cred->SaltSize(), 0);
    for (size_t i = 0; i < salt.size() && i < rest.size(); ++i) salt[i] = rest[i];
    packet = server::shadowsocks::SealUdpPacket(*cred, salt, rest);
  }
  std::vector<uint8_t> out(packet.size() + 1);
  auto unpacked = server::shadowsocks::unpackUdp(*w.cache, "10.0.0.2", packet, w.table, out);
  if (!unpacked) return 0;
  if (unpacked->payload.size() + 16 + 16 > packet.size()) std::abort();  // at least a salt and a tag
  util::BytesReader reader(unpacked->payload);
  auto target = util::network::DecodeAtypAddrPort(reader);
  if (!target.ec && reader.LeftSize() < 0) std::abort();
  return 0;
}
