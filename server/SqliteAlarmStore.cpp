// The alarm table in SQLite.
//
// File layout: one table "alarm" with a row per record of the host's table,
// in the host's order: "seq" (the rowid) is the record's place, "list_id"
// is indexed but not unique, as the host's table may hold a list id more
// than once (a table set with duplicates). A put() of a list id that is
// there updates every row of it in place, as the host replaces every copy;
// a new list id is appended. The file carries our application id and a
// schema version in its header, so that a file of another program is
// refused rather than written to. Layout 1 (one row per list id, keyed by
// it) is converted to layout 2 when opened.
//
// Opening checks the whole file (PRAGMA quick_check: a damaged page must stop
// the start, not load as a shorter table) on a connection and thread of its
// own, beside the read of the records; load() returns only once the check
// has found the file sound, and nothing is written to the file before
// (neither the proof that it can be written nor a line's transaction).
//
// One process at a time: the store takes an exclusive flock() on the file
// for its life (SQLite's own locks are fcntl() locks, which flock() does not
// touch), so that a second server on the same file is refused at start
// instead of mixing its table with the first one's.
//
// Durability: WAL journal with synchronous=NORMAL. A commit has written its
// pages to the log file before it returns, so a committed transaction
// survives a crash of the process (kill -9); a power failure may lose the
// last transactions, never corrupt the file. FULL would sync on every commit
// and cost far more than the statistics' own update of a list.
//
// Cost: a commit appends the pages its changes touched to the log; copying
// the log back into the file (a checkpoint, with its syncs) runs on a thread
// of the store, off the feed. Pages are 512 bytes because the rows of one
// list are scattered over the table.
#include "server/SqliteAlarmStore.h"

#include <sqlite3.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <thread>

#include "live/FileRead.h"

namespace rtstat::server {

namespace {

constexpr int kApplicationId = 0x52545354;  // "RTST"
constexpr int kSchemaVersion = 2;
constexpr int kBusyTimeoutMs = 5000;
// Pages in the log past which the background thread copies them into the
// file. The log starts again from its head only when a transaction begins
// on a log that is wholly copied, which a busy feed never leaves time for:
// past kRestartPages a commit copies the remainder itself, so that the log
// stays bounded.
constexpr int kCheckpointPages = 4000;
constexpr int kRestartPages = 40000;
constexpr int kCacheKiB = 65536;  // page cache of the writing connection
constexpr long kNoListId = LONG_MIN;

const char* const kCreateTable =
    "CREATE TABLE alarm ("
    " seq INTEGER PRIMARY KEY,"
    " list_id INTEGER NOT NULL,"
    " category INTEGER NOT NULL,"
    " level INTEGER NOT NULL,"
    " restore_flag INTEGER NOT NULL,"
    " confirm_flag INTEGER NOT NULL,"
    " csn INTEGER NOT NULL,"
    " dev_csn INTEGER NOT NULL,"
    " ne_fdn TEXT NOT NULL,"
    " fdn TEXT NOT NULL,"
    " link_fdn TEXT NOT NULL,"
    " operate_times INTEGER NOT NULL,"
    " special_status INTEGER NOT NULL,"
    " event_flag INTEGER NOT NULL)";
const char* const kCreateIndex = "CREATE INDEX alarm_list_id ON alarm (list_id)";

const char* const kColumns =
    "list_id, category, level, restore_flag, confirm_flag, csn, dev_csn, ne_fdn, fdn, "
    "link_fdn, operate_times, special_status, event_flag";

}  // namespace

// Copies the log's pages into the database file on its own thread and
// connection, so that a commit only appends to the log: the syncs of a
// checkpoint never hold up the feed. PASSIVE checkpoints never wait for the
// writer nor block it.
class Checkpointer {
 public:
  explicit Checkpointer(sqlite3* db) : m_db(db), m_thread([this] { run(); }) {}
  ~Checkpointer() {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_stopping = true;
    }
    m_wake.notify_one();
    m_thread.join();
    sqlite3_close(m_db);
  }
  void request() {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_wanted = true;
    }
    m_wake.notify_one();
  }

 private:
  void run() {
    std::unique_lock<std::mutex> lock(m_mutex);
    while (!m_stopping) {
      m_wake.wait(lock, [this] { return m_stopping || m_wanted; });
      if (m_stopping) break;
      m_wanted = false;
      lock.unlock();
      // A failure (busy, I/O) leaves the pages in the log: the next request
      // or the commit's own backstop copies them.
      sqlite3_wal_checkpoint_v2(m_db, "main", SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
      lock.lock();
    }
  }

  sqlite3* m_db;
  std::mutex m_mutex;
  std::condition_variable m_wake;
  bool m_wanted = false;    // guarded by m_mutex
  bool m_stopping = false;  // guarded by m_mutex
  std::thread m_thread;  // last: starts once the members above exist
};

// PRAGMA quick_check of the file on a connection and thread of its own.
// verdict() waits for it: "" when the file is sound, else why not. An
// unfinished check is interrupted when the object goes.
class IntegrityCheck {
 public:
  // db: a connection of its own to the file, taken over.
  explicit IntegrityCheck(sqlite3* db) : m_db(db), m_thread([this] { run(); }) {}
  ~IntegrityCheck() {
    if (m_thread.joinable()) {
      sqlite3_interrupt(m_db);
      m_thread.join();
    }
    sqlite3_close(m_db);
  }
  IntegrityCheck(const IntegrityCheck&) = delete;
  IntegrityCheck& operator=(const IntegrityCheck&) = delete;

  const std::string& verdict() {
    if (m_thread.joinable()) m_thread.join();
    return m_verdict;
  }

 private:
  void run() {
    sqlite3_stmt* s = nullptr;
    int rc = sqlite3_prepare_v2(m_db, "PRAGMA quick_check", -1, &s, nullptr);
    if (rc == SQLITE_OK) rc = sqlite3_step(s);
    const unsigned char* text = rc == SQLITE_ROW ? sqlite3_column_text(s, 0) : nullptr;
    const std::string result = text != nullptr ? reinterpret_cast<const char*>(text) : "";
    if (rc == SQLITE_ROW && result != "ok") {
      m_verdict = "the file is damaged: " + result;
    } else if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
      m_verdict = std::string("cannot check the file: ") + sqlite3_errmsg(m_db);
      const int code = sqlite3_errcode(m_db);
      if (code == SQLITE_NOTADB || code == SQLITE_CORRUPT) {
        m_verdict += " (the file is damaged or is not an alarm store)";
      }
    }
    sqlite3_finalize(s);
  }

  sqlite3* m_db;
  std::string m_verdict;
  std::thread m_thread;  // last: starts once the members above exist
};

struct SqliteAlarmStore::Impl {
  std::string path;
  sqlite3* db = nullptr;
  std::unique_ptr<Checkpointer> checkpointer;
  std::unique_ptr<IntegrityCheck> check;  // until its verdict is taken
  bool verified = false;  // found sound and proved writable
  int lockFd = -1;  // flock()ed for the store's life
  sqlite3_stmt* update = nullptr;
  sqlite3_stmt* insert = nullptr;
  sqlite3_stmt* erase = nullptr;
  sqlite3_stmt* clear = nullptr;
  sqlite3_stmt* begin = nullptr;
  sqlite3_stmt* commit = nullptr;
  sqlite3_stmt* rollback = nullptr;
  bool inTransaction = false;

  ~Impl() {
    check.reset();
    checkpointer.reset();
    for (sqlite3_stmt* s : {update, insert, erase, clear, begin, commit, rollback}) sqlite3_finalize(s);
    sqlite3_close(db);  // statements are finalised: always closes
    // Last: closing a descriptor of the file drops the process's fcntl()
    // locks on it, which SQLite must have released first.
    if (lockFd >= 0) ::close(lockFd);
  }

  // What went wrong with the last call, for an operator.
  std::string message(const std::string& doing) const {
    std::string why = db != nullptr ? sqlite3_errmsg(db) : "out of memory";
    int code = db != nullptr ? sqlite3_errcode(db) : SQLITE_NOMEM;
    std::string what = "alarm store " + path + ": " + doing + ": " + why;
    if (code == SQLITE_NOTADB || code == SQLITE_CORRUPT)
      what += " (the file is damaged or is not an alarm store)";
    return what;
  }
  [[noreturn]] void fail(const std::string& doing) const { throw StoreError(message(doing)); }
  [[noreturn]] void refuse(const std::string& why) const {
    throw StoreError("alarm store " + path + ": " + why);
  }

  void exec(const char* sql, const std::string& doing) {
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) fail(doing);
  }
  sqlite3_stmt* prepare(const std::string& sql) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v3(db, sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr) != SQLITE_OK)
      fail("cannot prepare a statement");
    return s;
  }
  // One-row integer query (a pragma, a count).
  long long queryInt(const char* sql, const std::string& doing) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) != SQLITE_OK) fail(doing);
    int rc = sqlite3_step(s);
    long long v = rc == SQLITE_ROW ? sqlite3_column_int64(s, 0) : 0;
    sqlite3_finalize(s);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) fail(doing);
    return v;
  }
  std::string queryText(const char* sql, const std::string& doing) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) != SQLITE_OK) fail(doing);
    int rc = sqlite3_step(s);
    std::string v;
    if (rc == SQLITE_ROW && sqlite3_column_text(s, 0) != nullptr)
      v = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
    sqlite3_finalize(s);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) fail(doing);
    return v;
  }
  // Runs a statement that returns no row, then resets it for the next use
  // (its bindings are all set again before the next).
  void step(sqlite3_stmt* s, const char* doing, long listId = kNoListId) {
    const int rc = sqlite3_step(s);
    sqlite3_reset(s);
    if (rc != SQLITE_DONE && rc != SQLITE_ROW) {
      fail(listId == kNoListId ? std::string(doing) : doing + (" " + std::to_string(listId)));
    }
  }
  void requireTransaction(const char* op) const {
    if (!inTransaction) refuse(std::string(op) + " outside a transaction");
  }

  void lock();
  void open();
  sqlite3* openSecond(const char* what);
  void migrateFromLayout1();
  // Waits for the check's verdict and proves the file writable, once;
  // throws StoreError for a file that is damaged or cannot be written.
  void verify();
  // After each commit: pages is the log's length.
  static int walHook(void* self, sqlite3* db, const char* name, int pages) {
    if (pages >= kRestartPages) {
      sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    } else if (pages >= kCheckpointPages) {
      static_cast<Impl*>(self)->checkpointer->request();
    }
    return SQLITE_OK;
  }
  void bindAlarm(sqlite3_stmt* s, const quilmfm::AlmRecord_t& a);
};

void SqliteAlarmStore::Impl::lock() {
  // Never waiting on a FIFO: anything but a regular file is refused.
  const std::string notRegular = live::notRegularFile(path);
  if (!notRegular.empty()) refuse(notRegular);
  lockFd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0644);
  if (lockFd < 0) {
    const int error = errno;
    // The store makes its file, never its directory: say which is missing.
    const size_t slash = path.find_last_of('/');
    const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
    struct stat st {};
    if (error == ENOENT && ::stat(dir.c_str(), &st) != 0) {
      refuse("the directory " + dir + " does not exist: create it (mkdir -p " + dir +
             ") or name a store in a directory that does");
    }
    refuse(std::string("cannot open the file: ") + std::strerror(error));
  }
  if (::flock(lockFd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) {
      refuse("in use by another process (another server keeps its table in this file)");
    }
    refuse(std::string("cannot lock the file: ") + std::strerror(errno));
  }
}

// Layout 1 kept one row per list id (the rowid), with "seq" its place.
void SqliteAlarmStore::Impl::migrateFromLayout1() {
  exec("BEGIN IMMEDIATE", "cannot convert the file from layout 1");
  exec("ALTER TABLE alarm RENAME TO alarm_layout1", "cannot convert the file from layout 1");
  exec(kCreateTable, "cannot convert the file from layout 1");
  exec(kCreateIndex, "cannot convert the file from layout 1");
  exec((std::string("INSERT INTO alarm (") + kColumns + ") SELECT " + kColumns +
        " FROM alarm_layout1 ORDER BY seq").c_str(),
       "cannot convert the file from layout 1");
  exec("DROP TABLE alarm_layout1", "cannot convert the file from layout 1");
  exec(("PRAGMA user_version=" + std::to_string(kSchemaVersion)).c_str(),
       "cannot convert the file from layout 1");
  exec("COMMIT", "cannot convert the file from layout 1");
}

void SqliteAlarmStore::Impl::open() {
  // Opening is lazy in SQLite: an unreadable file or one that is no database
  // at all shows up on the first read below.
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
  if (sqlite3_open_v2(path.c_str(), &db, flags, nullptr) != SQLITE_OK) fail("cannot open the file");
  sqlite3_extended_result_codes(db, 0);
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  if (sqlite3_db_readonly(db, "main") == 1) refuse("the file is not writable");

  // Nothing is written before the file is known to be ours or empty.
  long long appId = queryInt("PRAGMA application_id", "cannot read the file");
  long long objects = queryInt("SELECT count(*) FROM sqlite_schema", "cannot read the file");
  if (appId == 0 && objects == 0) {
    // The smallest pages: a list's changes land on scattered rows, and
    // each page a transaction touches is written to the log whole. A row
    // longer than a page (FDNs of some 150 bytes each) spills into
    // overflow pages, which costs more but works.
    exec("PRAGMA page_size=512", "cannot set the page size");
    exec("PRAGMA journal_mode=WAL", "cannot switch to WAL mode");
    exec("BEGIN IMMEDIATE", "cannot create the table");
    exec(kCreateTable, "cannot create the table");
    exec(kCreateIndex, "cannot create the table");
    exec(("PRAGMA application_id=" + std::to_string(kApplicationId)).c_str(), "cannot create the table");
    exec(("PRAGMA user_version=" + std::to_string(kSchemaVersion)).c_str(), "cannot create the table");
    exec("COMMIT", "cannot create the table");
  } else {
    if (appId != kApplicationId)
      refuse("the file is an SQLite database of another program, not an alarm store");
    long long version = queryInt("PRAGMA user_version", "cannot read the file");
    if (version != kSchemaVersion && version != 1)
      refuse("the file has layout version " + std::to_string(version) + ", this program reads " +
             std::to_string(kSchemaVersion));
    if (queryInt("SELECT count(*) FROM sqlite_schema WHERE type='table' AND name='alarm'",
                 "cannot read the file") != 1)
      refuse("the file has no alarm table");
    // A damaged page must stop the start, not load as a shorter table: the
    // check runs beside the read (verify()). A file of layout 1 is
    // converted first, once found sound.
    check = std::make_unique<IntegrityCheck>(openSecond("for its check"));
    if (version == 1) {
      const std::string why = check->verdict();
      check.reset();
      if (!why.empty()) refuse(why);
      migrateFromLayout1();
    }
  }
  std::string mode = queryText("PRAGMA journal_mode=WAL", "cannot switch to WAL mode");
  if (mode != "wal") refuse("cannot switch to WAL mode (journal mode stays " + mode + ")");
  exec("PRAGMA synchronous=NORMAL", "cannot set the synchronous mode");
  exec(("PRAGMA cache_size=-" + std::to_string(kCacheKiB)).c_str(), "cannot set the cache size");
  checkpointer = std::make_unique<Checkpointer>(openSecond("for its checkpoints"));
  sqlite3_wal_hook(db, &Impl::walHook, this);  // replaces SQLite's own automatic checkpoints

  // New rows get the next seq (the largest rowid plus one): the host's
  // order, as long as rows are only appended.
  update = prepare("UPDATE OR FAIL alarm SET category=?2, level=?3, restore_flag=?4, confirm_flag=?5,"
                   " csn=?6, dev_csn=?7, ne_fdn=?8, fdn=?9, link_fdn=?10, operate_times=?11,"
                   " special_status=?12, event_flag=?13 WHERE list_id=?1");
  insert = prepare(std::string("INSERT OR FAIL INTO alarm (") + kColumns +
                   ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)");
  erase = prepare("DELETE FROM alarm WHERE list_id=?1");
  clear = prepare("DELETE FROM alarm");
  begin = prepare("BEGIN IMMEDIATE");
  commit = prepare("COMMIT");
  rollback = prepare("ROLLBACK");
}

sqlite3* SqliteAlarmStore::Impl::openSecond(const char* what) {
  sqlite3* second = nullptr;
  if (sqlite3_open_v2(path.c_str(), &second, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX,
                      nullptr) != SQLITE_OK) {
    std::string why = second != nullptr ? sqlite3_errmsg(second) : "out of memory";
    sqlite3_close(second);
    refuse(std::string("cannot open the file ") + what + ": " + why);
  }
  sqlite3_busy_timeout(second, kBusyTimeoutMs);
  // A connection learns that the file is in WAL mode on its first read;
  // until then its checkpoints do nothing.
  if (sqlite3_exec(second, "PRAGMA schema_version", nullptr, nullptr, nullptr) != SQLITE_OK) {
    std::string why = sqlite3_errmsg(second);
    sqlite3_close(second);
    refuse(std::string("cannot open the file ") + what + ": " + why);
  }
  return second;
}

void SqliteAlarmStore::Impl::verify() {
  if (verified) return;
  if (check) {
    const std::string why = check->verdict();
    check.reset();
    if (!why.empty()) refuse(why);
  }
  // A store that reads but cannot write (its log or shared-memory file
  // read-only, say) must stop the start, not refuse every line later: one
  // write is committed now. It rewrites the header's version, unchanged.
  exec("BEGIN IMMEDIATE", "the file cannot be written");
  if (sqlite3_exec(db, ("PRAGMA user_version=" + std::to_string(kSchemaVersion)).c_str(), nullptr,
                   nullptr, nullptr) != SQLITE_OK ||
      sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
    const std::string what = message("the file cannot be written");
    if (sqlite3_get_autocommit(db) == 0) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    throw StoreError(what);
  }
  verified = true;
}

void SqliteAlarmStore::Impl::bindAlarm(sqlite3_stmt* s, const quilmfm::AlmRecord_t& a) {
  auto text = [s](int i, const std::string& v) {
    sqlite3_bind_text(s, i, v.data(), static_cast<int>(v.size()), SQLITE_STATIC);
  };
  sqlite3_bind_int64(s, 1, a.lListId);
  sqlite3_bind_int(s, 2, a.cCategory);
  sqlite3_bind_int(s, 3, a.cLevel);
  sqlite3_bind_int(s, 4, a.cRestore);
  sqlite3_bind_int(s, 5, a.cConfirm);
  sqlite3_bind_int64(s, 6, a.lCsn);
  sqlite3_bind_int64(s, 7, a.lDevCsn);
  text(8, a.strNEFDN);
  text(9, a.strFDN);
  text(10, a.strLinkFDN);
  sqlite3_bind_int64(s, 11, a.lOperateTimes);
  sqlite3_bind_int64(s, 12, a.lSpecialAlmStatus);
  sqlite3_bind_int64(s, 13, a.lAlarmEventFlag);
}

SqliteAlarmStore::SqliteAlarmStore(const std::string& path) : m_impl(std::make_unique<Impl>()) {
  m_impl->path = path;
  struct stat st;
  if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) m_impl->refuse("not a regular file");
  m_impl->lock();
  m_impl->open();
}

SqliteAlarmStore::~SqliteAlarmStore() {
  if (m_impl->inTransaction) {
    sqlite3_step(m_impl->rollback);
    sqlite3_reset(m_impl->rollback);
  }
}

std::vector<quilmfm::AlmRecord_t> SqliteAlarmStore::load() const {
  Impl& im = *m_impl;
  sqlite3_stmt* s = nullptr;
  std::string sql = std::string("SELECT ") + kColumns + " FROM alarm ORDER BY seq";
  if (sqlite3_prepare_v2(im.db, sql.c_str(), -1, &s, nullptr) != SQLITE_OK) im.fail("cannot read the alarms");
  auto text = [s](int i) {
    const unsigned char* p = sqlite3_column_text(s, i);
    return p != nullptr ? std::string(reinterpret_cast<const char*>(p), sqlite3_column_bytes(s, i))
                        : std::string();
  };
  std::vector<quilmfm::AlmRecord_t> alarms;
  int rc;
  while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
    quilmfm::AlmRecord_t a;
    a.lListId = static_cast<long>(sqlite3_column_int64(s, 0));
    a.cCategory = static_cast<char>(sqlite3_column_int(s, 1));
    a.cLevel = static_cast<char>(sqlite3_column_int(s, 2));
    a.cRestore = static_cast<char>(sqlite3_column_int(s, 3));
    a.cConfirm = static_cast<char>(sqlite3_column_int(s, 4));
    a.lCsn = static_cast<long>(sqlite3_column_int64(s, 5));
    a.lDevCsn = static_cast<long>(sqlite3_column_int64(s, 6));
    a.strNEFDN = text(7);
    a.strFDN = text(8);
    a.strLinkFDN = text(9);
    a.lOperateTimes = static_cast<long>(sqlite3_column_int64(s, 10));
    a.lSpecialAlmStatus = static_cast<long>(sqlite3_column_int64(s, 11));
    a.lAlarmEventFlag = static_cast<long>(sqlite3_column_int64(s, 12));
    alarms.push_back(std::move(a));
  }
  const std::string readError = rc != SQLITE_DONE ? im.message("cannot read the alarms") : "";
  sqlite3_finalize(s);
  // The check's verdict comes first: a damaged file also fails the read.
  im.verify();
  if (!readError.empty()) throw StoreError(readError);
  return alarms;
}

void SqliteAlarmStore::begin() {
  if (m_impl->inTransaction) m_impl->refuse("begin inside an open transaction");
  m_impl->verify();
  m_impl->step(m_impl->begin, "cannot begin a transaction");
  m_impl->inTransaction = true;
}

void SqliteAlarmStore::commit() {
  Impl& im = *m_impl;
  im.requireTransaction("commit");
  int rc = sqlite3_step(im.commit);
  sqlite3_reset(im.commit);
  if (rc != SQLITE_DONE) {
    const std::string what = im.message("cannot commit");
    // A failed COMMIT may leave the transaction open: end it, so the caller
    // sees the line as not stored and the store stays usable.
    if (sqlite3_get_autocommit(im.db) == 0) {
      sqlite3_step(im.rollback);
      sqlite3_reset(im.rollback);
    }
    im.inTransaction = false;
    throw StoreError(what);
  }
  im.inTransaction = false;
}

void SqliteAlarmStore::rollback() {
  Impl& im = *m_impl;
  if (!im.inTransaction) return;
  im.inTransaction = false;
  if (sqlite3_get_autocommit(im.db) != 0) return;  // SQLite already rolled back after an error
  im.step(im.rollback, "cannot roll back");
}

void SqliteAlarmStore::replaceAll(const std::vector<quilmfm::AlmRecord_t>& alarms) {
  Impl& im = *m_impl;
  im.requireTransaction("replaceAll");
  im.step(im.clear, "cannot clear the table");
  // Every record, duplicates of a list id included, as the host keeps them.
  for (const auto& a : alarms) {
    im.bindAlarm(im.insert, a);
    im.step(im.insert, "cannot store alarm", a.lListId);
  }
}

void SqliteAlarmStore::put(const quilmfm::AlmRecord_t& alarm) {
  Impl& im = *m_impl;
  im.requireTransaction("put");
  im.bindAlarm(im.update, alarm);
  im.step(im.update, "cannot store alarm", alarm.lListId);
  if (sqlite3_changes(im.db) > 0) return;  // every copy of the list id replaced in place
  im.bindAlarm(im.insert, alarm);
  im.step(im.insert, "cannot store alarm", alarm.lListId);
}

void SqliteAlarmStore::remove(long listId) {
  m_impl->requireTransaction("remove");
  sqlite3_bind_int64(m_impl->erase, 1, listId);
  m_impl->step(m_impl->erase, "cannot remove alarm", listId);
}

}  // namespace rtstat::server
