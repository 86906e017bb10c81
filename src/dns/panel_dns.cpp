#include "dns/panel_dns.h"

#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "util/config/config.h"

namespace tarv::dns {
namespace {

struct PanelDns {
  net::io_context context{1};  // runs the flush task only; look-ups run on the caller's thread
  DNSResolverPtr resolver;
};

PanelDns& Instance() {
  // Never destroyed: the flush thread runs for the life of the process, and a static destructor would have to
  // join it at exit.
  static PanelDns* instance = [] {
    auto* p = new PanelDns;
    std::vector<std::string> defaults = {"8.8.8.8:53", "8.8.4.4:53", "1.1.1.1:53", "208.67.222.222:53"};
    // The built-in default of default_dns is already in the list; a value configured later never reaches here.
    for (auto& s : config::GetDefaultDNS()) defaults.push_back(s);
    p->resolver = std::make_shared<DNSResolver>();
    std::vector<std::string> unique;
    for (auto& s : defaults)
      if (std::find(unique.begin(), unique.end(), s) == unique.end()) unique.push_back(s);
    p->resolver->AddDetect("", std::move(unique));
    // Ten minutes, the built-in default of dns_cache_time: the file's value is not loaded yet at start-up.
    p->resolver->StartTask(p->context.get_executor(), std::chrono::minutes(10));
    std::thread([p] {
      auto guard = net::make_work_guard(p->context);
      p->context.run();
    }).detach();
    return p;
  }();
  return *instance;
}

}  // namespace

void InitPanelResolver() { Instance(); }

DNSResolverPtr PanelResolver() { return Instance().resolver; }

LookupResult LookUpPanelHost(const std::string& host, std::chrono::steady_clock::time_point deadline) {
  return Instance().resolver->LookUpBlocking(host, deadline);
}

std::optional<std::string> ResolvePanelHost(const std::string& host) {
  auto result = LookUpPanelHost(host);
  if (!result) return std::nullopt;
  return std::move(*result);
}

}  // namespace tarv::dns
