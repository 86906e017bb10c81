// HTTP client helpers for the panel web APIs (libcurl, blocking; control plane only).
//
// They fix the headers every panel sees and how query parameters are attached; they never log, never retry
// and never judge a reply: callers look at the body (and the status code of the POSTs).
// Error texts name the request by method and URL without its query string: the query carries the node key.
//
// Thread safety: every function may be called from several threads at once; they share only the
// connection cache and the host resolver set with SetHostResolver.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>
#include <boost/system/result.hpp>
#include <boost/url/url.hpp>

#include "util/text_result.h"

namespace tarv::util::network {

// Name -> values in order: query parameters, form values and header fields.
using Values = std::map<std::string, std::vector<std::string>>;

// The agent text every request built by createRequest carries. It really does begin with the header's own
// name and quotes: panels in the field have been matched against exactly these 129 bytes.
inline constexpr std::string_view kUserAgent =
    "User-Agent': 'Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/81.0.4044.138 Safari/537.36";

// The client's own agent text, sent by requests that do not set one (PostForm).
std::string DefaultUserAgent();

// "key" -> "Key", "content-type" -> "Content-Type"; a name with characters no header name may hold is
// returned unchanged.
std::string CanonicalHeaderKey(std::string_view name);

// URL form encoding: names in ascending byte order, one "name=value" pair per value, joined by "&".
std::string EncodeValues(const Values& values);

struct Request {
  std::string Method;
  boost::urls::url Url;
  Values Header;  // canonical names
  std::optional<std::string> Body;
};

// A ready request: User-Agent set to kUserAgent, extra headers added under their canonical names, and, when
// query parameters are given, their encoding as the whole query (any query in the URL text is dropped).
util::TextResult<Request> createRequest(std::string_view url, std::string_view method, const Values* query,
                                        std::optional<std::string> body, const Values* header);

// How far a request got: kNotSent when it failed before it could reach the server (bad URL, name not
// resolved, connection refused, TLS failure), kUnknown when it may have been received but no whole reply came
// back (time-out, dropped connection, reply cut off or too large), kAnswered when a whole reply arrived.
enum class Delivery { kNotSent, kUnknown, kAnswered };

struct Response {
  int StatusCode = 0;
  Values Header;
  std::string Body;
  std::optional<std::string> ReadError;  // the body broke off; Body then holds what arrived
  Delivery Reached = Delivery::kAnswered;
  bool BodyStreamed = false;  // the body went to a BodyConsumer; Body holds only its start
};

// Takes a reply body piece by piece as it arrives. An exception it throws ends the request with an error.
using BodyConsumer = std::function<void(std::string_view piece)>;

// The whole body, or the error that ended reading it.
util::TextResult<std::string> respToBytes(Response&& resp);

// GET; the status code is not looked at, so an error page comes back as ordinary body bytes. The status code
// goes to *statusCode when given (0 when no response arrived), so a caller can name it when the body is no use.
util::TextResult<std::string> GetWithHeader(std::string_view url, const Values* query, const Values* header,
                                            int* statusCode = nullptr);

// GET as GetWithHeader, but the body is handed to `consume` piece by piece as it arrives instead of being kept: a
// large reply is never held whole. The value is the body's first `keep` bytes (for a log line about a reply that
// did not decode). Only the reply given back is handed on, not the bodies of redirects followed. On an error the
// pieces already handed on are the caller's to drop.
util::TextResult<std::string> GetStreamed(std::string_view url, const Values* query, const Values* header,
                                          const BodyConsumer& consume, size_t keep, int* statusCode = nullptr);

// Outcome of a POST: the body, the status code (0 when no response arrived) and the error, if any. A read
// error comes with the status code but no bytes.
struct PostResult {
  std::string Body;
  int StatusCode = 0;
  std::optional<std::string> Error;
  Delivery Reached = Delivery::kNotSent;
};

// POST of form values as application/x-www-form-urlencoded, with the client's own agent text.
PostResult PostForm(std::string_view url, const Values& form);

// POST of value as compact JSON (object keys in the order they were inserted), Content-Type
// "application/json" whatever the extra headers say. A value JSON cannot carry (NaN, infinity) is an error
// and nothing is sent.
PostResult PostJsonWithHeader(std::string_view url, const Values* query, const boost::json::value& value,
                              const Values* header);

// Bounds of every request, redirects included: a total time from the first connect to the last body byte,
// and the largest reply body taken in. Past either the request fails with an error that says which
// ("no whole reply within 30 s", "reply larger than 268435456 bytes"). Process-wide; set at start-up from
// `panel_timeout` and `panel_reply_limit`, shortened by tests.
struct HttpLimits {
  std::chrono::milliseconds timeout{std::chrono::seconds(30)};
  size_t maxReplyBytes = size_t(256) << 20;
};
void SetHttpLimits(HttpLimits limits);
HttpLimits GetHttpLimits();

// While one lives, every request made on its thread ends by `deadline` at the latest, however much of the
// time limit above is left ("no whole reply within ..." names the time it had). For a caller that must be done
// by a given moment (a stopping node's last reports). Nested ones: the earliest deadline holds.
class ThreadDeadline {
 public:
  explicit ThreadDeadline(std::chrono::steady_clock::time_point deadline);
  ~ThreadDeadline();
  ThreadDeadline(const ThreadDeadline&) = delete;
  ThreadDeadline& operator=(const ThreadDeadline&) = delete;

  // Whether a request made on this thread since this one was made was ended by the thread's deadline. The
  // clock cannot tell: a request so ended may return a moment before it (time limits are whole milliseconds).
  bool Cut() const;

 private:
  std::optional<std::chrono::steady_clock::time_point> previous_;
  uint64_t cutsBefore_;
};

// Connection set-up seam: once set, every host name (not IP literals) of every request and redirect hop is
// resolved through this function and the connection is pinned to the address it returns; connecting is
// then bounded by 10 seconds and TCP keep-alive probes run every 10 seconds. An error text fails the
// request. The look-up is given the request's deadline (its time limit and any ThreadDeadline) and should
// give up by then. Pass nullptr to go back to the system resolver.
using HostResolver = std::function<util::TextResult<std::string>(const std::string& host,
                                                                 std::chrono::steady_clock::time_point deadline)>;
void SetHostResolver(HostResolver resolver);

}  // namespace tarv::util::network
