// TLS on loopback, as an HTTP server will use it: a tiny acceptor takes
// each connection with the context in force (WebSecurity::current()),
// shakes hands with TlsSession over a non-blocking socket and answers each
// line "ping" with "pong", the client certificate's subject and whether it
// was verified. Clients are plain OpenSSL clients that check the server's
// certificate against a CA and 127.0.0.1.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "live/TlsFiles.h"
#include "live/TlsSession.h"
#include "live/WebSecurity.h"
#include "support/TestCerts.h"

namespace {

using rtstat::live::TlsSession;
using rtstat::live::WebSecurity;

int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Waits for events on fd until deadline; false when the stop pipe fires or
// the time is up.
bool waitFor(int fd, short events, int stopFd, int64_t deadline) {
  // Each pass recomputes the time left, so a poll restarted after EINTR never runs past the
  // deadline.
  for (;;) {
    const int64_t left = deadline - nowMs();
    if (left <= 0) return false;
    pollfd fds[2] = {{fd, events, 0}, {stopFd, POLLIN, 0}};
    const int r = ::poll(fds, 2, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    // The stop pipe is checked before readiness, so when both fire, stopping wins over pending
    // events on fd.
    if (r < 0 || (fds[1].revents & POLLIN) != 0) return false;
    // A return of zero means poll timed out; the next pass then sees left <= 0 and returns false.
    if (r > 0) return true;
  }
}

// One acceptor thread plus one thread per connection, all sharing the stop pipe. A single byte
// written to it wakes every waitFor at once. Because the pipe is never drained, every later wait
// also returns false immediately.
class LineServer {
 public:
  // Binds loopback port 0 so the kernel picks a free port, which getsockname then reads back into
  // sa.
  explicit LineServer(WebSecurity& security) : m_security(security) {
    m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (::pipe2(m_stop, O_CLOEXEC) != 0 ||
        ::bind(m_listen, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        ::listen(m_listen, 16) != 0 ||
        ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
      // On any setup failure, m_port stays 0 and no acceptor starts; tests check port() != 0
      // before using the server.
      return;
    }
    m_port = ntohs(sa.sin_port);
    // The acceptor starts only after m_port is known.
    m_acceptor = std::thread([this] { acceptLoop(); });
  }
  // finish() runs first so every thread is joined before the listening socket and the pipe it
  // polls are closed.
  ~LineServer() {
    finish();
    for (int fd : {m_listen, m_stop[0], m_stop[1]}) {
      if (fd >= 0) ::close(fd);
    }
  }

  int port() const { return m_port; }

  // Stops, waits for every connection's end, and returns the failures the
  // server saw.
  std::vector<std::string> finish() {
    // m_finished keeps the stop byte from being written twice. A second call, like the
    // destructor's after a test's own, only returns the same failures again.
    if (m_stop[1] >= 0 && !m_finished) {
      [[maybe_unused]] const ssize_t n = ::write(m_stop[1], "x", 1);
    }
    m_finished = true;
    // The acceptor is the only thread that appends to m_connections, so once it is joined the
    // vector no longer changes and can be walked safely.
    if (m_acceptor.joinable()) m_acceptor.join();
    for (std::thread& t : m_connections) {
      if (t.joinable()) t.join();
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_failures;
  }

 private:
  void acceptLoop() {
    while (waitFor(m_listen, POLLIN, m_stop[0], INT64_MAX)) {
      // Accepted sockets are non-blocking: the handshake and I/O are driven by TlsSession steps
      // plus waitFor, not by blocking calls.
      const int fd = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd >= 0) m_connections.emplace_back([this, fd] { serve(fd); });
    }
  }

  void serve(int fd) {
    // The context of this connection's start, whatever reloads come later.
    const auto state = m_security.current();
    // Each connection captures the WebSecurity state at its own start. A later reload therefore
    // affects only connections accepted afterwards, as the reload test checks with its "before"
    // client.
    TlsSession session(state->tls.get(), fd);
    std::string error;
    // One 5-second deadline covers the whole handshake, however many read and write waits it
    // needs.
    const int64_t deadline = nowMs() + 5000;
    const auto wait = [&](short events) { return waitFor(fd, events, m_stop[0], deadline); };
    if (!rtstat::live::acceptTls(session, wait, error)) {
      std::lock_guard<std::mutex> lock(m_mutex);
      // Handshake errors are kept so tests can match them, e.g. "certificate verify failed" or
      // "peer did not return a certificate".
      m_failures.push_back(error);
    } else {
      answer(session, fd);
      // Shutdown is sent only after a successful handshake; a failed one just closes the socket.
      session.shutdown();
    }
    ::close(fd);
  }

  void answer(TlsSession& session, int fd) {
    std::string pending;
    char buffer[256];
    for (;;) {
      size_t got = 0;
      const TlsSession::Step step = session.read(buffer, sizeof buffer, got);
      // Each wait inside the answer loop gets a fresh 10 seconds, unlike the handshake's single
      // deadline.
      if (step == TlsSession::kWantRead || step == TlsSession::kWantWrite) {
        if (!waitFor(fd, step == TlsSession::kWantRead ? POLLIN : POLLOUT, m_stop[0],
                     nowMs() + 10000)) {
          return;
        }
        continue;
      }
      // kFailed is recorded as a failure; any other step that is neither kDone nor a want ends the
      // connection without a record.
      if (step != TlsSession::kDone) {
        if (step == TlsSession::kFailed) {
          std::lock_guard<std::mutex> lock(m_mutex);
          m_failures.push_back(session.failure());
        }
        return;
      }
      pending.append(buffer, got);
      // Every complete line is answered whatever its text, and a partial line stays in pending.
      // For example, "ping\npi" gives one reply and keeps "pi".
      for (size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1)) {
        const std::string subject = session.peerSubject();
        // The reply is "-" without a peer certificate, and gets " verified" only when verification
        // succeeded, e.g. "pong CN=client verified" or "pong CN=intruder".
        std::string reply = "pong " + (subject.empty() ? "-" : subject) +
                            (session.peerVerified() ? " verified" : "") + "\n";
        // A write may be partial or may need a read first, so the loop resumes at sent until the
        // whole reply has gone out.
        for (size_t sent = 0; sent < reply.size();) {
          size_t put = 0;
          const TlsSession::Step w = session.write(reply.data() + sent, reply.size() - sent, put);
          if (w == TlsSession::kDone) {
            sent += put;
          } else if (w != TlsSession::kWantWrite && w != TlsSession::kWantRead) {
            return;
          } else if (!waitFor(fd, w == TlsSession::kWantRead ? POLLIN : POLLOUT, m_stop[0],
                              nowMs() + 5000)) {
            return;
          }
        }
      }
    }
  }

  // A reference: the WebSecurity must outlive the server and all of its connection threads.
  WebSecurity& m_security;
  int m_listen = -1;
  int m_stop[2] = {-1, -1};
  int m_port = 0;
  bool m_finished = false;
  std::thread m_acceptor;
  std::vector<std::thread> m_connections;  // the acceptor's own
  std::mutex m_mutex;
  std::vector<std::string> m_failures;  // guarded by m_mutex
};

// A blocking OpenSSL client with 5-second time-outs.
class Client {
 public:
  struct Options {
    std::string ca;
    std::string cert;  // "": none
    std::string key;
    // An OpenSSL version constant such as TLS1_2_VERSION, passed to SSL_CTX_set_max_proto_version.
    int maxVersion = 0;  // 0: any
  };

  // Any failure stores m_error and returns early. ask() then returns "" without touching the
  // connection, and the accessors read "" while m_ssl is null.
  Client(int port, const Options& options) {
    m_ctx = SSL_CTX_new(TLS_client_method());
    // With SSL_VERIFY_PEER and no callback, the handshake itself fails when the server's chain
    // does not verify against options.ca.
    SSL_CTX_set_verify(m_ctx, SSL_VERIFY_PEER, nullptr);
    if (SSL_CTX_load_verify_locations(m_ctx, options.ca.c_str(), nullptr) != 1 ||
        (!options.cert.empty() &&
         (SSL_CTX_use_certificate_file(m_ctx, options.cert.c_str(), SSL_FILETYPE_PEM) != 1 ||
          SSL_CTX_use_PrivateKey_file(m_ctx, options.key.c_str(), SSL_FILETYPE_PEM) != 1))) {
      m_error = "client setup: " + rtstat::live::takeTlsError();
      return;
    }
    if (options.maxVersion != 0) SSL_CTX_set_max_proto_version(m_ctx, options.maxVersion);
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Send and receive time-outs keep a blocking SSL_read or SSL_connect from hanging when the
    // server stalls.
    timeval tv{5, 0};
    ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(m_fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(m_fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      m_error = "connect failed";
      return;
    }
    m_ssl = SSL_new(m_ctx);
    // Besides the chain, the server certificate must name the IP address 127.0.0.1.
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(m_ssl), "127.0.0.1");
    SSL_set_fd(m_ssl, m_fd);
    // The error queue is cleared first so takeTlsError reports this handshake's failure and not an
    // older one.
    ERR_clear_error();
    if (SSL_connect(m_ssl) != 1) {
      m_error = "handshake: " + rtstat::live::takeTlsError();
      return;
    }
    X509* server = SSL_get0_peer_certificate(m_ssl);
    m_serverSubject = server ? rtstat::live::subjectOf(server) : "";
  }
  ~Client() {
    if (m_ssl) SSL_free(m_ssl);
    if (m_fd >= 0) ::close(m_fd);
    SSL_CTX_free(m_ctx);
  }

  const std::string& error() const { return m_error; }
  const std::string& serverSubject() const { return m_serverSubject; }
  std::string cipher() const { return m_ssl ? SSL_get_cipher_name(m_ssl) : ""; }
  std::string version() const { return m_ssl ? SSL_get_version(m_ssl) : ""; }

  // Sends "ping" and returns the answer's line, or "" with error() set.
  std::string ask() {
    if (!m_error.empty()) return "";
    ERR_clear_error();
    if (SSL_write(m_ssl, "ping\n", 5) != 5) {
      m_error = "write: " + rtstat::live::takeTlsError();
      return "";
    }
    std::string line;
    char c = 0;
    // Reads one byte at a time until the newline. An end of stream, an error or a time-out before
    // it sets m_error.
    while (SSL_read(m_ssl, &c, 1) == 1) {
      if (c == '\n') return line;
      line += c;
    }
    m_error = "read: " + rtstat::live::takeTlsError();
    return "";
  }

 private:
  SSL_CTX* m_ctx = nullptr;
  SSL* m_ssl = nullptr;
  int m_fd = -1;
  std::string m_error;
  std::string m_serverSubject;
};

class TlsSessionTest : public rtstat_test::TestCertsSuite {
 protected:
  // Writes the configuration (in the certificates' folder) and loads it.
  static void writeConfig(const std::string& text) {
    // Writes next to the file and then renames it, so a loader never sees half a file and the
    // replacement shows up as a change to reloadIfChanged.
    const std::string path = certs->path("web.yml");
    const std::string next = path + ".new";
    std::ofstream(next) << text;
    ASSERT_EQ(std::rename(next.c_str(), path.c_str()), 0);
  }
  static void load(WebSecurity& security, const std::string& text) {
    writeConfig(text);
    std::string error;
    ASSERT_TRUE(security.load(certs->path("web.yml"), error)) << error;
  }
  // Copies from over to (through a rename, as tools that renew certificates do).
  static void replace(const std::string& to, const std::string& from) {
    std::ifstream in(certs->path(from));
    const std::string next = certs->path(to) + ".new";
    std::ofstream(next) << in.rdbuf();
    ASSERT_EQ(std::rename(next.c_str(), certs->path(to).c_str()), 0);
  }

  // A certificate is given by its base name: "client" becomes client.pem and client.key.
  // maxVersion keeps its default of 0.
  static Client::Options trusting(const std::string& ca, const std::string& cert = "") {
    return {certs->path(ca), cert.empty() ? "" : certs->path(cert + ".pem"),
            cert.empty() ? "" : certs->path(cert + ".key")};
  }
};

// The base server configuration; tests append further two-space-indented keys so they land under
// tls_server_config.
const char kServerTls[] = "tls_server_config:\n  cert_file: server.pem\n  key_file: server.key\n";

TEST_F(TlsSessionTest, TheClientVerifiesTheServerAgainstItsCa) {
  WebSecurity security;
  load(security, kServerTls);
  LineServer server(security);
  ASSERT_NE(server.port(), 0);

  Client good(server.port(), trusting("ca.pem"));
  EXPECT_EQ(good.ask(), "pong -") << good.error();
  EXPECT_EQ(good.serverSubject(), "CN=server");

  Client wrongCa(server.port(), trusting("other-ca.pem"));
  EXPECT_NE(wrongCa.error().find("certificate verify failed"), std::string::npos)
      << wrongCa.error();
  // After the failed handshake, ask() returns "" at once because error() is already set.
  EXPECT_EQ(wrongCa.ask(), "");
}

TEST_F(TlsSessionTest, EachClientAuthTypeAsksRequiresAndVerifiesAsDocumented) {
  struct Case {
    const char* policy;
    const char* cert;   // "" none; "client" (the CA's); "other-client" (another CA's)
    const char* reply;  // "" refused
    const char* serverSays;
  };
  const Case cases[] = {
      {"NoClientCert", "", "pong -", ""},
      {"NoClientCert", "client", "pong -", ""},  // not asked for: not sent
      {"RequestClientCert", "", "pong -", ""},
      {"RequestClientCert", "other-client", "pong CN=intruder", ""},
      {"RequireAnyClientCert", "", "", "peer did not return a certificate"},
      {"RequireAnyClientCert", "other-client", "pong CN=intruder", ""},
      {"VerifyClientCertIfGiven", "", "pong -", ""},
      {"VerifyClientCertIfGiven", "client", "pong CN=client verified", ""},
      {"VerifyClientCertIfGiven", "other-client", "", "certificate verify failed"},
      {"RequireAndVerifyClientCert", "", "", "peer did not return a certificate"},
      {"RequireAndVerifyClientCert", "client", "pong CN=client verified", ""},
      {"RequireAndVerifyClientCert", "other-client", "", "certificate verify failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.policy) + " with " + (*c.cert ? c.cert : "no certificate"));
    // Only policies with "Verify" in their name get client_ca_file. Without it, RequestClientCert
    // accepts the other CA's certificate but replies without " verified".
    const bool verifies = std::string(c.policy).find("Verify") != std::string::npos;
    WebSecurity security;
    load(security, std::string(kServerTls) + "  client_auth_type: " + c.policy + "\n" +
                       (verifies ? "  client_ca_file: ca.pem\n" : ""));
    LineServer server(security);
    std::string reply;
    {
      // The block closes the client, and so its connection, before finish() collects the server's
      // failures.
      Client client(server.port(), trusting("ca.pem", c.cert));
      reply = client.ask();
    }
    EXPECT_EQ(reply, c.reply);
    if (*c.serverSays != '\0') {
      const auto failures = server.finish();
      // Exactly one failure is expected: the refused handshake of the single connection.
      ASSERT_EQ(failures.size(), 1u);
      EXPECT_NE(failures[0].find(c.serverSays), std::string::npos) << failures[0];
    }
  }
}

TEST_F(TlsSessionTest, VersionsAndCipherSuitesAreTheOnesAskedFor) {
  struct Case {
    const char* settings;
    int clientMax;
    const char* version;  // "" refused
    const char* cipher;
  };
  const Case cases[] = {
      {"", 0, "TLSv1.3", nullptr},
      {"  max_version: TLS12\n", 0, "TLSv1.2", nullptr},
      {"  min_version: TLS13\n", TLS1_2_VERSION, "", nullptr},
      {"  max_version: TLS12\n  cipher_suites: [TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384]\n", 0,
       "TLSv1.2", "ECDHE-ECDSA-AES256-GCM-SHA384"},
      {"  cipher_suites: [TLS_CHACHA20_POLY1305_SHA256]\n", 0, "TLSv1.3",
       "TLS_CHACHA20_POLY1305_SHA256"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings);
    WebSecurity security;
    load(security, std::string(kServerTls) + c.settings);
    LineServer server(security);
    Client::Options options = trusting("ca.pem");
    options.maxVersion = c.clientMax;
    Client client(server.port(), options);
    // ask() returns "" exactly when the row expects a refusal; the refusing row has version "".
    EXPECT_EQ(client.ask().empty(), *c.version == '\0') << client.error();
    if (*c.version != '\0') {
      EXPECT_EQ(client.version(), c.version);
    }
    // A null cipher means the row does not check it.
    if (c.cipher != nullptr) {
      EXPECT_EQ(client.cipher(), c.cipher);
    }
  }
}

TEST_F(TlsSessionTest, AReloadSwapsTheCertificateForNewConnectionsOnly) {
  // The configuration names live.pem and live.key, so later renewals can replace those files under
  // it.
  replace("live.pem", "server.pem");
  replace("live.key", "server.key");
  WebSecurity security;
  load(security, "tls_server_config:\n  cert_file: live.pem\n  key_file: live.key\n");
  LineServer server(security);
  std::string error;
  // No file has changed since load(), so nothing is reloaded.
  EXPECT_EQ(security.reloadIfChanged(error), WebSecurity::Reload::kUnchanged);

  Client before(server.port(), trusting("ca.pem"));
  ASSERT_EQ(before.ask(), "pong -") << before.error();
  EXPECT_EQ(before.serverSubject(), "CN=server");

  // A renewal: the next connection sees the new certificate, the one in
  // flight goes on.
  replace("live.pem", "server2.pem");
  replace("live.key", "server2.key");
  ASSERT_EQ(security.reloadIfChanged(error), WebSecurity::Reload::kReloaded) << error;
  Client after(server.port(), trusting("ca.pem"));
  EXPECT_EQ(after.ask(), "pong -") << after.error();
  EXPECT_EQ(after.serverSubject(), "CN=server2");
  // The earlier connection still answers over the context it started with.
  EXPECT_EQ(before.ask(), "pong -") << before.error();

  // A key that does not match: refused once, the renewed certificate
  // stays, and nothing is tried again until a file changes again.
  replace("live.key", "stray.key");
  // The mismatched key is refused and the context stays on server2. The next call sees no new
  // change and reports kUnchanged, while an explicit reload() tries again and fails again.
  EXPECT_EQ(security.reloadIfChanged(error), WebSecurity::Reload::kFailed);
  EXPECT_NE(error.find("live.key is not the key of the certificate in cert_file"),
            std::string::npos)
      << error;
  EXPECT_EQ(security.reloadIfChanged(error), WebSecurity::Reload::kUnchanged);
  EXPECT_FALSE(security.reload(error));
  Client during(server.port(), trusting("ca.pem"));
  EXPECT_EQ(during.ask(), "pong -") << during.error();
  EXPECT_EQ(during.serverSubject(), "CN=server2");

  replace("live.key", "server2.key");
  // Putting the matching key back counts as a change and reloads.
  EXPECT_EQ(security.reloadIfChanged(error), WebSecurity::Reload::kReloaded) << error;
}

TEST_F(TlsSessionTest, AReloadReadsTheUsersAgainButCannotSwitchTlsOnOrOff) {
  WebSecurity security;
  load(security, kServerTls);
  // Without basic_auth_users, the loaded state has no auth.
  EXPECT_EQ(security.current()->auth, nullptr);
  std::string error;

  writeConfig(
      std::string(kServerTls) +
      "basic_auth_users:\n  alice: $2b$04$0C5TyBI.tF7W/1QqPSx0zuJiqYzLi0REgX5.59qRvzHOMU7A1Dnhu\n");
  ASSERT_TRUE(security.reload(error)) << error;
  EXPECT_NE(security.current()->auth, nullptr);

  // Dropping tls_server_config is refused, and both the TLS context and the users from the
  // previous load stay in force.
  writeConfig("basic_auth_users:\n");
  EXPECT_EQ(security.reloadIfChanged(error), WebSecurity::Reload::kFailed);
  EXPECT_NE(error.find("a reload cannot turn TLS off"), std::string::npos) << error;
  EXPECT_NE(security.current()->tls, nullptr);
  EXPECT_NE(security.current()->auth, nullptr);
}

}  // namespace
