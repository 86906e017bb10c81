// The metrics HTTP endpoint: GET /metrics answers with the text a callback writes; anything else is refused.
//
// It runs on an io_context and thread of its own, so neither a slow scrape nor a busy data plane holds up the
// other. What a client can cost is bounded: the request head must arrive within a short deadline and the whole
// exchange within a longer one (however slowly its bytes come or its reply is read), the head has a size limit,
// each connection carries one request (Connection: close), and the connections are capped. A full endpoint makes
// room for a new connection by dropping the oldest one still sending its request, so clients that open
// connections and dribble nothing cannot keep a scraper out.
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
  std::chrono::milliseconds headDeadline{3'000};      // from the accept to the end of the request head
  std::chrono::milliseconds requestDeadline{10'000};  // the whole exchange, the reply included
  int connections = 32;                               // a scraper needs one or two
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
