// Cost of finding a VMess AEAD client's user: the authentication ID decrypted under every user's key until one
// opens it, the sender being the last one tried, as for a new client with no IP hint. Per candidate, on AES-NI
// and on the portable path. Run: build/vmess_aead_bench
#include <vector>

#include <benchmark/benchmark.h>
#include <openssl/aes.h>
#include <openssl/rand.h>

#include "server/vmess/vmess_auth_map.h"

namespace {

using namespace tarv::server::vmess;

void FindLast(benchmark::State& state, bool portable) {
  const size_t n = size_t(state.range(0));
  std::vector<AeadKey> keys;
  for (size_t i = 0; i < n; ++i) {
    Bytes16 key;
    RAND_bytes(key.data(), 16);
    keys.emplace_back(int64_t(i), key);
  }
  const Bytes16 want = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  // The block that the last key decrypts to `want`, so that the walk has to reach it.
  Bytes16 block;
  {
    AES_KEY enc;
    AES_set_encrypt_key(keys.back().key.data(), 128, &enc);
    AES_encrypt(want.data(), block.data(), &enc);
  }
  constexpr size_t kBatch = 32;
  std::vector<Bytes16> out(kBatch);
  for (auto _ : state) {
    size_t found = n;
    for (size_t i = 0; i < n && found == n; i += kBatch) {
      const auto batch = std::span<const AeadKey>(keys).subspan(i, std::min(kBatch, n - i));
      DecryptAuthIds(batch, block, std::span(out).first(batch.size()), portable);
      for (size_t j = 0; j < batch.size(); ++j)
        if (out[j] == want) found = i + j;
    }
    benchmark::DoNotOptimize(found);
  }
  state.SetItemsProcessed(int64_t(state.iterations() * n));
}

void BM_AeadFindLast(benchmark::State& state) { FindLast(state, false); }
void BM_AeadFindLastPortable(benchmark::State& state) { FindLast(state, true); }
BENCHMARK(BM_AeadFindLast)->Arg(1000)->Arg(100000);
BENCHMARK(BM_AeadFindLastPortable)->Arg(1000)->Arg(100000);

}  // namespace

BENCHMARK_MAIN();
