#pragma once
// `SqliteConnectionHolder`: per-thread SQLite connections to one database file, with
// readers and writers ordered by one read-write lock. A thread asks for a write or a
// read connection, runs its statements (prepared, with bound parameters) and drops
// the guard; the connection stays open for that thread's next request. The slots of a
// thread are closed when the thread ends; the holder closes the rest when it goes.
//
//   auto w = holder->get_write_conn();
//   if (!w) return std::unexpected(w.error());
//   sqlite3_prepare_v2(w->conn(), "INSERT INTO t VALUES (?1)", ...);
#include <filesystem>
#include <memory>

#include "quil_base/base/error.h"

struct sqlite3;

namespace quil_util::util {

namespace detail {
struct DbHolderState;
struct DbSlot;
}  // namespace detail

// A thread's connection with the holder's lock held: exclusively for a write guard,
// shared for a read guard. Drop it on the thread that asked for it, before asking the
// same holder again, and never hold it across a suspension point of a coroutine.
class SqliteWriteConn {
 public:
  SqliteWriteConn(SqliteWriteConn&& o) noexcept;
  SqliteWriteConn& operator=(SqliteWriteConn&&) = delete;
  SqliteWriteConn(const SqliteWriteConn&) = delete;
  ~SqliteWriteConn();
  sqlite3* conn() const;

 private:
  friend class SqliteConnectionHolder;
  SqliteWriteConn(std::shared_ptr<detail::DbHolderState> state, detail::DbSlot* slot);
  std::shared_ptr<detail::DbHolderState> state_;
  detail::DbSlot* slot_;
};

class SqliteReadConn {
 public:
  SqliteReadConn(SqliteReadConn&& o) noexcept;
  SqliteReadConn& operator=(SqliteReadConn&&) = delete;
  SqliteReadConn(const SqliteReadConn&) = delete;
  ~SqliteReadConn();
  // Opened read-only: statements that write fail with SQLITE_READONLY.
  sqlite3* conn() const;

 private:
  friend class SqliteConnectionHolder;
  SqliteReadConn(std::shared_ptr<detail::DbHolderState> state, detail::DbSlot* slot);
  std::shared_ptr<detail::DbHolderState> state_;
  detail::DbSlot* slot_;
};

class SqliteConnectionHolder {
 public:
  // Open flags of the two kinds (SQLite's values).
  static constexpr int kReadFlags = 0x8041;   // READONLY | URI | NOMUTEX
  static constexpr int kWriteFlags = 0x8046;  // READWRITE | CREATE | URI | NOMUTEX
  static constexpr int kBusyTimeoutMs = 30000;

  // Touches no file: connections open on each thread's first request.
  explicit SqliteConnectionHolder(std::filesystem::path path);
  // Closes every connection; a guard still alive keeps its connection until dropped.
  ~SqliteConnectionHolder();
  SqliteConnectionHolder(const SqliteConnectionHolder&) = delete;
  SqliteConnectionHolder& operator=(const SqliteConnectionHolder&) = delete;

  const std::filesystem::path& path() const;

  // The calling thread's read-write connection (opened, and the file created, on the
  // first request), with the lock held exclusively: waits until no reader and no other
  // writer holds it. An opening failure is SqliteError "open db failed, db=..., ..."
  // and is retried on the next request. A request while this thread holds a guard of
  // this holder is refused (ErrorState) instead of waiting on itself.
  quil_base::Result<SqliteWriteConn> get_write_conn();
  // The calling thread's read-only connection with the lock held shared: readers run
  // together, and wait while a writer works. A file that does not exist fails to open.
  // A request while this thread holds a write guard of this holder is refused.
  quil_base::Result<SqliteReadConn> get_read_conn();

 private:
  std::shared_ptr<detail::DbHolderState> state_;
};

}  // namespace quil_util::util
