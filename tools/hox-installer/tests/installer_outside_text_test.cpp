// Every TOML and JSON file the install road reads, nested far too deep in each form the
// reader recursed through: the program ends with a clear line naming the file, with its
// own exit code, never a crash; a broken debug.toml (wherever it is found) is passed over
// with a printed line and the install goes on.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "installer_test_support.h"
#include "quil_testing/deep_texts.h"

namespace installer_outside_text_test {

namespace {

namespace fs = std::filesystem;
using hox_installer::test::run_installer;
using hox_installer::test::write_text;
using testing::HasSubstr;

constexpr const char* kPackageCfg = R"({"scripts":{},"version":"1.2.3"})";

// The longest line of `text` that holds `needle`; empty when none does.
std::string line_with(const std::string& text, const std::string& needle) {
  std::istringstream in(text);
  std::string line, longest;
  while (std::getline(in, line)) {
    if (line.find(needle) != std::string::npos && line.size() > longest.size()) longest = line;
  }
  return longest;
}

struct FileCase {
  const char* file;
  bool json;
  // Puts the deep text where the program reads it (root, the working folder's parent).
  std::function<void(const fs::path& root, const fs::path& work, const std::string& text)> place;
  int code;
  // The line that says what was refused, given the root and the working folder.
  std::function<std::string(const fs::path& root, const fs::path& work)> line;
};

TEST(InstallerOutsideText, DeepFilesEndWithAClearLineNeverACrash) {
  if (!fs::exists(QUIL_PYTHON)) GTEST_SKIP() << "no python3";
  const auto refused = [](const char* what) { return std::string(what) + " nests deeper than 64 levels, refused"; };
  const FileCase cases[] = {
      {"system-config.toml", false,
       [](const fs::path& root, const fs::path&, const std::string& text) {
         write_text(root / "etc" / "hox-daemon" / "system-config.toml", text);
       },
       255,
       [&](const fs::path& root, const fs::path&) {
         return "file=" + (root / "etc" / "hox-daemon" / "system-config.toml").string() + ", " +
                refused("system-config.toml");
       }},
      {"etc/debug.toml", false,
       [](const fs::path& root, const fs::path&, const std::string& text) {
         write_text(root / "etc" / "debug.toml", text);
       },
       0,
       [&](const fs::path& root, const fs::path&) {
         return "parse log config failed! file=" + (root / "etc" / "debug.toml").string() + ", err=" +
                refused("debug.toml");
       }},
      // Looked for in the working folder's parent first: any folder above a run's.
      {"debug.toml above the working folder", false,
       [](const fs::path&, const fs::path& work, const std::string& text) {
         write_text(work.parent_path() / "debug.toml", text);
       },
       0,
       [&](const fs::path&, const fs::path& work) {
         return "parse log config failed! file=" + (work.parent_path() / "debug.toml").string() + ", err=" +
                refused("debug.toml");
       }},
      {"device-config.toml", false,
       [](const fs::path& root, const fs::path&, const std::string& text) {
         write_text(root / "repo_store" / "device-config.toml", text);
       },
       255, [&](const fs::path&, const fs::path&) { return refused("device-config.toml"); }},
      {"package.cfg", true,
       [](const fs::path& root, const fs::path&, const std::string& text) {
         ASSERT_TRUE(hox_installer::test::write_package_zip(
             root / "repo_store" / hox_installer::test::kLocalDaemonFid / "pkg.zip", {{"package.cfg", text}}));
       },
       255, [&](const fs::path&, const fs::path&) { return "err=" + refused("package.cfg"); }},
  };
  for (const auto& c : cases) {
    for (const auto& deep : c.json ? quil_testing::deep_json_texts() : quil_testing::deep_toml_texts()) {
      SCOPED_TRACE(std::string(c.file) + ", " + deep.form);
      hox_installer::test::TempDir tmp;
      const fs::path root = tmp.path() / "root";
      const fs::path work = tmp.path() / "work" / "sub";
      fs::create_directories(work);
      ASSERT_TRUE(hox_installer::test::seed_local_daemon_repo(root, {{"package.cfg", kPackageCfg}}));
      c.place(root, work, deep.text);
      auto run = run_installer({"--root", root.string(), "--target", "solo", "--no-start"}, {}, work);
      const std::string all = run.out + hox_installer::test::installer_logs(root);
      EXPECT_EQ(run.code, c.code) << run.err.substr(0, 3000);
      EXPECT_THAT(run.err, testing::Not(HasSubstr("Sanitizer")));
      const std::string line = line_with(all, c.line(root, work));
      ASSERT_FALSE(line.empty()) << c.line(root, work) << "\n" << all.substr(all.size() > 4000 ? all.size() - 4000 : 0);
      // The line quotes at most the start of the text.
      EXPECT_LT(line.size(), 1000u) << line.substr(0, 400);
      if (c.code == 0) {
        EXPECT_THAT(all, HasSubstr("init hox finished!!!"));
      }
    }
  }
}

}  // namespace

}  // namespace installer_outside_text_test
