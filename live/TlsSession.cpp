#include "live/TlsSession.h"

#include <openssl/err.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "live/TlsFiles.h"

namespace rtstat::live {

namespace {

// A socket BIO whose writes never raise SIGPIPE: OpenSSL's own writes with
// write(2).
int bioWrite(BIO* bio, const char* data, int size) {
  BIO_clear_retry_flags(bio);
  for (;;) {
    const ssize_t n = ::send(static_cast<int>(BIO_get_fd(bio, nullptr)), data,
                             static_cast<size_t>(size), MSG_NOSIGNAL);
    if (n >= 0) return static_cast<int>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) BIO_set_retry_write(bio);
    return -1;
  }
}

int bioRead(BIO* bio, char* data, int size) {
  BIO_clear_retry_flags(bio);
  for (;;) {
    const ssize_t n =
        ::recv(static_cast<int>(BIO_get_fd(bio, nullptr)), data, static_cast<size_t>(size), 0);
    if (n == 0) BIO_set_flags(bio, BIO_FLAGS_IN_EOF);  // what BIO_eof() reports
    if (n >= 0) return static_cast<int>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) BIO_set_retry_read(bio);
    return -1;
  }
}

int bioPuts(BIO* bio, const char* text) {
  const size_t n = std::strlen(text);
  return bioWrite(bio, text, n > INT_MAX ? INT_MAX : static_cast<int>(n));
}

// The socket BIO's method with our reads and writes; its control calls
// (the descriptor, flush) stay the socket BIO's.
const BIO_METHOD* socketMethod() {
  static BIO_METHOD* method = [] {
    const BIO_METHOD* base = BIO_s_socket();
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR,
                                 "rtstat socket");
    if (m == nullptr) return m;
    BIO_meth_set_write(m, bioWrite);
    BIO_meth_set_read(m, bioRead);
    BIO_meth_set_puts(m, bioPuts);
    BIO_meth_set_ctrl(m, BIO_meth_get_ctrl(base));
    BIO_meth_set_create(m, BIO_meth_get_create(base));
    BIO_meth_set_destroy(m, BIO_meth_get_destroy(base));
    return m;
  }();
  return method;
}

}  // namespace

TlsSession::TlsSession(SSL_CTX* context, int fd) {
  ERR_clear_error();
  const BIO_METHOD* method = socketMethod();
  BIO* bio = method == nullptr ? nullptr : BIO_new(method);
  if (bio != nullptr) BIO_set_fd(bio, fd, BIO_NOCLOSE);
  m_ssl = bio == nullptr ? nullptr : SSL_new(context);
  if (m_ssl == nullptr) {
    m_failure = "cannot make a TLS session: " + takeTlsError();
    BIO_free(bio);
    return;
  }
  SSL_set_bio(m_ssl, bio, bio);
  SSL_set_accept_state(m_ssl);
}

TlsSession::~TlsSession() { SSL_free(m_ssl); }

TlsSession::Step TlsSession::outcome(int result, const char* what) {
  const int code = SSL_get_error(m_ssl, result);
  switch (code) {
    case SSL_ERROR_NONE:
      return kDone;
    case SSL_ERROR_WANT_READ:
      return kWantRead;
    case SSL_ERROR_WANT_WRITE:
      return kWantWrite;
    case SSL_ERROR_ZERO_RETURN:
      return kClosed;
    case SSL_ERROR_SYSCALL: {
      const int error = errno;
      const std::string queued = takeTlsError();
      if (!queued.empty()) {
        m_failure = std::string(what) + ": " + queued;
      } else if (error == 0 || error == ECONNRESET || error == EPIPE) {
        ERR_clear_error();
        return kClosed;
      } else {
        m_failure = std::string(what) + ": " + std::strerror(error);
      }
      return kFailed;
    }
    default: {
      const std::string queued = takeTlsError();
      m_failure = std::string(what) + ": " + (queued.empty() ? "TLS error" : queued);
      return kFailed;
    }
  }
}

TlsSession::Step TlsSession::handshake() {
  if (m_ssl == nullptr) return kFailed;
  ERR_clear_error();
  errno = 0;
  return outcome(SSL_do_handshake(m_ssl), "the TLS handshake failed");
}

TlsSession::Step TlsSession::read(void* buffer, size_t size, size_t& got) {
  got = 0;
  if (m_ssl == nullptr) return kFailed;
  ERR_clear_error();
  errno = 0;
  const Step step = outcome(SSL_read_ex(m_ssl, buffer, size, &got), "reading over TLS failed");
  if (step != kDone) got = 0;
  return step;
}

TlsSession::Step TlsSession::write(const void* buffer, size_t size, size_t& put) {
  put = 0;
  if (m_ssl == nullptr) return kFailed;
  ERR_clear_error();
  errno = 0;
  const Step step = outcome(SSL_write_ex(m_ssl, buffer, size, &put), "writing over TLS failed");
  if (step != kDone) put = 0;
  return step;
}

size_t TlsSession::buffered() const {
  return m_ssl == nullptr ? 0 : static_cast<size_t>(SSL_pending(m_ssl));
}

void TlsSession::shutdown() {
  if (m_ssl == nullptr || !SSL_is_init_finished(m_ssl)) return;
  ERR_clear_error();
  SSL_shutdown(m_ssl);
  ERR_clear_error();
}

std::string TlsSession::version() const { return m_ssl ? SSL_get_version(m_ssl) : ""; }

std::string TlsSession::cipher() const {
  const char* name = m_ssl ? SSL_get_cipher_name(m_ssl) : nullptr;
  return name ? name : "";
}

std::string TlsSession::peerSubject() const {
  if (m_ssl == nullptr) return "";
  X509* peer = SSL_get0_peer_certificate(m_ssl);
  return peer ? subjectOf(peer) : "";
}

bool TlsSession::peerVerified() const {
  return m_ssl != nullptr && SSL_get0_peer_certificate(m_ssl) != nullptr &&
         SSL_get_verify_result(m_ssl) == X509_V_OK;
}

bool acceptTls(TlsSession& session, const std::function<bool(short events)>& wait,
               std::string& error) {
  for (;;) {
    switch (session.handshake()) {
      case TlsSession::kDone:
        return true;
      case TlsSession::kWantRead:
        if (wait(POLLIN)) continue;
        error = "the TLS handshake was given up";
        return false;
      case TlsSession::kWantWrite:
        if (wait(POLLOUT)) continue;
        error = "the TLS handshake was given up";
        return false;
      case TlsSession::kClosed:
        error = "the client closed during the TLS handshake";
        return false;
      case TlsSession::kFailed:
        error = session.failure();
        return false;
    }
  }
}

}  // namespace rtstat::live
