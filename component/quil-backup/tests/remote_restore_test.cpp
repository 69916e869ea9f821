/*
 * Runs whole remote restores against a local Python HTTP server: download, unpack where the
 * archive is a zip, restore, then clean-up. The suite builds one standard archive and serves it as
 * a folder, as a zip and in several damaged or hostile variants, while each test gets a fresh root
 * to restore into. Tests create a task in a manager, poll its status until it is complete, and
 * compare the result with files on disk and with the server's request log. The later tests check
 * the parts below the manager directly: the peer check, the downloader, URL building and
 * unzipping.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstdio>

#include "quil_backup/archive_download/def.h"
#include "quil_backup/archive_download/unzip.h"
#include "quil_backup/archive_download/file_downloader.h"
#include "quil_backup/remote_restore/manager.h"
#include "quil_backup/testing/kill_point.h"
#include "quil_platform/net_if.h"
#include "quil_testing/eventually.h"
#include "quil_testing/port_helper.h"
#include "restore_test_support.h"

namespace remote_restore_test {

using namespace restore_test;
using namespace backup_test;
using namespace quil_backup::archive_download;
using namespace quil_backup::remote_restore;
using quil_base::ErrorCode;

namespace {

// python: zip the files of `src` (relative names) into `out`; extra members may be
// given as name -> text, and "link:" names become symlink entries.
void python_zip_dir(const fs::path& src, const fs::path& out, const nlohmann::json& extra = nlohmann::json::object()) {
  // The extra members are passed as a JSON file, so names such as ../../escape.txt reach Python
  // unchanged.
  const auto layout = out.string() + ".json";
  write_text(layout, extra.dump());
  // Only files are added, so an empty folder leaves no entry. For a link the five characters of
  // "link:" are cut off, and the Unix mode with the symlink type goes into the upper 16 bits of
  // external_attr, where zip tools look for it. The text of the entry is then the link's target.
  const std::string script =
      "import json,os,sys,zipfile,stat\n"
      "src,out,extra=sys.argv[1],sys.argv[2],json.load(open(sys.argv[3]))\n"
      "z=zipfile.ZipFile(out,'w',zipfile.ZIP_DEFLATED)\n"
      "for d,_,fs in os.walk(src):\n"
      "  for f in sorted(fs):\n"
      "    p=os.path.join(d,f); z.write(p,os.path.relpath(p,src))\n"
      "for n,t in extra.items():\n"
      "  if n.startswith('link:'):\n"
      "    i=zipfile.ZipInfo(n[5:]); i.external_attr=(stat.S_IFLNK|0o777)<<16; z.writestr(i,t)\n"
      "  else: z.writestr(n,t)\n"
      "z.close()\n";
  // Written to a file and run from there, so the script needs no shell quoting.
  write_text(out.string() + ".py", script);
  ASSERT_EQ(quil_testing::run(std::string(QUIL_PYTHON) + " '" + out.string() + ".py' '" + src.string() + "' '" +
                              out.string() + "' '" + layout + "'"),
            0);
}

// Runs the Python server for as long as the object lives and gives access to its address and its
// request log.
class ArchiveServer {
 public:
  explicit ArchiveServer(const fs::path& root)
      : log_(root / "requests.log"),
        helper_(std::string(QUIL_PYTHON) + " '" + QUIL_TEST_DATA_DIR + "/archive_server.py' '" + root.string() +
                    "' '" + (root / "port").string() + "' '" + log_.string() + "'",
                root / "port") {
    // A constructor cannot use ASSERT, which returns from the function, so a failed start is
    // recorded as a plain failure and the object still exists.
    if (!helper_.running()) ADD_FAILURE() << helper_.failure();
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port()) + path; }
  int port() const { return helper_.port(); }
  // Reads the log anew on each call. The server is shared by the suite, so the list also holds
  // requests of earlier tests, and a test interested in its own must note the length first.
  std::vector<std::string> requests() const {
    std::vector<std::string> out;
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

 private:
  // Must stay ahead of helper_: members are initialised in declaration order, and the helper's
  // command line uses this path.
  fs::path log_;
  quil_testing::PortHelper helper_;
};

// One archive served as a folder and as a zip file, and hostile zips.
class RemoteRestoreTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The process id in the name keeps test runs going on at the same time out of each other's
    // folders.
    dir_ = new fs::path(fs::temp_directory_path() / ("backup_remote_" + std::to_string(quil_platform::current_pid())));
    fs::remove_all(*dir_);
    fs::create_directories(*dir_ / "serve");
    // Comes first, because the zips and the altered index below are all made from this folder.
    archive_ = new Archive(build_standard(*dir_ / "serve" / "folder", *dir_));
    python_zip_dir(*dir_ / "serve" / "folder", *dir_ / "serve" / "archive.zip");
    python_zip_dir(*dir_ / "serve" / "folder", *dir_ / "serve" / "evil.zip", {{"../../escape.txt", "x"}});
    python_zip_dir(*dir_ / "serve" / "folder", *dir_ / "serve" / "link.zip", {{"link:packs/ln", "/etc"}});
    // A folder archive whose index names a pack outside the folder.
    fs::create_directories(*dir_ / "serve" / "badfolder");
    // With data_folder set to null, pack names resolve next to the index, so "../archive.zip"
    // would point at a file that the server really has. A refusal therefore has to come from the
    // name check and not from a 404.
    auto idx = nlohmann::json::parse(read_text(*dir_ / "serve" / "folder" / "index"));
    idx["data_folder"] = nullptr;
    idx["object_files"][0]["name"] = "../archive.zip";
    write_text(*dir_ / "serve" / "badfolder" / "index", idx.dump());
    // An index larger than the reader takes.
    fs::create_directories(*dir_ / "serve" / "bigindex");
    // One byte more than kMaxIndexFile, the smallest size that must be refused.
    write_text(*dir_ / "serve" / "bigindex" / "index", std::string(quil_backup::archive::kMaxIndexFile + 1, ' '));
    server_ = new ArchiveServer(*dir_ / "serve");
  }
  static void TearDownTestSuite() {
    // The server goes first, so that it no longer serves from or logs to the folder that is then
    // removed.
    delete server_;
    delete archive_;
    fs::remove_all(*dir_);
    delete dir_;
  }
  void SetUp() override { root_ = fresh_dir("remote_root"); }

  // The short default idle timeout lets the stalled download in the failure cases end quickly. A
  // test that needs a slow download to stay alive passes a longer one.
  RemoteRestoreConfig config(std::chrono::milliseconds idle = std::chrono::milliseconds(400)) const {
    RemoteRestoreConfig c;
    c.root = root_;
    c.download.use_environment_proxy = false;
    c.download.head_timeout = std::chrono::seconds(5);
    c.download.idle_timeout = idle;
    c.allow_local_archive_hosts = true;  // the archive server is on loopback
    return c;
  }
  // Polls until the task completes; the phases seen in order.
  static std::vector<std::string> wait_complete(RemoteRestoreManager& m, const std::string& id,
                                                RemoteRestoreStatus* last = nullptr) {
    // Polling can miss a short phase, so callers may rely on the last element and on which phases
    // never appear, but not on seeing each phase.
    std::vector<std::string> seen;
    bool gone = false;
    const bool complete = quil_testing::eventually([&] {
      auto st = m.get_task_status(id);
      // Returning true also stops the polling when the task has vanished, and the gone flag keeps
      // this apart from real completion in the check below.
      if (!st) return gone = true;
      const std::string phase(name_of(st->phase));
      if (seen.empty() || seen.back() != phase) seen.push_back(phase);
      if (st->phase != RemoteRestoreTaskPhase::Complete) return false;
      if (last) *last = *st;
      return true;
    });
    EXPECT_TRUE(complete && !gone) << "task " << id << (gone ? " is gone" : " never completed");
    return seen;
  }
  // Where the manager keeps a task's working files. Tests use it to see that nothing is left once
  // a task has ended.
  fs::path temp_dir(const std::string& id) const { return root_ / "tmp" / "restore" / id; }

  // Shared by the tests of the suite: created in SetUpTestSuite and deleted in TearDownTestSuite.
  // The tests only read from them, whereas root_ is new for each test.
  static fs::path* dir_;
  static Archive* archive_;
  static ArchiveServer* server_;
  fs::path root_;
};
fs::path* RemoteRestoreTest::dir_ = nullptr;
Archive* RemoteRestoreTest::archive_ = nullptr;
ArchiveServer* RemoteRestoreTest::server_ = nullptr;

}  // namespace

TEST_F(RemoteRestoreTest, ZipFileDownloadsUnpacksAndRestores) {
  RemoteRestoreManager m(config());
  ASSERT_TRUE(m.create_remote_restore_task({"zip-1", server_->url("/files/archive.zip"), "", std::nullopt, std::nullopt}));
  RemoteRestoreStatus last;
  auto seen = wait_complete(m, "zip-1", &last);
  ASSERT_EQ(seen.back(), "Complete");
  // Only membership is tested, since the polling may have skipped phases.
  for (const auto& p : seen) EXPECT_TRUE(p == "Init" || p == "Download" || p == "Unpack" || p == "Restore" || p == "Complete");
  // Two questions in one: whether there is a result yet, and whether it is a success.
  ASSERT_TRUE(last.result && *last.result) << (last.result ? last.result->error().to_string() : "");
  // At completion the progress fields are back to null, so only the phase and the result are left
  // to read.
  EXPECT_EQ(last.to_json().dump(),
            R"({"phase":"Complete","result":{"Ok":null},"download_progress":null,"unpack_progress":null,"restore_status":null})");
  expect_restored(*archive_, root_, root_);
  EXPECT_FALSE(fs::exists(temp_dir("zip-1")));
  // A completed task stays listed, so its outcome can still be read. It goes away only when it is
  // aborted.
  EXPECT_EQ(m.get_tasks(), std::vector<std::string>{"zip-1"});
}

TEST_F(RemoteRestoreTest, FolderFetchesTheIndexFirstWithTheQuery) {
  RemoteRestoreManager m(config());
  // Marks where this test's requests begin in the shared log.
  const auto before = server_->requests().size();
  ASSERT_TRUE(m.create_remote_restore_task(
      {"dir-1", server_->url("/files/folder/${filename}?token=s3cret"), "iso2", root_.string(), std::nullopt}));
  RemoteRestoreStatus last;
  auto seen = wait_complete(m, "dir-1", &last);
  ASSERT_TRUE(last.result && *last.result) << (last.result ? last.result->error().to_string() : "");
  // A folder archive has nothing to unpack, so this phase must not show up.
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "Unpack"), 0);
  auto reqs = server_->requests();
  reqs.erase(reqs.begin(), reqs.begin() + long(before));
  // The index and three pack files. The index has to come first, as it names the packs, and the
  // query from the template is repeated on the requests.
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[0], "/files/folder/index?token=s3cret");
  EXPECT_EQ(reqs[1], "/files/folder/packs/objects-0.zip?token=s3cret");
  EXPECT_EQ(reqs[3], "/files/folder/packs/chunks-0.zip?token=s3cret");
  expect_restored(*archive_, root_, root_, "iso2");
  EXPECT_FALSE(fs::exists(temp_dir("dir-1")));
}

TEST_F(RemoteRestoreTest, FailuresCompleteWithTheirErrorAndLeaveNothing) {
  // Each row is one served path, the code its task must end with and a part of the message. The
  // path /files/folder/index has no ${filename}, so it is taken for a zip file and fails only when
  // it is opened as one.
  struct Case {
    std::string path;
    ErrorCode code;
    std::string msg_part;
  } cases[] = {
      {"/missing.zip?token=s3cret", ErrorCode::Failed, ", status=404"},
      {"/chunked/archive.zip", ErrorCode::InvalidFormat, "get content-length header from remote archive response but not found!"},
      {"/truncated/archive.zip?token=s3cret", ErrorCode::ConnectionAborted, "read data from remote failed! url="},
      {"/slow/archive.zip", ErrorCode::Timeout, "read data from remote failed! url="},
      {"/files/evil.zip", ErrorCode::InvalidData, "invalid archive entry name!"},
      {"/files/link.zip", ErrorCode::InvalidData, "refuse archive entry that is not a file or folder!"},
      {"/files/folder/index", ErrorCode::InvalidData, "open archive file failed!"},
      {"/files/badfolder/${filename}?token=s3cret", ErrorCode::InvalidFormat, "invalid archive data file name!"},
      // Refused by its length before its body is taken.
      {"/files/bigindex/${filename}", ErrorCode::OutOfLimit, "remote archive file too large!"},
  };
  RemoteRestoreManager m(config());
  int n = 0;
  for (const auto& c : cases) {
    // Completed tasks stay in the manager, so each case needs an id of its own.
    const std::string id = "fail-" + std::to_string(n++);
    // Creating the task succeeds even for these archives. The failure shows up later, in the
    // result of the completed task.
    ASSERT_TRUE(m.create_remote_restore_task({id, server_->url(c.path), std::nullopt, std::nullopt, std::nullopt}));
    RemoteRestoreStatus last;
    auto seen = wait_complete(m, id, &last);
    ASSERT_EQ(seen.back(), "Complete") << c.path;
    ASSERT_TRUE(last.result && !*last.result) << c.path;
    EXPECT_EQ(last.result->error().code(), c.code) << c.path << ": " << last.result->error().to_string();
    EXPECT_NE(last.result->error().msg().find(c.msg_part), std::string::npos) << last.result->error().msg();
    // The query (which may carry credentials) is kept out of messages.
    EXPECT_EQ(last.result->error().msg().find("s3cret"), std::string::npos) << last.result->error().msg();
    // In the JSON form a failure sits under "Err" with its code as text, the counterpart of the
    // "Ok" of a success.
    EXPECT_EQ(nlohmann::json::parse(last.to_json().dump())["result"]["Err"]["code"], c.code.to_string());
    EXPECT_FALSE(fs::exists(temp_dir(id))) << c.path;
  }
  // From tmp/restore/<id> the entry ../../escape.txt would climb two levels and land in root_/tmp.
  // The root itself is checked as well.
  EXPECT_FALSE(fs::exists(root_ / "escape.txt"));
  EXPECT_FALSE(fs::exists(root_ / "tmp" / "escape.txt"));
  // Nothing was requested for the pack outside the folder.
  for (const auto& r : server_->requests()) {
    EXPECT_NE(r, "/files/archive.zip?token=s3cret");
    EXPECT_NE(r, "/files/badfolder/../archive.zip?token=s3cret");
  }
  // The last case asked for the index and nothing after it, so no pack was fetched once the index
  // was refused.
  EXPECT_EQ(server_->requests().back(), "/files/bigindex/index");
}

TEST_F(RemoteRestoreTest, AbortMidDownloadWaitsForTheRunAndCleansUp) {
  // With 30 seconds of idle time the download cannot time out during the test, so it is the abort
  // that ends it.
  RemoteRestoreManager m(config(std::chrono::seconds(30)));
  ASSERT_TRUE(m.create_remote_restore_task({"slow-1", server_->url("/slow/archive.zip"), "", std::nullopt, std::nullopt}));
  auto st = m.get_task_status("slow-1");
  // The status is kept outside the lambda for the checks that follow. Polling also stops if the
  // task is gone, which the next ASSERT then reports.
  ASSERT_TRUE(quil_testing::eventually([&] {
    st = m.get_task_status("slow-1");
    return !st || (st->download_progress && st->download_progress->completed >= 100);
  })) << "the download never reached 100 bytes";
  ASSERT_TRUE(st);
  ASSERT_TRUE(st->download_progress->current);
  EXPECT_EQ(st->download_progress->current->file, temp_dir("slow-1").string() + "/archive");
  EXPECT_GT(st->download_progress->current->total, 100u);
  EXPECT_TRUE(fs::exists(temp_dir("slow-1") / "archive"));
  // The bound of 4 seconds is far below the idle timeout of 30, so the abort must break off a read
  // in progress and not wait for it to run out.
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(m.abort_task("slow-1"));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(4));
  // Can be checked at once, because abort_task() returns only after the run has ended and its
  // files are removed.
  EXPECT_FALSE(fs::exists(temp_dir("slow-1")));
  EXPECT_TRUE(m.get_tasks().empty());
  auto gone = m.get_task_status("slow-1");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().code(), ErrorCode::NotFound);
  EXPECT_EQ(gone.error().msg(), "backup task not exists! task=slow-1");
  // The first abort removed the task, so a second one finds nothing.
  EXPECT_EQ(m.abort_task("slow-1").error().code(), ErrorCode::NotFound);
  // The id is free again once the clean-up has ended.
  ASSERT_TRUE(m.create_remote_restore_task({"slow-1", server_->url("/files/archive.zip"), "", std::nullopt, std::nullopt}));
  RemoteRestoreStatus last;
  wait_complete(m, "slow-1", &last);
  EXPECT_TRUE(last.result && *last.result);
}

// A cancel in the restore's last moment, every item restored and what it brought not
// yet put in place: held at the point just before the point of no return, the abort
// wins (nothing is put in place, the task is gone); held just after it, the abort loses
// and says so (what it brought is put in place, the task stays with its final status).
TEST_F(RemoteRestoreTest, ACancelAtTheLastMomentEitherStopsTheTaskOrSaysItCompleted) {
  struct Case {
    const char* hold_at;
    bool abort_wins;
  };
  const Case cases[] = {{"restore-commit", true}, {"restore-committed", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hold_at);
    // The second case restores the same archive, so it gets an empty root and not what the first
    // case left.
    root_ = fresh_dir("remote_root");
    std::mutex mu;
    std::condition_variable cv;
    bool held = false, aborting = false;
    // The hook makes the two sides meet. The restore reaches hold_at, sets held and waits; the
    // abort reaches "restore-abort" and sets aborting, which lets the restore go on. So the abort
    // is under way before the restore takes its next step, without any sleeping. Waiting on cv
    // releases mu, which lets the other side enter the hook.
    quil_backup::testing::set_point_hook([&](std::string_view point) {
      std::unique_lock lk(mu);
      if (point == "restore-abort") {
        aborting = true;
        cv.notify_all();
      } else if (point == c.hold_at) {
        held = true;
        cv.notify_all();
        cv.wait(lk, [&] { return aborting; });
      }
    });
    // Removes the hook on each way out, including a failed ASSERT. Locals are destroyed in reverse
    // order, so the manager goes first, then the hook, and only then the mutex, condition variable
    // and flags that the hook refers to.
    struct Unhook {
      ~Unhook() { quil_backup::testing::set_point_hook(nullptr); }
    } unhook;
    // Counts the calls of after_restore, which shows whether the restored data was put in place.
    // Atomic, as the callback need not run on the test's thread.
    std::atomic<int> adopted{0};
    auto cfg = config();
    cfg.after_restore = [&](const quil_backup::restore::RestoreResultInfo&, const fs::path&) -> Result<void> {
      ++adopted;
      return {};
    };
    RemoteRestoreManager m(cfg);
    ASSERT_TRUE(m.create_remote_restore_task({"last", server_->url("/files/archive.zip"), "", std::nullopt, std::nullopt}));
    {
      // The inner scope ends the lock before abort_task() is called. The hook locks the same mutex
      // at "restore-abort", so holding it here would block the abort.
      std::unique_lock lk(mu);
      ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(60), [&] { return held; }));
    }
    auto aborted = m.abort_task("last");
    if (c.abort_wins) {
      ASSERT_TRUE(aborted) << aborted.error().to_string();
      // The run ended at the hold point, so the callback was never reached.
      EXPECT_EQ(adopted.load(), 0);
      EXPECT_TRUE(m.get_tasks().empty());
      EXPECT_FALSE(fs::exists(temp_dir("last")));
      continue;
    }
    ASSERT_FALSE(aborted);
    // AlreadyExists tells a task that has finished from one that is unknown, which gives NotFound.
    EXPECT_EQ(aborted.error().code(), ErrorCode::AlreadyExists);
    EXPECT_EQ(aborted.error().msg(), "restore task has run to its end, too late to cancel! task=last");
    EXPECT_EQ(adopted.load(), 1);
    // The app reads how its restore ended, and a second cancel removes the task.
    auto st = m.get_task_status("last");
    ASSERT_TRUE(st);
    EXPECT_EQ(st->phase, RemoteRestoreTaskPhase::Complete);
    ASSERT_TRUE(st->result);
    EXPECT_TRUE(*st->result);
    EXPECT_FALSE(fs::exists(temp_dir("last")));
    // The task is complete now, so aborting it only removes it from the list.
    ASSERT_TRUE(m.abort_task("last"));
    EXPECT_TRUE(m.get_tasks().empty());
  }
}

TEST_F(RemoteRestoreTest, ManagerRefusesBadRequestsAndKeepsIdsUnique) {
  RemoteRestoreManager m(config());
  // This path gives a 404, which is enough here: the checks are about accepting requests, not
  // about restoring.
  const std::string ok_url = server_->url("/missing.zip");
  // Ids and the third parameter must be a single plain path part, so "..", "a/b", "a\\b" and "c:x"
  // are out. A target outside the root is refused too, and so are URLs that are not http or https.
  // The id "ok" can repeat because a refused request leaves no task behind.
  struct Case {
    RemoteRestoreParams p;
    ErrorCode code;
  } cases[] = {
      {{"..", ok_url, {}, {}, {}}, ErrorCode::InvalidParam},
      {{".", ok_url, {}, {}, {}}, ErrorCode::InvalidParam},
      {{"", ok_url, {}, {}, {}}, ErrorCode::InvalidParam},
      {{"a/b", ok_url, {}, {}, {}}, ErrorCode::InvalidParam},
      {{"a\\b", ok_url, {}, {}, {}}, ErrorCode::InvalidParam},
      {{"c:x", ok_url, {}, {}, {}}, ErrorCode::InvalidParam},
      {{"ok", ok_url, std::string(".."), {}, {}}, ErrorCode::InvalidParam},
      {{"ok", ok_url, std::string("a/b"), {}, {}}, ErrorCode::InvalidParam},
      {{"ok", ok_url, {}, std::string("/elsewhere"), {}}, ErrorCode::InvalidParam},
      {{"ok", "file:///etc/passwd", {}, {}, {}}, ErrorCode::InvalidFormat},
      {{"ok", "ftp://127.0.0.1/x.zip", {}, {}, {}}, ErrorCode::InvalidFormat},
      {{"ok", "not a url/${filename}", {}, {}, {}}, ErrorCode::InvalidFormat},
  };
  for (const auto& c : cases) {
    auto r = m.create_remote_restore_task(c.p);
    ASSERT_FALSE(r) << c.p.id << " " << c.p.remote_archive;
    EXPECT_EQ(r.error().code(), c.code) << c.p.id << " " << c.p.remote_archive;
  }
  // The checks run before any folder is made, so even tmp does not exist.
  EXPECT_FALSE(fs::exists(root_ / "tmp"));
  EXPECT_TRUE(m.get_tasks().empty());

  for (const char* id : {"A", "B", "C"}) ASSERT_TRUE(m.create_remote_restore_task({id, ok_url, {}, {}, {}}));
  auto dup = m.create_remote_restore_task({"B", ok_url, {}, {}, {}});
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().code(), ErrorCode::AlreadyExists);
  EXPECT_EQ(dup.error().msg(), "remote restore task already exists! task=B");
  // The id D is new, but create_only_task() refuses as soon as there is any other task and lists
  // the ids it found.
  auto only = m.create_only_task({"D", ok_url, {}, {}, {}});
  ASSERT_FALSE(only);
  EXPECT_EQ(only.error().msg(), R"(restore task already exists: ["A", "B", "C"])");
  ASSERT_TRUE(m.abort_task("A"));
  // Removal moves the last task into the freed place: [A, B, C] without A becomes [C, B]. The
  // order of creation is therefore not kept after an abort.
  EXPECT_EQ(m.get_tasks(), (std::vector<std::string>{"C", "B"}));
  wait_complete(m, "B");
  EXPECT_EQ(m.get_task_status("B")->phase, RemoteRestoreTaskPhase::Complete);
}

// Without the setting, an archive never comes from the node itself (loopback, the
// unspecified address, its own addresses) nor from a link-local host: refused when the
// task is created, before anything is made; and a connection that a name would lead
// there is refused as the download connects. A connect failure reports only its kind,
// never the peer's address and port in the client's words.
TEST_F(RemoteRestoreTest, ArchivesFromTheNodeItselfAreRefused) {
  RemoteRestoreConfig c = config();
  // config() permits loopback for the other tests, so the restriction has to be switched back on
  // here.
  c.allow_local_archive_hosts = false;
  RemoteRestoreManager m(c);
  std::vector<std::string> hosts = {"127.0.0.1", "127.8.9.10", "[::1]", "localhost", "LocalHost", "a.localhost",
                                    "0.0.0.0", "169.254.169.254", "[fe80::1]", "[::ffff:127.0.0.1]", "[::]"};
  // The machine's own IPv4 addresses are added at run time, as they differ from host to host. If
  // they cannot be listed, the fixed hosts are still tested.
  auto adapters = quil_platform::net_if::adapters();
  if (adapters) {
    for (const auto& ad : *adapters)
      for (const auto& a : ad.addresses)
        if (a.family == quil_platform::net_if::IpFamily::V4)
          hosts.push_back(fmt::format("{}.{}.{}.{}", a.ip[0], a.ip[1], a.ip[2], a.ip[3]));
  }
  for (const auto& h : hosts) {
    // Once as a zip file and once as a folder template, because both kinds of location must pass
    // the same check.
    for (const std::string& location : {"http://" + h + ":" + std::to_string(server_->port()) + "/archive.zip",
                                        "http://" + h + "/b/${filename}"}) {
      auto r = m.create_remote_restore_task({"t", location, {}, {}, {}});
      ASSERT_FALSE(r) << location;
      EXPECT_EQ(r.error().code(), ErrorCode::InvalidParam) << location;
      EXPECT_TRUE(r.error().msg().starts_with("remote archive host is not allowed! host=")) << r.error().msg();
    }
  }
  EXPECT_FALSE(fs::exists(root_ / "tmp"));
  EXPECT_TRUE(m.get_tasks().empty());
  // Works on the address text alone. Multicast is refused as well, and text that is no address,
  // such as "x", counts as not allowed.
  for (const char* ip : {"8.8.8.8", "192.0.2.7", "2001:db8::1"}) EXPECT_TRUE(archive_peer_allowed(ip)) << ip;
  for (const char* ip : {"127.0.0.1", "::1", "0.0.0.0", "169.254.0.1", "fe80::2", "224.0.0.1", "::ffff:127.0.0.2", "x"})
    EXPECT_FALSE(archive_peer_allowed(ip)) << ip;

  // The connect-time check: the address a connection goes to, whatever the URL said.
  DownloadConfig dc = c.download;
  // Uses the downloader directly, since the manager would refuse this URL before any connection is
  // tried.
  dc.allow_peer = archive_peer_allowed;
  auto progress = ArchiveProgressHolder::new_holder();
  auto url = quil_base::base::Url::parse(server_->url("/archive.zip"));
  ASSERT_TRUE(url);
  auto got = ArchiveFileDownloader(root_ / "x", *url, dc).download(*progress);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().code(), ErrorCode::ConnectFailed);
  EXPECT_EQ(got.error().msg(), "get from remote archive url failed! url=" + server_->url("/archive.zip") + ", Connect");
  // The refusal comes before the target file is created.
  EXPECT_FALSE(fs::exists(root_ / "x"));
}

TEST(RemoteArchiveLocation, ParsesAndBuildsUrls) {
  struct Case {
    std::string location;
    RemoteArchiveInfo::Kind kind;
    std::optional<std::string> file;
    std::string url;  // empty: building fails with InvalidFormat
  } cases[] = {
      {"http://h/a.zip", RemoteArchiveInfo::Kind::ZipFile, {}, "http://h/a.zip"},
      {"http://h/a.zip?", RemoteArchiveInfo::Kind::ZipFile, {}, "http://h/a.zip?"},
      {"http://h/a.zip?x=${filename}", RemoteArchiveInfo::Kind::ZipFile, {}, "http://h/a.zip?x=${filename}"},
      {"https://h/b/${filename}?k=v?w", RemoteArchiveInfo::Kind::Folder, "index", "https://h/b/index?k=v?w"},
      {"http://h/b//${filename}", RemoteArchiveInfo::Kind::Folder, "index", "http://h/b/index"},
      {"http://h/${filename}/x${filename}", RemoteArchiveInfo::Kind::Folder, "p/c.zip", "http://h//x/p/c.zip"},
      {"http://h/b/${filename}?q=1", RemoteArchiveInfo::Kind::Folder, "c.zip?evil=1", "http://h/b/c.zip?q=1"},
      {"h/b/${filename}", RemoteArchiveInfo::Kind::Folder, "index", ""},
      {"file:///a.zip", RemoteArchiveInfo::Kind::ZipFile, {}, ""},
  };
  for (const auto& c : cases) {
    auto info = RemoteArchiveInfo::parse(c.location);
    EXPECT_EQ(info.kind, c.kind) << c.location;
    auto u = info.url;
    // Parsing leaves the choice of file open, so one parsed folder location can serve for the
    // index and for the packs. For a zip file it stays empty.
    u.file_name = c.file;
    auto built = u.parse_url();
    if (c.url.empty()) {
      ASSERT_FALSE(built) << c.location;
      EXPECT_EQ(built.error().code(), ErrorCode::InvalidFormat);
      EXPECT_TRUE(built.error().msg().starts_with("invalid remote archive url format! ")) << built.error().msg();
    } else {
      ASSERT_TRUE(built) << c.location << ": " << built.error().to_string();
      EXPECT_EQ(built->as_str(), c.url) << c.location;
    }
  }
}

TEST(Unzip, ProgressZeroLengthFilesAndAbort) {
  const auto dir = fresh_dir("unzip");
  fs::create_directories(dir / "src" / "d");
  write_text(dir / "src" / "d" / "data.bin", std::string(200000, 'q'));
  write_text(dir / "src" / "empty", "");
  python_zip_dir(dir / "src", dir / "a.zip");
  fs::create_directories(dir / "out");
  // Present before unpacking, to show what happens to a file whose entry in the archive is empty.
  write_text(dir / "out" / "empty", "keep");

  AbortFlag flag;
  ArchiveProgressHolder progress;
  ASSERT_TRUE(unzip_archive(dir / "a.zip", dir / "out", progress, flag));
  EXPECT_EQ(read_text(dir / "out" / "d" / "data.bin"), std::string(200000, 'q'));
  EXPECT_EQ(read_text(dir / "out" / "empty"), "keep");  // a zero-length entry is skipped
  const auto p = progress.get_progress();
  // Progress is counted against the size of the zip, not of the unpacked data. It ends below the
  // total, because the headers and the directory of the zip are not part of any entry's data.
  EXPECT_EQ(p.total, fs::file_size(dir / "a.zip"));
  EXPECT_GT(p.completed, 0u);
  EXPECT_LT(p.completed, p.total);
  EXPECT_FALSE(p.current);

  ArchiveProgressHolder bad_progress;
  write_text(dir / "not.zip", "plain text, not a zip archive");
  auto bad = unzip_archive(dir / "not.zip", dir / "out2", bad_progress, flag);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code(), ErrorCode::InvalidData);
  EXPECT_TRUE(bad.error().msg().starts_with("open archive file failed! file="));
  // 29 is the length of the text in not.zip. The total is set before the file is opened as an
  // archive, so it is there even after a failure.
  EXPECT_EQ(bad_progress.get_progress().total, 29u);

  // The flag is raised before the call, and the output folder must not even be created, so it has
  // to be checked ahead of any work on disk.
  flag.abort();
  ArchiveProgressHolder aborted_progress;
  auto ab = unzip_archive(dir / "a.zip", dir / "out3", aborted_progress, flag);
  ASSERT_FALSE(ab);
  EXPECT_EQ(ab.error().code(), ErrorCode::Aborted);
  EXPECT_EQ(ab.error().msg(), "task already been aborted!");
  EXPECT_FALSE(fs::exists(dir / "out3"));
}

}  // namespace remote_restore_test
