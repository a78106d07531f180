/*
 * Checks connection URIs, wraps libpq results and binary parameters, and drives one nonblocking
 * libpq connection against a deadline. Each call sends through libpq's asynchronous interface,
 * flush() pushes the queued bytes out, and collect() drains every result while wait() polls the
 * socket. Any socket failure, timeout or broken status goes through lost(), which closes the
 * connection and throws PgError with connectionLost set. close() also empties m_prepared, so named
 * statements are prepared again on the next connection.
 */
#include "server/PgConnection.h"

#include <libpq-fe.h>
#include <poll.h>

#include <cerrno>
#include <cstring>

namespace rtstat::server {

namespace {

// Type oids of the parameters we send (pg_type.oid, fixed).
constexpr unsigned kByteaOid = 17;
constexpr unsigned kInt8Oid = 20;
constexpr unsigned kInt2Oid = 21;
constexpr unsigned kTextOid = 25;

// libpq's multi-line messages on one line, without the trailing newline.
std::string oneLine(const char* message) {
  // A null message gives "no message". A newline becomes "; " unless it ends the text: "ERROR:
  // x\nDETAIL: y\n" gives "ERROR: x; DETAIL: y".
  std::string out;
  for (const char* p = message; p != nullptr && *p != '\0'; ++p) {
    if (*p == '\n') {
      if (p[1] != '\0') out += "; ";
    } else {
      out += *p;
    }
  }
  while (!out.empty() && (out.back() == ' ' || out.back() == ';')) out.pop_back();
  return out.empty() ? "no message" : out;
}

// The length of the URI's scheme and "//" (0: not a connection URI).
size_t schemeLength(const std::string& uri) {
  for (const char* scheme : {"postgresql://", "postgres://"}) {
    if (uri.rfind(scheme, 0) == 0) return std::strlen(scheme);
  }
  return 0;
}

// Splits the query on '&' and matches a "password=" key with a value, or a bare "password" key.
// For "sslmode=require&password=x" the second piece matches. An empty query still gets one pass
// over an empty piece.
bool hasPasswordParameter(const std::string& query) {
  size_t start = 0;
  while (start <= query.size()) {
    size_t end = query.find('&', start);
    if (end == std::string::npos) end = query.size();
    if (query.compare(start, 9, "password=") == 0 || query.substr(start, end - start) == "password")
      return true;
    start = end + 1;
  }
  return false;
}

const char kPasswordRefused[] =
    "the connection URI carries a password, which would show in command lines, unit files and "
    "logs: keep it in a password file instead (~/.pgpass, the file named by PGPASSFILE, or the "
    "URI's passfile parameter)";

// Decodes a signed big-endian integer of length bytes. For the two bytes FF FE, v is 0xFFFE; the
// high bit is set, so the bits above 16 are filled and the result is -2. Eight bytes skip the
// extension, because a shift by 64 would be undefined.
int64_t bigEndian(const char* p, int length) {
  uint64_t v = 0;
  for (int i = 0; i < length; ++i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  // Sign-extend the narrower integers.
  if (length < 8 && length > 0 && (static_cast<unsigned char>(p[0]) & 0x80) != 0)
    v |= ~uint64_t{0} << (8 * length);
  return static_cast<int64_t>(v);
}

// Writes the low byte last. For int16(-2), the value arrives as 0xFFFE and gives the bytes FF FE.
std::string bigEndianBytes(uint64_t v, int length) {
  std::string out(static_cast<size_t>(length), '\0');
  for (int i = length - 1; i >= 0; --i) {
    out[static_cast<size_t>(i)] = static_cast<char>(v & 0xff);
    v >>= 8;
  }
  return out;
}

}  // namespace

bool looksLikePgUri(const std::string& text) { return schemeLength(text) > 0; }

PgUri parsePgUri(const std::string& uri) {
  if (!looksLikePgUri(uri))
    throw PgError("not a PostgreSQL connection URI (postgresql://... or postgres://...)");
  // Looked for before libpq parses the URI: its messages about a malformed
  // URI may quote parts of it.
  const std::string rest = uri.substr(schemeLength(uri));
  const size_t authorityEnd = rest.find_first_of("/?");
  const std::string authority = rest.substr(0, authorityEnd);
  const size_t at = authority.rfind('@');
  if (at != std::string::npos && authority.substr(0, at).find(':') != std::string::npos)
    throw PgError(kPasswordRefused);
  const size_t question = rest.find('?');
  if (question != std::string::npos && hasPasswordParameter(rest.substr(question + 1)))
    throw PgError(kPasswordRefused);

  char* error = nullptr;
  PQconninfoOption* options = PQconninfoParse(uri.c_str(), &error);
  if (options == nullptr) {
    std::string why = error != nullptr ? oneLine(error) : "out of memory";
    PQfreemem(error);
    // Not the URI again in the message: the operator has it.
    for (size_t p; (p = why.find(uri)) != std::string::npos;) why.replace(p, uri.size(), "...");
    throw PgError("not a valid connection URI: " + why);
  }
  std::string user, host, port, dbname;
  bool password = false;
  // The options array ends at a null keyword, and a null val means the URI did not set that
  // option.
  for (PQconninfoOption* o = options; o->keyword != nullptr; ++o) {
    if (o->val == nullptr) continue;
    const std::string key = o->keyword;
    if (key == "password") password = true;
    if (key == "user") user = o->val;
    // host always overrides. hostaddr fills host only while it is still empty.
    if (key == "host" || (key == "hostaddr" && host.empty())) host = o->val;
    if (key == "port") port = o->val;
    if (key == "dbname") dbname = o->val;
  }
  PQconninfoFree(options);
  // Catches a password that libpq found in a form the two textual checks above did not see.
  if (password) throw PgError(kPasswordRefused);
  PgUri out;
  out.uri = uri;
  out.display = "postgresql://" + (user.empty() ? "" : user + "@") + host +
                (port.empty() ? "" : ":" + port) + "/" + dbname;
  return out;
}

// --- PgResult ---

PgResult& PgResult::operator=(PgResult&& o) noexcept {
  // The self-move guard keeps a result from being cleared and then taken from itself. Otherwise
  // the held result is cleared before the other's is taken.
  if (this != &o) {
    PQclear(m_r);
    m_r = o.m_r;
    o.m_r = nullptr;
  }
  return *this;
}

PgResult::~PgResult() { PQclear(m_r); }

// A null result, such as the empty PgResult that collect() returns when the server sent no result,
// counts as zero rows.
int PgResult::rows() const { return m_r != nullptr ? PQntuples(m_r) : 0; }

bool PgResult::isNull(int row, int col) const { return PQgetisnull(m_r, row, col) != 0; }

std::string PgResult::text(int row, int col) const {
  return std::string(PQgetvalue(m_r, row, col), static_cast<size_t>(PQgetlength(m_r, row, col)));
}

// Values fetched in binary format are the raw bytes, so reading them as text with their exact
// length already gives a bytea's contents, zero bytes included.
std::string PgResult::bytes(int row, int col) const { return text(row, col); }

int64_t PgResult::integer(int row, int col) const {
  // The width comes from the value's length, so binary int2, int4 and int8 all decode here.
  return bigEndian(PQgetvalue(m_r, row, col), PQgetlength(m_r, row, col));
}

std::string PgResult::command() const { return m_r != nullptr ? PQcmdStatus(m_r) : ""; }

// --- PgParams ---

void PgParams::add(unsigned type, std::string value) {
  // Every parameter is sent in binary (format 1), with its length taken from the string, so a
  // bytea may hold zero bytes.
  m_types.push_back(type);
  m_lengths.push_back(static_cast<int>(value.size()));
  m_formats.push_back(1);
  m_values.push_back(std::move(value));
}

PgParams& PgParams::int64(int64_t v) {
  add(kInt8Oid, bigEndianBytes(static_cast<uint64_t>(v), 8));
  return *this;
}

PgParams& PgParams::int16(int16_t v) {
  add(kInt2Oid, bigEndianBytes(static_cast<uint16_t>(v), 2));
  return *this;
}

PgParams& PgParams::bytes(const std::string& v) {
  add(kByteaOid, v);
  return *this;
}

PgParams& PgParams::text(const std::string& v) {
  add(kTextOid, v);
  return *this;
}

std::vector<const char*> PgParams::values() const {
  std::vector<const char*> out;
  out.reserve(m_values.size());
  // The pointers point into m_values and stay valid only while this PgParams is not changed.
  for (const std::string& v : m_values) out.push_back(v.data());
  return out;
}

// --- PgConnection ---

PgConnection::PgConnection(PgUri uri, std::string applicationName)
    : m_uri(std::move(uri)), m_applicationName(std::move(applicationName)) {}

PgConnection::~PgConnection() { close(); }

void PgConnection::close() {
  if (m_conn != nullptr) PQfinish(m_conn);
  m_conn = nullptr;
  // Prepared statements live in the server session, so the record of them ends with the
  // connection.
  m_prepared.clear();
}

bool PgConnection::connected() const {
  return m_conn != nullptr && PQstatus(m_conn) == CONNECTION_OK;
}

void PgConnection::lost(const std::string& why) {
  close();
  throw PgError(why, "", true);
}

void PgConnection::connect(PgDeadline deadline) {
  close();
  // Ours first: what the URI says wins over them.
  const char* keywords[] = {"fallback_application_name", "client_encoding", "dbname", nullptr};
  const char* values[] = {m_applicationName.c_str(), "UTF8", m_uri.uri.c_str(), nullptr};
  // expand_dbname=1 makes libpq read the dbname value as a full connection string, and its
  // settings override the two keywords before it.
  m_conn = PQconnectStartParams(keywords, values, 1);
  if (m_conn == nullptr) throw PgError("cannot connect: out of memory", "", true);
  if (PQstatus(m_conn) == CONNECTION_BAD)
    lost("cannot connect: " + oneLine(PQerrorMessage(m_conn)));
  // libpq's connect polling begins by waiting for the socket to become writable, hence the WRITING
  // start.
  PostgresPollingStatusType state = PGRES_POLLING_WRITING;
  while (state != PGRES_POLLING_OK) {
    if (state == PGRES_POLLING_FAILED) lost("cannot connect: " + oneLine(PQerrorMessage(m_conn)));
    // Rounding up turns a remaining 0.4 ms into 1 ms, so poll still waits rather than the connect
    // failing early.
    const int ms = static_cast<int>(
        std::chrono::ceil<std::chrono::milliseconds>(deadline - PgClock::now()).count());
    if (ms <= 0) lost("cannot connect: no answer in time");
    pollfd p{PQsocket(m_conn),
             static_cast<short>(state == PGRES_POLLING_READING ? POLLIN : POLLOUT), 0};
    const int n = ::poll(&p, 1, ms);
    if (n < 0 && errno != EINTR) lost(std::string("cannot connect: poll: ") + std::strerror(errno));
    if (n == 0) continue;  // the deadline is checked above
    state = PQconnectPoll(m_conn);
  }
  // In nonblocking mode, sends and copy data queue in libpq instead of blocking; flush() and
  // copyIn() then wait for the socket under the deadline.
  if (PQsetnonblocking(m_conn, 1) != 0) lost("cannot connect: " + oneLine(PQerrorMessage(m_conn)));
  // The server's notices (a session ended by a shutdown, say) are not
  // written to our standard error: what matters arrives as an error.
  PQsetNoticeProcessor(
      m_conn, [](void*, const char*) {}, nullptr);
}

pg_conn* PgConnection::live(const char* doing) {
  if (!connected()) lost(std::string(doing) + ": not connected");
  return m_conn;
}

void PgConnection::send(bool ok, const char* doing) {
  if (!ok) lost(std::string(doing) + ": " + oneLine(PQerrorMessage(m_conn)));
}

void PgConnection::wait(bool forWrite, PgDeadline deadline) {
  for (;;) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - PgClock::now()).count();
    if (left <= 0) lost("the database did not answer in time (the connection is dropped)");
    // POLLIN is always watched, so input arriving while the socket is full still wakes the wait.
    // Any event returns, and the caller tries again. An EINTR loops and checks the deadline again.
    pollfd p{PQsocket(m_conn), static_cast<short>(POLLIN | (forWrite ? POLLOUT : 0)), 0};
    const int n = ::poll(&p, 1, static_cast<int>(left));
    if (n > 0) return;
    if (n < 0 && errno != EINTR) lost(std::string("poll: ") + std::strerror(errno));
  }
}

// Sends what libpq has queued, reading meanwhile so that a server that
// answers while we write is never stuck on a full socket.
void PgConnection::flush(PgDeadline deadline) {
  for (;;) {
    // PQflush returns 0 when everything is sent, 1 when data is left and -1 on failure.
    const int r = PQflush(m_conn);
    if (r == 0) return;
    if (r < 0) lost("cannot send: " + oneLine(PQerrorMessage(m_conn)));
    wait(true, deadline);
    if (PQconsumeInput(m_conn) == 0) lost("cannot read: " + oneLine(PQerrorMessage(m_conn)));
  }
}

// Reads results until PQgetResult returns null, which libpq needs before the next command. It
// keeps the last success and the first error, and throws only after draining, so a statement error
// leaves the connection usable. With untilCopyIn it returns the COPY IN result at once, leaving
// copyIn() to feed the data.
PgResult PgConnection::collect(PgDeadline deadline, bool untilCopyIn) {
  flush(deadline);
  PgResult last;
  PgResult firstError;
  for (;;) {
    while (PQisBusy(m_conn) != 0) {
      wait(false, deadline);
      if (PQconsumeInput(m_conn) == 0) lost("connection lost: " + oneLine(PQerrorMessage(m_conn)));
    }
    PgResult r(PQgetResult(m_conn));
    if (r.get() == nullptr) break;
    const ExecStatusType status = PQresultStatus(r.get());
    if (status == PGRES_COPY_IN && untilCopyIn) return r;
    if (status == PGRES_FATAL_ERROR || status == PGRES_BAD_RESPONSE ||
        status == PGRES_NONFATAL_ERROR) {
      if (firstError.get() == nullptr) firstError = std::move(r);
    } else if (status == PGRES_COPY_IN || status == PGRES_COPY_OUT || status == PGRES_COPY_BOTH) {
      lost("unexpected copy mode");
    } else {
      last = std::move(r);
    }
  }
  if (firstError.get() != nullptr) {
    const char* primary = PQresultErrorField(firstError.get(), PG_DIAG_MESSAGE_PRIMARY);
    const char* state = PQresultErrorField(firstError.get(), PG_DIAG_SQLSTATE);
    std::string what =
        oneLine(primary != nullptr ? primary : PQresultErrorMessage(firstError.get()));
    // A server error that also ended the session is reported as a lost connection, and the dead
    // connection is closed.
    const bool gone = PQstatus(m_conn) != CONNECTION_OK;
    if (gone) close();
    throw PgError(what, state != nullptr ? state : "", gone);
  }
  if (PQstatus(m_conn) != CONNECTION_OK)
    lost("connection lost: " + oneLine(PQerrorMessage(m_conn)));
  return last;
}

PgResult PgConnection::exec(const std::string& sql, PgDeadline deadline) {
  // The simple query protocol allows several statements in one string, and collect() returns the
  // last result.
  send(PQsendQuery(live("cannot run a statement"), sql.c_str()) == 1, "cannot send a statement");
  return collect(deadline);
}

PgResult PgConnection::exec(const std::string& sql, const PgParams& params, PgDeadline deadline,
                            bool binaryResult) {
  const std::vector<const char*> values = params.values();
  send(PQsendQueryParams(live("cannot run a statement"), sql.c_str(), params.size(), params.types(),
                         values.data(), params.lengths(), params.formats(),
                         binaryResult ? 1 : 0) == 1,
       "cannot send a statement");
  return collect(deadline);
}

PgResult PgConnection::exec(const PgStatement& statement, const PgParams& params,
                            PgDeadline deadline, bool binaryResult) {
  pg_conn* conn = live("cannot run a statement");
  // A statement is prepared once per connection, at its first use. Its parameter types come from
  // the params given at that first use.
  if (m_prepared.count(statement.name) == 0) {
    send(PQsendPrepare(conn, statement.name.c_str(), statement.sql.c_str(), params.size(),
                       params.types()) == 1,
         "cannot prepare a statement");
    collect(deadline);
    m_prepared.insert(statement.name);
  }
  const std::vector<const char*> values = params.values();
  send(PQsendQueryPrepared(conn, statement.name.c_str(), params.size(), values.data(),
                           params.lengths(), params.formats(), binaryResult ? 1 : 0) == 1,
       "cannot send a statement");
  return collect(deadline);
}

void PgConnection::copyIn(const std::string& sql, const std::string& data, PgDeadline deadline) {
  send(PQsendQuery(live("cannot copy"), sql.c_str()) == 1, "cannot send a statement");
  PgResult started = collect(deadline, true);
  if (PQresultStatus(started.get()) != PGRES_COPY_IN) lost("the server did not start the copy");
  constexpr size_t kChunk = 1 << 16;
  for (size_t at = 0; at < data.size();) {
    const size_t n = std::min(kChunk, data.size() - at);
    // Data is sent in 64 KiB chunks. A return of 0 means libpq's queue is full; after flushing,
    // the same chunk is offered again, because at only advances on success.
    const int r = PQputCopyData(m_conn, data.data() + at, static_cast<int>(n));
    if (r < 0) lost("cannot send the copy's data: " + oneLine(PQerrorMessage(m_conn)));
    if (r == 0) {  // libpq's buffer is full: wait until the socket drains
      flush(deadline);
      continue;
    }
    at += n;
  }
  for (;;) {
    // PQputCopyEnd can also return 0 while the queue is full, so it is retried after each flush.
    const int r = PQputCopyEnd(m_conn, nullptr);
    if (r < 0) lost("cannot end the copy: " + oneLine(PQerrorMessage(m_conn)));
    if (r == 1) break;
    flush(deadline);
  }
  // The result after the end of the copy carries any error the server found in the data, and
  // collect() throws it.
  collect(deadline);
}

std::string PgConnection::literal(const std::string& text) {
  char* quoted = PQescapeLiteral(live("cannot quote"), text.data(), text.size());
  if (quoted == nullptr) throw PgError("cannot quote a value: " + oneLine(PQerrorMessage(m_conn)));
  std::string out = quoted;
  PQfreemem(quoted);
  return out;
}

bool PgConnection::inTransaction() const {
  if (m_conn == nullptr) return false;
  const PGTransactionStatusType s = PQtransactionStatus(m_conn);
  // ACTIVE means a command is still running, which here happens only inside one of the calls
  // above.
  return s == PQTRANS_INTRANS || s == PQTRANS_INERROR || s == PQTRANS_ACTIVE;
}

int PgConnection::backendPid() const { return connected() ? PQbackendPID(m_conn) : 0; }

}  // namespace rtstat::server
