#include "quil_util/util/system_info.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "quil_base/base/clock.h"
#include "quil_base/log/log.h"

namespace system_info_test {

namespace si = quil_platform::sysinfo;
using namespace std::chrono_literals;
using quil_base::log::Level;
using quil_base::log::ScopedCapture;
using quil_util::util::SystemInfo;
using quil_util::util::SystemInfoManager;

namespace {

// Figures that change with every refresh, so a read shows which refresh it saw.
struct FakeState {
  std::atomic<int> refreshes{0};
  std::optional<std::string> host = "node-1";
  std::vector<si::NetworkData> nets;
  std::vector<si::DiskData> disks;
};

class FakeService : public si::SystemInfoService {
 public:
  explicit FakeService(std::shared_ptr<FakeState> s) : s_(std::move(s)) {}
  void refresh_all() override { ++s_->refreshes; }
  uint64_t total_memory() const override { return 1000u * uint64_t(s_->refreshes.load()); }
  uint64_t available_memory() const override { return 400; }
  float global_cpu_usage() const override { return 12.5f; }
  const std::vector<si::NetworkData>& networks() const override { return s_->nets; }
  const std::vector<si::DiskData>& disks() const override { return s_->disks; }
  std::optional<std::string> host_name() const override { return s_->host; }
  uint64_t boot_time() const override { return 1700000000; }
  uint64_t uptime() const override { return 3600; }

 private:
  std::shared_ptr<FakeState> s_;
};

constexpr auto kFirstWait = 2s;

SystemInfoManager::Options quick() {
  SystemInfoManager::Options o;
  o.idle_limit = 15s;  // measured on the manual clock
  o.refresh_interval = 5ms;
  // Real time: a read that waits takes at least this, and one that does not is far
  // below it however loaded the machine.
  o.first_read_wait = kFirstWait;
  return o;
}

// Runs one read to its end on the context; returns the figures and the real time it took.
std::pair<SystemInfo, std::chrono::milliseconds> read(asio::io_context& io, SystemInfoManager& m) {
  std::optional<SystemInfo> got;
  std::exception_ptr failure;
  auto start = std::chrono::steady_clock::now();
  asio::co_spawn(io, m.get_system_info(), [&](std::exception_ptr e, SystemInfo info) {
    if (e) failure = e;
    else got = info;
  });
  while (!got && !failure) {
    if (io.stopped()) io.restart();  // a context that ran out of work stays stopped
    io.run_one_for(1s);
  }
  if (failure) std::rethrow_exception(failure);
  return {*got, std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)};
}

// Runs the context until the condition holds (or a few seconds pass).
template <class F>
bool run_until(asio::io_context& io, F cond) {
  auto end = std::chrono::steady_clock::now() + 5s;
  while (!cond() && std::chrono::steady_clock::now() < end) {
    if (io.stopped()) io.restart();
    io.run_one_for(10ms);
  }
  return cond();
}

constexpr std::string_view kIdleStop = "system info extend max idle duration, now will stop: last_access=Instant { tv_sec: ";

}  // namespace

TEST(SystemInfoManager, FirstReadWaitsForARefreshAndKeepsCreationFigures) {
  quil_base::base::ScopedManualClock clock;
  auto state = std::make_shared<FakeState>();
  ScopedCapture cap;
  auto m = SystemInfoManager::create(std::make_unique<FakeService>(state), quick());
  EXPECT_EQ(cap.capture().count("os name: node-1", Level::Info), 1u);
  asio::io_context io;
  auto [info, took] = read(io, *m);
  EXPECT_GE(took, kFirstWait);
  EXPECT_GT(info.total_memory, 0u);
  EXPECT_EQ(info.used_memory, info.total_memory - 400);
  EXPECT_FLOAT_EQ(info.cpu_usage, 12.5f);
  EXPECT_EQ(info.name, "node-1");
  EXPECT_EQ(info.uptime, 3600u * 1000000);
  EXPECT_EQ(info.boot_time, 1700000000ull * 1000000 + 11644473600000000ull);
  EXPECT_EQ(cap.capture().count("start refresh system info...", Level::Info), 1u);

  // While the task runs, reads return at once and start nothing.
  auto [again, took2] = read(io, *m);
  EXPECT_LT(took2, kFirstWait);
  EXPECT_EQ(again.uptime, info.uptime);
  EXPECT_EQ(again.boot_time, info.boot_time);
  EXPECT_EQ(cap.capture().count("start refresh system info...", Level::Info), 1u);
  EXPECT_TRUE(m->is_refreshing());
}

TEST(SystemInfoManager, TaskStopsWhenIdleAndTheNextReadIsFresh) {
  quil_base::base::ScopedManualClock clock;
  auto state = std::make_shared<FakeState>();
  ScopedCapture cap;
  auto m = SystemInfoManager::create(std::make_unique<FakeService>(state), quick());
  asio::io_context io;
  read(io, *m);

  // Reads every 5 seconds keep the one task running, and return at once.
  for (int i = 0; i < 4; ++i) {
    clock->advance(5s);
    ASSERT_TRUE(run_until(io, [&, n = state->refreshes.load()] { return state->refreshes.load() > n + 2; }));
    EXPECT_LT(read(io, *m).second, kFirstWait);
  }
  EXPECT_EQ(cap.capture().count("start refresh system info...", Level::Info), 1u);
  EXPECT_EQ(cap.capture().count(kIdleStop, Level::Info), 0u);

  // 20 seconds without a read: the task stops and says when the last read was.
  clock->advance(20s);
  ASSERT_TRUE(run_until(io, [&] { return !m->is_refreshing(); }));
  EXPECT_EQ(cap.capture().count(kIdleStop, Level::Info), 1u);
  const int stopped_at = state->refreshes.load();

  // The next read starts a task that refreshes at once, so its figures are new.
  auto [info, took] = read(io, *m);
  EXPECT_GE(took, kFirstWait);
  EXPECT_GT(state->refreshes.load(), stopped_at);
  EXPECT_GT(info.total_memory, uint64_t(stopped_at) * 1000);
  EXPECT_EQ(cap.capture().count(kIdleStop, Level::Info), 1u);
  EXPECT_EQ(cap.capture().count("start refresh system info...", Level::Info), 2u);
  EXPECT_TRUE(m->is_refreshing());
}

TEST(SystemInfoManager, ASecondStartWhileRefreshingIsLoggedAndIgnored) {
  quil_base::base::ScopedManualClock clock;
  auto m = SystemInfoManager::create(std::make_unique<FakeService>(std::make_shared<FakeState>()), quick());
  asio::io_context io;
  ScopedCapture cap;
  m->start_refresh(io.get_executor());
  m->start_refresh(io.get_executor());
  EXPECT_EQ(cap.capture().count("start refresh system info...", Level::Info), 1u);
  EXPECT_EQ(cap.capture().count("system info already in refreshing!", Level::Info), 1u);
  clock->advance(16s);
  ASSERT_TRUE(run_until(io, [&] { return !m->is_refreshing(); }));
}

TEST(SystemInfoManager, NetworkAndDiskSums) {
  quil_base::base::ScopedManualClock clock;
  auto state = std::make_shared<FakeState>();
  auto net = [](std::string name, std::vector<uint8_t> hw, uint64_t rx, uint64_t tx, uint64_t trx, uint64_t ttx) {
    return si::NetworkData{std::move(name), std::move(hw), rx, tx, trx, ttx};
  };
  const std::vector<uint8_t> mac = {2, 0, 0, 0, 0, 1};
  state->nets = {net("eth0", mac, 10, 20, 1000, 2000), net("eth1", mac, 1, 2, 3, 4),
                 net("VMware Network Adapter VMnet8", mac, 500, 500, 500, 500),
                 net("vEthernet (Hyper-V Virtual Ethernet Adapter)", mac, 700, 700, 700, 700),
                 net("null0", {0, 0, 0, 0, 0, 0}, 900, 900, 900, 900)};
  auto disk = [](bool removable, si::DiskKind kind, uint64_t total, uint64_t avail) {
    return si::DiskData{"d", "/", removable, kind, total, avail};
  };
  state->disks = {disk(false, si::DiskKind::Ssd, 100, 40), disk(false, si::DiskKind::Ssd, 50, 5),
                  disk(false, si::DiskKind::Hdd, 1000, 300), disk(true, si::DiskKind::Ssd, 7000, 7000),
                  disk(true, si::DiskKind::Hdd, 8000, 8000), disk(false, si::DiskKind::Unknown, 9000, 9000)};
  auto m = SystemInfoManager::create(std::make_unique<FakeService>(state), quick());
  asio::io_context io;
  ScopedCapture cap;
  auto [info, took] = read(io, *m);
  EXPECT_EQ(info.received_bytes, 11u);
  EXPECT_EQ(info.transmitted_bytes, 22u);
  EXPECT_EQ(info.total_received_bytes, 1003u);
  EXPECT_EQ(info.total_transmitted_bytes, 2004u);
  EXPECT_EQ(info.ssd_disk_total, 150u);
  EXPECT_EQ(info.ssd_disk_avail, 45u);
  EXPECT_EQ(info.hdd_disk_total, 1000u);
  EXPECT_EQ(info.hdd_disk_avail, 300u);
  EXPECT_GE(cap.capture().count("will ignore unspecified addr network interface: null0", Level::Warn), 1u);
  EXPECT_EQ(cap.capture().count("VMware"), 0u);  // skipped without a word
}

TEST(SystemInfoManager, HostNameFallbacks) {
  struct Case {
    std::optional<std::string> host;
    std::string name;
  };
  const Case cases[] = {{std::nullopt, "MY PC"},
                        {std::string(), "MY PC"},
                        {std::string("box\0", 4), "box"},
                        {std::string("my-host"), "my-host"}};
  for (const auto& c : cases) {
    auto state = std::make_shared<FakeState>();
    state->host = c.host;
    auto m = SystemInfoManager::create(std::make_unique<FakeService>(state), quick());
    asio::io_context io;
    EXPECT_EQ(read(io, *m).first.name, c.name);
  }
}

TEST(SystemInfo, JsonHasTheFieldsInOrder) {
  SystemInfo info;
  info.name = "a \"b\"";
  info.uptime = 1;
  info.boot_time = 2;
  info.cpu_usage = 12.5f;
  info.total_memory = 18446744073709551615ull;
  info.hdd_disk_avail = 14;
  auto j = nlohmann::ordered_json::parse(info.to_json());
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "uptime", "boot_time", "cpu_usage", "total_memory", "used_memory",
                                            "received_bytes", "transmitted_bytes", "total_received_bytes",
                                            "total_transmitted_bytes", "ssd_disk_total", "ssd_disk_avail",
                                            "hdd_disk_total", "hdd_disk_avail"}));
  EXPECT_EQ(j["name"], "a \"b\"");
  EXPECT_EQ(j["total_memory"].get<uint64_t>(), 18446744073709551615ull);
  EXPECT_NE(info.to_json().find("\"cpu_usage\":12.5,"), std::string::npos);
  const std::pair<float, const char*> floats[] = {{0.0f, "0.0"}, {100.0f, "100.0"}, {33.333332f, "33.333332"}};
  for (auto [f, text] : floats) {
    info.cpu_usage = f;
    EXPECT_NE(info.to_json().find(std::string("\"cpu_usage\":") + text + ","), std::string::npos) << info.to_json();
  }
}

// The real machine's figures through the manager, against free and /proc/uptime.
TEST(SystemInfoManager, RealFiguresAgreeWithFreeAndProcUptime) {
  // The uptime the manager shows was read between these two readings of /proc/uptime,
  // however long the machine takes over the steps in between.
  const auto proc_uptime = [] {
    double up = 0;
    std::ifstream("/proc/uptime") >> up;
    return up;
  };
  const double up_before = proc_uptime();
  auto m = SystemInfoManager::create(std::make_unique<si::LinuxSystemInfo>(), quick());
  asio::io_context io;
  auto [info, took] = read(io, *m);
  FILE* p = ::popen("free -b", "r");
  if (!p) GTEST_SKIP() << "free is not available";
  std::string out;
  char buf[1024];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  std::istringstream in(out);
  std::string line;
  uint64_t total = 0, used = 0, free = 0, shared = 0, cache = 0, available = 0;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    std::string label;
    ls >> label;
    if (label == "Mem:") ls >> total >> used >> free >> shared >> cache >> available;
  }
  ASSERT_GT(total, 0u) << out;
  EXPECT_EQ(info.total_memory, total);
  EXPECT_NEAR(double(info.used_memory), double(total - available), double(total) / 20);
  const double up_after = proc_uptime();
  // Whole seconds may be cut off on either side.
  EXPECT_GE(double(info.uptime) / 1e6, up_before - 1.0);
  EXPECT_LE(double(info.uptime) / 1e6, up_after + 1.0);
  EXPECT_GE(info.cpu_usage, 0.0f);
  EXPECT_LE(info.cpu_usage, 100.0f);
}

}  // namespace system_info_test
