// The metrics HTTP endpoint: GET /metrics answers with the text a callback writes; anything else is refused.
//
// It runs on an io_context and thread of its own, so neither a slow scrape nor a busy data plane holds up the
// other. What a client can cost is bounded: every request has one total deadline (however slowly its bytes
// come or its reply is read), its header a size limit, each connection carries one request (Connection:
// close), and connections beyond a small number are closed at once.
//
// Thread safety: Open, LocalAddr and Stop may be called from any thread; the body callback runs on the
// endpoint's thread, one call at a time.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/result.hpp>

namespace tarv::util::metrics {

struct EndpointLimits {
  size_t headerBytes = 8 * 1024;
  std::chrono::milliseconds requestDeadline{10'000};
  int connections = 8;
};

class HttpEndpoint {
 public:
  using BodyWriter = std::function<std::string()>;

  // Binds and listens now (so a busy port is the caller's error to report), then serves on its own thread.
  static boost::system::result<std::unique_ptr<HttpEndpoint>> Open(const boost::asio::ip::tcp::endpoint& at,
                                                                   BodyWriter body, EndpointLimits limits = {});
  ~HttpEndpoint();  // Stop
  HttpEndpoint(const HttpEndpoint&) = delete;
  HttpEndpoint& operator=(const HttpEndpoint&) = delete;

  boost::asio::ip::tcp::endpoint LocalAddr() const { return local_; }
  // Closes the listening socket and every connection, and ends the thread. Idempotent.
  void Stop();

 private:
  struct State;
  HttpEndpoint() = default;

  std::unique_ptr<State> state_;
  boost::asio::ip::tcp::endpoint local_;
  std::thread thread_;
};

}  // namespace tarv::util::metrics
