// Application package extraction and the download steps: zips made by python's zipfile
// (hostile ones too) unpacked into the store and compared with zipfile's own extraction;
// the removal guard; the fixed order of the package steps over a directory stand-in.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "app_manager/package.h"
#include "quil_base/log/log.h"
#include "quil_testing/command.h"
#include "quil_testing/files.h"

namespace package_test {

namespace {

namespace fs = std::filesystem;
using quil_testing::sh_quote;
using app_manager::package::DirFetch;
using app_manager::package::PackageStore;
using quil_base::ErrorCode;
using quil_base::Result;
using quil_base::objects::ObjectId;
using quil_testing::read_text;
using quil_testing::write_text;
using ::testing::HasSubstr;

// Runs a python snippet with arguments; fails the test when python fails.
void python(const std::string& code, const std::vector<std::string>& args) {
  // The snippet and each argument are quoted separately because the command goes through a shell:
  // the code holds newlines, quotes and parentheses that the shell would otherwise interpret.
  std::string cmd = std::string(QUIL_PYTHON) + " -c " + sh_quote(code);
  for (const auto& a : args) cmd += " " + sh_quote(a);
  std::string out;
  // A fatal assertion returns only from this helper, so the calling test runs on with whatever zip
  // or folder is there; the recorded failure still carries python's output.
  ASSERT_EQ(quil_testing::run(cmd, &out, true), 0) << out;
}

// A zip of the folder's tree (folders as entries too), written by zipfile.
void zip_tree(const fs::path& src, const fs::path& zip) {
  // The walk is sorted for a stable entry order. The top folder itself (rel is '.') gets no entry;
  // other folders are stored with a trailing slash, so an empty one survives the round trip.
  // normpath turns "./readme" into "readme".
  python(
      "import os, sys, zipfile\n"
      "src, out = sys.argv[1], sys.argv[2]\n"
      "with zipfile.ZipFile(out, 'w', zipfile.ZIP_DEFLATED) as z:\n"
      "    for base, dirs, files in sorted(os.walk(src)):\n"
      "        rel = os.path.relpath(base, src)\n"
      "        if rel != '.': z.write(base, rel + '/')\n"
      "        for f in sorted(files): z.write(os.path.join(base, f), os.path.normpath(os.path.join(rel, f)))\n",
      {src.string(), zip.string()});
}

// A zip holding one hostile entry besides a plain one.
void hostile_zip(const fs::path& zip, const std::string& kind) {
  // For "link" the entry 'evil' is marked as made on Unix with a symlink mode in the upper 16 bits
  // of external_attr, and a second entry then names a path through it. Any other kind is used as
  // the entry name itself, so a harmless name gives a harmless zip.
  python(
      "import stat, sys, zipfile\n"
      "out, kind = sys.argv[1], sys.argv[2]\n"
      "with zipfile.ZipFile(out, 'w') as z:\n"
      "    z.writestr('ok.txt', 'fine')\n"
      "    if kind == 'link':\n"
      "        info = zipfile.ZipInfo('evil')\n"
      "        info.create_system = 3\n"
      "        info.external_attr = (stat.S_IFLNK | 0o777) << 16\n"
      "        z.writestr(info, '../../outside')\n"
      "        z.writestr('evil/x.txt', 'through the link')\n"
      "    else:\n"
      "        info = zipfile.ZipInfo(kind)\n"
      "        z.writestr(info, 'escaped')\n",
      {zip.string(), kind});
}

// Every path under `dir` (relative, sorted), as find(1) lists it.
std::string find_all(const fs::path& dir) {
  // Changing into the folder first makes the listing relative and independent of the temporary
  // path. LC_ALL=C sorts by byte value, so the expected strings hold under any locale.
  return quil_testing::trimmed_output("cd " + sh_quote(dir.string()) + " && find . | LC_ALL=C sort");
}

// Gives each test its own root with both store folders present. The root lies one level inside the
// temporary folder, which leaves room for paths that are outside the store yet still private to
// the test.
class PackageFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so the zip helpers are never reached
    // without an interpreter.
    if (!fs::exists(QUIL_PYTHON)) GTEST_SKIP() << "no python3";
    fs::create_directories(store.app_repo());
    fs::create_directories(store.tmp());
  }
  // Must stay declared before `store`: members are initialised in declaration order, and the
  // store's root is built from tmp.path().
  quil_testing::TempDir tmp{"app_manager_package_"};
  PackageStore store{tmp.path() / "root"};
};

TEST_F(PackageFixture, ExtractEqualsZipfileAndReplacesTheOldFolder) {
  fs::path src = tmp.path() / "src";
  write_text(src / "top" / "index.html", "<html/>");
  // 200000 equal bytes deflate to a small fraction of their size, so this entry's packed and
  // unpacked lengths differ widely.
  write_text(src / "top" / "js" / "app.js", std::string(200000, 'j'));
  write_text(src / "readme", "r");
  fs::create_directories(src / "empty");
  fs::path zip = store.app_repo() / "a" / "web.dl";
  fs::create_directories(zip.parent_path());
  zip_tree(src, zip);
  fs::path oracle = tmp.path() / "oracle";
  // zipfile's own extraction of the same archive is the reference, so the expected tree is not
  // written out by hand. It has to run before the extraction under test, which deletes the zip.
  python("import sys, zipfile\nzipfile.ZipFile(sys.argv[1]).extractall(sys.argv[2])\n", {zip.string(), oracle.string()});

  fs::path target = store.app_repo() / "a" / "web";
  // Makes the target exist beforehand, which sends extract_package_zip through its removal branch;
  // the log count below depends on that.
  write_text(target / "stale.txt", "old");
  quil_base::log::ScopedCapture cap;
  ASSERT_TRUE(app_manager::package::extract_package_zip(zip, target, store));
  // diff prints nothing and exits 0 only for equal trees, and only then does echo run. A differing
  // or missing entry, an empty folder included, changes the output from "same".
  EXPECT_EQ(quil_testing::trimmed_output("diff -r " + sh_quote(oracle.string()) + " " + sh_quote(target.string()) +
                                         " && echo same"),
            "same");
  EXPECT_FALSE(fs::exists(zip));
  EXPECT_FALSE(fs::exists(target / "stale.txt"));
  EXPECT_EQ(cap.capture().count("remove exists target_folder success! dir=" + target.string()), 1u);
  // The staging folder is gone: only the target is left beside where the zip was.
  EXPECT_EQ(find_all(target.parent_path()), ".\n./web\n./web/empty\n./web/readme\n./web/top\n./web/top/index.html\n"
                                            "./web/top/js\n./web/top/js/app.js");
}

// The names cover a climb out of the target, an absolute path, a link, a climb hidden behind a
// folder and a drive prefix. "a/../../y.txt" enters a, returns to the target, then goes one level
// above it.
TEST_F(PackageFixture, HostileZipsWriteNothingOutsideAndKeepTheZip) {
  for (std::string kind : {"../x.txt", "/abs.txt", "link", "a/../../y.txt", "C:drive.txt"}) {
    SCOPED_TRACE(kind);
    fs::path app = store.app_repo() / "h";
    // Starts each kind from an empty folder, since the listing below is compared exactly and
    // leftovers of the previous kind would show up in it.
    fs::remove_all(app);
    fs::create_directories(app);
    fs::path zip = app / "service.dl";
    hostile_zip(zip, kind);
    quil_base::log::ScopedCapture cap;
    auto r = app_manager::package::extract_package_zip(zip, app / "service", store);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), ErrorCode::ZipError);
    EXPECT_THAT(r.error().msg(), HasSubstr("unsafe package entry refused!"));
    // The match stops at "err=" so that this check covers the paths in the log line, while the
    // extractor's text is checked through the returned error.
    EXPECT_EQ(cap.capture().count("extract zip to tmp_dir error, zip=" + zip.string() +
                                  ", tmp_dir=" + (app / "service").string() + ", err="),
              1u);
    // The zip stays, the target is there and empty, and nothing else exists anywhere in
    // the root (the escape targets included).
    EXPECT_TRUE(fs::exists(zip));
    // ok.txt is missing from this listing although it is a plain entry and comes first in the
    // archive: one refused entry rejects the whole zip.
    EXPECT_EQ(find_all(tmp.path() / "root"), ".\n./app_repo\n./app_repo/h\n./app_repo/h/service\n"
                                             "./app_repo/h/service.dl\n./tmp");
    // The listing covers only the root, so places above it are checked by themselves.
    EXPECT_FALSE(fs::exists(tmp.path() / "x.txt"));
    EXPECT_FALSE(fs::exists("/abs.txt"));
  }
}

// An application's service program keeps its owner's execute bit; set-id bits and
// write for others do not come along (zipfile stores the Unix modes).
TEST_F(PackageFixture, ServiceProgramsKeepTheirExecuteBitOnly) {
  fs::path app = store.app_repo() / "m";
  fs::create_directories(app);
  const fs::path zip = app / "service.dl";
  // The Unix mode sits in the upper half of external_attr, hence the shift by 16. 0o104777 is a
  // regular file (0o100000) with set-user-id (0o4000) and full access for all (0o777).
  python(
      "import sys, zipfile\n"
      "with zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
      "    for name, mode in (('bin/app', 0o100755), ('bin/suid', 0o104777), ('cfg.json', 0o100664)):\n"
      "        i = zipfile.ZipInfo(name)\n"
      "        i.create_system = 3\n"
      "        i.external_attr = mode << 16\n"
      "        z.writestr(i, '#!/bin/sh\\n')\n",
      {zip.string()});
  ASSERT_TRUE(app_manager::package::extract_package_zip(zip, app / "service", store));
  // Both programs end as 0755: bin/suid loses the set-user-id bit and write for group and others.
  // cfg.json goes from 0664 to 0644 and gains no execute bit.
  EXPECT_EQ(quil_testing::trimmed_output("cd " + sh_quote((app / "service").string()) +
                                         " && stat -c '%A %n' bin/app bin/suid cfg.json"),
            "-rwxr-xr-x bin/app\n-rwxr-xr-x bin/suid\n-rw-r--r-- cfg.json");
}

// The two errors come from different steps. A file that is no archive opens normally and is
// rejected by the extractor, giving ZipError; an absent file already fails the trial open, whose
// errno becomes NotFound.
TEST_F(PackageFixture, NotAZipIsAZipErrorAndAMissingZipAnIoError) {
  fs::path app = store.app_repo() / "n";
  write_text(app / "service.dl", "this is no zip");
  auto bad = app_manager::package::extract_package_zip(app / "service.dl", app / "service", store);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code(), ErrorCode::ZipError);
  EXPECT_TRUE(fs::exists(app / "service.dl"));
  auto missing = app_manager::package::extract_package_zip(app / "none.dl", app / "web", store);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code(), ErrorCode::NotFound);
}

TEST_F(PackageFixture, RemovalOnlyBelowTheStoreAndTmp) {
  fs::path root = store.root;
  fs::create_directories(root / "etc");
  fs::create_directories(tmp.path() / "outside");
  // The link's own place is inside the store but it leads out, so only resolving it reveals that
  // removal must be refused.
  fs::create_symlink(tmp.path() / "outside", store.app_repo() / "link_out");
  fs::create_directories(store.app_repo() / "inside");
  fs::create_symlink(root / "etc", store.tmp() / "link_etc");
  struct Case {
    fs::path path;
    bool allowed;
  };
  // Paths need not exist: the existing part is resolved and the rest appended, so "missing/deeper"
  // is allowed. The two store folders are refused because strictly_below wants at least one
  // component beyond the base. "app_repo/../etc" resolves to root/etc, and "link_etc/sub" to
  // root/etc/sub, neither of them below a base.
  const Case cases[] = {
      {store.app_repo() / "inside", true},
      {store.app_repo() / "missing" / "deeper", true},
      {store.tmp() / "x-web.zip", true},
      {store.app_repo(), false},
      {store.tmp(), false},
      {root / "etc", false},
      {store.app_repo() / ".." / "etc", false},
      {store.app_repo() / "link_out", false},
      {store.tmp() / "link_etc" / "sub", false},
      {tmp.path() / "outside", false},
  };
  for (const auto& c : cases) EXPECT_EQ(store.may_remove(c.path), c.allowed) << c.path;
  // A refused target is left alone and the extraction does not start.
  write_text(root / "etc" / "keep", "k");
  fs::path zip = store.tmp() / "w.zip";
  // "ok-only" is an ordinary entry name, so this archive is harmless and the error below can come
  // only from the target folder.
  hostile_zip(zip, "ok-only");
  auto r = app_manager::package::extract_package_zip(zip, root / "etc", store);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), ErrorCode::InvalidParam);
  EXPECT_EQ(read_text(root / "etc" / "keep"), "k");
  EXPECT_TRUE(fs::exists(tmp.path() / "outside"));
}

// A directory stand-in: inner path -> a source file or folder, copied to the
// destination as the client would write it; every call is recorded.
struct FakeDir {
  // An inner path without an entry yields a count of 0, which the download treats as an absent
  // optional part and not as a failure.
  std::map<std::string, fs::path> entries;
  std::vector<std::string> calls;
  std::optional<std::string> fail_at;

  // The returned function keeps a pointer to this object, so the FakeDir must stay in place until
  // the download has finished.
  DirFetch fetch() {
    return [this](const ObjectId&, const ObjectId&, const std::string& inner,
                  const fs::path& dest) -> asio::awaitable<Result<size_t>> {
      // Recorded before the failure check, so a failing call is listed too. Only the last
      // component of the destination is kept, because the staging folder above it has a generated
      // name.
      calls.push_back(inner + " -> " + dest.filename().string());
      // An unset fail_at compares unequal to every string, so by default no call fails.
      if (fail_at == inner) co_return quil_base::err(ErrorCode::NotFound, "no such thing");
      auto it = entries.find(inner);
      if (it == entries.end()) co_return size_t(0);
      fs::create_directories(dest.parent_path());
      if (fs::is_directory(it->second)) {
        fs::copy(it->second, dest, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
        size_t n = 0;
        // Counts regular files only; folders add 0.
        for (auto& e : fs::recursive_directory_iterator(it->second)) n += e.is_regular_file();
        co_return n;
      }
      fs::copy_file(it->second, dest, fs::copy_options::overwrite_existing);
      // The download unpacks web.zip only when the count is exactly 1, so a single file has to
      // report 1.
      co_return size_t(1);
    };
  }
};

// Runs the asynchronous download to its end on a private context and hands back its result, so the
// tests can stay synchronous.
Result<void> run_download(const FakeDir& dir_unused, DirFetch fetch, const fs::path& app_dir, const PackageStore& store) {
  (void)dir_unused;
  asio::io_context io;
  // Empty means still running; the loop below turns the context until the coroutine stores a
  // result here.
  std::optional<Result<void>> out;
  ObjectId dir = ObjectId();
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        out = co_await app_manager::package::download_app_package(dir, dir, fetch, app_dir, store,
                                                                  "x86_64-unknown-linux-gnu");
      },
      [](std::exception_ptr e) {
        // Rethrowing lets an exception escape through run_one() into the test. Swallowed here, it
        // would leave `out` empty and the loop would never end.
        if (e) std::rethrow_exception(e);
      });
  // The blocking steps resume on this context from the blocking pool.
  auto guard = asio::make_work_guard(io);
  while (!out) io.run_one();
  return *out;
}

TEST_F(PackageFixture, StepsRunInOrderAndFillTheFolder) {
  fs::path src = tmp.path() / "src";
  write_text(src / "acl" / "acl.toml", "acl");
  write_text(src / "dep" / "lib.so", "dep");
  write_text(src / "svc" / "package.cfg", "{}");
  write_text(src / "svc" / "bin" / "run.sh", "run");
  write_text(src / "web" / "index.html", "idx");
  zip_tree(src / "svc", src / "service.zip");
  zip_tree(src / "web", src / "web.zip");
  const std::string service = "service/x86_64-unknown-linux-gnu.zip";
  const std::string dir_text = ObjectId().to_string();

  struct Case {
    const char* name;
    bool with_service;
    const char* web;  // "zip", "folder" or "none"
  };
  for (const Case c : {Case{"zip web and service", true, "zip"}, Case{"web folder, no service", false, "folder"},
                       Case{"neither", false, "none"}}) {
    SCOPED_TRACE(c.name);
    FakeDir dir;
    dir.entries["acl"] = src / "acl";
    dir.entries["dependent"] = src / "dep";
    if (c.with_service) dir.entries[service] = src / "service.zip";
    if (std::string(c.web) == "zip") dir.entries["web.zip"] = src / "web.zip";
    if (std::string(c.web) == "folder") dir.entries["web"] = src / "web";
    // All cases use the same folder, so the second starts on the tree left by the first. The
    // run.sh check below therefore also proves that the old service folder went away with the
    // replacement.
    fs::path app = store.app_repo() / dir_text;
    write_text(app / "old-file", "from an earlier download");

    ASSERT_TRUE(run_download(dir, dir.fetch(), app, store));
    std::vector<std::string> expect = {"acl -> acl", "dependent -> dep", service + " -> service.dl",
                                       "web.zip -> " + dir_text + "-web.zip"};
    // The "web" folder is asked for whenever web.zip was not found, also in the "neither" case,
    // where it yields 0 and no web folder appears: five calls against four with a zip.
    if (std::string(c.web) != "zip") expect.push_back("web -> web");
    EXPECT_EQ(dir.calls, expect);
    EXPECT_FALSE(fs::exists(app / "old-file"));
    EXPECT_EQ(read_text(app / "acl" / "acl.toml"), "acl");
    EXPECT_EQ(read_text(app / "dep" / "lib.so"), "dep");
    EXPECT_EQ(fs::exists(app / "service" / "bin" / "run.sh"), c.with_service);
    EXPECT_FALSE(fs::exists(app / "service.dl"));
    EXPECT_EQ(fs::exists(app / "web" / "index.html"), std::string(c.web) != "none");
    EXPECT_FALSE(fs::exists(store.tmp() / (dir_text + "-web.zip")));
  }
}

TEST_F(PackageFixture, FirstFailureEndsTheDownload) {
  fs::path src = tmp.path() / "src";
  write_text(src / "acl" / "a", "a");
  write_text(src / "bad.zip", "not a zip at all");
  const std::string dir_text = ObjectId().to_string();
  fs::path app = store.app_repo() / dir_text;
  {
    FakeDir dir;
    dir.entries["acl"] = src / "acl";
    // Fails the second step after acl has already been staged, so the cleanup has something to
    // remove.
    dir.fail_at = "dependent";
    auto r = run_download(dir, dir.fetch(), app, store);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), ErrorCode::NotFound);
    EXPECT_EQ(dir.calls, (std::vector<std::string>{"acl -> acl", "dependent -> dep"}));
  }
  {
    // A service zip that does not extract: the zip stays, the web step never runs.
    FakeDir dir;
    dir.entries["service/x86_64-unknown-linux-gnu.zip"] = src / "bad.zip";
    auto r = run_download(dir, dir.fetch(), app, store);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), ErrorCode::ZipError);
    // acl and dependent are absent here and count as 0, which lets the download go on; the third
    // fetch finds the bad zip and its extraction ends the run.
    EXPECT_EQ(dir.calls.size(), 3u);
  }
  // Neither failure left a part of the new folder: no application folder, no staging one.
  EXPECT_FALSE(fs::exists(app));
  // Dotted names count as content for is_empty, so a leftover staging folder would be noticed.
  EXPECT_TRUE(fs::is_empty(store.app_repo()));
  {
    // A folder from an earlier download stays whole when the next one fails part-way,
    // and a staging folder of a killed download is cleared.
    write_text(app / "acl" / "acl.toml", "earlier");
    // The name is a dot, the folder's name and ".new" plus a suffix, the prefix
    // make_staging_folder looks for before it creates its own.
    fs::create_directories(store.app_repo() / ("." + dir_text + ".newAbCdEf") / "acl");
    FakeDir dir;
    dir.entries["acl"] = src / "acl";
    dir.entries["service/x86_64-unknown-linux-gnu.zip"] = src / "bad.zip";
    ASSERT_FALSE(run_download(dir, dir.fetch(), app, store));
    EXPECT_EQ(read_text(app / "acl" / "acl.toml"), "earlier");
    // This run did fetch src/acl with its file "a", but into the staging folder; its absence here
    // shows that nothing was merged into the old folder.
    EXPECT_FALSE(fs::exists(app / "acl" / "a"));
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(store.app_repo())) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{dir_text});
  }
  {
    // A web zip that does not extract: the download fails and leaves no zip in tmp.
    FakeDir dir;
    dir.entries["acl"] = src / "acl";
    dir.entries["web.zip"] = src / "bad.zip";
    auto r = run_download(dir, dir.fetch(), app, store);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), ErrorCode::ZipError);
    EXPECT_EQ(dir.calls.back(), "web.zip -> " + dir_text + "-web.zip");
    // A refused archive is kept by extract_package_zip, so it is the download's own failure path
    // that deletes this zip.
    EXPECT_FALSE(fs::exists(store.tmp() / (dir_text + "-web.zip")));
    // The folder was written by the block before this one, so these two blocks depend on their
    // order.
    EXPECT_EQ(read_text(app / "acl" / "acl.toml"), "earlier");
  }
  {
    // An application folder outside the store is never removed.
    FakeDir dir;
    fs::path outside = tmp.path() / "elsewhere";
    write_text(outside / "keep", "k");
    auto r = run_download(dir, dir.fetch(), outside, store);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), ErrorCode::InvalidParam);
    // The guard comes before the staging folder and the first fetch, so a refused destination
    // causes no download at all.
    EXPECT_TRUE(dir.calls.empty());
    EXPECT_EQ(read_text(outside / "keep"), "k");
  }
}

// A plain test without the fixture, as it needs neither python nor folders; it runs even where the
// others are skipped.
TEST(PackageNames, ServiceEntryOfTheBuildTarget) {
  EXPECT_EQ(app_manager::package::service_inner_path("x86_64-unknown-linux-gnu"), "service/x86_64-unknown-linux-gnu.zip");
}

}  // namespace

}  // namespace package_test
