// `tarv -test`: checks what a start would meet — the configuration, the certificate files and the panel's
// answer for this node — without starting a server or sending any report.
#pragma once

#include <optional>
#include <ostream>
#include <string>

namespace tarv::starter {

// Prints one finding per line to `out` ("error: ..." or "warning: ...") and a closing line; returns the exit
// status: 0 when the node would start, 1 otherwise. Runs after the configuration and side files are loaded.
int RunConfigCheck(std::ostream& out);

// At a normal start, before the certificate step: logs the findings of the configuration and the certificate
// files (warnings first, then each refusal) and returns 78 when one refuses the start, else 0 — so a start
// refuses exactly what -test reports as an error of the configuration.
int RefuseOrWarn();

// Why the certificate step would refuse a node that uses TLS without certificate files (no cert_domain, a
// cert_mode that does not exist or lacks its dns_provider), or nullopt.
std::optional<std::string> CertificateStepRefusal(bool nodeUsesTls);

}  // namespace tarv::starter
