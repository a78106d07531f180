// A connection to a PostgreSQL server through libpq, owned RAII-style, with
// every wait bounded by a deadline.
//
// Calls run libpq's asynchronous interface and wait on the socket until the
// answer or the deadline. On the deadline the connection is dropped (not
// cancelled: a cancel request opens a new connection and waits for a server
// that may be the one not answering); the server ends the statement when it
// finds its client gone, or at the session's statement_timeout. A dropped or
// broken connection is reported as PgError with connectionLost() set; the
// next connect() opens a fresh one. Prepared statements are prepared again
// on each new connection, on their first use.
//
// Only connection URIs are taken (postgresql://... or postgres://...), and
// never one that carries a password: passwords come from libpq's password
// file (~/.pgpass, PGPASSFILE or the URI's passfile parameter), so that none
// shows in a command line, a unit file or a log. Messages name the database
// by a display form of the URI that keeps user, host, port and database only.
//
// Thread safety: none; one thread uses a connection at a time.
#ifndef RTSTAT_SERVER_PGCONNECTION_H
#define RTSTAT_SERVER_PGCONNECTION_H

#include <chrono>
#include <cstdint>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

struct pg_conn;
struct pg_result;

namespace rtstat::server {

using PgClock = std::chrono::steady_clock;
using PgDeadline = PgClock::time_point;

// A failed call: what() in an operator's words (the server's message where
// there is one), sqlstate() the server's error code ("" for a client-side
// failure), connectionLost() when the connection is gone.
class PgError : public std::runtime_error {
 public:
  explicit PgError(const std::string& what, std::string sqlstate = "", bool connectionLost = false)
      : std::runtime_error(what),
        m_sqlstate(std::move(sqlstate)),
        m_connectionLost(connectionLost) {}
  const std::string& sqlstate() const { return m_sqlstate; }
  bool connectionLost() const { return m_connectionLost; }

 private:
  std::string m_sqlstate;
  bool m_connectionLost;
};

// A checked connection URI.
struct PgUri {
  std::string uri;      // as given
  std::string display;  // postgresql://USER@HOST:PORT/DBNAME, the parts given
};

// Checks uri: a postgresql:// or postgres:// URI that libpq parses, without
// a password. Throws PgError saying what is wrong (never echoing a password).
PgUri parsePgUri(const std::string& uri);

// True when text starts like a connection URI (the scheme only).
bool looksLikePgUri(const std::string& text);

// One result, owned.
class PgResult {
 public:
  PgResult() = default;
  explicit PgResult(pg_result* r) : m_r(r) {}
  PgResult(PgResult&& o) noexcept : m_r(o.m_r) { o.m_r = nullptr; }
  PgResult& operator=(PgResult&& o) noexcept;
  PgResult(const PgResult&) = delete;
  PgResult& operator=(const PgResult&) = delete;
  ~PgResult();

  int rows() const;
  bool isNull(int row, int col) const;
  // Text form of a value (results in text format).
  std::string text(int row, int col) const;
  // Raw bytes of a value (a bytea in binary format).
  std::string bytes(int row, int col) const;
  // A smallint, integer or bigint in binary format.
  int64_t integer(int row, int col) const;
  // The command tag ("COMMIT", "ROLLBACK", "UPDATE 1", ...).
  std::string command() const;
  pg_result* get() const { return m_r; }

 private:
  pg_result* m_r = nullptr;
};

// Parameters of a statement, all sent in binary with their types given.
class PgParams {
 public:
  PgParams& int64(int64_t v);
  PgParams& int16(int16_t v);
  PgParams& bytes(const std::string& v);  // bytea
  PgParams& text(const std::string& v);

  int size() const { return static_cast<int>(m_types.size()); }
  const unsigned* types() const { return m_types.data(); }
  // Valid until the next add.
  std::vector<const char*> values() const;
  const int* lengths() const { return m_lengths.data(); }
  const int* formats() const { return m_formats.data(); }

 private:
  void add(unsigned type, std::string value);
  std::vector<unsigned> m_types;
  std::vector<std::string> m_values;
  std::vector<int> m_lengths;
  std::vector<int> m_formats;
};

// A statement prepared on each connection at its first use.
struct PgStatement {
  std::string name;
  std::string sql;
};

class PgConnection {
 public:
  // applicationName shows in pg_stat_activity unless the URI sets one.
  PgConnection(PgUri uri, std::string applicationName);
  ~PgConnection();
  PgConnection(const PgConnection&) = delete;
  PgConnection& operator=(const PgConnection&) = delete;

  const PgUri& uri() const { return m_uri; }

  // Opens a new connection (closing any other). Throws PgError.
  void connect(PgDeadline deadline);
  bool connected() const;
  void close();

  // Runs sql, one or more statements with no parameter; the last result.
  // The first error throws (the statements after it are not run).
  PgResult exec(const std::string& sql, PgDeadline deadline);
  // Runs one statement with parameters; binaryResult asks for binary values.
  PgResult exec(const std::string& sql, const PgParams& params, PgDeadline deadline,
                bool binaryResult = false);
  PgResult exec(const PgStatement& statement, const PgParams& params, PgDeadline deadline,
                bool binaryResult = false);
  // Runs a COPY ... FROM STDIN statement with data as its input.
  void copyIn(const std::string& sql, const std::string& data, PgDeadline deadline);

  // sql quoted as a literal (for the few statements sent as text).
  std::string literal(const std::string& text);
  // True when the connection is inside a transaction block (open or failed).
  bool inTransaction() const;
  // The backend's process id (0 when not connected).
  int backendPid() const;

 private:
  pg_conn* live(const char* doing);
  void send(bool ok, const char* doing);
  void flush(PgDeadline deadline);
  void wait(bool forWrite, PgDeadline deadline);
  PgResult collect(PgDeadline deadline, bool untilCopyIn = false);
  [[noreturn]] void lost(const std::string& why);

  PgUri m_uri;
  std::string m_applicationName;
  pg_conn* m_conn = nullptr;
  std::set<std::string> m_prepared;  // statements prepared on m_conn
};

}  // namespace rtstat::server

#endif
