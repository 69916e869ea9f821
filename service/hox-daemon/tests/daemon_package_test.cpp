#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fmt/format.h>

#include "daemon_test_support.h"
#include "hox_daemon/package/package.h"
#include "quil_base/log/log.h"
#include "quil_platform/process.h"

#include <set>

namespace daemon_package_test {

namespace {

namespace fs = std::filesystem;
using hox_daemon::package::ServicePackage;
using hox_daemon::test::TempDir;
using hox_daemon::test::read_text;
using hox_daemon::test::write_text;
using quil_base::ErrorCode;
using testing::HasSubstr;
using testing::StartsWith;

// Builds a zip with python's zipfile. Each entry is "name=content"; a name ending in
// "@link" becomes a symbolic link entry whose target is the content.
void make_zip(const TempDir& tmp, const fs::path& zip, const std::vector<std::pair<std::string, std::string>>& entries) {
  std::string script = "import sys, zipfile\nz = zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED)\n";
  for (const auto& [name, content] : entries) {
    std::string n = name;
    bool link = n.size() > 5 && n.ends_with("@link");
    if (link) n.resize(n.size() - 5);
    script += "i = zipfile.ZipInfo(" + std::string("'") + n + "')\n";
    if (link) script += "i.external_attr = 0o120777 << 16\n";
    else if (n.ends_with("/")) script += "i.external_attr = 0o40755 << 16 | 0x10\n";
    else script += "i.external_attr = 0o644 << 16\ni.compress_type = zipfile.ZIP_DEFLATED\n";
    script += "z.writestr(i, '" + content + "')\n";
  }
  script += "z.close()\n";
  std::string out;
  ASSERT_EQ(hox_daemon::test::run_python(tmp, script, zip.string(), &out), 0) << out;
}

std::map<std::string, std::string> tree(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    std::string rel = fs::relative(it->path(), dir).string();
    if (it->is_symlink()) out[rel] = "@link";
    else if (it->is_directory()) out[rel + "/"] = "";
    else out[rel] = read_text(it->path());
  }
  return out;
}

struct PackageFixture : testing::Test {
  TempDir tmp;
  fs::path root = tmp.path() / "root";
  fs::path tmp_root = root / "tmp";
  fs::path service = root / "services" / "svc";
  void SetUp() override {
    if (!hox_daemon::test::have_python()) GTEST_SKIP() << "no python3";
    fs::create_directories(tmp_root);
  }
};

TEST_F(PackageFixture, NewNeedsARegularFile) {
  for (const fs::path& p : {tmp.path() / "none.zip", tmp.path()}) {
    auto r = ServicePackage::new_package(p, tmp_root);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), ErrorCode::Unknown);
    EXPECT_EQ(r.error().msg(), "package not exists or not invalid file: " + p.string());
  }
}

TEST_F(PackageFixture, ExtractsEveryEntryAndConvergesOnReinstall) {
  const fs::path zip = tmp.path() / "svc.zip";
  make_zip(tmp, zip, {{"bin/", ""}, {"bin/run.sh", "#!/bin/sh\\necho hi\\n"}, {"package.cfg", "cfg"},
                      {"deep/er/file.txt", "x"}, {"./dot.txt", "dot"}, {"a\\\\b.txt", "backslash"}});
  // A leftover folder named after the package from some older run is not ours to touch.
  write_text(tmp_root / "svc.zip" / "keep", "k");
  auto pkg = ServicePackage::new_package(zip, tmp_root);
  ASSERT_TRUE(pkg);
  const fs::path target = service / "h1";
  ASSERT_TRUE(pkg->extract(target));
  EXPECT_EQ(tree(target), (std::map<std::string, std::string>{{"bin/", ""},
                                                              {"bin/run.sh", "#!/bin/sh\necho hi\n"},
                                                              {"package.cfg", "cfg"},
                                                              {"deep/", ""},
                                                              {"deep/er/", ""},
                                                              {"deep/er/file.txt", "x"},
                                                              {"dot.txt", "dot"},
                                                              {"a/", ""},
                                                              {"a/b.txt", "backslash"}}));
  EXPECT_EQ(tree(tmp_root), (std::map<std::string, std::string>{{"svc.zip/", ""}, {"svc.zip/keep", "k"}}));

  // Stale files of an earlier extraction do not survive the next one.
  write_text(target / "old.txt", "old");
  write_text(target / "bin" / "run.sh", "stale");
  make_zip(tmp, zip, {{"bin/run.sh", "new"}});
  ASSERT_TRUE(ServicePackage::new_package(zip, tmp_root)->extract(target));
  EXPECT_EQ(tree(target), (std::map<std::string, std::string>{{"bin/", ""}, {"bin/run.sh", "new"}}));
}

TEST_F(PackageFixture, AnExtractedFolderIsAsOpenAsItsNeighbours) {
  const fs::path zip = tmp.path() / "svc.zip";
  make_zip(tmp, zip, {{"package.cfg", "cfg"}});
  fs::create_directories(service / "neighbour");
  for (int round = 0; round < 2; ++round) {  // a fresh target, then one replaced
    SCOPED_TRACE(round);
    ASSERT_TRUE(ServicePackage::new_package(zip, tmp_root)->extract(service / "h1"));
    EXPECT_EQ(fs::status(service / "h1").permissions(),
              fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                  fs::perms::others_exec);
  }
}

// Each file keeps its owner's execute bit, as execute for all, and nothing else of its
// mode: zipfile writes the modes as a Unix or an MS-DOS archiver does.
TEST_F(PackageFixture, FilesKeepTheOwnersExecuteBitOnly) {
  struct Case {
    const char* name;
    int system;  // 3 Unix, 0 MS-DOS (no Unix mode)
    unsigned mode;
    fs::perms want;
  };
  const fs::perms rw = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read;
  const fs::perms rwx = rw | fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec;
  const Case cases[] = {
      {"start.sh", 3, 0755, rwx},
      {"bin/daemon", 3, 0700, rwx},
      {"setuid", 3, 04755, rwx},
      {"setgid", 3, 02711, rwx},
      {"world-writable", 3, 0777, rwx},
      {"package.cfg", 3, 0644, rw},
      {"private", 3, 0600, rw},
      {"read-only", 3, 0444, rw},
      {"others-exec", 3, 0071, rw},
      {"group-writable", 3, 0666, rw},
      {"dos-file", 0, 0, rw},
  };
  std::string script =
      "import sys, zipfile\n"
      "with zipfile.ZipFile(sys.argv[1], 'w') as z:\n";
  for (const auto& c : cases) {
    script += fmt::format(
        "    i = zipfile.ZipInfo('{}')\n    i.create_system = {}\n    i.external_attr = {}\n"
        "    z.writestr(i, '#!/bin/sh\\nexit 0\\n')\n",
        c.name, c.system, c.system == 3 ? (0100000u | c.mode) << 16 : 0u);
  }
  const fs::path zip = tmp.path() / "modes.zip";
  std::string out;
  ASSERT_EQ(hox_daemon::test::run_python(tmp, script, zip.string(), &out), 0) << out;
  const fs::path target = service / "h1";
  ASSERT_TRUE(ServicePackage::new_package(zip, tmp_root)->extract(target));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fs::status(target / c.name).permissions(), c.want);
  }
  // The kept execute bit is what lets a start program run directly.
  auto child = quil_platform::process::spawn(quil_platform::process::Command({(target / "start.sh").string()}));
  ASSERT_TRUE(child) << child.error().message();
  auto st = child->wait();
  ASSERT_TRUE(st && st->code);
  EXPECT_EQ(*st->code, 0);
}

TEST_F(PackageFixture, UnsafeEntriesRefuseThePackage) {
  struct Case {
    std::string name;
    std::string content;
    std::string shown;  // the entry as the error names it
  };
  const Case cases[] = {
      {"../evil.txt", "evil", "entry=../evil.txt, reason=parent folder in name"},
      {"/abs", "abs", "entry=/abs, reason=absolute name"},
      {"ok/../../evil.txt", "evil", "entry=ok/../../evil.txt, reason=parent folder in name"},
      {"..\\\\evil.txt", "evil", "evil.txt, reason=parent folder in name"},
      {"link@link", "../../evil.txt", "entry=link, reason=link or special file"},
      {"C:evil.txt", "evil", "entry=C:evil.txt, reason=drive or stream name"},
  };
  const fs::path target = service / "h1";
  write_text(target / "existing.txt", "keep");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path zip = tmp.path() / "pkg" / "svc.zip";
    fs::create_directories(zip.parent_path());
    make_zip(tmp, zip, {{"good.txt", "g"}, {c.name, c.content}, {"after.txt", "a"}});
    quil_base::log::ScopedCapture cap;
    auto r = ServicePackage::new_package(zip, tmp_root)->extract(target);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().msg(), HasSubstr(c.shown));
    EXPECT_EQ(cap.capture().count("unsafe package entry refused! zip="), 2u);  // its own line, then the extract line
    // The version folder is as it was, and nothing appeared anywhere else.
    EXPECT_EQ(tree(target), (std::map<std::string, std::string>{{"existing.txt", "keep"}}));
    EXPECT_TRUE(tree(tmp_root).empty());
    EXPECT_FALSE(fs::exists(tmp.path() / "evil.txt"));
    EXPECT_FALSE(fs::exists(root / "evil.txt"));
    EXPECT_FALSE(fs::exists(root / "services" / "evil.txt"));
    EXPECT_FALSE(fs::exists("/abs"));
  }
}

TEST_F(PackageFixture, DamagedArchivesFailAsZipErrors) {
  const fs::path zip = tmp.path() / "bad.zip";
  write_text(zip, "PK\x03\x04 this is not really a zip archive at all");
  auto r = ServicePackage::new_package(zip, tmp_root)->extract(service / "h1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), ErrorCode::ZipError);
  EXPECT_FALSE(fs::exists(service / "h1" / "x"));
  EXPECT_TRUE(tree(tmp_root).empty());

  write_text(tmp.path() / "file-target", "f");
  make_zip(tmp, zip, {{"a", "b"}});
  auto t = ServicePackage::new_package(zip, tmp_root)->extract(tmp.path() / "file-target");
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().msg(), "target exists but not folder: " + (tmp.path() / "file-target").string());
}

// What killed installs left (staging folders in the temporary folder and beside the
// version folder, a half-made link) is swept by the next extraction; what a running
// install stages is left alone, and a finished extraction leaves no staging name.
TEST_F(PackageFixture, StagingOfEndedInstallsIsSwept) {
  const uint32_t dead = [] {
    auto child = quil_platform::process::spawn(quil_platform::process::Command({"/bin/true"}));
    (void)child->wait();
    return child->pid();
  }();
  const std::string d = std::to_string(dead), me = std::to_string(quil_platform::current_pid());
  const fs::path stale[] = {tmp_root / ("h1_pkg.tmp." + d + ".0"), service / (".h1.new.tmp." + d + ".1"),
                            service / (".h1.old.tmp." + d + ".2")};
  for (const auto& p : stale) write_text(p / "big", "13 MiB of an earlier package");
  fs::create_directory_symlink(service / "h0", service / ("current.tmp." + d + ".3"));
  const fs::path live = tmp_root / ("other_pkg.tmp." + me + ".999999");
  write_text(live / "f", "a running install's");
  // A killed install's id now taken by a live process (pid 1, at another start time) is
  // swept; that process's own staging (its own start time) is left.
  const uint64_t init_start = quil_platform::process::start_ticks(1).value();
  const fs::path reused = service / (".h1.new.tmp.1-" + std::to_string(init_start + 1) + ".4");
  write_text(reused / "big", "13 MiB of a killed install");
  const fs::path others = tmp_root / ("x_pkg.tmp.1-" + std::to_string(init_start) + ".5");
  write_text(others / "f", "a live process's");
  write_text(tmp_root / "kept.zip", "not a staging name");

  fs::path zip = tmp.path() / "h1_pkg.zip";
  make_zip(tmp, zip, {{"package.cfg", "{}"}});
  auto pkg = ServicePackage::new_package(zip, tmp_root);
  ASSERT_TRUE(pkg);
  quil_base::log::ScopedCapture cap;
  ASSERT_TRUE(pkg->extract(service / "h1"));
  std::set<std::string> in_tmp, in_service;
  for (const auto& e : fs::directory_iterator(tmp_root)) in_tmp.insert(e.path().filename().string());
  for (const auto& e : fs::directory_iterator(service)) in_service.insert(e.path().filename().string());
  EXPECT_EQ(in_tmp, (std::set<std::string>{live.filename().string(), others.filename().string(), "kept.zip"}));
  EXPECT_EQ(in_service, (std::set<std::string>{"h1"}));
  EXPECT_EQ(cap.capture().count("removed stale install temporary: "), 5u);
  EXPECT_EQ(read_text(service / "h1" / "package.cfg"), "{}");
}

TEST_F(PackageFixture, InstallVersionPointsCurrentAtTheActiveFolder) {
  const fs::path v1 = service / "h1", v2 = service / "h2";
  fs::create_directories(v1);
  fs::create_directories(v2);
  quil_base::log::ScopedCapture cap;
  ServicePackage::install_version(service, v1, "abc");
  EXPECT_EQ(read_text(service / "version"), "abc");
  EXPECT_EQ(fs::read_symlink(service / "current"), v1);
  EXPECT_TRUE(cap.capture().entries().empty());

  ServicePackage::install_version(service, v2, "def");
  EXPECT_EQ(read_text(service / "version"), "def");
  EXPECT_EQ(fs::read_symlink(service / "current"), v2);
  EXPECT_TRUE(fs::is_directory(v1));  // the old folder is left alone

  // A link whose folder is gone is replaced too.
  fs::remove_all(v2);
  ServicePackage::install_version(service, v1, "abc");
  EXPECT_EQ(fs::read_symlink(service / "current"), v1);
  EXPECT_TRUE(cap.capture().entries().empty());
  // `readlink` agrees.
  std::string out;
  EXPECT_EQ(quil_testing::run("readlink " + (service / "current").string(), &out), 0);
  EXPECT_EQ(out, v1.string() + "\n");

  // Temporaries of a killed switch are cleared, and an unfinished switch is told apart.
  const uint32_t dead = [] {
    auto child = quil_platform::process::spawn(quil_platform::process::Command({"/bin/true"}));
    (void)child->wait();
    return child->pid();
  }();
  const std::string stale_link = "current.tmp." + std::to_string(dead) + ".0";
  const std::string stale_version = "version.tmp." + std::to_string(dead) + ".1";
  fs::create_directories(v2);
  fs::create_directory_symlink(v2, service / stale_link);
  write_text(service / stale_version, "def");
  write_text(service / "version", "def");  // killed after the version file
  EXPECT_FALSE(ServicePackage::version_installed(service, v2, "def"));
  EXPECT_FALSE(ServicePackage::version_installed(service, v1, "abc"));
  ServicePackage::install_version(service, v2, "def");
  EXPECT_TRUE(ServicePackage::version_installed(service, v2, "def"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(service / stale_link)));
  EXPECT_FALSE(fs::exists(service / stale_version));
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(service)) names.insert(e.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"current", "h1", "h2", "version"}));

  // A real folder with content is never removed.
  fs::remove(service / "current");
  write_text(service / "current" / "data", "d");
  ServicePackage::install_version(service, v1, "abc");
  EXPECT_EQ(read_text(service / "current" / "data"), "d");
  EXPECT_EQ(cap.capture().count("remove current link as dir error!"), 1u);
}

}  // namespace

}  // namespace daemon_package_test
