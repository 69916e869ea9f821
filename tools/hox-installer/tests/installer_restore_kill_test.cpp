// hox-installer --bind with a restore of a normal backup (key data with the node's whole
// identity, 500 chunks) that the process does not survive: killed with SIGKILL at a
// point the test names (the test build's kill points), or at random moments. The node
// never counts as bound by half a restore, and the next --bind runs the restore again
// to its end: every chunk in the chunk cache and the tracker, the node bound.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <random>
#include <regex>
#include <thread>

#include <nlohmann/json.hpp>

#include "../../../service/hox-control/tests/bind_test_support.h"
#include "../../../service/hox-control/tests/restore_identity_support.h"
#include "hox_control/bind.h"
#include "installer_test_support.h"
#include "quil_platform/fs.h"
#include "quil_testing/command.h"
#include "quil_testing/eventually.h"
#include "quil_testing/reserved_port.h"

namespace installer_restore_kill_test {

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

constexpr size_t kChunks = 500;

// One run of the bind mode on `root`, with extra environment settings.
struct BindRun {
  BindRun(const fs::path& root, const fs::path& out_dir, const std::vector<std::string>& env) : out(out_dir / "out") {
    port = reserved.port();
    EXPECT_NE(port, 0) << reserved.failure();
    std::vector<std::string> argv = {"/usr/bin/env", "QUIL_RESTORE_ALLOW_LOCAL_HOSTS=1"};
    argv.insert(argv.end(), env.begin(), env.end());
    for (const std::string& a :
         {std::string(QUIL_HOX_INSTALLER), std::string("--bind"), std::string("--root"), root.string(),
          std::string("--port"), std::to_string(port), std::string("--ipv4-only")})
      argv.push_back(a);
    quil_platform::process::Command cmd(argv);
    cmd.stdout_file = out;
    cmd.stderr_file = out_dir / "err";
    auto c = quil_platform::process::spawn(cmd);
    EXPECT_TRUE(c.has_value());
    if (c) child.emplace(std::move(*c));
  }
  // The access token of the bind code, once printed; empty when the run ended first.
  std::string token() {
    std::string token;
    bool ended = false;
    (void)quil_testing::eventually([&] {
      std::smatch tok;
      const std::string now = bind_test::read_text(out);
      if (now.find("\u2588") != std::string::npos &&
          std::regex_search(now, tok, std::regex("\"access_token\": \"([A-Za-z0-9]{12})\"")))
        token = tok[1];
      else if (auto st = child->try_wait(); st && *st)
        ended = true;
      return !token.empty() || ended;
    }, std::chrono::seconds(60));
    return token;
  }
  std::string url(const std::string& path, const std::string& token) const {
    return "'http://127.0.0.1:" + std::to_string(port) + path + "?access_token=" + token + "'";
  }
  fs::path out;
  const quil_testing::ReservedPort reserved;
  uint16_t port = 0;
  std::optional<quil_platform::process::Child> child;
};

class RestoreKill : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(www());
    restore_identity::build(www() / "backup", bind_test::base_material(), kChunks, restore_identity::Identity::Whole);
    server_ = std::make_unique<restore_identity::ArchiveServer>(www());
  }
  fs::path www() const { return tmp_.path() / "www"; }
  fs::path root() const { return tmp_.path() / "root"; }
  bool post_restore(BindRun& run, const std::string& token) {
    bind_test::write_text(tmp_.path() / "body.json",
                          R"({"id":"r1","remote_archive":")" + server_->location("backup") + R"("})");
    std::string reply;
    bind_test::curl("--noproxy '*' -X POST --data-binary @" + (tmp_.path() / "body.json").string() + " " +
                        run.url("/restore", token),
                    &reply);
    return bind_test::parse_reply(reply).status == 200;
  }
  // What a start finds on the disk after the kill: never a binding.
  void expect_unbound_on_disk(const std::string& what) {
    const fs::path d = root() / "etc" / "desc";
    auto state = hox_control::BindState::create(d / "device.desc", d / "device.sec", d / "ext_info");
    (void)state->load();
    EXPECT_FALSE(state->is_bind()) << what;
  }
  // A second --bind: the service starts again (the node is not bound), the restore runs
  // again and the app, polling once a second, reads its final status; then the run
  // ends 0 and everything is in place.
  void rerun_to_completion(const std::string& what) {
    const fs::path dir = tmp_.path() / ("rerun-" + std::to_string(++reruns_));
    fs::create_directories(dir);
    BindRun run(root(), dir, {});
    const std::string token = run.token();
    ASSERT_FALSE(token.empty()) << what << ": the re-run did not start the service\n" << bind_test::read_text(run.out);
    EXPECT_THAT(bind_test::read_text(run.out), Not(HasSubstr("HOX bind already!"))) << what;
    ASSERT_TRUE(post_restore(run, token)) << what;
    nlohmann::json last;
    std::optional<quil_platform::process::ExitStatus> ended;
    for (int i = 0; i < 600 && !ended; ++i) {
      if (auto st = run.child->try_wait(); st && *st) {
        ended = *st;
        break;
      }
      std::string got;
      bind_test::curl("--noproxy '*' " + run.url("/restore/r1", token), &got);
      auto r = bind_test::parse_reply(got);
      if (r.status == 200) last = nlohmann::json::parse(r.body, nullptr, false);
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    ASSERT_TRUE(ended) << what;
    EXPECT_EQ(ended->code.value_or(-1), 0) << what;
    EXPECT_EQ(last["phase"], "Complete") << what << ": " << last.dump();
    EXPECT_TRUE(last["result"].contains("Ok")) << what << ": " << last.dump();
    EXPECT_EQ(chunk_files(), kChunks) << what;
    EXPECT_EQ(tracker_rows(), kChunks) << what;
    EXPECT_EQ(temp_files(), 0u) << what << ": a temporary file of the killed run is left";
    EXPECT_FALSE(fs::exists(root() / "tmp" / "restore" / "r1")) << what;
    EXPECT_FALSE(fs::exists(root() / "etc" / "desc.restore" / "r1")) << what;
    const quil_testing::ReservedPort again_port;
    ASSERT_NE(again_port.port(), 0) << again_port.failure();
    auto again = hox_installer::test::run_installer({"--bind", "--root", root().string(), "--port",
                                                     std::to_string(again_port.port())});
    EXPECT_THAT(again.out, HasSubstr("HOX bind already!")) << what;
  }
  size_t chunk_files() const {
    size_t n = 0;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root() / "data" / "chunk-cache" / "default", ec);
         !ec && it != fs::recursive_directory_iterator(); ++it)
      n += it->is_regular_file() && !quil_platform::fs::parse_temp_file_name(it->path().filename().string()) ? 1 : 0;
    return n;
  }
  // Temporary files of writes that never committed, anywhere under data/ and etc/.
  size_t temp_files() const {
    return quil_platform::fs::stale_temp_files(root() / "data").size() +
           quil_platform::fs::stale_temp_files(root() / "etc").size();
  }
  size_t tracker_rows() const {
    std::string out;
    quil_testing::run("sqlite3 " + quil_testing::sh_quote((root() / "data" / "tracker-cache" / "data.db").string()) +
                          " 'select count(distinct id) from tracker'",
                      &out);
    return out.empty() ? 0 : std::stoul(out);
  }

  bind_test::TempDir tmp_;
  std::unique_ptr<restore_identity::ArchiveServer> server_;
  int reruns_ = 0;
};

}  // namespace

// Killed after the key data (the identity files with them), in the middle of the
// chunks, and between the renames that put the restored identity in place.
TEST_F(RestoreKill, AKilledRestoreRunsAgainToItsEnd) {
  for (const std::string point : {"key-data", "chunk:250", "identity-rename:4"}) {
    fs::remove_all(root());
    const fs::path dir = tmp_.path() / ("kill-" + point.substr(0, point.find(':')));
    fs::create_directories(dir);
    BindRun run(root(), dir, {"QUIL_RESTORE_KILL_AT=" + point});
    const std::string token = run.token();
    ASSERT_FALSE(token.empty()) << point << bind_test::read_text(run.out);
    ASSERT_TRUE(post_restore(run, token)) << point;
    auto st = run.child->wait_for(std::chrono::seconds(300));
    ASSERT_TRUE(st && *st) << point << ": the run was not killed";
    EXPECT_EQ((*st)->signal, SIGKILL) << point;
    EXPECT_THAT(bind_test::read_text(run.out), Not(HasSubstr("HOX bind success!"))) << point;
    expect_unbound_on_disk(point);
    rerun_to_completion(point);
  }
}

// kill -9 at random moments of the restore (QUIL_RESTORE_KILL_TRIALS=<n> runs it, n
// trials; not part of the usual suite): each trial's re-run must complete with every
// chunk. The count of those that did is printed.
TEST_F(RestoreKill, RandomKillTrials) {
  const char* n_text = std::getenv("QUIL_RESTORE_KILL_TRIALS");
  if (!n_text) GTEST_SKIP() << "set QUIL_RESTORE_KILL_TRIALS to run";
  const int trials = std::atoi(n_text);
  std::mt19937 rng(std::random_device{}());
  // How long a whole restore takes here: kill moments spread over it.
  double whole_ms = 0;
  {
    fs::remove_all(root());
    const fs::path dir = tmp_.path() / "timing";
    fs::create_directories(dir);
    BindRun run(root(), dir, {});
    const std::string token = run.token();
    ASSERT_FALSE(token.empty());
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(post_restore(run, token));
    (void)quil_testing::eventually([&] {
      std::string got;
      bind_test::curl("--noproxy '*' " + run.url("/restore/r1", token), &got);
      auto j = nlohmann::json::parse(bind_test::parse_reply(got).body, nullptr, false);
      return j.is_object() && j["phase"] == "Complete";
    }, std::chrono::seconds(300));
    whole_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    (void)run.child->wait_for(std::chrono::seconds(60));
  }
  int killed = 0, completed = 0, bound_after_kill = 0, after_key_data = 0;
  for (int t = 0; t < trials; ++t) {
    fs::remove_all(root());
    const fs::path dir = tmp_.path() / ("trial-" + std::to_string(t));
    fs::create_directories(dir);
    BindRun run(root(), dir, {});
    const std::string token = run.token();
    ASSERT_FALSE(token.empty());
    ASSERT_TRUE(post_restore(run, token));
    const auto at = std::chrono::microseconds(
        int64_t(std::uniform_real_distribution<double>(0, whole_ms * 1.1)(rng) * 1000));
    std::this_thread::sleep_for(at);
    (void)run.child->kill();
    auto st = run.child->wait();
    if (st && st->signal == SIGKILL) ++killed;
    // Where the kill came: the key data staged yet, how many chunks had landed, temporary
    // files cut off.
    const bool staged = fs::exists(root() / "etc" / "desc.restore" / "r1" / "device.desc");
    after_key_data += staged ? 1 : 0;
    const size_t landed = chunk_files();
    const size_t temps = temp_files();
    const fs::path d = root() / "etc" / "desc";
    auto state = hox_control::BindState::create(d / "device.desc", d / "device.sec", d / "ext_info");
    (void)state->load();
    if (state->is_bind()) {
      // The kill came after the restore's last step: it had finished.
      ++bound_after_kill;
      if (chunk_files() == kChunks && tracker_rows() == kChunks) ++completed;
      std::printf("trial %d: kill at %.0f ms, bound, chunks %zu rows %zu\n", t, at.count() / 1000.0, chunk_files(),
                  tracker_rows());
      continue;
    }
    const int failures_before = ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
    rerun_to_completion("trial " + std::to_string(t));
    const bool ok = ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count() ==
                    failures_before;
    completed += ok ? 1 : 0;
    std::printf("trial %d: kill at %.0f ms (key data staged %d, chunks landed %zu, temporary files %zu), re-run %s, "
                "chunks %zu rows %zu\n",
                t, at.count() / 1000.0, staged ? 1 : 0, landed, temps, ok ? "completed" : "FAILED", chunk_files(),
                tracker_rows());
    std::fflush(stdout);
  }
  std::printf("kill trials: %d, killed %d, after the key data %d, bound at the kill (restore had finished) %d, "
              "complete with every chunk %d (restore %.0f ms)\n",
              trials, killed, after_key_data, bound_after_kill, completed, whole_ms);
  std::fflush(stdout);
  EXPECT_EQ(completed, trials);
}

}  // namespace installer_restore_kill_test
