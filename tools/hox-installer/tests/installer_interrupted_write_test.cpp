// Runs of the installer killed in the middle of a write, and the run after them: no
// temporary file stays, and the identity pair is whole (old or new) or made whole.
#include <filesystem>
#include <map>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "installer_test_support.h"
#include "quil_util/device/local_device.h"

namespace installer_interrupted_write_test {

namespace {

namespace fs = std::filesystem;
using hox_installer::test::ended_pid;
using hox_installer::test::read_text;
using hox_installer::test::run_installer;
using hox_installer::test::run_program;
using hox_installer::test::TempDir;
using hox_installer::test::write_text;
using testing::AnyOf;
using testing::HasSubstr;
using testing::Not;

// Every file under the folder whose name marks it as a temporary file of a write.
std::vector<std::string> temp_files(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.path().filename().string().find(".tmp.") != std::string::npos) out.push_back(e.path().string());
  }
  return out;
}

// A run that ends right after the start-up (bind mode refuses the port), so that the
// test sees only what the start-up did.
void run_until_started(const fs::path& root) {
  auto r = run_installer({"--root", root.string(), "--bind", "--port", "70000"});
  EXPECT_THAT(r.out, HasSubstr("invalid port: 70000"));
}

TEST(InstallerInterruptedWrites, TemporaryFilesOfEndedWritersAreRemovedByTheNextRun) {
  TempDir tmp;
  const fs::path etc = tmp.path() / "etc";
  const std::string gone = std::to_string(ended_pid());
  const fs::path dead_key = etc / "desc" / ("device.sec.tmp." + gone + ".0");
  const fs::path dead_config = etc / "gateway" / ("gateway.toml.tmp." + gone + ".3");
  // Pid 1 runs as long as the machine does: its write may still commit.
  const fs::path live = etc / "desc" / "device.sec.tmp.1.0";
  const fs::path not_temp = etc / "desc" / "notes.tmp.x.1";
  for (const auto& p : {dead_key, dead_config, live, not_temp}) write_text(p, "a complete private key");

  run_until_started(tmp.path());
  EXPECT_FALSE(fs::exists(dead_key));
  EXPECT_FALSE(fs::exists(dead_config));
  EXPECT_TRUE(fs::exists(live));
  EXPECT_TRUE(fs::exists(not_temp));
  EXPECT_THAT(hox_installer::test::installer_logs(tmp.path()),
              HasSubstr("removed temporary file of an interrupted write: " + dead_key.string()));
}

// The state of {root}/etc/desc: the current pair and the pairs moved aside, by stamp.
struct DescState {
  std::optional<std::string> desc, sec;
  std::map<std::string, std::pair<std::optional<std::string>, std::optional<std::string>>> moved;
};

DescState desc_state(const fs::path& dir) {
  DescState s;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    const std::string bytes = read_text(e.path());
    if (name == "device.desc") s.desc = bytes;
    if (name == "device.sec") s.sec = bytes;
    if (name.starts_with("device_")) {
      const std::string stamp = e.path().stem().string();
      if (e.path().extension() == ".desc") s.moved[stamp].first = bytes;
      if (e.path().extension() == ".sec") s.moved[stamp].second = bytes;
    }
  }
  return s;
}

// strace(1) kills the forced generation at the n-th call of each commit point (the
// renames, and the fsyncs that end each temporary file's write); after the next run the
// identity is whole or absent, so that --local works again without --force.
TEST(InstallerInterruptedWrites, AKillAtAnyCommitPointLeavesAPairTheNextRunCanUse) {
  if (!fs::exists("/usr/bin/strace")) GTEST_SKIP() << "strace not installed";
  TempDir base;
  run_installer({"--root", base.path().string(), "--local"});
  const DescState old = desc_state(base.path() / "etc" / "desc");
  ASSERT_TRUE(old.desc && old.sec);

  std::set<std::string> outcomes;
  for (const char* calls : {"rename,renameat,renameat2", "fsync,fdatasync"}) {
    for (int n = 1; n <= 20; ++n) {
      const std::string what = std::string(calls) + " #" + std::to_string(n);
      TempDir tmp;
      fs::create_directories(tmp.path() / "etc");
      fs::copy(base.path() / "etc" / "desc", tmp.path() / "etc" / "desc", fs::copy_options::recursive);
      auto killed = run_program({"/usr/bin/strace", "-f", "-qq", "-o", "/dev/null", std::string("-e") + "trace=" + calls,
                                 std::string("-e") + "inject=" + calls + ":signal=KILL:when=" + std::to_string(n),
                                 QUIL_HOX_INSTALLER, "--root", tmp.path().string(), "--local", "--force"});
      if (killed.code >= 0) break;  // the run got past every such call: no point is left

      // The next run, of any mode, finishes or clears what the kill left.
      run_until_started(tmp.path());
      const fs::path dir = tmp.path() / "etc" / "desc";
      EXPECT_EQ(temp_files(tmp.path() / "etc"), std::vector<std::string>()) << what;
      const bool has_desc = fs::exists(dir / "device.desc"), has_sec = fs::exists(dir / "device.sec");
      // Whole or absent (then --local makes a new one without --force), never half.
      ASSERT_EQ(has_desc, has_sec) << what;
      if (has_desc) {
        auto pair = quil_util::device::load_device(dir / "device.desc", dir / "device.sec");
        ASSERT_TRUE(pair) << what;
        EXPECT_TRUE(pair->first.desc.public_key == pair->second.public_key()) << what;
      }

      // The old pair is never split or lost: it is current, or moved aside whole.
      const DescState now = desc_state(dir);
      for (const auto& [stamp, files] : now.moved) {
        EXPECT_TRUE(files.first == old.desc && files.second == old.sec) << what << " " << stamp;
      }
      const bool old_current = now.desc == old.desc && now.sec == old.sec;
      EXPECT_TRUE(old_current || now.moved.size() == 1) << what;
      if (!old_current) {
        // Nothing stops a new identity now.
        EXPECT_TRUE(now.desc != old.desc && now.sec != old.sec) << what;
      }
      outcomes.insert(old_current ? "old pair" : has_desc ? "new pair" : "no pair");
    }
  }
  // Kills before the old pair moved, between the moves and the new pair's renames, and
  // between those two renames (the next run finishes the new pair).
  EXPECT_EQ(outcomes, (std::set<std::string>{"old pair", "new pair", "no pair"}));
}

}  // namespace

}  // namespace installer_interrupted_write_test
