// Automatic certificates: at start-up either use the configured certificate files or obtain one for `cert_domain`
// through acme.sh, then renew it from a daily check shortly before it expires (the process then ends so that the
// servers load the new files when it is started again).
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/system/result.hpp>

namespace tarv::certs {

template <class T>
using Result = boost::system::result<T, std::string>;

// The start-up step. An error ends start-up ("apply cert failed:" and the error text). `mayPass`, when given, is
// set on an error: true when a retry may succeed as it is (the panel did not answer, acme.sh failed), false when
// the configuration must change first (no domain, a mode that does not exist, one of the two files missing).
Result<void> StartApplyCert(bool* mayPass = nullptr);

// The exit code after the daily check renewed the certificate (the parent sees it modulo 256, 231).
inline constexpr int kExitCertRenewed = 999;

// Runs just before the process ends after a renewal (a layer above may report what it has counted).
void SetBeforeRenewedExit(std::function<void()> hook);

// ---- pieces of the step, exposed for tests ----

// A name acme.sh can be given as it is: dot-separated labels of letters, digits and inner hyphens (at most 63
// characters each, 253 in all), optionally after a leading "*." wildcard label.
bool IsValidHostName(std::string_view name);

// The program acme.sh is run as: the `acme_sh_path` setting.
std::string AcmeProgram();

// Where certificates for `domain` live: <dir>/<domain>.crt and <dir>/<domain>.key, the directory /etc/tarv or the one
// in TARV_CERT_DIR (tests).
std::string CertPath(const std::string& domain);
std::string KeyPath(const std::string& domain);

struct AcmeCommand {
  std::vector<std::string> argv;  // program first
  std::vector<std::string> env;   // NAME=value entries
};

// The argument vector and environment of one acme.sh run, from the settings and `environment` (the entries the
// child inherits); the error is the refusal text.
Result<AcmeCommand> BuildAcmeCommand(bool renew, bool force, const std::vector<std::string>& environment);

// Builds the command from the settings and this process's environment and runs it, copying its output to the log.
Result<void> RunAcme(bool renew, bool force);

// The not-after time of the first PEM block of `path` parsed as an X.509 certificate; nothing (after a log line)
// when the file cannot be read or holds no certificate there.
std::optional<std::chrono::system_clock::time_point> GetCertExpiryTime(const std::string& path);

// "2024-06-01 12:00:00 +0000 UTC".
std::string FormatExpiryTime(std::chrono::system_clock::time_point t);

}  // namespace tarv::certs
