#include <algorithm>
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "device_test_support.h"
#include "quil_base/log/log.h"
#include "quil_util/device/dir_loader.h"

namespace dir_loader_test {

namespace {

namespace fs = std::filesystem;
using quil_base::log::Level;
using quil_base::log::ScopedCapture;
using quil_util::device::DirObjectsLoader;
using quil_util::device_test::TempDir;
using quil_util::device_test::write_text;

std::vector<std::string> names(const DirObjectsLoader& l) {
  std::vector<std::string> out;
  for (const auto& [p, bytes] : l.objects) out.push_back(p.filename().string());
  return out;
}

TEST(InstallerDirLoader, MissingOrEmptyRootYieldsNothingAndLogsNothing) {
  TempDir tmp;
  fs::create_directories(tmp.path() / "empty");
  for (const fs::path& root : {tmp.path() / "empty", tmp.path() / "absent"}) {
    ScopedCapture cap;
    DirObjectsLoader loader({root});
    loader.load();
    EXPECT_TRUE(loader.objects.empty());
    EXPECT_TRUE(cap.capture().entries().empty()) << root;
  }
}

TEST(InstallerDirLoader, FilesOfAFolderComeBeforeItsSubFolders) {
  TempDir tmp;
  const fs::path a = tmp.path() / "A";
  write_text(a / "a.desc", "a");
  write_text(a / "c.desc", "c");
  write_text(a / "B" / "b.desc", "b");
  write_text(a / "B" / "D" / "d.desc", "d");
  DirObjectsLoader loader({a});
  loader.load();
  auto got = names(loader);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_THAT(std::vector<std::string>(got.begin(), got.begin() + 2), testing::UnorderedElementsAre("a.desc", "c.desc"));
  EXPECT_EQ(got[2], "b.desc");
  EXPECT_EQ(got[3], "d.desc");
  // Contents are the whole files, paths are folder joined with the name.
  EXPECT_EQ(loader.objects[2].first, a / "B" / "b.desc");
  EXPECT_EQ(std::string(loader.objects[2].second.begin(), loader.objects[2].second.end()), "b");
  // Every folder visited is in roots.
  EXPECT_THAT(loader.roots, testing::ElementsAre(a, a / "B", a / "B" / "D"));
}

TEST(InstallerDirLoader, ExtensionRuleAcceptsAnyCaseAndNothingElse) {
  TempDir tmp;
  for (const char* n : {"one.DESC", "two.Desc", "three.desc"}) write_text(tmp.path() / n, "x");
  const char* rejected[] = {"x.desc.bak", ".desc", "noext", "desc"};
  for (const char* n : rejected) write_text(tmp.path() / n, "x");
  ScopedCapture cap;
  DirObjectsLoader loader({tmp.path()});
  loader.load();
  EXPECT_THAT(names(loader), testing::UnorderedElementsAre("one.DESC", "two.Desc", "three.desc"));
  for (const char* n : rejected) {
    EXPECT_EQ(cap.capture().count("not desc file: " + (tmp.path() / n).string(), Level::Debug), 1u) << n;
  }
}

TEST(InstallerDirLoader, NonRegularEntryIsWarnedAndSkipped) {
  TempDir tmp;
  write_text(tmp.path() / "real.desc", "r");
  fs::create_symlink(tmp.path() / "nowhere.desc", tmp.path() / "dangling.desc");
  ScopedCapture cap;
  DirObjectsLoader loader({tmp.path()});
  loader.load();
  EXPECT_THAT(names(loader), testing::ElementsAre("real.desc"));
  EXPECT_EQ(cap.capture().count("path is not file: " + (tmp.path() / "dangling.desc").string(), Level::Warn), 1u);
}

TEST(InstallerDirLoader, LinkBackToAnAncestorIsWalkedOnce) {
  TempDir tmp;
  const fs::path a = tmp.path() / "A";
  write_text(a / "a.desc", "a");
  write_text(a / "B" / "b.desc", "b");
  fs::create_directory_symlink(a, a / "B" / "loop");
  DirObjectsLoader loader({a});
  loader.load();
  EXPECT_THAT(names(loader), testing::UnorderedElementsAre("a.desc", "b.desc"));
}

TEST(InstallerDirLoader, LinkedFolderOutsideTheRootIsFollowed) {
  TempDir tmp;
  write_text(tmp.path() / "other" / "x.desc", "x");
  fs::create_directories(tmp.path() / "A");
  fs::create_directory_symlink(tmp.path() / "other", tmp.path() / "A" / "linked");
  DirObjectsLoader loader({tmp.path() / "A"});
  loader.load();
  EXPECT_THAT(names(loader), testing::ElementsAre("x.desc"));
}

}  // namespace

}  // namespace dir_loader_test
