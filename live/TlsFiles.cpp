#include "live/TlsFiles.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include "live/FileRead.h"

namespace rtstat::live {

namespace {

// A certificate chain or a key is a few KiB; a CA bundle a few hundred.
constexpr size_t kMaxPemBytes = 4 * 1024 * 1024;

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

// Never asks for a passphrase (OpenSSL's default would read the terminal).
int noPassphrase(char*, int, int, void*) { return -1; }

bool readPem(const std::string& path, std::string& text, std::string& why) {
  return readRegularFile(path, kMaxPemBytes, text, why);
}

BioPtr memoryOf(const std::string& text) {
  return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

}  // namespace

std::string takeTlsError() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  // "error:0A000086:SSL routines::certificate verify failed": the reason.
  std::string line = text;
  const size_t colon = line.rfind(':');
  return colon == std::string::npos ? line : line.substr(colon + 1);
}

bool loadCertificates(const std::string& path, std::vector<X509Ptr>& certificates,
                      std::string& why) {
  certificates.clear();
  std::string text;
  if (!readPem(path, text, why)) return false;
  BioPtr bio = memoryOf(text);
  ERR_clear_error();
  while (X509* x = PEM_read_bio_X509(bio.get(), nullptr, noPassphrase, nullptr)) {
    certificates.emplace_back(x);
  }
  // The loop ends at the end of the text (no PEM start line) or at a block
  // that does not decode.
  const unsigned long last = ERR_peek_last_error();
  const bool atEnd =
      ERR_GET_LIB(last) == ERR_LIB_PEM && ERR_GET_REASON(last) == PEM_R_NO_START_LINE;
  if (last != 0 && !atEnd) {
    why = "a certificate does not decode: " + takeTlsError();
    certificates.clear();
    return false;
  }
  ERR_clear_error();
  if (certificates.empty()) {
    why = "holds no PEM certificate";
    return false;
  }
  return true;
}

bool loadPrivateKey(const std::string& path, EvpKeyPtr& key, std::string& why) {
  key.reset();
  std::string text;
  if (!readPem(path, text, why)) return false;
  if (text.find("-----BEGIN ENCRYPTED PRIVATE KEY-----") != std::string::npos ||
      text.find("Proc-Type: 4,ENCRYPTED") != std::string::npos) {
    why =
        "the key is encrypted; give it without a passphrase (readable by the program's user only)";
    return false;
  }
  // "-----BEGIN PRIVATE KEY-----", "-----BEGIN EC PRIVATE KEY-----", ...
  if (text.find("-----BEGIN ") == std::string::npos ||
      text.find(" PRIVATE KEY-----") == std::string::npos) {
    why = "holds no PEM private key";
    return false;
  }
  BioPtr bio = memoryOf(text);
  ERR_clear_error();
  key.reset(PEM_read_bio_PrivateKey(bio.get(), nullptr, noPassphrase, nullptr));
  if (!key) {
    why = "the private key does not decode: " + takeTlsError();
    return false;
  }
  return true;
}

bool keyMatches(X509* certificate, EVP_PKEY* key) {
  const bool match = X509_check_private_key(certificate, key) == 1;
  ERR_clear_error();
  return match;
}

std::string subjectOf(X509* certificate) {
  BioPtr out(BIO_new(BIO_s_mem()));
  X509_NAME_print_ex(out.get(), X509_get_subject_name(certificate), 0,
                     XN_FLAG_ONELINE & ~XN_FLAG_SPC_EQ);
  char* data = nullptr;
  const long n = BIO_get_mem_data(out.get(), &data);
  return n > 0 ? std::string(data, static_cast<size_t>(n)) : std::string();
}

time_t notAfterOf(X509* certificate) {
  const ASN1_TIME* end = X509_get0_notAfter(certificate);
  tm when{};
  if (end == nullptr || ASN1_TIME_to_tm(end, &when) != 1) return 0;
  return timegm(&when);
}

}  // namespace rtstat::live
