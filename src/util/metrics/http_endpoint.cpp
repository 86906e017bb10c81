// With ws_server.cpp and ws_buffer.cpp, one of the few files that instantiate Beast: plain TCP only.
#include "util/metrics/http_endpoint.h"

#include <algorithm>
#include <list>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include "util/fault.h"
#include "util/logger/logger.h"
#include "util/metrics/exposition.h"

namespace tarv::util::metrics {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

namespace {
constexpr auto kTuple = net::as_tuple(net::use_awaitable);
}

// Everything the endpoint's thread touches. The context comes first so it goes last: destroying it destroys the
// coroutines still suspended on it, which hold sockets but never reach back into the state.
struct HttpEndpoint::State {
  State(BodyWriter b, EndpointLimits l) : body(std::move(b)), limits(l), acceptor(ctx), pause(ctx) {}

  // A connection being served; `reading` until its request head is complete.
  struct Slot {
    beast::tcp_stream* stream = nullptr;
    bool reading = true;
  };
  using Slots = std::list<Slot>;  // oldest first

  net::awaitable<void> AcceptLoop();
  net::awaitable<void> Serve(tcp::socket socket, Slots::iterator slot);
  // Closes the oldest connection still reading its request; false when every one is past that.
  bool DropOldestReading();
  http::response<http::string_body> Answer(const http::request<http::empty_body>& request);

  net::io_context ctx{1};
  BodyWriter body;
  const EndpointLimits limits;
  tcp::acceptor acceptor;
  net::steady_timer pause;
  Slots slots;  // connections being served; the endpoint's thread only
};

net::awaitable<void> HttpEndpoint::State::AcceptLoop() {
  while (acceptor.is_open()) {
    auto [ec, socket] = co_await acceptor.async_accept(kTuple);
    if (ec) {
      if (!acceptor.is_open()) break;
      // Out of descriptors, most likely: wait instead of spinning.
      pause.expires_after(std::chrono::milliseconds(100));
      co_await pause.async_wait(kTuple);
      continue;
    }
    // Full: a connection still dribbling its request gives way; one being answered does not.
    if (int(slots.size()) >= limits.connections && !DropOldestReading()) continue;  // closed at once
    auto slot = slots.insert(slots.end(), Slot{});
    net::co_spawn(ctx, Serve(std::move(socket), slot), [this, slot](std::exception_ptr e) {
      slots.erase(slot);
      if (e) log::Println("metrics endpoint panic:", FaultText(e));
    });
  }
}

bool HttpEndpoint::State::DropOldestReading() {
  for (auto& slot : slots) {
    if (!slot.reading || !slot.stream) continue;
    boost::system::error_code ignored;
    slot.stream->socket().close(ignored);  // its read ends with operation_aborted and the slot goes
    slot.reading = false;
    return true;
  }
  return false;
}

net::awaitable<void> HttpEndpoint::State::Serve(tcp::socket socket, Slots::iterator slot) {
  beast::tcp_stream stream(std::move(socket));
  slot->stream = &stream;
  // The head has a short deadline of its own, and the whole exchange one in total: a client that drips its
  // header or reads the reply slowly is cut.
  const auto start = std::chrono::steady_clock::now();
  stream.expires_after(std::min(limits.headDeadline, limits.requestDeadline));
  beast::flat_buffer buffer(limits.headerBytes + 1);
  http::request_parser<http::empty_body> parser;
  parser.header_limit(static_cast<uint32_t>(limits.headerBytes));
  auto [readError, n] = co_await http::async_read(stream, buffer, parser, kTuple);
  slot->reading = false;
  if (readError) {  // too large, malformed, out of time, dropped or gone: nothing worth answering
    slot->stream = nullptr;
    co_return;
  }
  stream.expires_at(start + limits.requestDeadline);
  auto response = Answer(parser.get());
  auto [writeError, written] = co_await http::async_write(stream, response, kTuple);
  boost::system::error_code ignored;
  if (!writeError) stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream.socket().close(ignored);
  slot->stream = nullptr;
}

http::response<http::string_body> HttpEndpoint::State::Answer(const http::request<http::empty_body>& request) {
  http::response<http::string_body> response;
  response.version(request.version());
  response.keep_alive(false);
  response.set(http::field::content_type, "text/plain; charset=utf-8");
  const std::string_view target = request.target();
  const std::string_view path = target.substr(0, target.find('?'));
  if (path != "/metrics") {
    response.result(http::status::not_found);
    response.body() = "404 page not found\n";
  } else if (request.method() != http::verb::get) {
    response.result(http::status::method_not_allowed);
    response.set(http::field::allow, "GET");
    response.body() = "405 method not allowed\n";
  } else {
    response.result(http::status::ok);
    response.set(http::field::content_type, kTextContentType);
    response.body() = body();
  }
  response.prepare_payload();
  return response;
}

boost::system::result<std::unique_ptr<HttpEndpoint>> HttpEndpoint::Open(const tcp::endpoint& at, BodyWriter body,
                                                                        EndpointLimits limits) {
  std::unique_ptr<HttpEndpoint> endpoint(new HttpEndpoint());
  auto state = std::make_unique<State>(std::move(body), limits);
  boost::system::error_code ec;
  auto& acceptor = state->acceptor;
  acceptor.open(at.protocol(), ec);
  if (!ec) acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(at, ec);
  if (!ec) acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (!ec) endpoint->local_ = acceptor.local_endpoint(ec);
  if (ec) return ec;
  net::co_spawn(state->ctx, state->AcceptLoop(), [](std::exception_ptr e) {
    if (e) log::Println("metrics endpoint panic:", FaultText(e));
  });
  endpoint->state_ = std::move(state);
  endpoint->thread_ = std::thread([s = endpoint->state_.get()] { s->ctx.run(); });
  return endpoint;
}

HttpEndpoint::~HttpEndpoint() { Stop(); }

void HttpEndpoint::Stop() {
  if (!thread_.joinable()) return;
  state_->ctx.stop();
  thread_.join();
  // With the thread gone, the coroutines still suspended go with the context, closing their sockets.
  state_.reset();
}

}  // namespace tarv::util::metrics
