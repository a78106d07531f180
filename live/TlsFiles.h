// Certificates and private keys read from PEM files for OpenSSL, with the
// checks an operator's files need: the file is a regular file read without
// blocking (live/FileRead.h), it holds what it should, a key is not
// encrypted (nothing could type its passphrase), and OpenSSL's reasons are
// given in words.
//
// Thread safety: plain functions; OpenSSL's error queue is per thread.
#ifndef RTSTAT_LIVE_TLSFILES_H
#define RTSTAT_LIVE_TLSFILES_H

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <ctime>
#include <memory>
#include <string>
#include <vector>

namespace rtstat::live {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct EvpKeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using EvpKeyPtr = std::unique_ptr<EVP_PKEY, EvpKeyFree>;

// The certificates of a PEM file, in order (a server's certificate first,
// then its chain); false with the reason when it cannot be read or holds
// none.
bool loadCertificates(const std::string& path, std::vector<X509Ptr>& certificates,
                      std::string& why);

// The private key of a PEM file (PKCS#8, or the traditional RSA or EC
// forms); false with the reason when it cannot be read, holds no key or an
// encrypted one.
bool loadPrivateKey(const std::string& path, EvpKeyPtr& key, std::string& why);

// True when key is the private key of certificate.
bool keyMatches(X509* certificate, EVP_PKEY* key);

// The certificate's subject as one line ("CN=rtstat.example"), and its
// validity's end as seconds since the epoch.
std::string subjectOf(X509* certificate);
time_t notAfterOf(X509* certificate);

// The oldest error in this thread's OpenSSL queue in words ("" when none),
// and the queue emptied.
std::string takeTlsError();

}  // namespace rtstat::live

#endif
