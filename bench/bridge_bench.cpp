// BufferBridge throughput over loopback, side by side with socat relaying the same traffic in the same run.
//
//   source --TCP--> relay (BufferBridge on one IoPool thread | socat) --TCP--> sink
//
// Each iteration sends kTransfer bytes through a fresh relayed connection and waits until the sink has them.
// Reported as MiB/s (counter "MiB/s"). Run: build/bridge_bench (socat must be installed)
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "util/buffer.h"
#include "util/network/bridge.h"
#include "util/network/dial.h"
#include "util/network/io_pool.h"
#include "util/network/listener.h"

extern char** environ;

namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using namespace tarv::util;
using namespace tarv::util::network;

constexpr size_t kTransfer = 256u << 20;  // per iteration
constexpr size_t kChunk = 64u << 10;

// Accepts connections and reads each to its end; reports the bytes of each connection.
class Sink {
 public:
  Sink() : acceptor_(ctx_, tcp::endpoint(net::ip::address_v4::loopback(), 0)) {
    thread_ = std::thread([this] {
      for (;;) {
        boost::system::error_code ec;
        tcp::socket s(ctx_);
        acceptor_.accept(s, ec);
        if (ec || stop_) return;
        std::thread([this, s = std::move(s)]() mutable {
          std::vector<char> buf(kChunk);
          size_t total = 0;
          for (;;) {
            boost::system::error_code rec;
            size_t n = s.read_some(net::buffer(buf), rec);
            total += n;
            if (rec) break;
          }
          std::lock_guard lock(mu_);
          done_.push_back(total);
          cv_.notify_all();
        }).detach();
      }
    });
  }
  ~Sink() {
    stop_ = true;
    boost::system::error_code ec;
    tcp::socket poke(ctx_);
    poke.connect(acceptor_.local_endpoint(), ec);
    thread_.join();
  }
  uint16_t port() const { return acceptor_.local_endpoint().port(); }
  size_t WaitOne() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !done_.empty(); });
    size_t n = done_.front();
    done_.erase(done_.begin());
    return n;
  }

 private:
  net::io_context ctx_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<size_t> done_;
};

// Pushes kTransfer bytes through the relay at `port` and waits until the sink got them all.
void Transfer(uint16_t port, Sink& sink, benchmark::State& state) {
  net::io_context ctx;
  tcp::socket s(ctx);
  for (int attempt = 0;; ++attempt) {  // socat may still be starting
    boost::system::error_code ec;
    s.connect(tcp::endpoint(net::ip::address_v4::loopback(), port), ec);
    if (!ec) break;
    if (attempt > 200) {
      state.SkipWithError("relay not reachable");
      return;
    }
    s = tcp::socket(ctx);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::vector<char> chunk(kChunk, 'x');
  for (size_t sent = 0; sent < kTransfer; sent += kChunk) net::write(s, net::buffer(chunk));
  s.shutdown(tcp::socket::shutdown_send);
  size_t got = sink.WaitOne();
  if (got != kTransfer) state.SkipWithError("sink got a different byte count");
}

void Report(benchmark::State& state) {
  state.counters["MiB/s"] =
      benchmark::Counter(double(kTransfer) * double(state.iterations()) / (1 << 20), benchmark::Counter::kIsRate);
}

void BM_BufferBridge(benchmark::State& state) {
  Sink sink;
  IoPool pool(1);
  auto listener = *Listener::Open(pool, ListenConfig{"127.0.0.1", 0, false, nullptr});
  uint16_t sinkPort = sink.port();
  listener->Start([sinkPort](std::shared_ptr<Conn> conn) -> net::awaitable<void> {
    auto client = CreateTCPBuffer(std::move(conn));
    auto target = co_await DialTCP("127.0.0.1", sinkPort);
    if (!target) co_return;
    auto targetBuf = CreateTCPBuffer(*target);
    co_await BufferBridge(client, targetBuf);
    // The client's direction ended: the source finished. Let the sink see the end, then close both.
    targetBuf->Conn()->Socket().shutdown(tcp::socket::shutdown_send);
    co_await client->Close();
    co_await targetBuf->Close();
  });
  pool.Start();
  for (auto _ : state) Transfer(listener->LocalAddr().port(), sink, state);
  Report(state);
  listener->Stop();
  pool.Stop();
}

void BM_Socat(benchmark::State& state) {
  Sink sink;
  // A free port for socat: bind, read it, release.
  net::io_context ctx;
  tcp::acceptor probe(ctx, tcp::endpoint(net::ip::address_v4::loopback(), 0));
  uint16_t port = probe.local_endpoint().port();
  probe.close();
  std::string listen = "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr,fork";
  std::string connect = "TCP:127.0.0.1:" + std::to_string(sink.port());
  std::string block = "-b" + std::to_string(state.range(0));
  std::vector<char*> argv = {const_cast<char*>("socat"), block.data(), listen.data(), connect.data(), nullptr};
  pid_t pid = 0;
  if (posix_spawnp(&pid, "socat", nullptr, nullptr, argv.data(), environ) != 0) {
    state.SkipWithError("socat not started");
    return;
  }
  for (auto _ : state) Transfer(port, sink, state);
  Report(state);
  ::kill(pid, SIGTERM);  // only the socat this benchmark started
  ::waitpid(pid, nullptr, 0);
}

BENCHMARK(BM_BufferBridge)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
// socat's own default block (8192) and the bridge's block size (4096).
BENCHMARK(BM_Socat)->Arg(8192)->Arg(4096)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
