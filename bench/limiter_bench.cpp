// Cost of counting one relayed chunk through a user (BaseUser::AddUp) while under the limits, with one and with two
// threads hammering the same user (the two directions of one connection, or two connections on two cores).
#include <chrono>
#include <limits>
#include <memory>

#include <benchmark/benchmark.h>

#include "server/serveruser/base_user.h"

namespace {

using tarv::server::serveruser::BaseUser;
namespace network = tarv::util::network;
namespace paneldata = tarv::panel::paneldata;

enum class Limits { kNone, kOwn, kNodeAndOwn };

std::shared_ptr<BaseUser> MakeUser(Limits limits) {
  paneldata::User record;
  record.Id = 1;
  // Rates so high that the window never fills during the run: this measures the counting path.
  record.SpeedLimit = limits == Limits::kNone ? 0 : 1e9;
  network::SpeedLimiterPtr node;
  if (limits == Limits::kNodeAndOwn) node = network::CreateSpeedLimiter(std::numeric_limits<int64_t>::max());
  auto user = std::make_shared<BaseUser>(record, node);
  user->SetPanelUser(record);
  user->updateSpeedLimiter();
  return user;
}

template <Limits kLimits>
void BM_AddUp(benchmark::State& state) {
  static std::shared_ptr<BaseUser> user;
  if (state.thread_index() == 0) user = MakeUser(kLimits);
  // Google Benchmark starts the timed loop of all threads together, after thread 0's setup.
  for (auto _ : state) {
    auto wait = user->AddUp(16384);
    benchmark::DoNotOptimize(wait);
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_AddUp<Limits::kNone>)->Name("AddUp/unlimited")->Threads(1)->Threads(2)->UseRealTime();
BENCHMARK(BM_AddUp<Limits::kOwn>)->Name("AddUp/own_limit")->Threads(1)->Threads(2)->UseRealTime();
BENCHMARK(BM_AddUp<Limits::kNodeAndOwn>)->Name("AddUp/node_and_own_limit")->Threads(1)->Threads(2)->UseRealTime();

void BM_AddUpNoLimit(benchmark::State& state) {
  static std::shared_ptr<BaseUser> user;
  if (state.thread_index() == 0) user = MakeUser(Limits::kNone);
  for (auto _ : state) user->AddUpNoLimit(16384);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AddUpNoLimit)->Name("AddUpNoLimit")->Threads(1)->Threads(2)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
