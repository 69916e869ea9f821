#include "quil_util/util/db_helper.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include "quil_base/base/debug_text.h"
#include "quil_base/log/log.h"
#include "quil_debug/process_info.h"
#include "quil_platform/platform.h"
#include "quil_testing/eventually.h"
#include "quil_testing/proc_state.h"

namespace db_helper_test {

namespace stdfs = std::filesystem;
using quil_base::ErrorCode;
using quil_base::log::Level;
using quil_base::log::ScopedCapture;
using quil_util::util::SqliteConnectionHolder;

namespace {

struct TempDir {
  stdfs::path path;
  TempDir() {
    static std::atomic<int> n{0};
    path = stdfs::temp_directory_path() /
           ("quil_db_" + std::to_string(quil_platform::current_pid()) + "_" + std::to_string(n++));
    stdfs::remove_all(path);
    stdfs::create_directories(path);
  }
  ~TempDir() { stdfs::remove_all(path); }
};

std::string open_line(const stdfs::path& p, bool read) {
  return "open db for thread=" + quil_base::base::thread_id(quil_debug::current_thread_number()) +
         ", file=" + p.string() + ", read=" + (read ? "true" : "false");
}

int exec(sqlite3* db, const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr); }

int64_t query_int(sqlite3* db, const char* sql) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) return -1;
  int64_t v = sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_int64(st, 0) : -1;
  sqlite3_finalize(st);
  return v;
}

int insert(sqlite3* db, int64_t k, const std::string& v) {
  sqlite3_stmt* st = nullptr;
  int rc = sqlite3_prepare_v2(db, "INSERT INTO t (k, v) VALUES (?1, ?2)", -1, &st, nullptr);
  if (rc != SQLITE_OK) return rc;
  sqlite3_bind_int64(st, 1, k);
  sqlite3_bind_text(st, 2, v.c_str(), int(v.size()), SQLITE_TRANSIENT);
  rc = sqlite3_step(st);
  sqlite3_finalize(st);
  return rc;
}

// Open descriptors of this process on the file.
int open_fds(const stdfs::path& file) {
  int n = 0;
  std::error_code ec;
  for (auto& e : stdfs::directory_iterator("/proc/self/fd", ec)) {
    std::error_code ec2;
    if (stdfs::read_symlink(e.path(), ec2) == file) ++n;
  }
  return n;
}

std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[1024];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

}  // namespace

TEST(SqliteHolder, FirstWriteCreatesTheFileAndLaterWritesReuseTheConnection) {
  TempDir t;
  auto db = t.path / "data.db";
  SqliteConnectionHolder holder(db);
  EXPECT_FALSE(stdfs::exists(db));  // the holder touches no file by itself
  ScopedCapture cap;
  {
    auto w = holder.get_write_conn();
    ASSERT_TRUE(w) << w.error().to_string();
    EXPECT_TRUE(stdfs::exists(db));
    ASSERT_EQ(exec(w->conn(), "CREATE TABLE t (k INTEGER PRIMARY KEY, v TEXT)"), SQLITE_OK);
    // Bound parameters carry any text as data.
    ASSERT_EQ(insert(w->conn(), 1, "a'); DROP TABLE t; --"), SQLITE_DONE);
  }
  EXPECT_EQ(cap.capture().count(open_line(db, false), Level::Info), 1u);
  {
    auto w = holder.get_write_conn();
    ASSERT_TRUE(w);
    ASSERT_EQ(insert(w->conn(), 2, "b"), SQLITE_DONE);
  }
  EXPECT_EQ(cap.capture().count("open db for thread=", Level::Info), 1u);

  // A read on the same thread opens its own connection and says so.
  {
    auto r = holder.get_read_conn();
    ASSERT_TRUE(r);
    EXPECT_EQ(query_int(r->conn(), "SELECT count(*) FROM t"), 2);
  }
  EXPECT_EQ(cap.capture().count(open_line(db, true), Level::Info), 1u);

  // The sqlite3 program reads what was written.
  EXPECT_EQ(run("sqlite3 " + db.string() + " 'SELECT k, v FROM t ORDER BY k'"),
            "1|a'); DROP TABLE t; --\n2|b\n");
}

TEST(SqliteHolder, ConnectionsHaveTheirFlagsBusyTimeoutAndForeignKeys) {
  TempDir t;
  SqliteConnectionHolder holder(t.path / "data.db");
  {
    auto w = holder.get_write_conn();
    ASSERT_TRUE(w);
    EXPECT_EQ(query_int(w->conn(), "PRAGMA busy_timeout"), 30000);
    EXPECT_EQ(query_int(w->conn(), "PRAGMA foreign_keys"), 1);
    EXPECT_EQ(sqlite3_db_readonly(w->conn(), "main"), 0);
    ASSERT_EQ(exec(w->conn(), "CREATE TABLE t (k INTEGER PRIMARY KEY, v TEXT)"), SQLITE_OK);
  }
  auto r = holder.get_read_conn();
  ASSERT_TRUE(r);
  EXPECT_EQ(query_int(r->conn(), "PRAGMA busy_timeout"), 30000);
  EXPECT_EQ(sqlite3_db_readonly(r->conn(), "main"), 1);
  EXPECT_EQ(insert(r->conn(), 1, "x"), SQLITE_READONLY);
}

TEST(SqliteHolder, ReadOfAMissingFileFailsAndIsRetriedLater) {
  TempDir t;
  auto db = t.path / "data.db";
  SqliteConnectionHolder holder(db);
  ScopedCapture cap;
  auto r = holder.get_read_conn();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), ErrorCode::SqliteError);
  EXPECT_TRUE(r.error().msg().starts_with("open db failed, db=" + db.string() + ", ")) << r.error().msg();
  EXPECT_FALSE(r.error().origin().has_value());
  EXPECT_EQ(cap.capture().count("open db failed, db=", Level::Error), 1u);
  EXPECT_FALSE(stdfs::exists(db));

  ASSERT_TRUE(holder.get_write_conn());  // creates the file
  auto again = holder.get_read_conn();
  EXPECT_TRUE(again) << again.error().to_string();
}

TEST(SqliteHolder, UnrepresentablePathsFailLikeAnOpeningFailure) {
  TempDir t;
  const std::string cases[] = {
      (t.path / "bad\xff\xfe.db").string(),
      (t.path / "over\xc0\xaflong.db").string(),
      (t.path / std::string("nul\0.db", 7)).string(),
      (t.path / "missing-folder" / "data.db").string(),
  };
  for (const auto& p : cases) {
    SqliteConnectionHolder holder{stdfs::path(p)};
    auto w = holder.get_write_conn();
    ASSERT_FALSE(w) << p;
    EXPECT_EQ(w.error().code(), ErrorCode::SqliteError) << p;
    EXPECT_TRUE(w.error().msg().starts_with("open db failed, db=")) << w.error().msg();
  }
  // Nothing was created for the refused names.
  EXPECT_TRUE(stdfs::is_empty(t.path));
}

TEST(SqliteHolder, AThreadAskingAgainWhileHoldingAGuardIsRefusedNotDeadlocked) {
  TempDir t;
  SqliteConnectionHolder holder(t.path / "data.db");
  {
    auto w = holder.get_write_conn();
    ASSERT_TRUE(w);
    auto w2 = holder.get_write_conn();
    ASSERT_FALSE(w2);
    EXPECT_EQ(w2.error().code(), ErrorCode::ErrorState);
    auto r = holder.get_read_conn();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), ErrorCode::ErrorState);
  }
  {
    auto r = holder.get_read_conn();
    ASSERT_TRUE(r);
    auto r2 = holder.get_read_conn();  // readers share
    EXPECT_TRUE(r2);
    auto w = holder.get_write_conn();
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().code(), ErrorCode::ErrorState);
  }
  // Everything was released: a writer proceeds.
  EXPECT_TRUE(holder.get_write_conn());
}

TEST(SqliteHolder, AWriterWaitsForBothReaders) {
  TempDir t;
  SqliteConnectionHolder holder(t.path / "data.db");
  ASSERT_TRUE(holder.get_write_conn());

  std::promise<void> release1, release2;
  std::atomic<int> reading{0};
  auto reader = [&](std::shared_future<void> release) {
    auto r = holder.get_read_conn();
    ASSERT_TRUE(r);
    ++reading;
    release.wait();
  };
  std::thread r1(reader, release1.get_future().share());
  std::thread r2(reader, release2.get_future().share());
  EXPECT_TRUE(quil_testing::eventually([&] { return reading.load() == 2; }));  // both readers hold at once

  std::atomic<bool> wrote{false};
  std::atomic<int> writer_tid{0};
  std::thread writer([&] {
    writer_tid = quil_testing::this_thread_tid();
    auto w = holder.get_write_conn();
    ASSERT_TRUE(w);
    wrote = true;
  });
  // The writer is asleep in its wait (or, wrongly, through it).
  const auto writer_waits = [&] {
    return quil_testing::eventually(
        [&] { return wrote || (writer_tid != 0 && quil_testing::thread_state(writer_tid) == 'S'); });
  };
  EXPECT_TRUE(writer_waits());
  EXPECT_FALSE(wrote.load());
  release1.set_value();
  r1.join();
  EXPECT_TRUE(writer_waits());
  EXPECT_FALSE(wrote.load());
  release2.set_value();
  r2.join();
  writer.join();
  EXPECT_TRUE(wrote.load());
}

// Another process holds the file with an exclusive transaction: a write waits on
// SQLite's busy timeout and goes through once the other side commits.
TEST(SqliteHolder, AWriterWaitsWhileSqlite3HoldsTheFileExclusively) {
  TempDir t;
  auto db = t.path / "data.db";
  SqliteConnectionHolder holder(db);
  {
    auto w = holder.get_write_conn();
    ASSERT_TRUE(w);
    ASSERT_EQ(exec(w->conn(), "CREATE TABLE t (k INTEGER PRIMARY KEY, v TEXT)"), SQLITE_OK);
  }
  FILE* cli = ::popen(("sqlite3 " + db.string() + " >/dev/null 2>&1").c_str(), "w");
  if (!cli) GTEST_SKIP() << "cannot run sqlite3";
  fputs("BEGIN EXCLUSIVE;\n", cli);
  fflush(cli);
  // Wait until the lock is really taken: a probe connection that does not wait gets BUSY.
  sqlite3* probe = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &probe), SQLITE_OK);
  const bool locked = quil_testing::eventually([&] {
    if (exec(probe, "BEGIN IMMEDIATE") == SQLITE_BUSY) return true;
    exec(probe, "ROLLBACK");
    return false;
  });
  sqlite3_close(probe);
  if (!locked) {
    ::pclose(cli);
    GTEST_SKIP() << "sqlite3 did not take the lock";
  }

  std::atomic<int> result{-1};
  std::atomic<int> writer_tid{0};
  std::thread writer([&] {
    writer_tid = quil_testing::this_thread_tid();
    auto w = holder.get_write_conn();
    ASSERT_TRUE(w);
    result = insert(w->conn(), 1, "after");
  });
  // Asleep in SQLite's busy wait (or, wrongly, through it).
  EXPECT_TRUE(quil_testing::eventually(
      [&] { return result != -1 || (writer_tid != 0 && quil_testing::thread_state(writer_tid) == 'S'); }));
  EXPECT_EQ(result.load(), -1);  // still waiting
  fputs("COMMIT;\n.quit\n", cli);
  fflush(cli);
  ::pclose(cli);
  writer.join();
  EXPECT_EQ(result.load(), SQLITE_DONE);
  EXPECT_EQ(run("sqlite3 " + db.string() + " 'SELECT v FROM t'"), "after\n");
}

TEST(SqliteHolder, ConnectionsOfEndedThreadsAreClosed) {
  TempDir t;
  auto db = t.path / "data.db";
  SqliteConnectionHolder holder(db);
  ASSERT_TRUE(holder.get_write_conn());  // the file exists; this thread keeps one connection
  const int base = open_fds(db);
  ASSERT_GE(base, 1);
  for (int i = 0; i < 3; ++i) {
    std::thread th([&] {
      ASSERT_TRUE(holder.get_write_conn());
      ASSERT_TRUE(holder.get_read_conn());
      EXPECT_GT(open_fds(db), base);
    });
    th.join();
    EXPECT_EQ(open_fds(db), base);
  }
}

TEST(SqliteHolder, HolderMayGoBeforeOrAfterItsThreads) {
  TempDir t;
  auto db = t.path / "data.db";
  std::promise<void> opened, holder_gone, guard_taken, drop_guard;
  std::thread th;
  {
    auto holder = std::make_unique<SqliteConnectionHolder>(db);
    th = std::thread([&, h = holder.get()] {
      ASSERT_TRUE(h->get_write_conn());
      opened.set_value();
      holder_gone.get_future().wait();
      // The thread ends after its holder: nothing is left to close.
    });
    opened.get_future().wait();
    EXPECT_GE(open_fds(db), 1);
    holder.reset();
    EXPECT_EQ(open_fds(db), 0);
  }
  holder_gone.set_value();
  th.join();

  // A guard alive on another thread keeps its connection past the holder's end.
  auto holder = std::make_unique<SqliteConnectionHolder>(db);
  std::thread th2([&, h = holder.get()] {
    auto w = h->get_write_conn();
    ASSERT_TRUE(w);
    guard_taken.set_value();
    drop_guard.get_future().wait();
    EXPECT_EQ(exec(w->conn(), "CREATE TABLE late (x)"), SQLITE_OK);
  });
  guard_taken.get_future().wait();
  holder.reset();
  drop_guard.set_value();
  th2.join();
  EXPECT_EQ(open_fds(db), 0);
  EXPECT_EQ(run("sqlite3 " + db.string() + " .tables"), "late\n");
}

}  // namespace db_helper_test
