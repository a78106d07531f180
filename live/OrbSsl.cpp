/*
 * Checks the SSL files and installs them as omniORB's single process-wide SSL context, and turns
 * an address into an SSL-only endpoint option. useOrbSsl stores an OrbSslContext in
 * sslContext::singleton, and the ORB later calls its set_ overrides, which copy the held
 * certificates and key into the SSL_CTX.
 */
#include "live/OrbSsl.h"

#include <arpa/inet.h>
#include <omniORB4/CORBA.h>
#include <omniORB4/sslContext.h>

#include <cerrno>
#include <cstdlib>
#include <utility>

#include "live/TlsFiles.h"

namespace rtstat::live {

namespace {

// omniORB's SSL context with our files, read and checked before the ORB
// starts; the ORB calls the set_ steps when it starts its SSL transport.
class OrbSslContext : public sslContext {
 public:
  OrbSslContext(std::vector<X509Ptr> chain, EvpKeyPtr key, std::vector<X509Ptr> authorities)
      : m_chain(std::move(chain)), m_key(std::move(key)), m_authorities(std::move(authorities)) {}

 protected:
  // Sets the TLS 1.2 floor and turns off renegotiation and compression for every connection made
  // with this context.
  void set_supported_versions() override {
    SSL_CTX_set_min_proto_version(get_SSL_CTX(), TLS1_2_VERSION);
    SSL_CTX_set_options(get_SSL_CTX(), SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
  }
  void set_CA() override {
    X509_STORE* store = SSL_CTX_get_cert_store(get_SSL_CTX());
    // Each CA goes into the verification store, so that peers it signed are accepted, and into the
    // list of acceptable CAs sent when the peer's certificate is requested.
    for (const X509Ptr& authority : m_authorities) {
      X509_STORE_add_cert(store, authority.get());
      SSL_CTX_add_client_CA(get_SSL_CTX(), authority.get());
    }
  }
  void set_certificate() override {
    // The first certificate of the file is this side's own; the rest are sent as its chain, in
    // file order.
    SSL_CTX_use_certificate(get_SSL_CTX(), m_chain.front().get());
    for (size_t i = 1; i < m_chain.size(); ++i) {
      SSL_CTX_add1_chain_cert(get_SSL_CTX(), m_chain[i].get());
    }
  }
  void set_privatekey() override { SSL_CTX_use_PrivateKey(get_SSL_CTX(), m_key.get()); }

 private:
  const std::vector<X509Ptr> m_chain;
  const EvpKeyPtr m_key;
  const std::vector<X509Ptr> m_authorities;
};

}  // namespace

bool useOrbSsl(const OrbSslFiles& files, std::string& error) {
  if (sslContext::singleton != nullptr) {
    error = "--orb-ssl-cert: the ORB's SSL transport is set up already";
    return false;
  }
  std::vector<X509Ptr> chain;
  EvpKeyPtr key;
  std::vector<X509Ptr> authorities;
  std::string why;
  if (!loadCertificates(files.certFile, chain, why)) {
    error = "--orb-ssl-cert " + files.certFile + ": " + why;
    return false;
  }
  if (!loadPrivateKey(files.keyFile, key, why)) {
    error = "--orb-ssl-key " + files.keyFile + ": " + why;
    return false;
  }
  // The key is matched against the first certificate before the CA file is read, so a wrong key is
  // reported even when the CA file is bad too.
  if (!keyMatches(chain.front().get(), key.get())) {
    error = "--orb-ssl-key " + files.keyFile +
            " is not the key of the certificate in --orb-ssl-cert " + files.certFile;
    return false;
  }
  if (!loadCertificates(files.caFile, authorities, why)) {
    error = "--orb-ssl-ca " + files.caFile + ": " + why;
    return false;
  }
  // The ORB takes the context over for the process's life.
  sslContext::singleton =
      new OrbSslContext(std::move(chain), std::move(key), std::move(authorities));
  return true;
}

bool orbSslEndpointOptions(const std::string& address, std::vector<std::string>& options,
                           std::string& error) {
  // Split at the last colon; with no colon the port is empty and the address is refused.
  const size_t colon = address.rfind(':');
  const std::string host = colon == std::string::npos ? address : address.substr(0, colon);
  const std::string port = colon == std::string::npos ? "" : address.substr(colon + 1);
  in_addr ip{};
  char* end = nullptr;
  errno = 0;
  const long number = port.empty() ? -1 : std::strtol(port.c_str(), &end, 10);
  // strtol accepts a sign, so the port[0] checks refuse "+4000"; *end refuses trailing text such
  // as "4000x", and errno refuses a number too large for long.
  if (::inet_pton(AF_INET, host.c_str(), &ip) != 1 || port.empty() || *end != '\0' || errno != 0 ||
      number < 0 || number > 65535 || port[0] == '-' || port[0] == '+') {
    error = "--orb-ssl-endpoint " + address +
            ": expected an IPv4 address and a port (0: a free one), as 192.0.2.10:4000";
    return false;
  }
  options = {"-ORBendPoint", "giop:ssl:" + host + ":" + (number == 0 ? "" : port)};
  return true;
}

}  // namespace rtstat::live
