// A private PostgreSQL cluster for tests: Debian's server binaries
// (/usr/lib/postgresql/VERSION/bin, the newest), a data directory in a
// temporary directory, listening on 127.0.0.1 and a free port only (no Unix
// socket), trusted for every role there except the members of
// "rtstat_password_login", who log in with a password (scram-sha-256).
//
// The server refuses to run as root, as CI does: then initdb and postgres
// run as "nobody" (setpriv), which owns the directory. The postmaster is a
// Child of the test (LiveServices.h): killed by pid in the destructor and by
// the kernel when the test process dies. initdb runs once per test program;
// each cluster starts from a copy of that template (a fraction of a second).
//
// stop() and start() end and start the same cluster on the same port and
// data, so that a test can take the database away for a while.
//
// Thread safety: none; use a cluster from one thread.
#ifndef RTSTAT_TESTS_SUPPORT_PGCLUSTER_H
#define RTSTAT_TESTS_SUPPORT_PGCLUSTER_H

#include <sys/types.h>

#include <memory>
#include <string>

namespace rtstat_test {

class Child;

class PgCluster {
 public:
  // Makes the cluster and starts it. ok() says whether it answers.
  PgCluster();
  ~PgCluster();
  PgCluster(const PgCluster&) = delete;
  PgCluster& operator=(const PgCluster&) = delete;

  // One cluster for a whole test program, started at its first use and
  // ended when the program exits. Tests that stop it must start it again.
  static PgCluster& shared();
  // Why PostgreSQL cannot run here ("" when it can): no server binaries.
  static std::string unavailable();

  bool ok() const { return m_error.empty(); }
  const std::string& error() const { return m_error; }
  int port() const { return m_port; }
  const std::string& dir() const { return m_dir; }
  pid_t pid() const;
  bool running() const;

  // postgresql://USER@127.0.0.1:PORT/DB
  std::string uri(const std::string& db, const std::string& user = "postgres") const;

  // Ends the server: fast (SIGINT: sessions are ended, a checkpoint is
  // written) or immediate (SIGQUIT: as after a crash; recovery at the next
  // start). Bounded; SIGKILL last. True when it ended.
  bool stop(bool immediate = false);
  // Starts the server again on the same port and data; waits until it
  // answers. True when it does (else error() says why).
  bool start();
  // Freezes and thaws the postmaster and every backend (SIGSTOP/SIGCONT):
  // connections hang rather than fail.
  void freeze();
  void thaw();

  // Runs sql as the superuser in db; "" on success, else the error.
  std::string exec(const std::string& sql, const std::string& db = "postgres") const;
  // A new empty database, owned by owner ("postgres": the superuser); its name.
  std::string createDatabase(const std::string& owner = "postgres");
  // A login role; with a password it must use it (scram-sha-256).
  bool createRole(const std::string& name, const std::string& password = "");
  // The server's log.
  std::string log() const;

 private:
  bool spawn();
  void signalAll(int sig);

  std::string m_dir;
  std::string m_data;
  std::string m_error;
  int m_port = 0;
  int m_databases = 0;
  int m_starts = 0;
  std::unique_ptr<Child> m_server;
};

}  // namespace rtstat_test

#endif
