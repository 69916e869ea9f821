// The datagram manager's vport table: binding, random vports within the configured
// range, release by the last guard (the stack's own vports stay), routing by to_vport,
// and refusal of configurations it cannot draw from.
#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <set>

#include "quil_base/log/log.h"
#include "quil_zav/datagram/manager.h"
#include "zav_test_util.h"

namespace datagram_manager_test {

namespace {
using namespace quil_zav::datagram;
using quil_base::ErrorCode;
using quil_zav::tunnel::DatagramConfig;

// Only the executor is used: nothing here sends.
class IdleHost : public DatagramHost {
 public:
  explicit IdleHost(asio::any_io_executor ex) : ex_(std::move(ex)) {}
  asio::any_io_executor executor() override { return ex_; }
  DirectSend send_if_active(const DeviceId&, const quil_zav::protocol::Datagram&, bool) override {
    return {Route::NoContainer, {}};
  }
  asio::awaitable<std::optional<Device>> cached_device(DeviceId) override { co_return std::nullopt; }
  quil_base::Result<void> build_send(const Device&, quil_zav::protocol::Datagram, bool, bool) override { return {}; }

 private:
  asio::any_io_executor ex_;
};

struct ManagerFixture : ::testing::Test {
  asio::io_context io;  // never run: the expiry tasks stay parked
  std::shared_ptr<IdleHost> host = std::make_shared<IdleHost>(io.get_executor());
  std::shared_ptr<DatagramManager> make(DatagramConfig c = {}) {
    auto m = DatagramManager::create(host, c);
    EXPECT_TRUE(m.has_value());
    return m ? *m : nullptr;
  }
};

void expect_error(const quil_base::Result<DatagramTunnelGuard>& r, const ErrorCode& code, std::string_view msg) {
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), code);
  EXPECT_EQ(r.error().msg(), msg);
}

TEST_F(ManagerFixture, ABoundVportIsInUseUntilItsLastGuardGoes) {
  auto m = make();
  std::optional<DatagramTunnelGuard> g = *m->bind(40000);
  EXPECT_EQ(g->to_string(), "DatagramTunnel{vport:40000}");
  expect_error(m->bind(40000), ErrorCode::AddrInUse, "the vport is in-use");
  auto copy = *g;
  g.reset();  // a copy still holds it
  EXPECT_TRUE(m->is_bound(40000));
  expect_error(m->bind(40000), ErrorCode::AddrInUse, "the vport is in-use");
  { auto drop = std::move(copy); }
  EXPECT_FALSE(m->is_bound(40000));
  EXPECT_TRUE(m->bind(40000).has_value());
}

TEST_F(ManagerFixture, TheStacksOwnVportsStayBound) {
  auto m = make();
  for (uint16_t v : {1, 3, 1023}) {
    SCOPED_TRACE(v);
    { auto g = m->bind_reserved(v); ASSERT_TRUE(g.has_value()); }
    EXPECT_TRUE(m->is_bound(v));
    expect_error(m->bind(v), ErrorCode::AddrInUse, "the vport is in-use");
  }
  // 1024 is a user vport: released with its guard.
  { auto g = m->bind(1024); ASSERT_TRUE(g.has_value()); }
  EXPECT_FALSE(m->is_bound(1024));
  for (uint16_t v : {0, 1024, 40000}) {
    auto r = m->bind_reserved(v);
    ASSERT_FALSE(r.has_value()) << v;
    EXPECT_EQ(r.error().code(), ErrorCode::InvalidInput);
  }
}

TEST_F(ManagerFixture, RandomVportsComeFromTheHalfOpenRange) {
  // Default range: 32767 up to 65534.
  auto m = make();
  std::vector<DatagramTunnelGuard> held;
  for (int i = 0; i < 200; ++i) {
    auto g = m->bind(0);
    ASSERT_TRUE(g.has_value());
    EXPECT_GE(g->vport(), 32767);
    EXPECT_LT(g->vport(), 65535);
    held.push_back(*g);
  }
  // A narrow range {65533, 65535}: only 65533 and 65534 are ever drawn, and with both
  // bound every draw misses.
  quil_base::log::ScopedCapture cap;
  auto narrow = make({.random_vport_range = {65533, 65535}});
  std::set<uint16_t> seen;
  std::vector<DatagramTunnelGuard> two;
  while (two.size() < 2) {
    auto g = narrow->bind(0);
    if (!g) continue;  // five misses in a row on the one free vport: tolerated
    seen.insert(g->vport());
    two.push_back(*g);
  }
  EXPECT_EQ(seen, (std::set<uint16_t>{65533, 65534}));
  cap.capture().clear();
  expect_error(narrow->bind(0), ErrorCode::AddrInUse, "try random-vport failed");
  EXPECT_EQ(cap.capture().count("datagram bind random-vport failed.", quil_base::log::Level::Warn), 1u);
  // Explicit vports outside the range still bind.
  EXPECT_TRUE(narrow->bind(7000).has_value());
}

TEST_F(ManagerFixture, ARangeWithoutVportsIsRefusedAtCreation) {
  for (auto range : {std::pair<uint16_t, uint16_t>{40000, 40000}, {40001, 40000}, {65535, 0}}) {
    auto m = DatagramManager::create(host, {.random_vport_range = range});
    ASSERT_FALSE(m.has_value()) << range.first << "," << range.second;
    EXPECT_NE(m.error().msg().find("random_vport_range"), std::string::npos) << m.error().msg();
  }
  // A range starting at 0 may draw 0: such a draw ends the search as a miss.
  auto zero = make({.random_vport_tries = 1, .random_vport_range = {0, 1}});
  expect_error(zero->bind(0), ErrorCode::AddrInUse, "try random-vport failed");
}

TEST_F(ManagerFixture, DatagramsRouteByToVport) {
  quil_base::log::ScopedCapture cap;
  auto m = make();
  auto g = *m->bind(40000);
  const auto remote = zav_test::device_id("dgram-remote");
  quil_zav::protocol::Datagram d{.to_vport = 40000, .from_vport = 5};
  d.data.data = {1, 2, 3};
  ASSERT_TRUE(m->on_datagram(d, remote, true));
  EXPECT_EQ(g->queued(), 1u);

  d.to_vport = 40001;
  auto r = m->on_datagram(d, remote, false);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), ErrorCode::ErrorState);
  EXPECT_EQ(r.error().msg(), "no datagram-tunnel bind");
  EXPECT_EQ(cap.capture().count("datagram recv data to unknown vport: 40001, from: " + remote.to_string() + ".",
                                quil_base::log::Level::Warn),
            1u);
}

TEST_F(ManagerFixture, AGuardOutlivingItsManagerReleasesNothing) {
  auto m = make();
  auto g = *m->bind(40000);
  std::weak_ptr<DatagramManager> weak = m;
  m.reset();
  EXPECT_TRUE(weak.expired());
  // The tunnel still works for what does not need the manager.
  EXPECT_EQ(g.vport(), 40000);
}

TEST_F(ManagerFixture, AManagerOutlivingItsStackRefusesBinds) {
  auto m = make();
  host.reset();
  for (uint16_t vport : {uint16_t(0), uint16_t(40000), uint16_t(3)})
    expect_error(m->bind(vport), ErrorCode::ErrorState, "stack closed");
}

// The tunnel layer's host answers an empty executor once its stack is gone.
TEST(DatagramManagerHost, AHostWithoutExecutorRefusesBinds) {
  auto host = std::make_shared<IdleHost>(asio::any_io_executor{});
  auto m = DatagramManager::create(host, DatagramConfig{});
  ASSERT_TRUE(m.has_value());
  expect_error((*m)->bind(0), ErrorCode::ErrorState, "stack closed");
}

}  // namespace

}  // namespace datagram_manager_test
