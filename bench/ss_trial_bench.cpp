// Cost of finding a Shadowsocks user by trial decryption: N users on one port, the sender being the last one
// tried (no cache entry for its IP), for a datagram (unpackUdp) and for a stream opening (ParseShadowsocksRequest
// over an in-memory connection). The salt filter is off so that the same prepared inputs can be replayed; its
// own cost is one test and one add per match. Run: build/ss_trial_bench
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <openssl/rand.h>

#include "server/shadowsocks/ip_user_cache.h"
#include "server/shadowsocks/shadowsocks_request.h"
#include "server/shadowsocks/shadowsocks_udp.h"
#include "server/shadowsocks/shadowsocks_user.h"
#include "server/shadowsocks/ss_trial_crypto.h"
#include "server/shadowsocks/ss_user_table.h"
#include "util/error.h"

namespace {

namespace net = boost::asio;
using namespace tarv;

// Stands in for a network connection by serving a prepared byte vector from its start. Each new
// object begins at position 0, so the same stream can be parsed again and again without sockets;
// writes are dropped but reported as complete, and deadlines are accepted without effect.
class MemoryBuffer : public util::Buffer {
 public:
  explicit MemoryBuffer(const std::vector<uint8_t>& data) : data_(data) {}
  net::awaitable<boost::system::error_code> Close() override { co_return boost::system::error_code{}; }
  // There is no connection underneath, so the caller gets an error instead of a pointer.
  boost::system::result<util::network::Conn*> GetConn() override {
    return boost::system::error_code(util::Errc::kWebSocketNoConn);
  }
  // A plain read may return fewer bytes than asked for, but here it falls short only at the end of
  // the data, so both kinds of read can share one path.
  net::awaitable<util::IoResult> Read(std::span<uint8_t> buf) override { co_return co_await ReadFull(buf); }
  net::awaitable<util::IoResult> ReadFull(std::span<uint8_t> buf) override {
    // Never reads past the end: with 10 bytes left and 16 asked for, it copies 10 and reports them
    // together with eof. An empty request succeeds with 0 bytes.
    const size_t n = std::min(buf.size(), data_.size() - pos_);
    if (n) std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    co_return util::IoResult{n,
                             n < buf.size() ? boost::system::error_code(net::error::eof) : boost::system::error_code{}};
  }
  util::tcp::endpoint RemoteAddr() override { return {}; }
  boost::system::error_code SetDeadline(util::Clock::time_point) override { return {}; }
  boost::system::error_code SetReadDeadline(util::Clock::time_point) override { return {}; }
  boost::system::error_code SetWriteDeadline(util::Clock::time_point) override { return {}; }
  net::awaitable<util::IoResult> Write(std::span<const uint8_t> buf) override {
    co_return util::IoResult{buf.size(), {}};
  }

 private:
  // Refers to the caller's vector without copying it, so the vector must outlive this object.
  const std::vector<uint8_t>& data_;
  size_t pos_ = 0;
};

struct Port {
  std::vector<server::shadowsocks::ShadowsocksUserPtr> users;
  server::shadowsocks::SSUserTable table;
  explicit Port(int n, const char* cipher) {
    setenv("SHADOWSOCKS_SF_CAPACITY", "0", 1);
    for (int i = 0; i < n; ++i) {
      panel::paneldata::User r;
      r.Id = i + 1;
      r.Port = 8388;
      r.Cipher = cipher;
      r.Password = "user-password-" + std::to_string(i);
      users.push_back(server::shadowsocks::CreateShadowsocksUser(r, nullptr));
      users.back()->GetPsk();  // derived once, as a running server has it
    }
    table.Apply(users, {});  // one snapshot, as a synchronisation builds it
  }
};

// A stream opening of `cred`'s user: salt ‖ sealed length ‖ sealed (address ‖ data).
std::vector<uint8_t> StreamOpening(const server::shadowsocks::SSCredential& cred);

// One port's users cached for a port of N users, as one process keeps them from run to run.
Port& SharedPort(int n) {
  static std::map<int, std::unique_ptr<Port>> ports;
  auto& p = ports[n];
  if (!p) p = std::make_unique<Port>(n, "aes-256-gcm");
  return *p;
}

std::vector<uint8_t> Random(size_t n) {
  std::vector<uint8_t> b(n);
  RAND_bytes(b.data(), int(n));
  return b;
}

// Everything above the loop is setup and stays out of the timing. The packet is sealed once with
// the last user's credential and opened anew in each iteration.
void BM_FindUserUdp(benchmark::State& state, const char* cipher) {
  Port port(int(state.range(0)), cipher);
  auto last = port.users.back();
  std::vector<uint8_t> payload{1, 127, 0, 0, 2, 0, 53};
  payload.resize(64, 'q');
  const auto packet = server::shadowsocks::SealUdpPacket(*last->Credential(), Random(last->SaltSize()), payload);
  // The plaintext is shorter than the packet, which also carries salt and tag, so this size is
  // always enough.
  std::vector<uint8_t> out(packet.size());
  for (auto _ : state) {
    server::shadowsocks::IpUserCache cache;  // empty: every user of the port is tried
    auto r = server::shadowsocks::unpackUdp(cache, "10.0.0.1", packet, port.table, out);
    if (!r) state.SkipWithError("no match");
    benchmark::DoNotOptimize(r);
  }
}

std::vector<uint8_t> StreamOpening(const server::shadowsocks::SSCredential& cred) {
  const auto salt = Random(cred.SaltSize());
  auto aead = cred.GetEncrypter(salt);
  std::vector<uint8_t> nonce(cred.NonceSize(), 0);
  std::vector<uint8_t> plain{1, 127, 0, 0, 2, 0, 80, 'G', 'E', 'T'};
  std::vector<uint8_t> stream = salt;
  stream.resize(salt.size() + 18 + plain.size() + 16);
  const uint8_t len[2] = {0, uint8_t(plain.size())};
  aead->Seal(nonce, len, stream.data() + salt.size());
  server::shadowsocks::Increment(nonce);
  aead->Seal(nonce, plain, stream.data() + salt.size() + 18);
  return stream;
}

// The user a stream opening from 10.0.0.1 authenticates as, or null.
server::shadowsocks::ShadowsocksUserPtr ParseOnce(net::io_context& ctx, server::shadowsocks::IpUserCache& cache,
                                                  const std::vector<uint8_t>& stream, const Port& port) {
  server::shadowsocks::ShadowsocksUserPtr user;
  net::co_spawn(
      ctx,
      [&]() -> net::awaitable<void> {
        auto req = co_await server::shadowsocks::ParseShadowsocksRequest(
            cache, "10.0.0.1", std::make_shared<MemoryBuffer>(stream), port.table);
        if (req) user = (*req)->SSUser;
      },
      net::detached);
  ctx.restart();
  ctx.run();
  return user;
}

void BM_FindUserTcp(benchmark::State& state, const char* cipher) {
  Port port(int(state.range(0)), cipher);
  auto last = port.users.back();
  const auto stream = StreamOpening(*last->Credential());
  net::io_context ctx;
  for (auto _ : state) {
    server::shadowsocks::IpUserCache cache;
    if (!ParseOnce(ctx, cache, stream, port)) state.SkipWithError("no match");
  }
}

// The two halves of one candidate's trial: the subkey from the salt's prepared key derivation, and opening the
// sealed length with it.
void BM_TrialParts(benchmark::State& state) {
  const auto salt = Random(32);
  const server::shadowsocks::SaltKdf kdf(salt);
  const auto psk = Random(32);
  std::vector<uint8_t> key(32);
  const auto* params = server::shadowsocks::FindSSCipher("aes-256-gcm");
  const std::vector<uint8_t> sealed = Random(18);
  const std::vector<uint8_t> nonce(12, 0);
  uint8_t out[2];
  for (auto _ : state) {
    if (state.range(0) == 0) {
      kdf.Derive(psk, key);
      benchmark::DoNotOptimize(key.data());
    } else {
      benchmark::DoNotOptimize(server::shadowsocks::TrialOpen(*params, key, nonce, sealed, out));
    }
  }
}
BENCHMARK(BM_TrialParts)->Arg(0)->Arg(1);

// Per-candidate subkey cost when a batch of that many candidates is derived together.
void BM_DeriveBatch(benchmark::State& state) {
  const auto salt = Random(32);
  const server::shadowsocks::SaltKdf kdf(salt);
  const size_t n = size_t(state.range(0));
  std::vector<std::vector<uint8_t>> psks;
  std::vector<std::span<const uint8_t>> views;
  for (size_t i = 0; i < n; ++i) psks.push_back(Random(32));
  for (auto& p : psks) views.emplace_back(p);
  std::vector<std::array<uint8_t, 32>> keys(n);
  for (auto _ : state) {
    kdf.DeriveMany(views, 32, keys);
    benchmark::DoNotOptimize(keys.data());
  }
  state.SetItemsProcessed(int64_t(state.iterations() * n));
}
BENCHMARK(BM_DeriveBatch)->Arg(1)->Arg(2)->Arg(4)->Arg(8);

// One SHA-1 compression, in batches of that many independent ones.
void BM_Sha1Compress(benchmark::State& state) {
  const size_t n = size_t(state.range(0));
  std::vector<server::shadowsocks::Sha1State> st(n, server::shadowsocks::Sha1State{1, 2, 3, 4, 5});
  std::vector<server::shadowsocks::Sha1Block> blk(n);
  for (auto _ : state) {
    server::shadowsocks::Sha1CompressMany(st, blk);
    benchmark::DoNotOptimize(st.data());
  }
  state.SetItemsProcessed(int64_t(state.iterations() * n));
}
BENCHMARK(BM_Sha1Compress)->Arg(1)->Arg(2)->Arg(4)->Arg(16);

// The authentication step of a returning client (its IP cached with its user) on a port of N users: the
// candidate walk from the cache, one trial, the cache entry refreshed and the request parsed (stream) or the
// datagram opened. The figure the "IP-cache hit" asks for; users_scale_tool's "hit" column is the whole
// connection (accept, dial, relay, closes) around it. A user in the middle of the port, so a walk over the
// port's list would show.
void BM_CacheHitTcp(benchmark::State& state) {
  auto& port = SharedPort(int(state.range(0)));
  const auto& user = port.users[port.users.size() / 2];
  const auto stream = StreamOpening(*user->Credential());
  server::shadowsocks::IpUserCache cache;
  cache.AddUser("10.0.0.1", user);
  net::io_context ctx;
  for (auto _ : state) {
    if (ParseOnce(ctx, cache, stream, port) != user) state.SkipWithError("not the cached user");
  }
}
BENCHMARK(BM_CacheHitTcp)->Arg(100)->Arg(100000)->Unit(benchmark::kMicrosecond);

void BM_CacheHitUdp(benchmark::State& state) {
  auto& port = SharedPort(int(state.range(0)));
  const auto& user = port.users[port.users.size() / 2];
  std::vector<uint8_t> payload{1, 127, 0, 0, 2, 0, 53};
  payload.resize(64, 'q');
  const auto packet = server::shadowsocks::SealUdpPacket(*user->Credential(), Random(user->SaltSize()), payload);
  std::vector<uint8_t> out(packet.size());
  server::shadowsocks::IpUserCache cache;
  cache.AddUser("10.0.0.1", user);
  for (auto _ : state) {
    auto r = server::shadowsocks::unpackUdp(cache, "10.0.0.1", packet, port.table, out);
    if (!r || r->user != user) state.SkipWithError("not the cached user");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_CacheHitUdp)->Arg(100)->Arg(100000)->Unit(benchmark::kMicrosecond);

BENCHMARK_CAPTURE(BM_FindUserUdp, aes_256_gcm, "aes-256-gcm")->Arg(1)->Arg(100)->Arg(1000);
BENCHMARK_CAPTURE(BM_FindUserUdp, chacha20, "chacha20-ietf-poly1305")->Arg(1)->Arg(100)->Arg(1000);
BENCHMARK_CAPTURE(BM_FindUserTcp, aes_256_gcm, "aes-256-gcm")->Arg(1)->Arg(100)->Arg(1000)->Arg(100000);
BENCHMARK_CAPTURE(BM_FindUserTcp, chacha20, "chacha20-ietf-poly1305")->Arg(1)->Arg(100)->Arg(1000)->Arg(100000);
BENCHMARK_CAPTURE(BM_FindUserTcp, aes_128_gcm, "aes-128-gcm")->Arg(1000);
BENCHMARK_CAPTURE(BM_FindUserTcp, aes_192_gcm, "aes-192-gcm")->Arg(1000);

}  // namespace

BENCHMARK_MAIN();
