// Waits on a meta service that accepts a connection and never answers: the device
// configuration's meta source and --local's registration each say every 10 s (on the
// project clock) what they wait for and when they give up, while the exchange is stuck
// in the HTTP client on the blocking pool.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>

#include "../../../service/hox-daemon/tests/daemon_test_support.h"
#include "hox_daemon/config/system_config.h"
#include "hox_daemon/config_repo/meta.h"
#include "hox_daemon/config_repo/meta_chain.h"
#include "hox_daemon/util/async_util.h"
#include "hox_daemon/util/wait_progress.h"
#include "hox_installer/asset.h"
#include "hox_installer/desc_gen.h"
#include "hox_installer/desc_upload.h"
#include "installer_test_support.h"
#include "quil_base/base/clock.h"
#include "quil_base/log/log.h"
#include "quil_base/objects/object_impl/device.h"
#include "quil_meta_lib/client.h"
#include "quil_util/device/local_device_manager.h"
#include "quil_base/async/timer.h"

namespace installer_waits_test {

namespace {

namespace fs = std::filesystem;
using hox_daemon::test::PythonServer;
using testing::HasSubstr;
using testing::StartsWith;
using namespace std::chrono_literals;

// Stops the server (its held connections close, so the stuck exchange fails) and waits
// for the task, however the test ends.
template <class T>
struct StopServer {
  std::unique_ptr<PythonServer>& server;
  std::future<T>& task;
  ~StopServer() {
    server.reset();
    if (task.valid()) task.wait();
  }
};

// The messages of the captured records that start with `line`.
std::vector<std::string> lines_of(quil_base::log::ScopedCapture& cap, const std::string& line) {
  std::vector<std::string> out;
  for (const auto& e : cap.capture().entries())
    if (e.message.starts_with(line)) out.push_back(e.message);
  return out;
}

// Moves the clock 10 s at a time, twice, and sees a progress line after each step.
void expect_two_reports(quil_base::base::ManualClock& clock, quil_base::log::ScopedCapture& cap, const std::string& line) {
  for (int n = 1; n <= 2; ++n) {
    ASSERT_TRUE(clock.wait_deadline(10s)) << n;
    ASSERT_TRUE(clock.advance_and_wake(10s)) << n;
    ASSERT_TRUE(hox_daemon::test::eventually([&] { return lines_of(cap, line).size() == size_t(n); }))
        << n << ": " << cap.capture().count("still waiting for ");
  }
  auto lines = lines_of(cap, line);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], StartsWith(line + "10s since "));
  EXPECT_THAT(lines[1], StartsWith(line + "20s since "));
}

TEST(InstallerWaits, AMetaServiceThatNeverAnswersIsReportedEveryTenSeconds) {
  if (!hox_daemon::test::have_python()) GTEST_SKIP() << "no python3";
  hox_daemon::test::TempDir tmp;
  const fs::path accepted = tmp.path() / "accepted";
  auto server = std::make_unique<PythonServer>(tmp, hox_daemon::test::silent_server_script(accepted));
  ASSERT_NE(server->port(), 0);
  // The owner descriptor of the default target's service list.
  const fs::path root = tmp.path() / "root";
  ASSERT_TRUE(hox_installer::asset::extract_all(root, {}));
  auto client = quil_meta_lib::MetaClient::new_with_url(server->base());
  ASSERT_TRUE(client);
  auto source = std::make_shared<hox_daemon::config_repo::MetaChainSource>(client->with_timeout(120s), root / "etc/desc");
  hox_daemon::config_repo::MetaRepoSettings settings;
  settings.config = [] {
    auto c = std::make_shared<hox_daemon::config::SystemConfig>();
    c->config_desc = "quil_repo";
    c->target = "x86_64-unknown-linux-gnu";
    return std::shared_ptr<const hox_daemon::config::SystemConfig>(c);
  };
  // The pauses after failed connections (once the server is gone) pass at once.
  settings.sleep = [](std::chrono::milliseconds) -> asio::awaitable<void> { co_return; };
  hox_daemon::config_repo::DeviceConfigMetaRepo repo(source, settings);

  quil_base::base::ScopedManualClock clock;
  quil_base::log::ScopedCapture cap;
  const auto deadline = quil_base::async::mono_now() + 300s;
  // The read in progress ends the fetch when it gives up (it is not retried): that end,
  // before the caller's, is the one announced.
  const std::string read_ends = hox_daemon::util::time_of_day_at(quil_base::async::mono_now() + 120s);
  const std::string caller_ends = hox_daemon::util::time_of_day_at(deadline);
  auto fetch = std::async(std::launch::async, [&] { return hox_daemon::util::block_on(repo.fetch_until(deadline)); });
  StopServer<quil_base::Result<std::string>> stop{server, fetch};
  ASSERT_TRUE(hox_daemon::test::eventually([&] { return fs::exists(accepted); }));
  expect_two_reports(*clock, cap, "still waiting for the meta chain's service list (attempt 1 of 4): ");
  auto lines = lines_of(cap, "still waiting for ");
  ASSERT_FALSE(lines.empty());
  EXPECT_THAT(lines[0], testing::EndsWith(", this read gives up at " + read_ends +
                                          " and that ends the fetch (a read past its limit is not retried, a failed "
                                          "connection is), gives up at " +
                                          caller_ends));
  server.reset();
  auto r = fetch.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), quil_base::ErrorCode::HttpError) << r.error().to_string();
}

TEST(InstallerWaits, ARegistrationOnASilentMetaServiceIsReportedEveryTenSeconds) {
  if (!hox_daemon::test::have_python()) GTEST_SKIP() << "no python3";
  hox_daemon::test::TempDir tmp;
  const fs::path accepted = tmp.path() / "accepted";
  auto server = std::make_unique<PythonServer>(tmp, hox_daemon::test::silent_server_script(accepted));
  ASSERT_NE(server->port(), 0);
  const fs::path root = tmp.path() / "root";
  quil_util::device::LocalDeviceManager devices(root / "etc" / "desc");
  hox_installer::DeviceDescGenerator gen(root, devices);
  ASSERT_TRUE(gen.generate(false));
  auto entry = devices.load("device");
  ASSERT_TRUE(entry && entry->private_key);
  const char* before = std::getenv("QUIL_META_URL");
  const std::string saved = before ? before : "";
  ::setenv("QUIL_META_URL", server->base().c_str(), 1);
  struct Restore {
    const char* before;
    std::string saved;
    ~Restore() {
      if (before) ::setenv("QUIL_META_URL", saved.c_str(), 1);
      else ::unsetenv("QUIL_META_URL");
    }
  } restore{before, saved};

  quil_base::base::ScopedManualClock clock;
  quil_base::log::ScopedCapture cap;
  auto upload = std::async(std::launch::async, [&] {
    return hox_installer::desc_upload::create_desc_on_meta(entry->device, *entry->private_key);
  });
  StopServer<quil_base::Result<std::string>> stop{server, upload};
  ASSERT_TRUE(hox_daemon::test::eventually([&] { return fs::exists(accepted); }));
  auto id = quil_base::objects::object_impl::device_id(entry->device.desc);
  ASSERT_TRUE(id);
  expect_two_reports(*clock, cap,
                     "still waiting for the meta service " + server->base() + " to register device " + id->to_string() + ": ");
  auto lines = lines_of(cap, "still waiting for ");
  ASSERT_FALSE(lines.empty());
  EXPECT_THAT(lines[0], HasSubstr(", each request gives up after 60s, the registration at the latest at "));
  server.reset();
  auto r = upload.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), quil_base::ErrorCode::HttpError) << r.error().to_string();
}

}  // namespace

}  // namespace installer_waits_test
