/*
 * Keeps tracker positions in one SQLite table, a row for each combination of id, position and
 * direction. Opening prepares the folder, the file and the table; the cache and its clones then
 * share one connection holder. Adding and removing take a write connection from it, lookups a read
 * connection. Each of these prepares a statement, binds its values by number and steps it, and
 * SQLite failures come back as error results.
 */
#include "quil_tracker_cache/sqlite/db.h"

#include <sqlite3.h>

#include <fmt/ranges.h>

#include "quil_base/base/time.h"
#include "quil_base/log/log.h"
#include "quil_noc/blob/path_rule.h"
#include "quil_util/util/path_util.h"

namespace quil_tracker_cache {
namespace {

constexpr std::string_view kLogTarget = "quil_tracker_cache::sqlite::db";
using quil_base::Error;
using quil_base::ErrorCode;
namespace fs = std::filesystem;

}  // namespace

namespace sqlite_db {
namespace {

// Logs the message before moving it into the error. The std::unexpected it returns converts to a
// Result of any value type, so callers can return it directly.
std::unexpected<Error> fail(ErrorCode code, std::string msg) {
  QLOG_ERROR("{}", msg);
  return std::unexpected(Error(code, std::move(msg)));
}

// A prepared statement, finalised when dropped.
struct Stmt {
  // Stays null when the prepare fails; sqlite3_finalize accepts null, so the destructor needs no
  // check.
  sqlite3_stmt* s = nullptr;
  ~Stmt() { sqlite3_finalize(s); }
};

// One value to bind: `is_text` chooses between `text` and `num`, and the other field is ignored.
struct Param {
  bool is_text;
  std::string text;
  int64_t num;
};

// Binds the values in order and stops at the first failure. SQLite numbers parameters from 1, so
// params[0] goes to ?1. SQLITE_TRANSIENT makes SQLite copy the text, so the statement does not
// depend on the vector afterwards.
int bind_all(sqlite3_stmt* s, const std::vector<Param>& params) {
  for (size_t i = 0; i < params.size(); ++i) {
    int rc = params[i].is_text
                 ? sqlite3_bind_text(s, int(i + 1), params[i].text.data(), int(params[i].text.size()), SQLITE_TRANSIENT)
                 : sqlite3_bind_int64(s, int(i + 1), params[i].num);
    if (rc != SQLITE_OK) return rc;
  }
  return SQLITE_OK;
}

// sqlite3_errmsg describes the latest call on the connection, so use this before anything else
// runs on it. Without a connection the text comes from the code alone.
std::string sqlite_text(sqlite3* db, int rc) {
  return fmt::format("{} (code {})", db ? sqlite3_errmsg(db) : sqlite3_errstr(rc), rc);
}

std::string opt_debug(const std::optional<TrackerPostion>& p) {
  return p ? "Some(" + p->debug_string() + ")" : "None";
}
std::string opt_debug(const std::optional<TrackerDirection>& d) {
  return d ? "Some(" + std::string(quil_util::cache::tracker_direction_name(*d)) + ")" : "None";
}

}  // namespace
}  // namespace sqlite_db

// The primary key lets one id have many positions but refuses the same id, pos, pos_type and
// direction twice; add_position relies on that to detect duplicates. get_position reads the
// columns by index, so their order here must match the indexes there.
const char* const kTrackerTableSql =
    "\nCREATE TABLE IF NOT EXISTS tracker (\n    id TEXT NOT NULL,\n    \n    pos TEXT NOT NULL,\n"
    "    pos_type TINYINT NOT NULL,\n    direction TINYINT NOT NULL,\n\n"
    "    insert_time UNSIGNED BIG INT NOT NULL,\n    update_time UNSIGNED BIG INT NOT NULL,\n\n"
    "    flags INTEGER DEFAULT 0,\n\n    PRIMARY KEY(id, pos, pos_type, direction)\n)";

Result<std::unique_ptr<TrackerCache>> SqliteTrackerCache::new_cache(const std::string& isolate) {
  QUIL_TRY(auto cache, open(quil_util::util::get_quil_root_path(), isolate));
  return std::unique_ptr<TrackerCache>(std::make_unique<SqliteTrackerCache>(std::move(cache)));
}

Result<SqliteTrackerCache> SqliteTrackerCache::open(const fs::path& root, const std::string& isolate) {
  // The isolate becomes a folder name in the path, so it has to pass the component check first.
  // Empty is allowed and means no extra folder.
  if (!isolate.empty() && !quil_noc::blob::is_plain_component(isolate))
    return sqlite_db::fail(ErrorCode::InvalidParam, fmt::format("invalid tracker cache isolate! isolate={}", isolate));
  // With isolate "a" the file is data/a/tracker-cache/data.db under the root; with an empty one it
  // is data/tracker-cache/data.db.
  fs::path dir = root / "data";
  if (!isolate.empty()) dir /= isolate;
  dir /= "tracker-cache";
  std::error_code ec;
  if (!fs::exists(dir, ec)) {
    fs::create_directories(dir, ec);
    if (ec)
      return sqlite_db::fail(ErrorCode::IoError,
                  fmt::format("create tracker cache dir error! dir={}, err={}", dir.string(), ec.message()));
  }
  const fs::path file = dir / "data.db";
  // Taken before the table is created, because the failure path below needs to know whether the
  // file was there before this call.
  const bool existed = fs::exists(file, ec);
  QLOG_INFO("tracker cache sqlite db file: {}, exists={}", file.string(), existed);
  auto holder = std::make_shared<quil_util::util::SqliteConnectionHolder>(file);

  // The table is created when missing, also in a file that exists already (one left by
  // an earlier run that failed between creating the file and its table).
  auto init = [&]() -> Result<void> {
    // The connection belongs to the lambda, so it is given back before the failure path drops the
    // holder.
    QUIL_TRY(auto conn, holder->get_write_conn());
    QLOG_INFO("will exec: {}", kTrackerTableSql);
    char* errmsg = nullptr;
    int rc = sqlite3_exec(conn.conn(), kTrackerTableSql, nullptr, nullptr, &errmsg);
    if (rc != SQLITE_OK) {
      std::string why = errmsg ? errmsg : sqlite3_errstr(rc);
      // SQLite allocated the message, so it is freed here, after its text was copied into `why`.
      // Freeing null does nothing.
      sqlite3_free(errmsg);
      return sqlite_db::fail(ErrorCode::SqliteError, fmt::format("init tracker table error! sql={}, err={}", kTrackerTableSql, why));
    }
    QLOG_INFO("init tracker sqlite table success!");
    return {};
  };
  if (auto r = init(); !r) {
    QLOG_ERROR("init tracker cache db error! now will delete file, {}", r.error().to_string());
    // Only a file that was not there before is removed; an earlier one may hold records and stays.
    // The holder is dropped first, so this function no longer keeps it when the file goes.
    if (!existed) {
      holder.reset();
      fs::remove(file, ec);
      if (ec) QLOG_ERROR("remove db file error: {}", ec.message());
    }
    return std::unexpected(std::move(r.error()));
  }
  return SqliteTrackerCache(file, std::move(holder));
}

// The clone shares this cache's connection holder instead of opening the file again, so both work
// on the same database.
std::unique_ptr<TrackerCache> SqliteTrackerCache::clone_tracker() const {
  return std::unique_ptr<TrackerCache>(new SqliteTrackerCache(path_, holder_));
}

Result<void> SqliteTrackerCache::add_position(const TrackerAddRequest& req) {
  // A position is stored as its text plus a type code, and get_position needs both to decode it.
  auto [pos_text, pos_type] = req.pos.encode();
  QUIL_TRY(auto conn, holder_->get_write_conn());
  const int64_t now = int64_t(quil_base::base::time::node_time_now());
  static constexpr const char* kSql =
      "\n            INSERT INTO tracker (id, pos, pos_type, direction, insert_time, update_time, flags)\n"
      "            VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7);\n        ";
  const std::string dir_name(quil_util::cache::tracker_direction_name(req.direction));
  const std::vector<sqlite_db::Param> params{{true, req.id, 0},
                                  {true, pos_text, 0},
                                  {false, {}, pos_type},
                                  {false, {}, quil_util::cache::tracker_direction_code(req.direction)},
                                  {false, {}, now},
                                  {false, {}, now},
                                  {false, {}, int64_t(req.flags)}};
  // Declared after `conn`, so it is destroyed first: the statement is finalised while the
  // connection is still held. The other methods keep the same order.
  sqlite_db::Stmt st;
  int rc = sqlite3_prepare_v2(conn.conn(), kSql, -1, &st.s, nullptr);
  if (rc == SQLITE_OK) rc = sqlite_db::bind_all(st.s, params);
  // An INSERT returns no rows, so SQLITE_DONE is its success and is turned into SQLITE_OK. One
  // check of `rc` then covers prepare, bind and step.
  if (rc == SQLITE_OK) {
    rc = sqlite3_step(st.s);
    if (rc == SQLITE_DONE) rc = SQLITE_OK;
  }
  if (rc == SQLITE_OK) {
    QLOG_INFO("insert pos success: id={}, pos={}, direction={}", req.id, req.pos.debug_string(), dir_name);
    return {};
  }
  // The low byte of an extended code is its primary code: SQLITE_CONSTRAINT_PRIMARYKEY is 1555,
  // and 1555 & 0xFF is 19, SQLITE_CONSTRAINT. This case gets a warning and its own error code, so
  // callers can tell it from a database failure.
  if ((rc & 0xFF) == SQLITE_CONSTRAINT) {
    std::string msg = fmt::format("insert pos but already exists: id={}, pos={}, direction={}", req.id,
                                  req.pos.debug_string(), dir_name);
    QLOG_WARN("{}", msg);
    return quil_base::err(ErrorCode::AlreadyExists, std::move(msg));
  }
  return sqlite_db::fail(ErrorCode::SqliteError, fmt::format("insert pos error: id={}, pos={}, direction={}, {}", req.id,
                                                  req.pos.debug_string(), dir_name, sqlite_db::sqlite_text(conn.conn(), rc)));
}

Result<size_t> SqliteTrackerCache::remove_position(const TrackerRemoveRequest& req) {
  // Direction and position only narrow the delete: with neither given, all rows of the id go.
  std::vector<std::string> conds{"id=?1"};
  std::vector<sqlite_db::Param> params{{true, req.id, 0}};
  if (req.direction) {
    params.push_back({false, {}, quil_util::cache::tracker_direction_code(*req.direction)});
    // The placeholder number is the size of `params` just after the push, which keeps it equal to
    // the index bind_all uses. With only a position the conditions are pos_type=?2 and pos=?3;
    // with a direction too they become ?3 and ?4.
    conds.push_back(fmt::format("direction=?{}", params.size()));
  }
  if (req.pos) {
    auto [text, type] = req.pos->encode();
    params.push_back({false, {}, type});
    conds.push_back(fmt::format("pos_type=?{}", params.size()));
    params.push_back({true, text, 0});
    conds.push_back(fmt::format("pos=?{}", params.size()));
  }
  const std::string sql = "DELETE FROM tracker WHERE " + fmt::format("{}", fmt::join(conds, " AND "));
  QLOG_DEBUG("will exec delete tracker sql: {}", sql);
  QUIL_TRY(auto conn, holder_->get_write_conn());
  sqlite_db::Stmt st;
  int rc = sqlite3_prepare_v2(conn.conn(), sql.c_str(), -1, &st.s, nullptr);
  if (rc == SQLITE_OK) rc = sqlite_db::bind_all(st.s, params);
  if (rc == SQLITE_OK) {
    rc = sqlite3_step(st.s);
    if (rc == SQLITE_DONE) rc = SQLITE_OK;
  }
  if (rc != SQLITE_OK)
    return sqlite_db::fail(ErrorCode::SqliteError,
                fmt::format("execute delete pos error: sql={}, err={}", sql, sqlite_db::sqlite_text(conn.conn(), rc)));
  // Counts the rows of the latest change on this connection, so it is read before the connection
  // is given back. Zero means nothing matched and is still a success.
  const size_t count = size_t(sqlite3_changes(conn.conn()));
  QLOG_INFO("delete pos from tracker cache success! id={}, pos={}, direction={}, count={}", req.id,
            sqlite_db::opt_debug(req.pos), sqlite_db::opt_debug(req.direction), count);
  return count;
}

Result<std::vector<TrackerPositionRecord>> SqliteTrackerCache::get_position(const TrackerGetRequest& req) {
  std::string conds = "id=?1";
  std::vector<sqlite_db::Param> params{{true, req.id, 0}};
  if (req.direction) {
    params.push_back({false, {}, quil_util::cache::tracker_direction_code(*req.direction)});
    // The number can be fixed here because direction is the only optional condition.
    conds += " AND direction=?2";
  }
  const std::string sql = "\n            SELECT * from tracker WHERE\n         " + conds + " ORDER BY update_time DESC";
  QUIL_TRY(auto conn, holder_->get_read_conn());
  sqlite_db::Stmt st;
  int rc = sqlite3_prepare_v2(conn.conn(), sql.c_str(), -1, &st.s, nullptr);
  if (rc != SQLITE_OK)
    return sqlite_db::fail(ErrorCode::SqliteError, fmt::format("prepare select pos error: sql={}, {}", sql, sqlite_db::sqlite_text(conn.conn(), rc)));
  rc = sqlite_db::bind_all(st.s, params);
  // SQLite treats an unbound parameter as NULL, which would quietly match no row, so a count that
  // differs becomes an error.
  if (rc == SQLITE_OK && sqlite3_bind_parameter_count(st.s) != int(params.size())) rc = SQLITE_RANGE;
  if (rc != SQLITE_OK)
    return sqlite_db::fail(ErrorCode::SqliteError, fmt::format("exec select query error: sql={}, {}", sql, sqlite_db::sqlite_text(conn.conn(), rc)));

  std::vector<TrackerPositionRecord> out;
  for (;;) {
    rc = sqlite3_step(st.s);
    if (rc == SQLITE_DONE) break;
    // A failure partway discards the rows gathered so far; the caller gets the error, not a
    // partial list.
    if (rc != SQLITE_ROW) {
      auto e = Error::from_sqlite(sqlite_db::sqlite_text(conn.conn(), rc));
      return std::unexpected(std::move(e));
    }
    // Columns by position, each of its declared kind and range.
    auto int_col = [&](int i, int64_t lo, int64_t hi) -> std::optional<int64_t> {
      // SQLite can store a value of another type than the column declares, and
      // sqlite3_column_int64 would convert it silently, so the stored type is checked first.
      if (sqlite3_column_type(st.s, i) != SQLITE_INTEGER) return std::nullopt;
      int64_t v = sqlite3_column_int64(st.s, i);
      if (v < lo || v > hi) return std::nullopt;
      return v;
    };
    auto text_col = [&](int i) -> std::optional<std::string> {
      if (sqlite3_column_type(st.s, i) != SQLITE_TEXT) return std::nullopt;
      // The pointer is only good until the next step, hence the copy. Its length comes from the
      // byte count, which keeps any zero bytes inside the text.
      auto p = reinterpret_cast<const char*>(sqlite3_column_text(st.s, i));
      return std::string(p, size_t(sqlite3_column_bytes(st.s, i)));
    };
    auto pos = text_col(1);
    auto pos_type = int_col(2, 0, 255);
    auto dir = int_col(3, 0, 255);
    auto insert_time = int_col(4, INT64_MIN, INT64_MAX);
    auto update_time = int_col(5, INT64_MIN, INT64_MAX);
    auto flags = int_col(6, 0, UINT32_MAX);
    // A row that does not fit is logged and skipped, so it does not hide the others. The id is
    // checked too, though the record does not carry it.
    if (!text_col(0) || !pos || !pos_type || !dir || !insert_time || !update_time || !flags) {
      QLOG_ERROR("decode raw pos data error: {}", "a column is not of its declared type or range");
      continue;
    }
    // The cast loses nothing, as int_col limited the value to 0 to 255; the casts of direction and
    // flags below rest on their ranges in the same way.
    auto decoded = TrackerPostion::decode(*pos, uint8_t(*pos_type));
    if (!decoded) {
      QLOG_ERROR("convert sqlite data to object cache data error: {}", decoded.error().to_string());
      continue;
    }
    // The record carries the insert time; the update time serves only to order the rows.
    out.push_back(TrackerPositionRecord{std::move(*decoded), quil_util::cache::tracker_direction_from_code(uint8_t(*dir)),
                                        uint64_t(*insert_time), uint32_t(*flags)});
  }
  return out;
}

}  // namespace quil_tracker_cache
