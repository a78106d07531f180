#include "live/TlsContext.h"

#include <openssl/err.h>
#include <openssl/x509_vfy.h>

#include <cstring>
#include <ctime>

#include "live/TlsFiles.h"

namespace rtstat::live {

namespace {

const unsigned char kSessionContext[] = "rtstat-https";

int protocolOf(TlsVersion version) {
  switch (version) {
    case TlsVersion::kTls10:
      return TLS1_VERSION;
    case TlsVersion::kTls11:
      return TLS1_1_VERSION;
    case TlsVersion::kTls12:
      return TLS1_2_VERSION;
    case TlsVersion::kTls13:
      return TLS1_3_VERSION;
  }
  return TLS1_2_VERSION;
}

// Takes the client's certificate without verifying it.
int acceptAnyCertificate(int, X509_STORE_CTX*) { return 1; }

// ALPN: HTTP/1.1 when the client offers it; no protocol otherwise (a
// client offering h2 only then speaks HTTP/1.1 or leaves).
int selectHttp11(SSL*, const unsigned char** out, unsigned char* outLength, const unsigned char* in,
                 unsigned int inLength, void*) {
  static const unsigned char kHttp11[] = "http/1.1";
  const unsigned int n = sizeof kHttp11 - 1;
  for (unsigned int i = 0; i < inLength;) {
    const unsigned int length = in[i];
    if (length == n && i + 1 + n <= inLength && std::memcmp(in + i + 1, kHttp11, n) == 0) {
      *out = in + i + 1;
      *outLength = static_cast<unsigned char>(n);
      return SSL_TLSEXT_ERR_OK;
    }
    i += 1 + length;
  }
  return SSL_TLSEXT_ERR_NOACK;
}

std::string dateOf(time_t when) {
  char text[32];
  tm utc{};
  gmtime_r(&when, &utc);
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &utc);
  return text;
}

class Builder {
 public:
  Builder(const TlsServerConfig& config, std::vector<std::string>& warnings)
      : m_config(config), m_warnings(warnings) {}

  bool build(TlsContextPtr& context, std::string& error);

 private:
  bool fail(const std::string& reason) {
    m_error = reason;
    return false;
  }
  bool versions();
  bool identity();
  bool clients();
  bool ciphers();
  bool curves();
  bool ciphersUsable();

  SSL_CTX* ctx() const { return m_ctx.get(); }

  const TlsServerConfig& m_config;
  std::vector<std::string>& m_warnings;
  TlsContextPtr m_ctx;
  std::string m_error;
};

bool Builder::build(TlsContextPtr& context, std::string& error) {
  ERR_clear_error();
  m_ctx = TlsContextPtr(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
  const bool ok = (m_ctx != nullptr || fail("cannot make a TLS context: " + takeTlsError())) &&
                  versions() && identity() && clients() && ciphers() && curves() && ciphersUsable();
  ERR_clear_error();
  if (!ok) {
    error = m_error;
    return false;
  }
  SSL_CTX_set_options(
      ctx(), SSL_OP_NO_RENEGOTIATION | SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_NO_COMPRESSION);
  if (m_config.preferServerCipherSuites)
    SSL_CTX_set_options(ctx(), SSL_OP_CIPHER_SERVER_PREFERENCE);
  SSL_CTX_set_mode(ctx(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                              SSL_MODE_NO_AUTO_CHAIN | SSL_MODE_RELEASE_BUFFERS);
  SSL_CTX_set_session_id_context(ctx(), kSessionContext, sizeof kSessionContext - 1);
  SSL_CTX_set_alpn_select_cb(ctx(), selectHttp11, nullptr);
  context = std::move(m_ctx);
  return true;
}

bool Builder::versions() {
  const int low = protocolOf(m_config.minVersion);
  const int high = protocolOf(m_config.maxVersion);
  if (SSL_CTX_set_min_proto_version(ctx(), low) != 1 ||
      SSL_CTX_set_max_proto_version(ctx(), high) != 1) {
    return fail("cannot set the TLS versions: " + takeTlsError());
  }
  // From security level 1 on, OpenSSL speaks TLS 1.2 and above only.
  if (SSL_CTX_get_security_level(ctx()) >= 1 && low < TLS1_2_VERSION) {
    if (high < TLS1_2_VERSION) {
      return fail(std::string("max_version ") + tlsVersionName(m_config.maxVersion) +
                  ": this system's OpenSSL speaks TLS 1.2 and above only");
    }
    m_warnings.push_back(std::string("min_version ") + tlsVersionName(m_config.minVersion) +
                         ": this system's OpenSSL speaks TLS 1.2 and above only");
  }
  return true;
}

bool Builder::identity() {
  std::vector<X509Ptr> chain;
  std::string why;
  if (!loadCertificates(m_config.certFile, chain, why)) {
    return fail("cert_file " + m_config.certFile + ": " + why);
  }
  EvpKeyPtr key;
  if (!loadPrivateKey(m_config.keyFile, key, why)) {
    return fail("key_file " + m_config.keyFile + ": " + why);
  }
  X509* leaf = chain.front().get();
  if (!keyMatches(leaf, key.get())) {
    return fail("key_file " + m_config.keyFile +
                " is not the key of the certificate in cert_file " + m_config.certFile);
  }
  if (SSL_CTX_use_certificate(ctx(), leaf) != 1) {
    return fail("cert_file " + m_config.certFile + ": refused: " + takeTlsError());
  }
  if (SSL_CTX_use_PrivateKey(ctx(), key.get()) != 1) {
    return fail("key_file " + m_config.keyFile + ": refused: " + takeTlsError());
  }
  for (size_t i = 1; i < chain.size(); ++i) {
    if (SSL_CTX_add1_chain_cert(ctx(), chain[i].get()) != 1) {
      return fail("cert_file " + m_config.certFile +
                  ": a chain certificate is refused: " + takeTlsError());
    }
  }
  time_t now = std::time(nullptr);
  const time_t end = notAfterOf(leaf);
  if (end != 0 && end < now) {
    m_warnings.push_back("cert_file " + m_config.certFile + ": the certificate (" +
                         subjectOf(leaf) + ") expired on " + dateOf(end));
  } else if (X509_cmp_time(X509_get0_notBefore(leaf), &now) > 0) {
    m_warnings.push_back("cert_file " + m_config.certFile + ": the certificate (" +
                         subjectOf(leaf) + ") is not valid yet");
  }
  return true;
}

bool Builder::clients() {
  int mode = SSL_VERIFY_NONE;
  SSL_verify_cb callback = nullptr;
  switch (m_config.clientAuth) {
    case ClientAuth::kNoClientCert:
      break;
    case ClientAuth::kRequestClientCert:
      mode = SSL_VERIFY_PEER;
      callback = acceptAnyCertificate;
      break;
    case ClientAuth::kRequireAnyClientCert:
      mode = SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
      callback = acceptAnyCertificate;
      break;
    case ClientAuth::kVerifyClientCertIfGiven:
      mode = SSL_VERIFY_PEER;
      break;
    case ClientAuth::kRequireAndVerifyClientCert:
      mode = SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
      break;
  }
  if (!m_config.clientCaFile.empty()) {
    std::vector<X509Ptr> authorities;
    std::string why;
    if (!loadCertificates(m_config.clientCaFile, authorities, why)) {
      return fail("client_ca_file " + m_config.clientCaFile + ": " + why);
    }
    X509_STORE* store = SSL_CTX_get_cert_store(ctx());
    for (const X509Ptr& authority : authorities) {
      if (X509_STORE_add_cert(store, authority.get()) != 1 ||
          SSL_CTX_add_client_CA(ctx(), authority.get()) != 1) {
        return fail("client_ca_file " + m_config.clientCaFile + ": refused: " + takeTlsError());
      }
    }
  }
  SSL_CTX_set_verify(ctx(), mode, callback);
  return true;
}

bool Builder::ciphers() {
  std::string older;
  std::string tls13;
  for (const std::string& name : m_config.cipherSuites) {
    const CipherSuiteName* suite = findCipherSuite(name);
    if (suite == nullptr) return fail("unknown cipher suite " + name);
    // Each on its own first, to name the one this OpenSSL does not have.
    const int known = suite->tls13 ? SSL_CTX_set_ciphersuites(ctx(), suite->openssl)
                                   : SSL_CTX_set_cipher_list(ctx(), suite->openssl);
    if (known != 1) {
      ERR_clear_error();
      return fail("cipher suite " + name + " is not offered by this system's OpenSSL");
    }
    std::string& list = suite->tls13 ? tls13 : older;
    list += (list.empty() ? "" : ":") + std::string(suite->openssl);
  }
  if (SSL_CTX_set_cipher_list(ctx(), older.empty() ? "DEFAULT" : older.c_str()) != 1 ||
      (!tls13.empty() && SSL_CTX_set_ciphersuites(ctx(), tls13.c_str()) != 1)) {
    return fail("cannot set cipher_suites: " + takeTlsError());
  }
  if (tls13.empty()) SSL_CTX_set_ciphersuites(ctx(), TLS_DEFAULT_CIPHERSUITES);
  return true;
}

bool Builder::curves() {
  if (m_config.curvePreferences.empty()) return true;
  std::string list;
  for (const std::string& name : m_config.curvePreferences) {
    const char* group = findCurve(name);
    if (group == nullptr) return fail("unknown curve " + name);
    list += (list.empty() ? "" : ":") + std::string(group);
  }
  if (SSL_CTX_set1_groups_list(ctx(), list.c_str()) != 1) {
    ERR_clear_error();
    return fail("curve_preferences: this system's OpenSSL does not offer " + list);
  }
  return true;
}

// A suite may be known and still not be offered: its TLS version is not
// allowed, or the security level forbids it. That is worth a warning (the
// exporters ignore TLS 1.2's suites when TLS 1.3 alone is allowed), and a
// refusal when no suite at all is left.
bool Builder::ciphersUsable() {
  std::unique_ptr<SSL, decltype(&SSL_free)> probe(SSL_new(ctx()), SSL_free);
  if (!probe) return fail("cannot make a TLS connection: " + takeTlsError());
  STACK_OF(SSL_CIPHER)* usable = SSL_get1_supported_ciphers(probe.get());
  const int count = usable == nullptr ? 0 : sk_SSL_CIPHER_num(usable);
  std::string unused;
  for (const std::string& name : m_config.cipherSuites) {
    const char* openssl = findCipherSuite(name)->openssl;
    bool found = false;
    for (int i = 0; i < count && !found; ++i) {
      found = std::strcmp(SSL_CIPHER_get_name(sk_SSL_CIPHER_value(usable, i)), openssl) == 0;
    }
    if (!found) unused += (unused.empty() ? "" : ", ") + name;
  }
  sk_SSL_CIPHER_free(usable);
  if (count == 0) {
    return fail(
        "no cipher suite can be used with the TLS versions allowed (cipher_suites, "
        "min_version, max_version)");
  }
  if (!unused.empty()) {
    m_warnings.push_back("cipher_suites: " + unused +
                         " cannot be used with the TLS versions allowed or at this system's "
                         "security level");
  }
  return true;
}

}  // namespace

bool buildTlsServerContext(const TlsServerConfig& config, TlsContextPtr& context,
                           std::vector<std::string>& warnings, std::string& error) {
  Builder builder(config, warnings);
  return builder.build(context, error);
}

}  // namespace rtstat::live
