#include "util/network/http.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>

#include <boost/json/serialize.hpp>
#include <boost/url/parse.hpp>
#include <curl/curl.h>

#include "util/json/strict.h"
#include "util/text_result.h"

namespace tarv::util::network {
namespace urls = boost::urls;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kMaxRedirects = 10;

template <class T>
util::TextResult<T> Fail(std::string text) {
  return util::TextResult<T>(boost::system::in_place_error, std::move(text));
}

// ---- process-wide client state ----------------------------------------------------------------

// Connections are cached across requests the way one shared transport would; the share handle needs a
// lock per kind of shared data.
struct Shared {
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  std::mutex resolverMu;
  std::shared_ptr<const HostResolver> resolver;

  std::atomic<int64_t> timeoutMs{30'000};
  std::atomic<size_t> maxReplyBytes{size_t(256) << 20};
};

void LockShare(CURL*, curl_lock_data data, curl_lock_access, void* user) {
  static_cast<Shared*>(user)->locks[data].lock();
}
void UnlockShare(CURL*, curl_lock_data data, void* user) { static_cast<Shared*>(user)->locks[data].unlock(); }

Shared& TheShared() {
  static Shared* shared = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    auto* s = new Shared;
    s->share = curl_share_init();
    curl_share_setopt(s->share, CURLSHOPT_LOCKFUNC, LockShare);
    curl_share_setopt(s->share, CURLSHOPT_UNLOCKFUNC, UnlockShare);
    curl_share_setopt(s->share, CURLSHOPT_USERDATA, s);
    curl_share_setopt(s->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(s->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    return s;
  }();
  return *shared;
}

// The deadline of this thread's ThreadDeadline, if one lives.
thread_local std::optional<Clock::time_point> threadDeadline;
// How many requests on this thread its deadline has ended.
thread_local uint64_t threadDeadlineCuts = 0;

std::shared_ptr<const HostResolver> CurrentResolver() {
  Shared& s = TheShared();
  std::lock_guard lock(s.resolverMu);
  return s.resolver;
}

// ---- texts --------------------------------------------------------------------------------------

bool IsTokenChar(unsigned char c) { return c > 0x20 && c < 0x7f && std::strchr("\"(),/:;<=>?@[\\]{}", c) == nullptr; }

bool IsValidHeaderValue(std::string_view v) {
  for (unsigned char c : v) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

// "GET" -> "Get", as request errors name the operation.
std::string OpName(std::string_view method) {
  std::string out(method);
  for (size_t i = 1; i < out.size(); ++i) out[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(out[i])));
  return out;
}

// The URL as error texts may show it: no query, no fragment, no password.
std::string Redacted(const urls::url_view& u) {
  urls::url copy(u);
  copy.remove_query();
  copy.remove_fragment();
  if (copy.has_password()) copy.set_password("xxxxx");
  return std::string(copy.buffer());
}

std::string RedactedText(std::string_view text) { return std::string(text.substr(0, text.find_first_of("?#"))); }

std::string RequestError(std::string_view method, const std::string& url, std::string_view reason) {
  return OpName(method) + " \"" + url + "\": " + std::string(reason);
}

// Removes every occurrence of the query from a transport error text, so no key can leak through it.
std::string Scrub(std::string text, std::string_view query) {
  if (query.empty()) return text;
  for (size_t at; (at = text.find(query)) != std::string::npos;) text.replace(at, query.size(), "...");
  return text;
}

util::TextResult<urls::url> ParseUrl(std::string_view text) {
  auto parsed = urls::parse_uri(text);
  if (!parsed) return Fail<urls::url>("parse \"" + RedactedText(text) + "\": " + parsed.error().message());
  return urls::url(*parsed);
}

bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// ---- one exchange -------------------------------------------------------------------------------

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;

bool Append(SlistPtr& list, const std::string& line) {
  curl_slist* next = curl_slist_append(list.get(), line.c_str());
  if (!next) return false;
  list.release();
  list.reset(next);
  return true;
}

// Where the body goes, and how much of it is taken.
struct BodySink {
  Response* resp;
  size_t max;
  CURL* curl = nullptr;
  const BodyConsumer* consume = nullptr;  // null: the body is kept whole
  size_t keep = 0;                        // of a streamed body, the bytes kept in Body
  size_t taken = 0;
  bool decided = false;  // whether this response's body streams is decided at its first byte
  bool tooLarge = false;
  bool consumerFailed = false;  // the consumer threw (no memory left for the records): the transfer ends
};

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  const size_t bytes = size * n;
  if (sink->taken + bytes > sink->max) {
    sink->tooLarge = true;
    return 0;  // ends the transfer with a write error
  }
  sink->taken += bytes;
  if (sink->consume && !sink->decided) {
    long status = 0;
    curl_easy_getinfo(sink->curl, CURLINFO_RESPONSE_CODE, &status);
    // A redirect's body is kept, as it is not the reply; one without a Location is handed on at the end.
    sink->resp->BodyStreamed = !IsRedirect(static_cast<int>(status));
    sink->decided = true;
  }
  if (!sink->resp->BodyStreamed) {
    sink->resp->Body.append(data, bytes);
    return bytes;
  }
  std::string& head = sink->resp->Body;
  if (head.size() < sink->keep) head.append(data, std::min(bytes, sink->keep - head.size()));
  try {
    (*sink->consume)(std::string_view(data, bytes));
  } catch (...) {  // nothing may be thrown through the C library
    sink->consumerFailed = true;
    return 0;
  }
  return bytes;
}

std::string DurationText(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + " s";
  return std::to_string(d.count()) + " ms";
}

// The reply failed for want of time: when that time was the thread's deadline, the request was cut by it.
std::string NoReplyWithin(std::chrono::milliseconds timeout, Clock::time_point deadline) {
  if (threadDeadline && deadline >= *threadDeadline) ++threadDeadlineCuts;
  return "no whole reply within " + DurationText(timeout);
}

std::string TooLargeText(size_t max) { return "reply larger than " + std::to_string(max) + " bytes"; }

// The request cannot have left: these fail before a byte of it is written.
bool FailedBeforeSending(CURLcode rc) {
  switch (rc) {
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_OUT_OF_MEMORY:
      return true;
    default:
      return false;
  }
}

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* resp = static_cast<Response*>(user);
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    resp->Header.clear();  // a new (possibly interim) response begins
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    resp->Header[CanonicalHeaderKey(line.substr(0, colon))].emplace_back(value);
  }
  return size * n;
}

// Headers the client derives itself and never takes from the caller.
bool IsDerivedHeader(const std::string& name) {
  return name == "Host" || name == "Content-Length" || name == "Transfer-Encoding" || name == "Trailer";
}

// Sends req once, without following a redirect, and gives up at `deadline`. The error is the transport's
// reason (no URL); `reached` says how far the request got.
util::TextResult<Response> Exchange(const Request& req, const HostResolver* resolver, Clock::time_point deadline,
                                    std::chrono::milliseconds timeout, size_t maxReply, Delivery& reached,
                                    const BodyConsumer* consume, size_t keep) {
  reached = Delivery::kNotSent;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  if (left.count() <= 0) return Fail<Response>(NoReplyWithin(timeout, deadline));
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return Fail<Response>("cannot create an HTTP client");
  CURL* c = curl.get();
  Response resp;
  BodySink sink{.resp = &resp, .max = maxReply, .curl = c, .consume = consume, .keep = keep};
  char errbuf[CURL_ERROR_SIZE] = {0};
  SlistPtr headers;
  SlistPtr resolve;

  urls::url target(req.Url);
  target.remove_fragment();
  const std::string url(target.buffer());

  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_SHARE, TheShared().share);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(maxReply));
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &resp);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);  // redirects are followed by Send, hop by hop
  curl_easy_setopt(c, CURLOPT_TCP_KEEPALIVE, 1L);

  if (resolver) {
    const std::string host = req.Url.host();
    auto kind = req.Url.host_type();
    if (kind != urls::host_type::ipv4 && kind != urls::host_type::ipv6) {
      auto address = (*resolver)(host, deadline);
      if (!address) {
        // A look-up cut by the deadline fails the request the way a slow reply does.
        if (Clock::now() >= deadline) return Fail<Response>(NoReplyWithin(timeout, deadline));
        return Fail<Response>(address.error());
      }
      std::string port = req.Url.has_port() ? std::string(req.Url.port())
                                            : (req.Url.scheme_id() == urls::scheme::https ? "443" : "80");
      std::string pinned = *address;
      if (pinned.find(':') != std::string::npos && pinned.front() != '[') pinned = "[" + pinned + "]";
      if (!Append(resolve, host + ":" + port + ":" + pinned)) return Fail<Response>("out of memory");
      curl_easy_setopt(c, CURLOPT_RESOLVE, resolve.get());
    }
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 10L);
    curl_easy_setopt(c, CURLOPT_TCP_KEEPIDLE, 10L);
    curl_easy_setopt(c, CURLOPT_TCP_KEEPINTVL, 10L);
  } else {
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 30L);
    curl_easy_setopt(c, CURLOPT_TCP_KEEPIDLE, 30L);
    curl_easy_setopt(c, CURLOPT_TCP_KEEPINTVL, 30L);
  }
  // What the look-up used is gone from the transfer's share of the time.
  const auto rest = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  if (rest.count() <= 0) return Fail<Response>(NoReplyWithin(timeout, deadline));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(rest.count()));

  // Header lines: only what the request holds. Curl's own Accept, Expect and form Content-Type are
  // switched off ("Name:" removes a header; "Name;" sends one with an empty value).
  bool ok = Append(headers, "Accept:") && Append(headers, "Expect:");
  bool hasAgent = false, hasType = false;
  for (const auto& [name, values] : req.Header) {
    if (IsDerivedHeader(name) || values.empty()) continue;
    if (name == "User-Agent") {
      hasAgent = true;
      ok = ok && Append(headers, values.front().empty() ? name + ";" : name + ": " + values.front());
      continue;
    }
    if (name == "Content-Type") hasType = true;
    for (const auto& v : values) ok = ok && Append(headers, v.empty() ? name + ";" : name + ": " + v);
  }
  if (!hasType) ok = ok && Append(headers, "Content-Type:");
  if (!ok) return Fail<Response>("out of memory");
  if (!hasAgent) curl_easy_setopt(c, CURLOPT_USERAGENT, DefaultUserAgent().c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());

  // Curl sends a request a second time, unasked, when the cached connection it went out on turns out dead;
  // the first copy may have been applied (a traffic report billed twice). Anything but a GET or HEAD goes
  // out on a connection of its own instead.
  if (req.Method != "GET" && req.Method != "HEAD") curl_easy_setopt(c, CURLOPT_FRESH_CONNECT, 1L);

  const std::string* body = req.Body ? &*req.Body : nullptr;
  static const std::string kEmpty;
  if (req.Method == "GET" && !body) {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else if (req.Method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (req.Method == "POST" || body) {
    if (!body) body = &kEmpty;
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body->data());
    if (req.Method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.Method.c_str());
  } else {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.Method.c_str());
  }

  CURLcode rc = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  resp.StatusCode = static_cast<int>(status);
  if (rc != CURLE_OK) {
    long requestBytes = 0;
    curl_easy_getinfo(c, CURLINFO_REQUEST_SIZE, &requestBytes);
    reached = status == 0 && (FailedBeforeSending(rc) || requestBytes == 0) ? Delivery::kNotSent : Delivery::kUnknown;
    std::string reason;
    if (rc == CURLE_OPERATION_TIMEDOUT) {
      reason = NoReplyWithin(timeout, deadline);
    } else if (sink.tooLarge || rc == CURLE_FILESIZE_EXCEEDED) {
      reason = TooLargeText(maxReply);
    } else if (sink.consumerFailed) {
      reason = "the reply could not be taken in";
    } else {
      reason = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
      reason = Scrub(std::move(reason), req.Url.encoded_query());
    }
    if (status == 0) return Fail<Response>(std::move(reason));
    resp.ReadError = std::move(reason);  // the response had begun: the body broke off
    resp.Reached = Delivery::kUnknown;
  }
  reached = resp.Reached;
  return resp;
}

// Sends req and follows up to kMaxRedirects redirects, each hop resolved and pinned the same way, all within
// the request's time limit. `reached` is how far the last hop got.
util::TextResult<Response> Send(Request req, Delivery& reached, const BodyConsumer* consume = nullptr,
                                size_t keep = 0) {
  reached = Delivery::kNotSent;
  const std::string op = req.Method;
  const HttpLimits limits = GetHttpLimits();
  const auto now = Clock::now();
  auto deadline = now + limits.timeout;
  auto timeout = limits.timeout;
  if (threadDeadline && *threadDeadline < deadline) {
    deadline = *threadDeadline;
    timeout = std::max(std::chrono::milliseconds(0), std::chrono::ceil<std::chrono::milliseconds>(deadline - now));
  }
  auto resolverHolder = CurrentResolver();
  const HostResolver* resolver = resolverHolder && *resolverHolder ? resolverHolder.get() : nullptr;
  for (int redirects = 0;;) {
    auto scheme = req.Url.scheme_id();
    if (scheme != urls::scheme::http && scheme != urls::scheme::https) {
      return Fail<Response>(
          RequestError(op, Redacted(req.Url), "unsupported protocol scheme \"" + std::string(req.Url.scheme()) + "\""));
    }
    if (req.Url.encoded_host().empty()) {
      return Fail<Response>(RequestError(op, Redacted(req.Url), "no Host in request URL"));
    }
    auto hop = Exchange(req, resolver, deadline, timeout, limits.maxReplyBytes, reached, consume, keep);
    if (!hop) return Fail<Response>(RequestError(op, Redacted(req.Url), hop.error()));
    Response& resp = *hop;
    auto location = resp.Header.find("Location");
    if (!IsRedirect(resp.StatusCode) || location == resp.Header.end() || location->second.empty()) return hop;

    auto ref = urls::parse_uri_reference(location->second.front());
    urls::url next;
    if (!ref || !urls::resolve(req.Url, *ref, next)) {
      return Fail<Response>(RequestError(op, Redacted(req.Url), "failed to parse Location header"));
    }
    if (++redirects > kMaxRedirects) {
      return Fail<Response>(RequestError(op, Redacted(next), "stopped after 10 redirects"));
    }
    // 301, 302 and 303 turn anything but GET and HEAD into a GET without body; 307 and 308 repeat it.
    if (resp.StatusCode != 307 && resp.StatusCode != 308 && req.Method != "GET" && req.Method != "HEAD") {
      req.Method = "GET";
      req.Body.reset();
      req.Header.erase("Content-Type");
    }
    req.Url = std::move(next);
  }
}

}  // namespace

std::string DefaultUserAgent() {
  static const std::string agent = std::string("libcurl/") + curl_version_info(CURLVERSION_NOW)->version;
  return agent;
}

std::string CanonicalHeaderKey(std::string_view name) {
  for (unsigned char c : name) {
    if (!IsTokenChar(c)) return std::string(name);
  }
  std::string out(name);
  bool upper = true;
  for (char& ch : out) {
    ch = static_cast<char>(upper ? std::toupper(static_cast<unsigned char>(ch))
                                 : std::tolower(static_cast<unsigned char>(ch)));
    upper = ch == '-';
  }
  return out;
}

std::string EncodeValues(const Values& values) {
  auto escape = [](std::string& out, std::string_view s) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (unsigned char c : s) {
      if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
        out += static_cast<char>(c);
      } else if (c == ' ') {
        out += '+';
      } else {
        out += '%';
        out += kHex[c >> 4];
        out += kHex[c & 15];
      }
    }
  };
  std::string out;
  for (const auto& [name, list] : values) {  // std::map: ascending byte order
    for (const auto& v : list) {
      if (!out.empty()) out += '&';
      escape(out, name);
      out += '=';
      escape(out, v);
    }
  }
  return out;
}

util::TextResult<Request> createRequest(std::string_view url, std::string_view method, const Values* query,
                                        std::optional<std::string> body, const Values* header) {
  auto parsed = ParseUrl(url);
  if (!parsed) return Fail<Request>(parsed.error());
  Request req{std::string(method), std::move(*parsed), {}, std::move(body)};
  req.Header["User-Agent"] = {std::string(kUserAgent)};
  if (header) {
    for (const auto& [name, values] : *header) {
      std::string key = CanonicalHeaderKey(name);
      for (const auto& v : values) {
        // Refused here rather than sent: a line break in a value would smuggle extra header lines.
        if (key.empty() || std::any_of(key.begin(), key.end(), [](char ch) { return !IsTokenChar(ch); })) {
          return Fail<Request>("invalid header field name \"" + key + "\"");
        }
        if (!IsValidHeaderValue(v)) return Fail<Request>("invalid header field value for \"" + key + "\"");
        req.Header[key].push_back(v);
      }
    }
  }
  if (query) {
    std::string encoded = EncodeValues(*query);
    if (encoded.empty()) {
      req.Url.remove_query();
    } else {
      req.Url.set_encoded_query(encoded);
    }
  }
  return req;
}

util::TextResult<std::string> respToBytes(Response&& resp) {
  if (resp.ReadError) return Fail<std::string>(*resp.ReadError);
  return util::TextResult<std::string>(boost::system::in_place_value, std::move(resp.Body));
}

util::TextResult<std::string> GetWithHeader(std::string_view url, const Values* query, const Values* header,
                                            int* statusCode) {
  if (statusCode) *statusCode = 0;
  auto req = createRequest(url, "GET", query, std::nullopt, header);
  if (!req) return Fail<std::string>(req.error());
  const std::string name = Redacted(req->Url);
  Delivery reached;
  auto resp = Send(std::move(*req), reached);
  if (!resp) return Fail<std::string>(resp.error());
  if (statusCode) *statusCode = resp->StatusCode;
  auto bytes = respToBytes(std::move(*resp));
  if (!bytes) return Fail<std::string>(RequestError("GET", name, bytes.error()));
  return bytes;
}

util::TextResult<std::string> GetStreamed(std::string_view url, const Values* query, const Values* header,
                                          const BodyConsumer& consume, size_t keep, int* statusCode) {
  if (statusCode) *statusCode = 0;
  auto req = createRequest(url, "GET", query, std::nullopt, header);
  if (!req) return Fail<std::string>(req.error());
  const std::string name = Redacted(req->Url);
  Delivery reached;
  auto resp = Send(std::move(*req), reached, &consume, keep);
  if (!resp) return Fail<std::string>(resp.error());
  if (statusCode) *statusCode = resp->StatusCode;
  if (resp->ReadError) return Fail<std::string>(RequestError("GET", name, *resp->ReadError));
  if (!resp->BodyStreamed) {
    // A redirect given back as the reply (no Location to follow): its body was kept, and is the reply.
    consume(resp->Body);
    if (resp->Body.size() > keep) resp->Body.resize(keep);
  }
  return util::TextResult<std::string>(boost::system::in_place_value, std::move(resp->Body));
}

namespace {

PostResult Finish(util::TextResult<Response> resp, Delivery reached, const std::string& name) {
  PostResult out;
  out.Reached = reached;
  if (!resp) {
    out.Error = resp.error();
    return out;
  }
  out.StatusCode = resp->StatusCode;
  auto bytes = respToBytes(std::move(*resp));
  if (bytes) {
    out.Body = std::move(*bytes);
  } else {
    out.Error = RequestError("POST", name, bytes.error());
  }
  return out;
}

}  // namespace

PostResult PostForm(std::string_view url, const Values& form) {
  auto parsed = ParseUrl(url);
  if (!parsed) return PostResult{{}, 0, parsed.error()};
  Request req{"POST", std::move(*parsed), {}, EncodeValues(form)};
  req.Header["Content-Type"] = {"application/x-www-form-urlencoded"};
  const std::string name = Redacted(req.Url);
  Delivery reached;
  auto resp = Send(std::move(req), reached);
  return Finish(std::move(resp), reached, name);
}

PostResult PostJsonWithHeader(std::string_view url, const Values* query, const boost::json::value& value,
                              const Values* header) {
  if (!json::IsSerializable(value)) return PostResult{{}, 0, std::string("json: unsupported value: NaN or infinity")};
  auto req = createRequest(url, "POST", query, boost::json::serialize(value), header);
  if (!req) return PostResult{{}, 0, req.error()};
  req->Header["Content-Type"] = {"application/json"};
  const std::string name = Redacted(req->Url);
  Delivery reached;
  auto resp = Send(std::move(*req), reached);
  return Finish(std::move(resp), reached, name);
}

void SetHttpLimits(HttpLimits limits) {
  Shared& s = TheShared();
  s.timeoutMs = std::max<int64_t>(1, limits.timeout.count());
  s.maxReplyBytes = limits.maxReplyBytes;
}

HttpLimits GetHttpLimits() {
  Shared& s = TheShared();
  return HttpLimits{std::chrono::milliseconds(s.timeoutMs.load()), s.maxReplyBytes.load()};
}

ThreadDeadline::ThreadDeadline(std::chrono::steady_clock::time_point deadline)
    : previous_(threadDeadline), cutsBefore_(threadDeadlineCuts) {
  if (!threadDeadline || deadline < *threadDeadline) threadDeadline = deadline;
}

ThreadDeadline::~ThreadDeadline() { threadDeadline = previous_; }

bool ThreadDeadline::Cut() const { return threadDeadlineCuts != cutsBefore_; }

void SetHostResolver(HostResolver resolver) {
  Shared& s = TheShared();
  std::lock_guard lock(s.resolverMu);
  s.resolver = resolver ? std::make_shared<const HostResolver>(std::move(resolver)) : nullptr;
}

}  // namespace tarv::util::network
