#include <gtest/gtest.h>

#include <sqlite3.h>

#include <filesystem>
#include <fstream>

#include "quil_base/base/clock.h"
#include "quil_tracker_cache/sqlite/db.h"
#include "quil_platform/platform.h"
#include "quil_testing/command.h"

namespace tracker_cache_test {

using namespace quil_tracker_cache;
using quil_base::ErrorCode;
using quil_util::cache::PostionFileRange;
namespace fs = std::filesystem;

namespace {

class TrackerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("tracker_" + std::to_string(quil_platform::current_pid()) + "_" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
  }
  void TearDown() override { fs::remove_all(root_); }
  std::string sqlite3(const fs::path& db, const std::string& cmd) {
    auto out = quil_testing::command_output("sqlite3 '" + db.string() + "' '" + cmd + "'");
    EXPECT_TRUE(out) << cmd;
    return out.value_or("");
  }
  fs::path root_;
};

TrackerAddRequest add(std::string id, TrackerPostion pos, TrackerDirection d, uint32_t flags = 0) {
  return TrackerAddRequest{std::move(id), std::move(pos), d, flags};
}

}  // namespace

TEST_F(TrackerTest, SchemaIsTheExactStatementAndFoldersFollowTheIsolate) {
  auto plain = SqliteTrackerCache::open(root_, "");
  ASSERT_TRUE(plain) << plain.error().msg();
  EXPECT_EQ(plain->path(), root_ / "data" / "tracker-cache" / "data.db");
  // sqlite3 keeps the statement as written, less its IF NOT EXISTS clause.
  std::string stmt = std::string(kTrackerTableSql).substr(1);
  stmt.erase(stmt.find("IF NOT EXISTS "), 14);
  EXPECT_EQ(sqlite3(plain->path(), ".schema tracker"), stmt + ";\n");
  auto iso = SqliteTrackerCache::open(root_, "iso");
  ASSERT_TRUE(iso);
  EXPECT_EQ(iso->path(), root_ / "data" / "iso" / "tracker-cache" / "data.db");
  for (const char* bad : {"..", "a/b"}) {
    auto r = SqliteTrackerCache::open(root_, bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), ErrorCode::InvalidParam);
  }
}

TEST_F(TrackerTest, ExistingFileWithoutTheTableGetsIt) {
  const auto db = root_ / "data" / "tracker-cache" / "data.db";
  fs::create_directories(db.parent_path());
  std::ofstream(db).close();  // an empty file, as a run that died after creating it leaves
  auto c = SqliteTrackerCache::open(root_, "");
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->add_position(add("x", TrackerPostion::ChunkManager{}, TrackerDirection::Store)));
  EXPECT_EQ(sqlite3(db, "SELECT id, pos, pos_type, direction FROM tracker"), "x|ChunkManager|4|3\n");
}

TEST_F(TrackerTest, AddGetRemoveWithDirectionsNewestFirst) {
  quil_base::base::ScopedManualClock clock;
  auto c = SqliteTrackerCache::open(root_, "");
  ASSERT_TRUE(c);
  const TrackerPostion file = TrackerPostion::File{"/a/b"};
  const TrackerPostion range = TrackerPostion::FileRange{PostionFileRange{"C:\\x:y", 5, 10}};
  const TrackerPostion unknown_same_text = TrackerPostion::Unknown{"/a/b"};
  ASSERT_TRUE(c->add_position(add("id1", file, TrackerDirection::From, 7)));
  clock->advance(std::chrono::seconds(1));
  ASSERT_TRUE(c->add_position(add("id1", file, TrackerDirection::To)));
  clock->advance(std::chrono::seconds(1));
  ASSERT_TRUE(c->add_position(add("id1", unknown_same_text, TrackerDirection::From)));
  clock->advance(std::chrono::seconds(1));
  ASSERT_TRUE(c->add_position(add("id1", range, TrackerDirection::Store)));
  clock->advance(std::chrono::seconds(1));

  auto dup = c->add_position(add("id1", file, TrackerDirection::From, 99));
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().code(), ErrorCode::AlreadyExists);
  EXPECT_TRUE(dup.error().msg().starts_with("insert pos but already exists: id=id1, pos=File("));

  auto all = c->get_position({"id1", std::nullopt});
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 4u);
  EXPECT_EQ((*all)[0].pos, range);  // newest first
  EXPECT_EQ((*all)[1].pos, unknown_same_text);
  EXPECT_EQ((*all)[2].direction, TrackerDirection::To);
  EXPECT_EQ((*all)[3].flags, 7u);   // the duplicate kept the first row
  EXPECT_LT((*all)[3].insert_time, (*all)[0].insert_time);
  // sqlite3 sees the stored forms: the range with its numbers first.
  EXPECT_EQ(sqlite3(c->path(), "SELECT pos, pos_type FROM tracker WHERE direction=3"), "5:10:C:\\x:y|3\n");

  auto from = c->get_position({"id1", TrackerDirection::From});
  ASSERT_EQ(from->size(), 2u);
  EXPECT_TRUE(c->get_position({"nobody", std::nullopt})->empty());

  // A position without a direction goes in every direction; no match removes 0.
  EXPECT_EQ(*c->remove_position({"id1", file, std::nullopt}), 2u);
  EXPECT_EQ(*c->remove_position({"id1", file, std::nullopt}), 0u);
  auto clone = c->clone_tracker();
  EXPECT_EQ(*clone->remove_position({"id1", std::nullopt, std::nullopt}), 2u);
  EXPECT_TRUE(c->get_position({"id1", std::nullopt})->empty());
}

TEST_F(TrackerTest, RequestValuesNeverChangeTheSql) {
  auto c = SqliteTrackerCache::open(root_, "");
  ASSERT_TRUE(c);
  const std::string evil = "x' OR '1'='1";
  ASSERT_TRUE(c->add_position(add("victim", TrackerPostion::ChunkManager{}, TrackerDirection::Store)));
  ASSERT_TRUE(c->add_position(add(evil, TrackerPostion::File{"'); DROP TABLE tracker; --"}, TrackerDirection::To)));
  EXPECT_EQ(*c->remove_position({evil, std::nullopt, std::nullopt}), 1u);
  EXPECT_EQ(c->get_position({"victim", std::nullopt})->size(), 1u);
}

TEST_F(TrackerTest, BadStoredRowsAreSkipped) {
  auto c = SqliteTrackerCache::open(root_, "");
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->add_position(add("id", TrackerPostion::ChunkManager{}, TrackerDirection::Store)));
  sqlite3(c->path(),
          "INSERT INTO tracker VALUES (\"id\", \"not-a-device\", 1, 1, 5, 5, 0);"
          "INSERT INTO tracker VALUES (\"id\", \"p\", 2, 9, 6, 6, 0);"
          "INSERT INTO tracker VALUES (\"id\", \"q\", 2, 1, 7, 7, -1);");
  auto rows = c->get_position({"id", std::nullopt});
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  // Direction code 9 reads as Unknown; a bad device text and negative flags are skipped.
  EXPECT_EQ((*rows)[1].direction, TrackerDirection::Unknown);
}

}  // namespace tracker_cache_test
