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

TEST_F(AlarmStoreTest, EveryFieldSurvivesReopening) {
  AlmRecord_t full;
  full.cCategory = -3;
  full.cLevel = 4;
  full.cRestore = 1;
  full.cConfirm = 1;
  full.lCsn = 9007199254740993L;  // not representable as a double
  full.lDevCsn = -42;
  full.strNEFDN = "NE=\xc3\xa9t\xc3\xa9";
  full.strFDN = std::string("NE=1,Board=2\0tail", 17);  // an embedded NUL byte
  full.strLinkFDN = "Link=7";
  full.lListId = -5;
  full.lOperateTimes = 12;
  full.lSpecialAlmStatus = 3;
  full.lAlarmEventFlag = 0x7fffffffffffffffL;
  AlmRecord_t empty;  // defaults, empty strings
  empty.lListId = 6;
  {
    SqliteAlarmStore store(file());
    store.begin();
    store.put(full);
    store.put(empty);
    store.commit();
  }
  auto loaded = SqliteAlarmStore(file()).load();
  ASSERT_EQ(loaded.size(), 2u);
  expectSameRecord(loaded[0], full);
  expectSameRecord(loaded[1], empty);
}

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

TEST_F(AlarmStoreTest, AnUncommittedLineLeavesNoTrace) {
  SqliteAlarmStore store(file());
  store.begin();
  store.put(alarmRecord(1, "kept"));
  store.commit();

  store.begin();
  store.replaceAll({alarmRecord(7, "x")});
  store.put(alarmRecord(8, "y"));
  store.rollback();
  EXPECT_EQ(listIds(store.load()), std::vector<long>{1});

  {
    SqliteAlarmStore other(file("other.db"));
    other.begin();
    other.put(alarmRecord(3, "never committed"));
  }  // destroyed inside the transaction
  EXPECT_TRUE(SqliteAlarmStore(file("other.db")).load().empty());

  EXPECT_THROW(store.put(alarmRecord(2, "outside")), StoreError);
  store.begin();
  EXPECT_THROW(store.begin(), StoreError);
  store.rollback();
}

// The process dies (kill -9) after many committed lines (enough for the log
// to be copied back into the file meanwhile) and in the middle of the next:
// the committed lines are all there, the other not at all.
TEST_F(AlarmStoreTest, CommittedLinesSurviveAKilledProcess) {
  const std::string path = file();
  constexpr long kLines = 800, kPerLine = 50, kAlarms = kLines * kPerLine;
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    SqliteAlarmStore store(path);
    for (long line = 0; line < kLines; ++line) {
      store.begin();
      for (long id = line * kPerLine + 1; id <= (line + 1) * kPerLine; ++id)
        store.put(alarmRecord(id, "committed"));
      store.commit();
    }
    store.begin();
    store.remove(1);
    for (long id = kAlarms + 1; id <= kAlarms + kPerLine; ++id) store.put(alarmRecord(id, "open"));
    ::raise(SIGKILL);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

  auto loaded = SqliteAlarmStore(path).load();
  ASSERT_EQ(loaded.size(), static_cast<size_t>(kAlarms));
  for (long id = 1; id <= kAlarms; ++id) {
    ASSERT_EQ(loaded[id - 1].lListId, id);
    ASSERT_EQ(loaded[id - 1].strFDN, "committed");
  }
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

// The same changes go to the host's table and to the store: after each, the
// store (and the store read again from the file) holds the host's records,
// field by field, in its order, duplicates of a list id included.
TEST_F(AlarmStoreTest, TheStoreHoldsTheHostsTableExactly) {
  quilmfm::CurAlmMgr* host = quilmfm::CurAlmMgr::instance("alarm_store_test");
  auto store = std::make_unique<SqliteAlarmStore>(file());
  auto with = [](long id, const std::string& ne, char level, long csn) {
    AlmRecord_t a = alarmRecord(id, ne + ",B=" + std::to_string(id));
    a.strNEFDN = ne;
    a.cLevel = level;
    a.lCsn = csn;
    a.cCategory = 1;
    a.lAlarmEventFlag = id % 3;  // records that the stream filter drops are kept
    return a;
  };
  struct Step {
    const char* name;
    std::function<void()> change;
  } steps[] = {
      {"table set with duplicates",
       [&] {
         const std::vector<AlmRecord_t> set = {with(1, "NE=1", 1, 10), with(2, "NE=1", 2, 11),
                                               with(1, "NE=2", 3, 12), with(3, "NE=2", 4, 13),
                                               with(2, "NE=3", 1, 14)};
         host->setTable(set);
         store->replaceAll(set);
       }},
      {"a duplicated list id changed: every copy, in place",
       [&] {
         host->addAlarm(with(1, "NE=4", 2, 20));
         store->put(with(1, "NE=4", 2, 20));
       }},
      {"a new list id: appended",
       [&] {
         host->addAlarm(with(9, "NE=1", 3, 21));
         store->put(with(9, "NE=1", 3, 21));
       }},
      {"a duplicated list id removed: every copy",
       [&] {
         host->removeAlarm(2);
         store->remove(2);
       }},
      {"removed, then stored again: last",
       [&] {
         host->removeAlarm(3);
         store->remove(3);
         host->addAlarm(with(3, "NE=5", 1, 22));
         store->put(with(3, "NE=5", 1, 22));
       }},
  };
  auto expectHostsTable = [&](const std::vector<AlmRecord_t>& stored) {
    const std::vector<AlmRecord_t> table = host->alarms();
    ASSERT_EQ(stored.size(), table.size());
    for (size_t i = 0; i < table.size(); ++i) {
      SCOPED_TRACE("record " + std::to_string(i));
      expectSameRecord(stored[i], table[i]);
    }
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    store->begin();
    step.change();
    store->commit();
    expectHostsTable(store->load());
  }
  store.reset();
  expectHostsTable(SqliteAlarmStore(file()).load());
  host->clear();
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

// While one store has the file, another is refused with the file's name: in
// this process, and for rtstatd, which then ends with status 2 before it
// does anything else. Once the first is closed the file opens again.
TEST_F(AlarmStoreTest, ASecondStoreOnTheSameFileIsRefused) {
  auto first = std::make_unique<SqliteAlarmStore>(file());
  first->begin();
  first->put(alarmRecord(1, "first"));
  first->commit();
  try {
    SqliteAlarmStore second(file());
    ADD_FAILURE() << "opened twice";
  } catch (const StoreError& e) {
    EXPECT_NE(std::string(e.what()).find(file() + ": in use by another process"), std::string::npos)
        << e.what();
  }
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
