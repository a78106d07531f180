// One TLS connection on the server's side, over a connected socket in
// non-blocking mode that the caller owns, waits on (poll) and closes.
//
// Each step says what it needs to go on: kWantRead (wait until the socket
// is readable, then call the same step again), kWantWrite (writable), or
// that it is over: kDone, kClosed (the peer ended the stream), kFailed
// (failure() says why). A write that wants to wait must be repeated with
// the same bytes.
//
// Decrypted bytes may wait inside the session while the socket has nothing
// more to read: before waiting for the socket to be readable, look at
// buffered().
//
// The session writes with send(MSG_NOSIGNAL): a peer gone never raises
// SIGPIPE.
//
// Thread safety: one thread at a time per session (the connection's).
// The context may be swapped for new connections meanwhile: a session keeps
// the one it began with.
#ifndef RTSTAT_LIVE_TLSSESSION_H
#define RTSTAT_LIVE_TLSSESSION_H

#include <openssl/ssl.h>

#include <cstddef>
#include <functional>
#include <string>

namespace rtstat::live {

class TlsSession {
 public:
  enum Step { kDone, kWantRead, kWantWrite, kClosed, kFailed };

  TlsSession(SSL_CTX* context, int fd);
  ~TlsSession();
  TlsSession(const TlsSession&) = delete;
  TlsSession& operator=(const TlsSession&) = delete;

  // False when the session could not be made (no memory): failure() says.
  bool valid() const { return m_ssl != nullptr; }

  // The handshake, one step.
  Step handshake();
  // Up to size bytes into buffer; got is set on kDone (never 0 then).
  Step read(void* buffer, size_t size, size_t& got);
  // Some of size bytes (at least 1 on kDone); put is set on kDone.
  Step write(const void* buffer, size_t size, size_t& put);
  // Bytes decrypted and not read yet.
  size_t buffered() const;
  // Sends TLS's closing message when it can without waiting; the caller
  // then closes the socket.
  void shutdown();

  const std::string& failure() const { return m_failure; }
  // After the handshake: "TLSv1.3", "TLS_AES_128_GCM_SHA256", the client's
  // certificate's subject ("" when it gave none), and whether it was
  // verified against the client CA.
  std::string version() const;
  std::string cipher() const;
  std::string peerSubject() const;
  bool peerVerified() const;
  // For the HTTP library's request (httplib::Request::ssl).
  SSL* ssl() const { return m_ssl; }

 private:
  Step outcome(int result, const char* what);

  SSL* m_ssl = nullptr;
  std::string m_failure;
};

// Runs the handshake to its end. wait(events) waits for the socket to be
// ready for POLLIN or POLLOUT and returns false to give up (a deadline, the
// server stopping). False with error ("the TLS handshake failed: ...",
// "the TLS handshake was given up", "the client closed during the TLS
// handshake") unless the session is established.
bool acceptTls(TlsSession& session, const std::function<bool(short events)>& wait,
               std::string& error);

}  // namespace rtstat::live

#endif
