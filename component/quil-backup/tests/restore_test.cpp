/*
 * Restores archives built on disk into a fresh root folder and checks what lands there, how the
 * status record moves and which error comes back. The full-run tests build an archive, pass it to
 * UniRestoreTask::run with a tracker factory, and compare the stores and key files with what went
 * in. Narrower tests call LocalObjectRestorer, ChunkTrackerFixer, RestoreStatusManager and
 * RestoreTaskManager directly, so that a failure points at one layer. In a full run the status
 * object is shared between the restore and its readers, and the caller, not run, records the
 * result and sets the last phase.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "quil_backup/backup/restore_task_manager.h"
#include "quil_backup/backup/uni_restore_task.h"
#include "quil_backup/restore/local.h"
#include "quil_backup/uni_backup/chunk_fix.h"
#include "quil_base/base/clock.h"
#include "quil_tracker_cache/sqlite/db.h"
#include "restore_test_support.h"

namespace restore_test_file {

using namespace restore_test;
using namespace backup_test;
using quil_backup::backup::RestoreTaskManager;
using quil_backup::backup::UniRestoreParams;
using quil_backup::backup::UniRestoreTask;
using quil_backup::restore::RestoreStatusManager;
using quil_backup::restore::RestoreTaskPhase;
using quil_base::ErrorCode;
using quil_base::objects::ChunkId;

namespace {

// The returned factory holds its own copy of root, so it may outlive the caller's path. The
// isolate arrives only when the restore calls the factory, which opens that isolate's tracker
// database.
quil_backup::backup::TrackerFactory tracker_at(const fs::path& root) {
  return [root](const std::string& isolate) -> quil_base::Result<std::unique_ptr<quil_tracker_cache::TrackerCache>> {
    QUIL_TRY(auto c, quil_tracker_cache::SqliteTrackerCache::open(root, isolate));
    return std::make_unique<quil_tracker_cache::SqliteTrackerCache>(std::move(c));
  };
}

// The task id can be the same in each call because these runs go straight to UniRestoreTask::run
// and never through a manager, which refuses a repeated id.
UniRestoreParams params_for(const fs::path& archive, const fs::path& root, std::string isolate = "",
                            std::optional<std::string> password = std::nullopt) {
  return UniRestoreParams{"task-1", root.string(), std::move(isolate), archive, std::move(password)};
}

// Passing an error code makes a folder that does not exist give an empty list instead of an
// exception, so callers can use this where nothing may have been written.
std::vector<fs::path> all_files(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(dir, ec))
    if (!e.is_directory()) out.push_back(e.path());
  return out;
}

}  // namespace

// The whole local restore, with and without an isolate; the phases seen by a reader
// only move forward.
class LocalRestore : public ::testing::TestWithParam<std::string> {};

TEST_P(LocalRestore, ArchiveLandsInTheStoresAndKeyFiles) {
  const std::string isolate = GetParam();
  const auto dir = fresh_dir("local_restore");
  const auto a = build_standard(dir / "archive", dir);
  // The tracker gets a root of its own, apart from the restore root. The database check looks only
  // under tracker_root, so it passes only if the restore opened its tracker through the factory.
  const fs::path root = dir / "root", tracker_root = dir / "process-root";
  auto status = RestoreStatusManager::new_manager();

  std::atomic<bool> done{false};
  // Only the reader thread touches this list until join returns, so it needs no lock; the main
  // thread reads it afterwards.
  std::vector<RestoreTaskPhase> seen;
  std::thread reader([&] {
    while (!done) {
      auto p = status->status().phase;
      // Repeats are folded, so the list holds changes only. A short phase may pass between two
      // polls and be missed, which is why the check below compares neighbours instead of expecting
      // a full list.
      if (seen.empty() || seen.back() != p) seen.push_back(p);
      std::this_thread::yield();
    }
  });
  auto r = UniRestoreTask::run(params_for(dir / "archive", root, isolate), status, nullptr, tracker_at(tracker_root));
  // The reader must be stopped and joined before the first ASSERT: a fatal assertion returns from
  // the test, and destroying a thread that is still joinable ends the process.
  done = true;
  reader.join();
  ASSERT_TRUE(r) << r.error().to_string();
  for (size_t i = 1; i < seen.size(); ++i) EXPECT_LT(int(seen[i - 1]), int(seen[i]));

  // A fatal assertion inside the helper leaves only the helper; the checks below still run.
  expect_restored(a, root, tracker_root, isolate);
  const auto st = status->status();
  // A successful run stops at RestoreChunk. The move to Complete is made by the caller further
  // down.
  EXPECT_EQ(st.phase, RestoreTaskPhase::RestoreChunk);
  EXPECT_EQ(st.stat.objects.count, 3u);
  // With the default archive this is 3 + 3 = 6, although only the three plain chunks reach the
  // chunk cache; expect_restored checks that the key data chunks stay out of it.
  EXPECT_EQ(st.stat.chunks.count, a.chunks.size() + 3);  // key data chunks are chunks of the archive
  // This counts key data entries, not files on disk: the folder is one entry but unpacks to two
  // files, so three entries give four files.
  EXPECT_EQ(st.stat.files.count, 3u);
  EXPECT_EQ(st.complete.objects.count, 3u);
  EXPECT_EQ(st.complete.chunks.count, st.stat.chunks.count);
  EXPECT_EQ(st.complete.files.count, 3u);
  // Progress advances the counts alone; the byte fields under complete stay at zero.
  EXPECT_EQ(st.complete.objects.bytes, 0u);
  EXPECT_EQ(r->index.id, "archive-r");
  ASSERT_TRUE(r->uni_meta);
  EXPECT_EQ(r->uni_meta->key_data.size(), 3u);

  // The result is moved away here, so r must not be read after this line. Storing it before the
  // phase changes means a reader that sees Complete also finds the result.
  status->complete(std::move(*r));
  status->update_phase(RestoreTaskPhase::Complete);
  const auto j = nlohmann::json::parse(status->status().to_json().dump());
  EXPECT_EQ(j["phase"], "Complete");
  EXPECT_EQ(j["result"]["Ok"]["index"]["id"], "archive-r");
  EXPECT_EQ(j["result"]["Ok"]["uni_meta"]["key_data"][0]["local_path"], "etc/desc/device.desc");
  EXPECT_EQ(j["complete"]["files"], (nlohmann::json{{"count", 3}, {"bytes", 0}}));
  EXPECT_GT(j["phase_last_update_time"].get<uint64_t>(), 11644473600000000ull);
  // No temporary file is left beside the restored key files.
  for (const auto& f : all_files(root / "etc")) EXPECT_EQ(f.filename().string().find(".tmp."), std::string::npos) << f;
}

// Without an isolate the stores sit directly under data; with iso1 they are expected one folder
// deeper.
INSTANTIATE_TEST_SUITE_P(Isolates, LocalRestore, ::testing::Values(std::string(), std::string("iso1")));

// Each row changes one thing about an otherwise good restore, so the code and the phase can be
// tied to that cause. The isolate is refused while still in Init; the other rows fail in
// LoadAndVerify.
TEST(LocalRestoreFailure, EndsWithTheFirstErrorAndItsPhase) {
  const auto dir = fresh_dir("local_restore_fail");
  build_standard(dir / "aes", dir, 1, std::string("pw"));
  build_standard(dir / "plain", dir, 1);
  // An index without its meta value.
  fs::copy(dir / "plain", dir / "nometa", fs::copy_options::recursive);
  // The index is edited in a copy because the plain archive is still needed intact by the isolate
  // row.
  auto idx = nlohmann::json::parse(read_text(dir / "nometa" / "index"));
  idx.erase("meta");
  write_text(dir / "nometa" / "index", idx.dump());

  struct Case {
    const char* name;
    fs::path archive;
    std::string isolate;
    std::optional<std::string> password;
    ErrorCode code;
    RestoreTaskPhase phase;
  } cases[] = {
      {"aes without password", dir / "aes", "", std::nullopt, ErrorCode::InvalidParam, RestoreTaskPhase::LoadAndVerify},
      {"no meta", dir / "nometa", "", std::nullopt, ErrorCode::NotFound, RestoreTaskPhase::LoadAndVerify},
      {"isolate leaves the store", dir / "plain", "../x", std::nullopt, ErrorCode::InvalidParam, RestoreTaskPhase::Init},
      {"missing archive", dir / "none", "", std::nullopt, ErrorCode::IoError, RestoreTaskPhase::LoadAndVerify},
  };
  for (const auto& c : cases) {
    auto status = RestoreStatusManager::new_manager();
    // A root for each row keeps the check for a missing etc folder independent of the rows before
    // it.
    const fs::path root = dir / (std::string("root-") + c.name);
    auto r = UniRestoreTask::run(params_for(c.archive, root, c.isolate, c.password), status, nullptr,
                                 tracker_at(dir / "tracker"));
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().code(), c.code) << c.name << ": " << r.error().to_string();
    EXPECT_EQ(status->status().phase, c.phase) << c.name;
    // The totals are still at their defaults, so the failure came before they were filled in from
    // the archive.
    EXPECT_EQ(status->status().stat, quil_backup::restore::RestoreStat{}) << c.name;
    EXPECT_FALSE(fs::exists(root / "etc")) << c.name;
  }
  // The AES archive restores with its password.
  auto ok = UniRestoreTask::run(params_for(dir / "aes", dir / "aes-root", "", std::string("pw")),
                                RestoreStatusManager::new_manager(), nullptr, tracker_at(dir / "tracker"));
  // Success here shows that the first row failed for want of the password and not because the
  // archive is broken. The error text is evaluated only when the check fails.
  EXPECT_TRUE(ok) << ok.error().to_string();
}

// The three names leave the folder in different ways: a direct step up, an absolute path, and a
// climb hidden behind an inner folder. From etc/extra, a/../../evil.txt enters a, returns to extra
// and ends at etc/evil.txt.
TEST(LocalRestoreFailure, KeyDataFolderMemberOutsideItsFolderIsRefused) {
  const auto dir = fresh_dir("keydata_escape");
  for (const char* evil : {"../evil.txt", "/abs.txt", "a/../../evil.txt"}) {
    // The good member comes first on purpose: code that checked and wrote one member at a time
    // would already have written ok.txt when it met the bad name.
    const Bytes zip = python_zip({{"ok.txt", "fine"}, {evil, "bad"}}, dir);
    const auto archive = dir / "archive";
    fs::remove_all(archive);
    build_archive({{"device_id", hex(make_device("d").id.as_slice())},
                   {"key_data", {{{"local_path", "etc/extra"}, {"data_type", "Dir"}, {"data", hex(zip)}}}}},
                  archive);
    const fs::path root = dir / "root";
    // The root is reused by each pass, so it is cleared; a leftover file would otherwise be blamed
    // on the current name.
    fs::remove_all(root);
    auto status = RestoreStatusManager::new_manager();
    auto r = UniRestoreTask::run(params_for(archive, root), status, nullptr, tracker_at(dir / "tracker"));
    ASSERT_FALSE(r) << evil;
    EXPECT_EQ(r.error().code(), ErrorCode::InvalidData) << evil;
    EXPECT_TRUE(r.error().msg().starts_with("invalid zip file name! zip=etc/extra")) << r.error().msg();
    // Every member's name is checked before any is written: nothing of the folder lands.
    EXPECT_FALSE(fs::exists(root / "etc/extra/ok.txt")) << evil;
    EXPECT_FALSE(fs::exists(root / "etc/evil.txt"));
    EXPECT_FALSE(fs::exists(dir / "evil.txt"));
    EXPECT_EQ(status->status().complete.files.count, 0u);
  }
}

namespace {

// A stream that gives `n` bytes and then fails.
class FailingStream final : public quil_backup::object_pack::ByteStream {
 public:
  explicit FailingStream(size_t n) : left_(n) {}
  // Hands out at most what is left and what fits, then fails on the next call; it never reports a
  // normal end. With n = 10 and a larger buffer the first read gives 10 bytes and the second gives
  // IoError; with n = 0 the first read already fails.
  quil_base::Result<size_t> read(std::span<uint8_t> buf) override {
    if (left_ == 0) return quil_base::err(ErrorCode::IoError, "disk went away");
    size_t n = std::min(left_, buf.size());
    std::fill_n(buf.begin(), n, uint8_t('s'));
    left_ -= n;
    return n;
  }

 private:
  // Bytes still to give. It cannot wrap below zero, since read takes no more than this amount.
  size_t left_;
};

// Gives each test an empty folder and a restorer over real stores, without an archive or a task
// around it.
class RestoreFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fresh_dir("restore_file");
    root_ = dir_ / "root";
    auto blob = quil_noc::blob::create_blob_storage(root_ / "data" / "named-object-cache");
    auto cache = quil_chunk_cache::create_chunk_cache(root_ / "data", "");
    // Both results are dereferenced below. A fatal failure in SetUp also keeps the test body from
    // running with a null restorer_.
    ASSERT_TRUE(blob && cache);
    restorer_ = std::make_unique<quil_backup::restore::LocalObjectRestorer>(root_, "", std::move(*blob), std::move(*cache));
  }
  // Copies the text into owned bytes, the in-memory form of the pack data; other tests fill the
  // same type with a stream.
  static quil_backup::object_pack::ObjectPackInnerFileData buffer(std::string_view s) {
    return {Bytes(s.begin(), s.end())};
  }
  fs::path dir_, root_;
  std::unique_ptr<quil_backup::restore::LocalObjectRestorer> restorer_;
};

}  // namespace

TEST_F(RestoreFileTest, UnsafeInnerPathsAreRefusedBeforeAnyFileWork) {
  // The backslash and drive forms must be refused on every platform, not only where they are path
  // syntax. The path a/.. resolves to the root itself, which is no file. The last entry needs its
  // explicit length of 3: without it the string would end at the zero byte and become the valid
  // name a.
  for (const std::string& p : std::vector<std::string>{"", "/etc/passwd", "\\x", "..", "../x", "a/../../x",
                                                       "a\\..\\..\\x", "C:\\x", "C:x", "a/..", std::string("a\0b", 3)}) {
    auto r = restorer_->restore_file(p, buffer("x"));
    ASSERT_FALSE(r) << p;
    EXPECT_EQ(r.error().code(), ErrorCode::InvalidFormat) << p;
    EXPECT_EQ(r.error().msg(), "invalid restore file's inner path! " + p);
  }
  // Folders are not listed, so those made while the stores were opened do not matter here.
  EXPECT_TRUE(all_files(dir_).empty());
}

// The long content goes first so that a write over the old file without truncation would show,
// leaving the old tail behind new.
TEST_F(RestoreFileTest, WritesWholePrivateFilesAndReplacesOldOnes) {
  ASSERT_TRUE(restorer_->restore_file("etc/desc/device.sec", buffer("a much longer old content")));
  ASSERT_TRUE(restorer_->restore_file("etc/desc/device.sec", buffer("new")));
  EXPECT_EQ(read_text(root_ / "etc/desc/device.sec"), "new");
  EXPECT_EQ(mode_of(root_ / "etc/desc/device.sec"), 0600u);
  ASSERT_TRUE(restorer_->restore_file("empty", buffer("")));
  EXPECT_EQ(read_text(root_ / "empty"), "");
  // A stream that fails at once leaves no file.
  EXPECT_FALSE(restorer_->restore_file("etc/big", {std::make_unique<FailingStream>(0)}));
  // The stream breaks only after 20000 bytes, so data has already flowed when the error comes, and
  // this time there is an earlier file to lose.
  auto r = restorer_->restore_file("etc/desc/device.sec", {std::make_unique<FailingStream>(20000)});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), ErrorCode::IoError);
  EXPECT_TRUE(r.error().msg().starts_with("write data to restore file error: ")) << r.error().msg();
  // The failed write leaves the earlier file whole and no partial file beside it.
  EXPECT_EQ(read_text(root_ / "etc/desc/device.sec"), "new");
  EXPECT_FALSE(fs::exists(root_ / "etc/big"));
  for (const auto& f : all_files(root_ / "etc")) EXPECT_EQ(f.filename().string().find(".tmp."), std::string::npos);
}

TEST_F(RestoreFileTest, ObjectAndChunkFailuresKeepTheStoreCode) {
  const auto obj = make_device("x");
  quil_backup::archive::ObjectArchiveInnerFile bad_obj{obj.id, {Bytes{1, 2, 3}}, std::nullopt};
  auto r = restorer_->restore_object(obj.id, std::move(bad_obj));
  ASSERT_FALSE(r);
  // The store hands back its decoder's error unchanged: three bytes run out of input.
  EXPECT_EQ(r.error().code(), ErrorCode::OutOfLimit);
  EXPECT_TRUE(r.error().msg().starts_with("restore object to object blob cache failed! id=" + obj.id.to_string()));

  // Both patterns are 100 bytes long and differ from their first byte, 3 against 4, so a length
  // check could not tell them apart; only the content contradicts the id.
  const Bytes data = pattern(100, 3);
  const auto cid = *ChunkId::calculate(data);
  // The inner file record carries an ObjectId for chunks too, so the chunk id's bytes are wrapped
  // in one.
  quil_backup::archive::ObjectArchiveInnerFile bad_chunk{quil_base::objects::ObjectId(cid.as_bytes()),
                                                          {pattern(100, 4)}, std::nullopt};
  auto c = restorer_->restore_chunk(cid, std::move(bad_chunk));
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().code(), ErrorCode::InvalidData);
  EXPECT_TRUE(c.error().msg().starts_with("restore chunk to chunk cache failed! id=" + cid.to_string()));

  // Here the source fails while being read, before the cache can judge the data, so the message
  // has another prefix than the one for a refusal by the cache.
  quil_backup::archive::ObjectArchiveInnerFile stream_chunk{quil_base::objects::ObjectId(cid.as_bytes()),
                                                            {std::make_unique<FailingStream>(10)}, std::nullopt};
  auto s = restorer_->restore_chunk(cid, std::move(stream_chunk));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().code(), ErrorCode::IoError);
  EXPECT_TRUE(s.error().msg().starts_with("restore chunk failed! id=")) << s.error().msg();
}

TEST(ChunkTrackerFix, RecordsTheChunkManagerAndDropsVanishedFiles) {
  using quil_tracker_cache::TrackerAddRequest;
  using quil_tracker_cache::TrackerDirection;
  using quil_tracker_cache::TrackerPostion;
  const auto dir = fresh_dir("chunk_fix");
  write_text(dir / "present.bin", "x");
  // Rows are ordered by their insert times: the clock moves between two inserts.
  quil_base::base::ScopedManualClock clock;
  // The field adds says whether the call must insert a ChunkManager row; store_rows_after counts
  // the Store rows left. The vanished file gives 1 - 1 + 1 = 1 and the existing file 1 + 1 = 2.
  // When ChunkManager is already newest nothing is touched, so even the row of the gone file stays
  // and the count is 2.
  struct Case {
    const char* name;
    std::vector<std::pair<TrackerPostion, TrackerDirection>> before;  // oldest first
    bool adds;
    size_t store_rows_after;
  } cases[] = {
      {"unknown chunk", {}, true, 1},
      {"chunk manager newest", {{TrackerPostion::File{(dir / "gone").string()}, TrackerDirection::Store},
                                {TrackerPostion::ChunkManager{}, TrackerDirection::Store}}, false, 2},
      {"only From rows", {{TrackerPostion::File{(dir / "x").string()}, TrackerDirection::From}}, true, 1},
      {"vanished file", {{TrackerPostion::File{(dir / "gone").string()}, TrackerDirection::Store}}, true, 1},
      {"existing file", {{TrackerPostion::File{(dir / "present.bin").string()}, TrackerDirection::Store}}, true, 2},
  };
  uint8_t seed = 0;
  for (const auto& c : cases) {
    auto tracker = std::shared_ptr<quil_tracker_cache::TrackerCache>(
        std::make_unique<quil_tracker_cache::SqliteTrackerCache>(
            *quil_tracker_cache::SqliteTrackerCache::open(dir / "root", "")));
    // The passes share one database, so each takes a new seed and with it a chunk id that has no
    // rows yet.
    const auto id = *ChunkId::calculate(pattern(10, ++seed));
    for (const auto& [pos, direction] : c.before) {
      ASSERT_TRUE(tracker->add_position(TrackerAddRequest{id.to_string(), pos, direction, 0}));
      // The step after the last insert matters as well: it makes a row added by the fixer newer
      // than those set up here, so it comes first in the query below.
      clock->advance(std::chrono::milliseconds(2));
    }
    quil_backup::uni_backup::ChunkTrackerFixer fixer(tracker);
    ASSERT_TRUE(fixer.fix_chunk(id)) << c.name;
    auto rows = tracker->get_position({id.to_string(), TrackerDirection::Store});
    ASSERT_TRUE(rows);
    EXPECT_EQ(rows->size(), c.store_rows_after) << c.name;
    ASSERT_FALSE(rows->empty());
    if (c.adds) {
      EXPECT_TRUE(rows->front().pos.get_if<TrackerPostion::ChunkManager>()) << c.name;
      EXPECT_EQ(rows->front().flags, 0u);
    }
    auto all = tracker->get_position({id.to_string(), std::nullopt});
    // A query without a direction returns every row, so the difference is the rows that are not
    // Store. The From row survives although its file does not exist.
    EXPECT_EQ(all->size() - rows->size(), c.name == std::string("only From rows") ? 1u : 0u) << c.name;
    // A second fix finds the record and changes nothing.
    ASSERT_TRUE(fixer.fix_chunk(id));
    EXPECT_EQ(tracker->get_position({id.to_string(), TrackerDirection::Store})->size(), c.store_rows_after);
  }
}

TEST(RestoreStatusRecord, CountsTotalsAndWrittenForm) {
  auto s = RestoreStatusManager::new_manager();
  // The raw text is compared, not parsed JSON, because parsing would hide a change in the order of
  // the keys.
  EXPECT_EQ(s->status().to_json().dump(),
            R"({"phase":"Init","phase_last_update_time":0,"stat":{"objects":{"count":0,"bytes":0},)"
            R"("chunks":{"count":0,"bytes":0},"files":{"count":0,"bytes":0}},"complete":{"objects":{"count":0,)"
            R"("bytes":0},"chunks":{"count":0,"bytes":0},"files":{"count":0,"bytes":0}},"result":null})");
  quil_backup::archive::ObjectArchiveMeta meta;
  meta.object.meta.data.objects = {7, 700};
  // Missing objects must stay out of the totals: the count below is 7, not 16.
  meta.object.meta.missing.objects = {9, 9};
  for (uint32_t len : {10u, 20u, 30u})
    meta.key_data.push_back({"f", quil_backup::archive::KeyDataType::File, *ChunkId::calculate(pattern(len, 1))});
  s->init_stat(meta);
  // The return value of update_phase is the phase being left, not the one being set.
  EXPECT_EQ(s->update_phase(RestoreTaskPhase::RestoreKeyData), RestoreTaskPhase::Init);
  EXPECT_EQ(s->update_phase(RestoreTaskPhase::RestoreObject), RestoreTaskPhase::RestoreKeyData);
  for (int i = 0; i < 5; ++i) s->on_object_restored();
  auto st = s->status();
  EXPECT_EQ(st.stat.objects.count, 7u);
  EXPECT_EQ(st.stat.objects.bytes, 700u);
  EXPECT_EQ(st.stat.files.count, 3u);
  // The sum is 10 + 20 + 30. The entries carry no size field, so the lengths come from their chunk
  // ids.
  EXPECT_EQ(st.stat.files.bytes, 60u);
  EXPECT_EQ(st.complete.objects.count, 5u);
  EXPECT_EQ(st.complete.objects.bytes, 0u);
  // An error goes through the same complete call as a result and is written under Err instead of
  // Ok.
  s->complete(quil_base::Error(ErrorCode::IoError, "disk full"));
  EXPECT_EQ(nlohmann::json::parse(s->status().to_json().dump())["result"],
            nlohmann::json::parse(R"({"Err":{"code":")" + ErrorCode(ErrorCode::IoError).to_string() +
                                  R"(","msg":"disk full"}})"));
}

TEST(RestoreTaskManagerTest, IdsAreUniquePerManager) {
  auto m = RestoreTaskManager::new_manager();
  UniRestoreParams p{"t1", "/r", "", "/a", std::string("secret")};
  ASSERT_TRUE(m->create_uni_restore_task(p));
  auto dup = m->create_uni_restore_task(p);
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().code(), ErrorCode::AlreadyExists);
  EXPECT_EQ(dup.error().msg(), "restore task already exists! task=t1");
  auto missing = m->get_task_status("t2");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code(), ErrorCode::NotFound);
  EXPECT_EQ(missing.error().msg(), "backup task not exists! task=t2");
  // The same id is accepted by another manager: uniqueness holds within one manager only.
  EXPECT_TRUE(RestoreTaskManager::new_manager()->create_uni_restore_task(p));
  // The refused duplicate left the first task in place, and creating a task does not by itself
  // move it past Init.
  EXPECT_EQ(m->get_task_status("t1")->phase, RestoreTaskPhase::Init);
  // The parameters' printed form never shows the password.
  EXPECT_EQ(p.debug_string().find("secret"), std::string::npos);
  // The printed form still tells that a password is set, which helps when reading logs.
  EXPECT_NE(p.debug_string().find("password: Some([Protected Password])"), std::string::npos);
}

}  // namespace restore_test_file
