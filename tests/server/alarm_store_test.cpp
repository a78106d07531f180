#include <gtest/gtest.h>
#include <sqlite3.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "host/CurAlmMgr.h"
#include "server/SqliteAlarmStore.h"
#include "support/AlarmRecords.h"
#include "support/LiveOutput.h"
#include "support/LiveServices.h"
#include "support/StoreContract.h"

using quilmfm::AlmRecord_t;
using rtstat::server::SqliteAlarmStore;
using rtstat::server::StoreError;
using rtstat_test::alarmRecord;
using rtstat_test::expectSameRecord;
using rtstat_test::listIds;

namespace {

namespace fs = std::filesystem;

class AlarmStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "alarm-store-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    m_dir = tmpl;
  }
  void TearDown() override { fs::remove_all(m_dir); }
  std::string file(const std::string& name = "alarms.db") const { return (m_dir / name).string(); }

  fs::path m_dir;
};

std::string slurp(const std::string& path) {
  if (!fs::is_regular_file(path)) return {};
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// --- the contract, on SQLite files ---

struct SqliteBackend {
  using Store = SqliteAlarmStore;
  static constexpr const char* kName = "sqlite";
  // Enough lines for the log to be copied back into the file meanwhile.
  static constexpr long kKilledLines = 800, kKilledPerLine = 50;
  SqliteBackend() {
    std::string tmpl = (fs::temp_directory_path() / "alarm-store-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) != nullptr) dir = tmpl;
  }
  ~SqliteBackend() {
    if (!dir.empty()) fs::remove_all(dir);
  }
  std::string skip() const { return dir.empty() ? "no temporary directory" : ""; }
  bool mustRun() const { return false; }
  std::string fresh() { return dir + "/alarms-" + std::to_string(++made) + ".db"; }
  std::string inUse(const std::string& where) const {
    return where + ": in use by another process";
  }
  std::string refuseListId(const std::string& where, long listId) const {
    sqlite3* db = nullptr;
    std::string why;
    const std::string id = std::to_string(listId);
    std::string sql;
    for (const char* change : {"INSERT", "UPDATE"}) {
      sql += std::string("CREATE TRIGGER refuse_") + change + " BEFORE " + change +
             " ON alarm WHEN NEW.list_id = " + id +
             " BEGIN SELECT RAISE(ABORT, 'list id refused'); END;";
    }
    if (sqlite3_open(where.c_str(), &db) != SQLITE_OK ||
        sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
      why = db != nullptr ? sqlite3_errmsg(db) : "out of memory";
    }
    sqlite3_close(db);
    return why;
  }

  std::string dir;
  int made = 0;
};

}  // namespace

namespace rtstat_test::store_contract {
INSTANTIATE_TYPED_TEST_SUITE_P(sqlite, StoreContract, ::testing::Types<SqliteBackend>, BackendName);
}  // namespace rtstat_test::store_contract

namespace {

// --- the SQLite store's own ---

TEST_F(AlarmStoreTest, LoadKeepsTheOrderAlarmsWereFirstStoredIn) {
  auto owner = std::make_unique<SqliteAlarmStore>(file());
  SqliteAlarmStore& store = *owner;
  store.begin();
  for (long id : {30, 10, 20, 40}) store.put(alarmRecord(id, "F" + std::to_string(id)));
  store.commit();

  store.begin();
  AlmRecord_t changed = alarmRecord(10, "moved");
  changed.cConfirm = 1;
  store.put(changed);  // an update keeps its place
  store.remove(40);
  store.remove(99);    // absent: nothing happens
  store.put(alarmRecord(40, "again"));  // stored again: last
  store.commit();

  auto loaded = store.load();
  EXPECT_EQ(listIds(loaded), (std::vector<long>{30, 10, 20, 40}));
  EXPECT_EQ(loaded[1].strFDN, "moved");
  EXPECT_EQ(loaded[1].cConfirm, 1);
  EXPECT_EQ(loaded[3].strFDN, "again");

  store.begin();
  store.replaceAll({alarmRecord(2, "a"), alarmRecord(1, "b")});
  store.commit();
  owner.reset();  // one process, one store at a time
  EXPECT_EQ(listIds(SqliteAlarmStore(file()).load()), (std::vector<long>{2, 1}));
}

// A file that is not a store of ours is refused with its name in the
// message, and is not modified.
TEST_F(AlarmStoreTest, AFileThatIsNotAnAlarmStoreIsRefused) {
  {  // another program's SQLite database
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file("foreign.db").c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE t(x); INSERT INTO t VALUES (1);", nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
  }
  {  // a store with a damaged page in its table
    SqliteAlarmStore store(file("damaged.db"));
    store.begin();
    for (long id = 0; id < 2000; ++id) store.put(alarmRecord(id, std::string(40, 'f')));
    store.commit();
  }  // closing folds the log back into the file
  {
    std::fstream f(file("damaged.db"), std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(3 * 4096 + 16);
    std::string junk(2000, '\x5a');
    f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
  }
  std::ofstream(file("text.db")) << "alarm 1 critical\nalarm 2 major\n";
  {  // a store written by a later layout
    SqliteAlarmStore store(file("future.db"));
  }
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file("future.db").c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "PRAGMA user_version=9", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
  }
  fs::create_directory(m_dir / "dir.db");

  struct Case {
    std::string name;
    std::string why;
  } cases[] = {
      {"foreign.db", "another program"},
      {"damaged.db", "damaged"},
      {"text.db", "not a database"},
      {"future.db", "layout version 9"},
      {"dir.db", "not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string before = slurp(file(c.name));
    try {
      SqliteAlarmStore store(file(c.name));
      store.load();
      ADD_FAILURE() << "opened";
    } catch (const StoreError& e) {
      std::string what = e.what();
      EXPECT_NE(what.find(file(c.name)), std::string::npos) << what;
      EXPECT_NE(what.find(c.why), std::string::npos) << what;
    }
    EXPECT_EQ(slurp(file(c.name)), before);
  }
  EXPECT_FALSE(fs::exists(file("foreign.db-wal")));
}

TEST_F(AlarmStoreTest, AnEmptyFileBecomesAStoreAndAMissingFolderIsAnError) {
  std::ofstream(file("empty.db")).close();  // e.g. made by mktemp
  {
    SqliteAlarmStore store(file("empty.db"));
    store.begin();
    store.put(alarmRecord(1, "a"));
    store.commit();
  }
  EXPECT_EQ(SqliteAlarmStore(file("empty.db")).load().size(), 1u);
  try {
    SqliteAlarmStore store(file("missing/alarms.db"));
    ADD_FAILURE() << "opened";
  } catch (const StoreError& e) {
    EXPECT_NE(std::string(e.what()).find(file("missing/alarms.db")), std::string::npos) << e.what();
    // The message says what is wrong: the directory, not the file.
    EXPECT_NE(std::string(e.what()).find("the directory " + file("missing") + " does not exist"),
              std::string::npos)
        << e.what();
  }
}

// A store of the first layout (one row per list id) is converted when
// opened, its records and order kept.
TEST_F(AlarmStoreTest, AStoreOfTheFirstLayoutIsConverted) {
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file().c_str(), &db), SQLITE_OK);
    const char* sql =
        "PRAGMA page_size=512; PRAGMA journal_mode=WAL;"
        "CREATE TABLE alarm (list_id INTEGER PRIMARY KEY, seq INTEGER NOT NULL,"
        " category INTEGER NOT NULL, level INTEGER NOT NULL, restore_flag INTEGER NOT NULL,"
        " confirm_flag INTEGER NOT NULL, csn INTEGER NOT NULL, dev_csn INTEGER NOT NULL,"
        " ne_fdn TEXT NOT NULL, fdn TEXT NOT NULL, link_fdn TEXT NOT NULL,"
        " operate_times INTEGER NOT NULL, special_status INTEGER NOT NULL,"
        " event_flag INTEGER NOT NULL);"
        "INSERT INTO alarm VALUES (20, 1, 1, 2, 0, 0, 5, 6, 'NE=1', 'NE=1,B=1', '', 0, 0, 0);"
        "INSERT INTO alarm VALUES (10, 2, 1, 3, 0, 1, 7, 8, 'NE=2', 'NE=2,B=1', '', 0, 0, 1);"
        "PRAGMA application_id=1381258068; PRAGMA user_version=1;";
    ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
  }
  {
    SqliteAlarmStore store(file());
    const auto loaded = store.load();
    EXPECT_EQ(listIds(loaded), (std::vector<long>{20, 10}));
    ASSERT_EQ(loaded.size(), 2u);
    EXPECT_EQ(loaded[1].strFDN, "NE=2,B=1");
    EXPECT_EQ(loaded[1].lAlarmEventFlag, 1);
    store.begin();
    store.put(alarmRecord(5, "new"));
    store.commit();
  }
  EXPECT_EQ(listIds(SqliteAlarmStore(file()).load()), (std::vector<long>{20, 10, 5}));
}

// While one store has the file, rtstatd is refused it with the file's name
// (as a second store in this process is: the contract's test) and ends with
// status 2 before it does anything else. The first store is untouched.
TEST_F(AlarmStoreTest, ASecondStoreOnTheSameFileIsRefused) {
  auto first = std::make_unique<SqliteAlarmStore>(file());
  first->begin();
  first->put(alarmRecord(1, "first"));
  first->commit();
  const std::string err = (m_dir / "rtstatd.err").string();
  const int status =
      rtstat_test::runProgram({rtstat_live::bin("rtstatd"), "--store", file(), "--naming",
                               "corbaloc::127.0.0.1:9/NameService", "/dev/null"},
                              30000, "", err);
  EXPECT_EQ(status, 2);
  EXPECT_NE(rtstat_test::readFile(err).find(file() + ": in use by another process"), std::string::npos)
      << rtstat_test::readFile(err);
  first.reset();
  EXPECT_EQ(listIds(SqliteAlarmStore(file()).load()), std::vector<long>{1});
}

// A store left by a killed server whose log and shared-memory files can no
// longer be written (another user's, read-only) reads but cannot commit: it
// is refused when opened and read, not found out line by line later.
TEST_F(AlarmStoreTest, AStoreThatCannotBeWrittenIsRefusedWhenOpened) {
  const std::string path = file();
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    SqliteAlarmStore store(path);
    store.begin();
    store.put(alarmRecord(1, "committed"));
    store.commit();
    ::raise(SIGKILL);  // leaves the -wal and -shm files
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(fs::exists(path + "-wal") && fs::exists(path + "-shm"));
  ::chmod(m_dir.c_str(), 0777);
  ::chmod(path.c_str(), 0666);
  ::chmod((path + "-wal").c_str(), 0444);
  ::chmod((path + "-shm").c_str(), 0444);

  // Root writes whatever the modes say: the store is opened as another user.
  child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
    try {
      SqliteAlarmStore store(path);
      store.load();
      ::_exit(1);
    } catch (const StoreError& e) {
      const std::string what = e.what();
      ::_exit(what.find(path) != std::string::npos &&
                      what.find("cannot be written") != std::string::npos
                  ? 0
                  : 2);
    }
  }
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: opened; 2: another error; 3: cannot change user";
}

}  // namespace
