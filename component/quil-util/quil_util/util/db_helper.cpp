#include "quil_util/util/db_helper.h"

#include <sqlite3.h>

#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "quil_base/base/debug_text.h"
#include "quil_base/base/panic.h"
#include "quil_base/log/log.h"
#include "quil_debug/process_info.h"

namespace quil_util::util {
namespace {
constexpr std::string_view kLogTarget = "quil_util::util::db_helper";
}  // namespace

namespace detail {

// One connection of one thread. `borrows` counts the guards alive on it (at most one
// for a write slot); only the owning thread changes it.
struct DbSlot {
  sqlite3* conn = nullptr;
  int borrows = 0;
};

struct ThreadSlots {
  DbSlot read;
  DbSlot write;
};

void close_slot(DbSlot& s) {
  if (s.conn) {
    // close_v2 defers the close of a connection with statements still unfinalized
    // instead of failing and leaking it.
    sqlite3_close_v2(s.conn);
    s.conn = nullptr;
  }
}

struct DbHolderState {
  explicit DbHolderState(std::filesystem::path p) : path(std::move(p)) {}
  ~DbHolderState() {
    for (auto& [id, slots] : by_thread) {
      close_slot(slots->read);
      close_slot(slots->write);
    }
  }

  // The calling thread's slots, made (and the thread's exit hook told) on first use.
  ThreadSlots& slots_of_this_thread(const std::shared_ptr<DbHolderState>& self);
  // Closes the slots of a thread that has ended.
  void thread_ended(std::thread::id id) {
    std::unique_ptr<ThreadSlots> slots;
    {
      std::lock_guard lk(slots_mu);
      auto it = by_thread.find(id);
      if (it == by_thread.end()) return;
      slots = std::move(it->second);
      by_thread.erase(it);
    }
    close_slot(slots->read);
    close_slot(slots->write);
  }

  const std::filesystem::path path;
  // Guards no data: writers take it exclusively, readers shared.
  std::shared_mutex lock;
  std::mutex slots_mu;
  std::unordered_map<std::thread::id, std::unique_ptr<ThreadSlots>> by_thread;
};

namespace util_db_helper {
namespace {

// Runs at the end of every thread that used a holder: the holders still alive close
// that thread's connections.
struct ThreadExitHook {
  std::vector<std::weak_ptr<DbHolderState>> holders;
  ~ThreadExitHook() {
    auto id = std::this_thread::get_id();
    for (auto& w : holders)
      if (auto s = w.lock()) s->thread_ended(id);
  }
  void add(const std::shared_ptr<DbHolderState>& s) {
    std::erase_if(holders, [](const std::weak_ptr<DbHolderState>& w) { return w.expired(); });
    holders.push_back(s);
  }
};
thread_local ThreadExitHook t_exit_hook;

}  // namespace
}  // namespace util_db_helper

ThreadSlots& DbHolderState::slots_of_this_thread(const std::shared_ptr<DbHolderState>& self) {
  auto id = std::this_thread::get_id();
  std::lock_guard lk(slots_mu);
  auto it = by_thread.find(id);
  if (it != by_thread.end()) return *it->second;
  auto& slots = by_thread[id];
  slots = std::make_unique<ThreadSlots>();
  util_db_helper::t_exit_hook.add(self);
  return *slots;
}

}  // namespace detail

namespace {

using detail::DbHolderState;
using detail::DbSlot;
using quil_base::Error;
using quil_base::ErrorCode;
using quil_base::Result;

}  // namespace

namespace util_db_helper {
namespace {

bool valid_utf8(const std::string& s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = s[i];
    size_t n;
    uint32_t cp;
    if (c < 0x80) { n = 0; cp = c; }
    else if ((c >> 5) == 0x6) { n = 1; cp = c & 0x1F; }
    else if ((c >> 4) == 0xE) { n = 2; cp = c & 0x0F; }
    else if ((c >> 3) == 0x1E) { n = 3; cp = c & 0x07; }
    else return false;
    if (s.size() - i <= n) return false;
    for (size_t k = 1; k <= n; ++k) {
      unsigned char d = s[i + k];
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    // overlong forms, surrogates and values past U+10FFFF
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += n + 1;
  }
  return true;
}

std::unexpected<Error> open_failed(const std::filesystem::path& path, std::string_view why) {
  std::string msg = fmt::format("open db failed, db={}, {}", path.string(), why);
  QLOG_ERROR("{}", msg);
  return std::unexpected(Error(ErrorCode::SqliteError, std::move(msg)));
}

Result<sqlite3*> open_conn(const std::filesystem::path& path, bool read) {
  const int flags = read ? SqliteConnectionHolder::kReadFlags : SqliteConnectionHolder::kWriteFlags;
  const std::string& text = path.native();
  if (text.find('\0') != std::string::npos) return open_failed(path, "invalid path: contains a NUL character");
  if (!valid_utf8(text)) return open_failed(path, "invalid path: not valid UTF-8");

  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(text.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    std::string why = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close_v2(db);
    return open_failed(path, why);
  }
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, 5000);
  // Foreign keys are on for every connection, whatever the library's build default.
  sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_FKEY, 1, nullptr);
  QLOG_INFO("open db for thread={}, file={}, read={}", quil_base::base::thread_id(quil_debug::current_thread_number()),
            path.string(), read ? "true" : "false");
  if (sqlite3_get_autocommit(db) == 0) quil_base::panic("assertion failed: conn.is_autocommit()");
  if (int brc = sqlite3_busy_timeout(db, SqliteConnectionHolder::kBusyTimeoutMs); brc != SQLITE_OK)
    QLOG_ERROR("init sqlite busy_timeout error! {}", sqlite3_errmsg(db));
  return db;
}

}  // namespace
}  // namespace util_db_helper

SqliteWriteConn::SqliteWriteConn(std::shared_ptr<DbHolderState> state, DbSlot* slot)
    : state_(std::move(state)), slot_(slot) {}
SqliteWriteConn::SqliteWriteConn(SqliteWriteConn&& o) noexcept : state_(std::move(o.state_)), slot_(o.slot_) {
  o.slot_ = nullptr;
}
SqliteWriteConn::~SqliteWriteConn() {
  if (!slot_) return;
  slot_->borrows = 0;
  state_->lock.unlock();
}
sqlite3* SqliteWriteConn::conn() const { return slot_ ? slot_->conn : nullptr; }

SqliteReadConn::SqliteReadConn(std::shared_ptr<DbHolderState> state, DbSlot* slot)
    : state_(std::move(state)), slot_(slot) {}
SqliteReadConn::SqliteReadConn(SqliteReadConn&& o) noexcept : state_(std::move(o.state_)), slot_(o.slot_) {
  o.slot_ = nullptr;
}
SqliteReadConn::~SqliteReadConn() {
  if (!slot_) return;
  --slot_->borrows;
  state_->lock.unlock_shared();
}
sqlite3* SqliteReadConn::conn() const { return slot_ ? slot_->conn : nullptr; }

SqliteConnectionHolder::SqliteConnectionHolder(std::filesystem::path path)
    : state_(std::make_shared<DbHolderState>(std::move(path))) {}

SqliteConnectionHolder::~SqliteConnectionHolder() = default;

const std::filesystem::path& SqliteConnectionHolder::path() const { return state_->path; }

Result<SqliteWriteConn> SqliteConnectionHolder::get_write_conn() {
  auto& slots = state_->slots_of_this_thread(state_);
  if (slots.write.borrows > 0 || slots.read.borrows > 0)
    return quil_base::err(ErrorCode::ErrorState,
                          fmt::format("db write request while this thread holds a connection, db={}",
                                      state_->path.string()));
  if (!slots.write.conn) {
    QUIL_TRY(slots.write.conn, util_db_helper::open_conn(state_->path, false));
  }
  state_->lock.lock();
  slots.write.borrows = 1;
  return SqliteWriteConn(state_, &slots.write);
}

Result<SqliteReadConn> SqliteConnectionHolder::get_read_conn() {
  auto& slots = state_->slots_of_this_thread(state_);
  if (slots.write.borrows > 0)
    return quil_base::err(ErrorCode::ErrorState,
                          fmt::format("db read request while this thread holds a write connection, db={}",
                                      state_->path.string()));
  if (!slots.read.conn) {
    QUIL_TRY(slots.read.conn, util_db_helper::open_conn(state_->path, true));
  }
  state_->lock.lock_shared();
  ++slots.read.borrows;
  return SqliteReadConn(state_, &slots.read);
}

}  // namespace quil_util::util
