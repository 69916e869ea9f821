// A restore whose key data hold the node's identity files: they count as a bind only
// once the restore has ended and they form a whole identity that passes the bind's
// checks; the bind monitor (running fast here) never takes a half-restored set.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "bind_test_support.h"
#include "hox_control/controller.h"
#include "quil_backup/testing/kill_point.h"
#include "quil_base/base/clock.h"
#include "quil_testing/eventually.h"
#include "restore_identity_support.h"

#include <condition_variable>
#include <future>
#include <mutex>

namespace restore_identity_test {

using namespace hox_control;
using namespace bind_test;
using ::testing::StartsWith;

namespace {

constexpr size_t kChunks = 500;

class RestoreIdentity : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(tmp_.path() / "www");
    server_ = std::make_unique<restore_identity::ArchiveServer>(tmp_.path() / "www");
    ControllerConfig config;
    config.root = tmp_.path() / "root";
    config.executor = rt_.io().get_executor();
    config.hosts = [] { return quil_base::Result<quil_util::net::SystemHostInfo>(quil_util::net::SystemHostInfo{}); };
    config.token_file = tmp_.path() / "token";
    // A pass every 10 ms: any moment of the restore at which the identity files look
    // complete is seen.
    config.monitor_interval = std::chrono::milliseconds(10);
    config.restore_allow_local_archive_hosts = true;
    controller_ = HoxController::create(std::move(config));
    iface_ = controller_->init(HoxControlParam{0, std::nullopt, 3, ControlAddrType::V4, true});
    ASSERT_TRUE(rt_.await(controller_->start(iface_)).has_value());
    base_ = "http://" + iface_.addrs[0].to_string();
    token_ = "?access_token=" + *iface_.access_token;
  }
  Reply request(const std::string& method, const std::string& path, const std::string& body = {}) {
    return curl_request(tmp_.path(), base_, token_, method, path, body);
  }
  // Starts the restore of the archive built under www/<rel> and follows it to its
  // end. While it runs, the node counts as bound only once every chunk has landed.
  nlohmann::json restore(const std::string& rel) {
    Reply created = request("POST", "/restore",
                            R"({"id":"r1","remote_archive":")" + server_->location(rel) + R"(","password":"ignored"})");
    EXPECT_EQ(created.status, 200) << created.body;
    nlohmann::json st;
    (void)quil_testing::eventually([&] {
      const bool bound_before = controller_->bind_state()->is_bind();
      Reply r = request("GET", "/restore/r1");
      st = nlohmann::json::parse(r.body, nullptr, false);
      // Every chunk the archive announces: its data chunks and those of the identity
      // files it carries.
      if (bound_before && st["phase"] == "Restore") {
        const auto& status = st["restore_status"];
        EXPECT_GE(status["stat"]["chunks"]["count"], kChunks) << st.dump();
        EXPECT_EQ(status["complete"]["chunks"]["count"], status["stat"]["chunks"]["count"])
            << "the node counted as bound before the restore had written every chunk: " << st.dump();
      }
      return st["phase"] == "Complete";
    }, std::chrono::seconds(120));
    return st;
  }
  fs::path desc_dir() const { return tmp_.path() / "root" / "etc" / "desc"; }
  // Waits until no restore runs, without reading any status.
  bool wait_restore_ended() {
    return quil_testing::eventually([&] { return !controller_->restore_running(); }, std::chrono::seconds(60));
  }
  Reply create(const std::string& rel, const std::string& id = "r1") {
    return request("POST", "/restore", R"({"id":")" + id + R"(","remote_archive":")" + server_->location(rel) + R"("})");
  }

  TempDir tmp_;
  std::unique_ptr<restore_identity::ArchiveServer> server_;
  Runtime rt_;
  std::shared_ptr<HoxController> controller_;
  ControlInterface iface_;
  std::string base_;
  std::string token_;
};

size_t files_under(const fs::path& dir) {
  size_t n = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator(); ++it)
    n += it->is_regular_file() ? 1 : 0;
  return n;
}

}  // namespace

// A normal backup of a bound node: every chunk lands, the status reaches Complete with
// success, and then the restored identity binds the node as the device it names.
TEST_F(RestoreIdentity, AWholeIdentityBindsOnceTheRestoreHasEnded) {
  const Material& m = base_material();
  restore_identity::build(tmp_.path() / "www" / "whole", m, kChunks, restore_identity::Identity::Whole);
  auto st = restore("whole");
  ASSERT_EQ(st["phase"], "Complete") << st.dump();
  EXPECT_TRUE(st["result"].contains("Ok")) << st.dump();
  EXPECT_EQ(files_under(tmp_.path() / "root" / "data" / "chunk-cache" / "default"), kChunks);
  ASSERT_TRUE(quil_testing::eventually([&] { return controller_->bind_state()->is_bind(); }));
  EXPECT_FALSE(controller_->restore_running());
  BindInfo info = controller_->bind_state()->get_info();
  EXPECT_EQ(info.device_id, quil_base::objects::object_impl::device_id(m.device.desc)->to_string());
  EXPECT_EQ(info.owner_id, m.owner.calculate_id()->to_string());
  EXPECT_EQ(info.index, 7);
  // A bound node refuses a second bind.
  Reply again = request("POST", "/bind", m.body_json());
  EXPECT_EQ(nlohmann::json::parse(again.body)["result"], 5);
}

// Identity files that do not form a whole, consistent identity (a device.sec that is
// not the device's key, no owner files) never bind the node: the restore's status
// reports why, and the files are moved aside where nothing takes them for a bind.
TEST_F(RestoreIdentity, ABrokenIdentityLeavesTheNodeUnbound) {
  const Material& m = base_material();
  restore_identity::build(tmp_.path() / "www" / "broken", m, kChunks, restore_identity::Identity::Broken);
  auto st = restore("broken");
  ASSERT_EQ(st["phase"], "Complete") << st.dump();
  ASSERT_TRUE(st["result"].contains("Err")) << st.dump();
  EXPECT_EQ(st["result"]["Err"]["code"], quil_base::ErrorCode(quil_base::ErrorCode::InvalidData).to_string());
  EXPECT_THAT(st["result"]["Err"]["msg"].get<std::string>(),
              StartsWith("restored identity files are not a whole, consistent identity, the node stays unbound! "));
  EXPECT_EQ(files_under(tmp_.path() / "root" / "data" / "chunk-cache" / "default"), kChunks);
  EXPECT_FALSE(controller_->bind_state()->is_bind());
  EXPECT_FALSE(fs::exists(desc_dir() / "device.desc"));
  EXPECT_FALSE(fs::exists(desc_dir() / "device.sec"));
  size_t backups = 0;
  for (const auto& e : fs::directory_iterator(desc_dir()))
    backups += e.path().filename().string().starts_with("device.") ? 1 : 0;
  EXPECT_EQ(backups, 2u);
  // The owner's app can still bind the node.
  Reply bound = request("POST", "/bind", m.body_json());
  EXPECT_EQ(nlohmann::json::parse(bound.body)["result"], 0) << bound.body;
  EXPECT_TRUE(controller_->bind_state()->is_bind());
}

// A restore aborted in its chunk phase, after its key data brought an identity (here
// a key of another device, no owner files): nothing of that identity is left where it
// would count, the node stays unbound, and the next restore runs to its end.
TEST_F(RestoreIdentity, AnAbortInTheChunkPhaseLeavesTheNodeUnbound) {
  const Material& m = base_material();
  restore_identity::build(tmp_.path() / "www" / "broken", m, kChunks, restore_identity::Identity::Broken);
  restore_identity::build(tmp_.path() / "www" / "whole", m, kChunks, restore_identity::Identity::Whole);
  // The restore stops at its 100th chunk until the DELETE has been taken.
  std::mutex mu;
  std::condition_variable cv;
  bool held = false, release = false;
  size_t chunks = 0;
  quil_backup::testing::set_point_hook([&](std::string_view point) {
    if (point != "chunk" || ++chunks != 100) return;
    std::unique_lock lk(mu);
    held = true;
    cv.notify_all();
    cv.wait(lk, [&] { return release; });
  });
  ASSERT_EQ(create("broken").status, 200);
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(60), [&] { return held; }));
  }
  EXPECT_TRUE(fs::exists(controller_->restore_stage_root() / "r1" / "device.sec"));
  auto cancelled = std::async(std::launch::async, [&] { return request("DELETE", "/restore/r1"); });
  // The task leaves the list before its run is stopped.
  (void)quil_testing::eventually([&] { return request("GET", "/restore/tasks").body == "[]"; });
  {
    std::lock_guard lk(mu);
    release = true;
  }
  cv.notify_all();
  EXPECT_EQ(cancelled.get().status, 200);
  quil_backup::testing::set_point_hook(nullptr);

  EXPECT_FALSE(controller_->bind_state()->is_bind());
  EXPECT_FALSE(fs::exists(desc_dir() / "device.desc"));
  EXPECT_FALSE(fs::exists(desc_dir() / "device.sec"));
  EXPECT_FALSE(fs::exists(controller_->restore_stage_root() / "r1"));
  EXPECT_FALSE(fs::exists(tmp_.path() / "root" / "tmp" / "restore" / "r1"));
  // A controller that starts on what is left (as the next --bind would) is unbound too.
  auto st = BindState::create(desc_dir() / "device.desc", desc_dir() / "device.sec", desc_dir() / "ext_info");
  (void)st->load();
  EXPECT_FALSE(st->is_bind());

  auto done = restore("whole");
  ASSERT_EQ(done["phase"], "Complete") << done.dump();
  EXPECT_TRUE(done["result"].contains("Ok")) << done.dump();
  EXPECT_EQ(files_under(tmp_.path() / "root" / "data" / "chunk-cache" / "default"), kChunks);
  EXPECT_TRUE(controller_->bind_state()->is_bind());
}

// Key data that bring device.desc alone hold no identity: the restore's result is its
// data's, and the lone file is set aside, the node's own device.desc left as it was.
TEST_F(RestoreIdentity, ALoneDeviceDescIsSetAside) {
  const Material& m = base_material();
  restore_identity::build(tmp_.path() / "www" / "lone", m, kChunks, restore_identity::Identity::LoneDesc);
  write_text(desc_dir() / "device.desc", "the node's own");
  auto st = restore("lone");
  ASSERT_EQ(st["phase"], "Complete") << st.dump();
  EXPECT_TRUE(st["result"].contains("Ok")) << st.dump();
  EXPECT_EQ(files_under(tmp_.path() / "root" / "data" / "chunk-cache" / "default"), kChunks);
  EXPECT_EQ(read_text(desc_dir() / "device.desc"), "the node's own");
  EXPECT_FALSE(controller_->bind_state()->is_bind());
  std::vector<std::string> aside;
  for (const auto& e : fs::directory_iterator(desc_dir()))
    if (e.path().filename().string().starts_with("device.desc.")) aside.push_back(read_text(e.path()));
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(aside[0], std::string(reinterpret_cast<const char*>(m.device.encode_to_vec()->data()),
                                   m.device.encode_to_vec()->size()));
}

// Once a restore has ended, the service waits for its final status to be read, at most
// the grace time on the project clock.
TEST_F(RestoreIdentity, TheFinalStatusIsAwaitedForTheGraceTime) {
  const Material& m = base_material();
  restore_identity::build(tmp_.path() / "www" / "whole", m, 20, restore_identity::Identity::Whole);
  ASSERT_EQ(create("whole").status, 200);
  ASSERT_TRUE(wait_restore_ended());
  quil_base::base::ScopedManualClock clock;
  constexpr auto kGrace = std::chrono::seconds(37);  // no other timer of the service has this length
  // Nobody reads: the wait ends when the grace time has passed.
  auto unread = std::async(std::launch::async, [&] { return controller_->wait_restore_status_read(kGrace); });
  ASSERT_TRUE(clock->wait_deadline(kGrace));
  EXPECT_EQ(unread.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  ASSERT_TRUE(clock->advance_and_wake(kGrace));
  EXPECT_FALSE(unread.get());
  // The app reads the final status: the wait ends at once, before the grace time.
  auto read = std::async(std::launch::async, [&] { return controller_->wait_restore_status_read(kGrace); });
  ASSERT_TRUE(clock->wait_deadline(kGrace));
  Reply r = request("GET", "/restore/r1");
  auto st = nlohmann::json::parse(r.body);
  EXPECT_EQ(st["phase"], "Complete");
  EXPECT_TRUE(st["result"].contains("Ok")) << r.body;
  EXPECT_TRUE(read.get());
  // Read once is enough.
  EXPECT_TRUE(controller_->wait_restore_status_read(kGrace));
}

}  // namespace restore_identity_test
