/*
 * Gives tests a private PostgreSQL server. initdb runs once per program into a template data
 * directory, held by a function-local static, and each PgCluster copies that template into its own
 * temporary directory. It then starts postgres there as a Child and polls PQping until the server
 * accepts connections. When the test runs as root, every server-side command is wrapped in setpriv
 * so that it runs as the unprivileged user who owns the directories. stop() and start() reuse the
 * same port and data; freeze() and thaw() find the postmaster's backends through /proc, and exec()
 * opens a fresh libpq connection as the superuser for each call.
 */
#include "support/PgCluster.h"

#include <libpq-fe.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "support/LiveServices.h"

namespace rtstat_test {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr uid_t kNobody = 65534;  // nobody:nogroup on Debian
// Bounds spawn's PQping loop; on expiry the server is killed and spawn fails.
constexpr int kAnswerTimeoutMs = 30000;
// How long stop waits after SIGINT or SIGQUIT before falling back to SIGKILL.
constexpr int kStopTimeoutMs = 15000;

// The newest server's bin directory, "" when none is installed.
std::string binDir() {
  // Picks the directory whose name starts with the highest number and that holds both initdb and
  // postgres: with "15" and "16" it returns ".../16/bin", and "common" is skipped because strtol
  // parses no digits. A missing /usr/lib/postgresql only sets ec, so the loop runs zero times and
  // "" is returned.
  std::string best;
  int bestVersion = -1;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/usr/lib/postgresql", ec)) {
    const std::string name = entry.path().filename().string();
    char* end = nullptr;
    const long version = std::strtol(name.c_str(), &end, 10);
    const fs::path bin = entry.path() / "bin";
    if (end == name.c_str() || !fs::exists(bin / "initdb") || !fs::exists(bin / "postgres"))
      continue;
    if (version > bestVersion) {
      bestVersion = static_cast<int>(version);
      best = bin.string();
    }
  }
  return best;
}

bool asRoot() { return ::geteuid() == 0; }

// argv run as the server's user: nobody when we are root (PostgreSQL will
// not run as root). setpriv keeps the parent-death signal that Child set,
// which the change of user would clear.
std::vector<std::string> asServerUser(std::vector<std::string> argv) {
  // Not root: the command runs unchanged as the current user.
  if (!asRoot()) return argv;
  std::vector<std::string> out = {"setpriv",
                                  "--reuid=" + std::to_string(kNobody),
                                  "--regid=" + std::to_string(kNobody),
                                  "--clear-groups",
                                  "--pdeathsig",
                                  "keep",
                                  "--"};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

// A temporary directory the server's user owns; "" on failure (why in error).
std::string makeDir(const std::string& stem, std::string& error) {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern =
      std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/" + stem + ".XXXXXX";
  // mkdtemp rewrites the XXXXXX in place, so pattern becomes the created directory's path.
  if (::mkdtemp(pattern.data()) == nullptr) {
    error = "cannot create a temporary directory: " + std::string(std::strerror(errno));
    return {};
  }
  // Only as root, so that initdb, cp and postgres, running as the server user, can write inside
  // it.
  if (asRoot() && ::chown(pattern.c_str(), kNobody, kNobody) != 0) {
    error = "cannot give " + pattern + " to nobody: " + std::strerror(errno);
    fs::remove_all(pattern);
    return {};
  }
  return pattern;
}

// Keeps error messages short: a 2000-character log becomes "..." plus its last 1500 characters.
std::string tail(const std::string& text, size_t n = 1500) {
  return text.size() <= n ? text : "..." + text.substr(text.size() - n);
}

// The data directory made by initdb once per program; clusters copy it.
struct Template {
  std::string dir;
  std::string data;
  std::string error;

  // Runs on the first theTemplate() call; any failure leaves a reason in error, and every
  // PgCluster then reports that same reason.
  Template() {
    const std::string bin = binDir();
    if (bin.empty()) {
      error = "no PostgreSQL server in /usr/lib/postgresql (run scripts/setup.sh)";
      return;
    }
    dir = makeDir("rtstat-pg-template", error);
    if (dir.empty()) return;
    data = dir + "/data";
    const std::string out = dir + "/initdb.log";
    // runProgram gives -1 on timeout or failure to start; initdb's stdout and stderr share one
    // log, which is quoted on failure.
    const int status =
        runProgram(asServerUser({bin + "/initdb", "-D", data, "-U", "postgres", "-A", "trust", "-E",
                                 "UTF8", "--locale=C", "--no-sync", "--no-instructions"}),
                   120000, out, out);
    if (status != 0) {
      error = "initdb failed (" + std::to_string(status) + "): " + tail(readFile(out));
      return;
    }
    // Truncated in place: the file stays the server user's.
    std::ofstream hba(data + "/pg_hba.conf", std::ios::trunc);
    hba << "host all +rtstat_password_login 127.0.0.1/32 scram-sha-256\n"
           "host all all 127.0.0.1/32 trust\n";
    if (!hba) error = "cannot write pg_hba.conf";
  }
  ~Template() {
    if (!dir.empty()) fs::remove_all(dir);
  }
};

// Built once on first use and destroyed at program exit, which removes the template directory.
Template& theTemplate() {
  static Template t;
  return t;
}

// connect_timeout bounds each libpq connection attempt, in seconds.
std::string conninfo(int port, const std::string& db) {
  return "host=127.0.0.1 port=" + std::to_string(port) + " dbname=" + db +
         " user=postgres connect_timeout=10";
}

// Lists direct children only, by reading the parent-pid field of each /proc/<pid>/stat. A process
// that ends during the scan yields an empty line and is skipped.
std::vector<pid_t> childrenOf(pid_t parent) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    // pid (comm) state ppid ...: comm may hold spaces, so from the last ')'.
    const size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int ppid = 0;
    // After the ')' come the state character and then the ppid, so both fields must parse.
    if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == parent)
      out.push_back(static_cast<pid_t>(std::stoi(name)));
  }
  return out;
}

}  // namespace

// Checks only for server binaries; it does not create the template.
std::string PgCluster::unavailable() {
  return binDir().empty() ? "no PostgreSQL server installed" : "";
}

PgCluster& PgCluster::shared() {
  static PgCluster cluster;
  return cluster;
}

// A failed template makes every cluster fail with the template's reason. cp runs as the server
// user, so the copied files belong to it.
PgCluster::PgCluster() {
  const Template& t = theTemplate();
  if (!t.error.empty()) {
    m_error = t.error;
    return;
  }
  m_dir = makeDir("rtstat-pg", m_error);
  if (m_dir.empty()) return;
  m_data = m_dir + "/data";
  const std::string out = m_dir + "/copy.log";
  if (runProgram(asServerUser({"cp", "-a", t.data, m_data}), 60000, out, out) != 0) {
    m_error = "cannot copy the template cluster: " + readFile(out);
    return;
  }
  // A port taken between choosing and binding it: another one.
  for (int attempt = 0; attempt < 3; ++attempt) {
    m_port = freeLoopbackPort();
    if (spawn()) return;
  }
}

// Thaws first: a stopped server would not act on SIGQUIT until continued, and stop would wait its
// full timeout. reset() runs Child's destructor, killing any survivor, before the directory is
// removed.
PgCluster::~PgCluster() {
  if (running()) {
    thaw();
    stop(true);
  }
  m_server.reset();
  if (!m_dir.empty()) fs::remove_all(m_dir);
}

pid_t PgCluster::pid() const { return m_server ? m_server->pid() : -1; }

bool PgCluster::running() const { return m_server && m_server->running(); }

// Each start logs stderr to a new file (server-1.log, server-2.log, ...) and discards stdout;
// log() reads the newest. The port and data come from the members, so start() reuses them.
bool PgCluster::spawn() {
  m_error.clear();
  const std::string logPath = m_dir + "/server-" + std::to_string(++m_starts) + ".log";
  m_server = std::make_unique<Child>(asServerUser({binDir() + "/postgres",
                                                   "-D",
                                                   m_data,
                                                   "-p",
                                                   std::to_string(m_port),
                                                   "-c",
                                                   "listen_addresses=127.0.0.1",
                                                   "-c",
                                                   "unix_socket_directories=",
                                                   "-c",
                                                   "fsync=off",
                                                   "-c",
                                                   "full_page_writes=off",
                                                   "-c",
                                                   "shared_buffers=16MB",
                                                   "-c",
                                                   "max_connections=40",
                                                   "-c",
                                                   "max_wal_senders=0",
                                                   "-c",
                                                   "wal_level=minimal",
                                                   "-c",
                                                   "log_min_messages=warning"}),
                                     "", logPath);
  if (!m_server->started()) {
    m_error = "cannot start postgres";
    return false;
  }
  const auto end = Clock::now() + std::chrono::milliseconds(kAnswerTimeoutMs);
  const std::string info = conninfo(m_port, "postgres");
  while (Clock::now() < end) {
    // Any result other than PQPING_OK, such as a server still starting up, keeps the loop polling
    // every 20 ms.
    if (PQping(info.c_str()) == PQPING_OK) return true;
    if (!m_server->running()) {
      m_error = "postgres ended (" + std::to_string(m_server->status()) + "): " + tail(log());
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  m_error =
      "postgres did not answer within " + std::to_string(kAnswerTimeoutMs) + " ms: " + tail(log());
  // Kills and reaps the unresponsive server so that it does not hold the port or data directory.
  m_server->signal(SIGKILL);
  m_server->wait(5000);
  return false;
}

// Does nothing when the server already runs; otherwise spawns on the same port without choosing
// another.
bool PgCluster::start() {
  if (running()) return true;
  return spawn();
}

// Returns false only when SIGKILL was needed; the header documents SIGINT as a fast shutdown and
// SIGQUIT as an immediate one.
bool PgCluster::stop(bool immediate) {
  if (!running()) return true;
  m_server->signal(immediate ? SIGQUIT : SIGINT);
  if (m_server->wait(kStopTimeoutMs)) return true;
  m_server->signal(SIGKILL);
  m_server->wait(5000);
  return false;
}

// For SIGSTOP the postmaster is stopped before its children, so it cannot fork a new backend that
// would escape the signal. For any other signal it is signalled after its children, so backends
// resume before the postmaster does.
void PgCluster::signalAll(int sig) {
  if (!running()) return;
  const pid_t postmaster = m_server->pid();
  if (sig == SIGSTOP) ::kill(postmaster, sig);  // first: no new backend meanwhile
  for (pid_t child : childrenOf(postmaster)) ::kill(child, sig);
  if (sig != SIGSTOP) ::kill(postmaster, sig);
}

void PgCluster::freeze() { signalAll(SIGSTOP); }

void PgCluster::thaw() { signalAll(SIGCONT); }

// No password in the URI; roles that have one must supply it separately.
std::string PgCluster::uri(const std::string& db, const std::string& user) const {
  return "postgresql://" + user + "@127.0.0.1:" + std::to_string(m_port) + "/" + db;
}

// Returns "" on success, else libpq's error text. PQexec accepts several semicolon-separated
// statements in one call, and createRole relies on that.
std::string PgCluster::exec(const std::string& sql, const std::string& db) const {
  PGconn* conn = PQconnectdb(conninfo(m_port, db).c_str());
  std::string error;
  if (PQstatus(conn) != CONNECTION_OK) {
    error = PQerrorMessage(conn);
  } else {
    PGresult* r = PQexec(conn, sql.c_str());
    const ExecStatusType s = PQresultStatus(r);
    if (s != PGRES_COMMAND_OK && s != PGRES_TUPLES_OK) error = PQresultErrorMessage(r);
    PQclear(r);
  }
  PQfinish(conn);
  return error;
}

// Names run db1, db2, ... from a counter that advances even on failure. The name is returned even
// when creation fails, in which case ok() turns false.
std::string PgCluster::createDatabase(const std::string& owner) {
  const std::string name = "db" + std::to_string(++m_databases);
  const std::string error = exec("CREATE DATABASE " + name + " OWNER " + owner);
  if (!error.empty()) m_error = "cannot create a database: " + error;
  return name;
}

// With a password, the DO block creates the group role only when it is missing (duplicate_object
// is ignored), and the grant puts the new role under pg_hba's scram-sha-256 line. The whole text
// is sent in one exec call.
bool PgCluster::createRole(const std::string& name, const std::string& password) {
  std::string sql = "CREATE ROLE " + name + " LOGIN";
  if (!password.empty()) {
    sql += " PASSWORD '" + password +
           "'; DO $$ BEGIN CREATE ROLE rtstat_password_login NOLOGIN;"
           " EXCEPTION WHEN duplicate_object THEN NULL; END $$; GRANT rtstat_password_login TO " +
           name;
  }
  const std::string error = exec(sql);
  if (!error.empty()) m_error = "cannot create role " + name + ": " + error;
  return error.empty();
}

// Reads the newest start's log; before any start it asks for server-0.log, which does not exist,
// so it returns "".
std::string PgCluster::log() const {
  return readFile(m_dir + "/server-" + std::to_string(m_starts) + ".log");
}

}  // namespace rtstat_test
