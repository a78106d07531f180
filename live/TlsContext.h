// The OpenSSL server context of an HTTPS endpoint, built from a web
// configuration's tls_server_config (live/WebConfig.h).
//
// It holds the certificate with the chain that follows it in cert_file (and
// only that: no chain is completed from other stores), the key (refused when
// it is not the certificate's), the versions, cipher suites and curves
// asked for (refused when this OpenSSL cannot offer one: RC4 and 3DES, TLS
// 1.0 and 1.1 only, at the system's security level), and for the client's
// certificate:
//
//   client_auth_type              asked  required  verified (client_ca_file)
//   NoClientCert                  no     no        -
//   RequestClientCert             yes    no        no
//   RequireAnyClientCert          yes    yes       no
//   VerifyClientCertIfGiven       yes    no        yes, when given
//   RequireAndVerifyClientCert    yes    yes       yes
//
// Renegotiation is refused; a client that closes without TLS's closing
// message is taken as closed (the HTTP framing ends requests); ALPN
// settles on http/1.1.
//
// Thread safety: the function is reentrant. A context is used by many
// connections at once (OpenSSL locks what it shares) and lives as long as
// the last connection made with it (each holds a reference).
#ifndef RTSTAT_LIVE_TLSCONTEXT_H
#define RTSTAT_LIVE_TLSCONTEXT_H

#include <openssl/ssl.h>

#include <memory>
#include <string>
#include <vector>

#include "live/WebConfig.h"

namespace rtstat::live {

using TlsContextPtr = std::shared_ptr<SSL_CTX>;

// Builds the context; false with "cert_file PATH: reason" (or the setting
// and the reason) when a file or a setting is refused. warnings gets what
// works but deserves a line in the log (an expired certificate, a
// min_version below what OpenSSL will speak).
bool buildTlsServerContext(const TlsServerConfig& config, TlsContextPtr& context,
                           std::vector<std::string>& warnings, std::string& error);

}  // namespace rtstat::live

#endif
