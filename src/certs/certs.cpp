// The certificate step of start-up and the daily expiry check.
#include "certs/certs.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "panel/panel.h"
#include "util/config/config.h"
#include "util/helpers.h"
#include "util/logger/logger.h"
#include "util/shutdown.h"

namespace tarv::certs {

namespace {

using Clock = std::chrono::system_clock;
using Hours = std::chrono::duration<double, std::ratio<3600>>;

constexpr double kStartupThresholdHours = 240;
constexpr double kDailyThresholdHours = 120;

std::mutex hookMu;
std::function<void()> beforeRenewedExit;

double HoursLeft(Clock::time_point expiry) { return Hours(expiry - Clock::now()).count(); }

// The daily period: 24 hours, or the seconds in TARV_CERT_CHECK_SECONDS (tests).
std::chrono::seconds CheckPeriod() {
  if (const char* env = std::getenv("TARV_CERT_CHECK_SECONDS"); env && *env) {
    char* end = nullptr;
    long v = std::strtol(env, &end, 10);
    if (end && *end == '\0' && v > 0) return std::chrono::seconds(v);
  }
  return std::chrono::hours(24);
}

void ExitAfterRenewal() {
  std::function<void()> hook;
  {
    std::lock_guard lock(hookMu);
    hook = beforeRenewedExit;
  }
  if (hook) hook();
  // The driver sends the interval's reports once more and exits with 231 (999 as the exit call sees it);
  // before a driver runs, the request ends the process at once.
  util::RequestShutdown(util::kExitCertRenewed);
}

void DailyCheck() {
  const auto period = CheckPeriod();
  for (;;) {
    std::this_thread::sleep_for(period);
    auto expiry = GetCertExpiryTime(config::GetString("cert_file"));
    if (!expiry) {
      // One more hour (a 24th of the period) before the next daily wait.
      std::this_thread::sleep_for(period / 24);
      continue;
    }
    if (HoursLeft(*expiry) < kDailyThresholdHours && RunAcme(/*renew=*/true, /*force=*/true)) {
      ExitAfterRenewal();
      return;
    }
  }
}

}  // namespace

void SetBeforeRenewedExit(std::function<void()> hook) {
  std::lock_guard lock(hookMu);
  beforeRenewedExit = std::move(hook);
}

std::optional<Clock::time_point> GetCertExpiryTime(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream data;
  if (in) data << in.rdbuf();
  if (!in || in.bad()) {
    log::Println("cert file not exist:", path);
    return std::nullopt;
  }
  const std::string pem = data.str();
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* der = nullptr;
  long derLen = 0;
  // The first block, whatever its type: a key first in the file is not a certificate.
  const bool decoded = bio && PEM_read_bio(bio, &name, &header, &der, &derLen) == 1;
  BIO_free(bio);
  X509* cert = nullptr;
  if (decoded) {
    const unsigned char* p = der;
    cert = d2i_X509(nullptr, &p, derLen);
  }
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(der);
  std::tm tm{};
  const bool ok = cert && ASN1_TIME_to_tm(X509_get0_notAfter(cert), &tm) == 1;
  X509_free(cert);
  if (!ok) {
    log::Println("cert file invalid:", path);
    return std::nullopt;
  }
  return Clock::from_time_t(timegm(&tm));
}

std::string FormatExpiryTime(Clock::time_point t) {
  // Certificate times are whole seconds in UTC.
  const std::time_t seconds = Clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
  return std::string(text) + " +0000 UTC";
}

Result<void> StartApplyCert(bool* mayPass) {
  bool ignored = false;
  bool& retry = mayPass ? *mayPass : ignored;
  retry = false;
  if (config::IsV2ray && config::GetString("force_close_ssl") == "true") return {};
  if (!config::GetString("cert_file").empty() && !config::GetString("key_file").empty()) {
    log::Println("already config cert_file and key_file");
    return {};
  }
  auto node = panel::GetNode();
  if (!node) {
    log::Println("get node failed:", node.error());
    retry = true;
    return node.error();
  }
  if (!(*node)->IsTls) return {};
  log::Println("start apply certificate, it make take up to 60 seconds.");

  const std::string domain = config::GetString("cert_domain");
  if (domain.empty()) return std::string("please configure cert_domain");
  log::Println("cert domain:", domain);
  // The domain names files and is handed to acme.sh: nothing but a host name may get that far.
  if (!IsValidHostName(domain)) return "cert_domain is not a valid host name: " + domain;

  const std::string mode = config::GetString("cert_mode");
  if (mode == "dns") {
    if (config::GetString("dns_provider").empty()) return std::string("please configure dns_provider");
  } else if (mode != "http") {
    return "please configure cert_mode, must be one of: http, dns, not " + mode;
  }

  const std::string certPath = CertPath(domain);
  const std::string keyPath = KeyPath(domain);
  log::Println("cert file:", certPath);
  log::Println("key file:", keyPath);
  config::SetCert(certPath, keyPath);

  const bool certExists = util::FileExist(certPath);
  const bool keyExists = util::FileExist(keyPath);
  if (certExists && !keyExists) return fmt::format("key_file not exist: {}", keyPath);
  if (!certExists && keyExists) return fmt::format("cert_file not exist: {}", certPath);
  const bool renew = certExists;
  if (!renew) log::Println("start force renew");

  std::thread(DailyCheck).detach();

  if (renew) {
    auto expiry = GetCertExpiryTime(certPath);
    if (!expiry) return std::string("get cert expiry time failed");
    const double hours = HoursLeft(*expiry);
    log::Printf("cert expiry time is {}, remain {} days", FormatExpiryTime(*expiry), static_cast<int64_t>(hours / 24));
    if (hours > kStartupThresholdHours) return {};
  }
  auto issued = RunAcme(renew, /*force=*/!renew);
  // The settings BuildAcmeCommand refuses were wrong before acme.sh ran; a failed run may pass.
  retry = !issued && BuildAcmeCommand(renew, !renew, {});
  return issued;
}

}  // namespace tarv::certs
