#include "quil_util/util/path_util.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "quil_base/log/log.h"
#include "quil_platform/platform.h"
#include "quil_platform/process.h"

namespace path_test {

namespace fs = std::filesystem;
using namespace quil_util::util;

namespace {

// The root is fixed once per process, so every case runs in a fresh copy of this test
// program (a "threadsafe" death test re-executes it) and reports by exit code: 0 when
// all its checks held, else 1 with the failed checks on standard error.
class RootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The re-executed copy works in its parent's folder, passed down in the environment.
    if (const char* inherited = std::getenv(kDirEnv)) {
      dir_ = inherited;
      child_ = true;
      return;
    }
    dir_ = fs::temp_directory_path() /
           ("quil_root_" + std::to_string(quil_platform::current_pid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    ::setenv(kDirEnv, dir_.c_str(), 1);
  }
  void TearDown() override {
    if (child_) return;
    ::unsetenv(kDirEnv);
    fs::remove_all(dir_);
  }

  static constexpr const char* kDirEnv = "QUIL_ROOT_TEST_DIR";

  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  fs::path dir_;
  bool child_ = false;
};

struct Checks {
  bool ok = true;
  void operator()(bool cond, const std::string& what) {
    if (!cond) {
      std::fprintf(stderr, "CHECK FAILED: %s\n", what.c_str());
      ok = false;
    }
  }
  [[noreturn]] void finish() { quil_platform::process::exit_now(ok ? 0 : 1); }
};

TEST_F(RootTest, BindCreatesTheRootAndGettersDeriveFromIt) {
  fs::path root = dir_ / "a" / "b" / "root";
  fs::path out = dir_ / "stdout";
  EXPECT_EXIT(
      {
        Checks check;
        std::freopen(out.c_str(), "w", stdout);
        quil_base::log::ScopedCapture cap;
        auto r = bind_quil_root_path(root);
        std::fflush(stdout);
        check(r.has_value(), "bind succeeds");
        check(read(out).rfind("bind quil_root dir: " + root.string() + "\n", 0) == 0, "bind line printed first");
        check(fs::is_directory(root), "root created with parents");
        check(cap.capture().count("change quil root path to: " + root.string(), quil_base::log::Level::Info) == 1,
              "info line");
        check(get_quil_root_path() == root && get_quil_root_path_ref() == root, "root getters");
        check(get_log_dir("hox-daemon") == root / "log" / "hox-daemon", "log dir");
        check(get_etc_dir("app-manager") == root / "etc" / "app-manager", "etc dir");
        check(!fs::exists(root / "log") && !fs::exists(root / "etc"), "log and etc not created");
        check(get_temp_path() == root / "tmp" && fs::is_directory(root / "tmp"), "tmp created");
        check(get_service_data_dir("hox-control") == root / "data" / "hox-control" &&
                  fs::is_directory(root / "data" / "hox-control"),
              "service data created");
        // Created on every call: a removed folder comes back.
        fs::remove_all(root / "tmp");
        check(fs::is_directory(get_temp_path()), "tmp created again");
        check.finish();
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(RootTest, ARelativeRootIsBoundAsAnAbsolutePath) {
  fs::path out = dir_ / "stdout";
  EXPECT_EXIT(
      {
        Checks check;
        std::freopen(out.c_str(), "w", stdout);
        fs::current_path(dir_);
        (void)bind_quil_root_path("rel/root");
        std::fflush(stdout);
        // Another working folder later must not change what the root means.
        fs::current_path("/");
        const fs::path want = dir_ / "rel" / "root";
        check(get_quil_root_path() == want, "absolute root: " + get_quil_root_path().string());
        check(get_etc_dir("x") == want / "etc" / "x", "derived paths are absolute");
        check(read(out) == "bind quil_root dir: " + want.string() + "\n", "bind line: " + read(out));
        check(fs::is_directory(want), "created where the working folder was");
        check.finish();
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(RootTest, TheRootIsFixedOnce) {
  fs::path root = dir_ / "root";
  const std::string kPanic = "internal error: entered unreachable code: change quil root after been inited! ";
  // A second bind, even of the same path.
  EXPECT_DEATH(
      {
        (void)bind_quil_root_path(root);
        (void)bind_quil_root_path(root);
      },
      kPanic + root.string());
  // A bind after a getter fixed the root.
  EXPECT_DEATH(
      {
        (void)bind_quil_root_path(root);
        (void)get_temp_path();
        (void)bind_quil_root_path(dir_ / "other");
      },
      kPanic + (dir_ / "other").string());
}

TEST_F(RootTest, AnUncreatableRootIsReportedButTheGettersStillAnswer) {
  std::ofstream(dir_ / "file") << "x";
  fs::path root = dir_ / "file" / "root";  // below a plain file: cannot be created
  EXPECT_EXIT(
      {
        Checks check;
        quil_base::log::ScopedCapture cap;
        auto r = bind_quil_root_path(root);
        check(!r.has_value(), "bind reports the failure");
        check(r.error().msg().rfind("create quil root dir failed! dir=" + root.string() + ", err=", 0) == 0,
              "message: " + r.error().msg());
        check(cap.capture().count("create quil root dir failed! dir=" + root.string(), quil_base::log::Level::Error) == 1,
              "error line");
        check(get_quil_root_path() == root, "the bind still holds");
        check(get_temp_path() == root / "tmp", "tmp path");
        check(get_service_data_dir("x") == root / "data" / "x", "data path");
        check(cap.capture().count("create tmp dir failed! dir=" + (root / "tmp").string(), quil_base::log::Level::Error) == 1,
              "tmp error line");
        check(cap.capture().count("create service data dir failed! dir=" + (root / "data" / "x").string(),
                                  quil_base::log::Level::Error) == 1,
              "data error line");
        check.finish();
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace

}  // namespace path_test
