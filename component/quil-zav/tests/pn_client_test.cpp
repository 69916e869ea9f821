// The PN client: its proxy lists, and the proxy answers it takes from the box dispatch,
// against a proxy node on loopback and a forger.
#include <gtest/gtest.h>

#include "fake_pn.h"
#include "quil_base/log/log.h"
#include "quil_zav/pn/client/manager.h"

namespace pn_client_test {

namespace {
namespace finder = quil_zav::finder;
namespace interface = quil_zav::interface;
namespace pn = quil_zav::pn;
using iface_test::FakeHost;
using iface_test::FakePn;
using iface_test::Identity;
using iface_test::device_id_of;
using iface_test::make_syn;
using iface_test::random_session_key;
using quil_base::Result;
using quil_zav::TempSeq;
using quil_zav::protocol::AckProxy;
using quil_zav::protocol::Device;
using quil_zav::protocol::DeviceId;
using quil_zav::protocol::DynamicPackage;
using quil_zav::protocol::Endpoint;
using quil_zav::protocol::Exchange;
using quil_zav::protocol::PackageBox;
using quil_zav::protocol::SynProxy;
using quil_zav::protocol::sign_package;
using zav_test::device_id;
using zav_test::endpoint;
using zav_test::fixture_rsa;
using zav_test::make_device;
using zav_test::secp_key;
using quil_base::ErrorCode;
using quil_zav::pn::client::ProxyManager;

struct Routed {
  AckProxy ack;
  DeviceId from;
};

// Routes AckProxy to a recorder; `containers` are the devices with a tunnel container.
struct Route {
  // Guards got, which the tests read while the loopback case may be filling it from the
  // interface's side.
  std::mutex mu;
  std::vector<Routed> got;
  std::vector<DeviceId> containers;
  // When set, it is returned for an ack that has a container, in place of success.
  std::optional<quil_base::Error> refusal;
  // The returned function captures this, so a Route must outlive the ProxyManager holding it; the
  // tests declare the Route first for that.
  ProxyManager::AckProxyRoute fn() {
    return [this](const AckProxy& ack, const DeviceId& from) -> std::optional<quil_base::Result<void>> {
      std::lock_guard l(mu);
      // An empty optional says that no container exists for to_peer_id, which is different from a
      // container that answers with an error.
      if (std::find(containers.begin(), containers.end(), ack.to_peer_id) == containers.end()) return std::nullopt;
      // Recorded before the refusal is looked at, so a refused ack still counts as routed.
      got.push_back({ack, from});
      if (refusal) return quil_base::Result<void>(std::unexpected(*refusal));
      return quil_base::Result<void>{};
    };
  }
  size_t count() {
    std::lock_guard l(mu);
    return got.size();
  }
};

// Builds a device whose body hash is signed with its own key. The signature goes into signs,
// outside the hashed body, so adding it leaves the hash valid.
Device signed_dev(std::string_view label, const quil_base::crypto::PrivateKey& key) {
  auto d = make_device(label, key.public_key(), {endpoint("L4udp127.0.0.1:1")});
  auto h = d.body->body_hash().value();
  d.signs.set_body_sign(key.sign(h.as_slice(), quil_base::crypto::SignatureSource::RefIndex(0)).value());
  return d;
}

// Adds device 2 as active, 0 as passive and 1 as active twice. All three must then be active, once
// each and in id order, while only device 0 is passive.
TEST(ProxyManager, ListsAreSortedSetsAndPassiveImpliesActive) {
  auto cache = std::make_shared<quil_zav::finder::DeviceCache>(quil_zav::finder::DeviceCacheConfig{});
  Route route;
  ProxyManager pm(cache, route.fn());
  std::vector<Device> devs;
  std::vector<DeviceId> ids;
  for (auto label : {"pn-list-1", "pn-list-2", "pn-list-3"}) {
    devs.push_back(signed_dev(label, secp_key()));
    ids.push_back(device_id_of(devs.back()));
  }
  quil_base::log::ScopedCapture logs(quil_base::log::Level::Info);
  ASSERT_TRUE(pm.add_active_proxy(devs[2]));
  ASSERT_TRUE(pm.add_passive_proxy(devs[0]));
  ASSERT_TRUE(pm.add_active_proxy(devs[1]));
  ASSERT_TRUE(pm.add_active_proxy(devs[1]));
  auto sorted = ids;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(pm.active_proxies(), sorted);
  EXPECT_EQ(pm.passive_proxies(), std::vector{ids[0]});
  // The repeated add is logged again although the list holds the id once, hence two messages for
  // device 1.
  EXPECT_EQ(logs.capture().count("ProxyManager add active proxy " + ids[1].to_string()), 2u);
  EXPECT_EQ(logs.capture().count("ProxyManager add passive proxy " + ids[0].to_string()), 1u);
  for (auto& id : ids) EXPECT_TRUE(cache->get_inner(id)) << "builders can look the proxy up";
}

// Feeds boxes straight to on_package_box, with no socket between, and checks both the returned
// error and how many acks reached the route.
TEST(ProxyManager, OnlyAnAckProxyFromAnActiveProxyReachesItsContainer) {
  Identity pn = Identity::make("pn-box", secp_key());
  Identity stranger = Identity::make("pn-stranger", secp_key());
  const DeviceId target = device_id("pn-target");
  const DeviceId no_container = device_id("pn-no-container");
  Route route;
  route.containers = {target};
  // The weak pointer is empty, so this manager works without a device cache; adding a proxy must
  // still succeed.
  ProxyManager pm(std::weak_ptr<quil_zav::finder::DeviceCache>{}, route.fn());
  ASSERT_TRUE(pm.add_active_proxy(pn.device));

  auto key = random_session_key();
  auto box_of = [&](const DeviceId& from, std::vector<DynamicPackage> pkgs) {
    PackageBox b(from, key);
    b.append_packages(std::move(pkgs));
    return b;
  };
  auto ack = [](const DeviceId& to) { return DynamicPackage::from(AckProxy{TempSeq(3), to, std::nullopt, std::nullopt}); };
  auto ex = DynamicPackage::from(Exchange::from(make_syn(pn, target), {}, key.mix_key));
  auto syn_proxy = DynamicPackage::from(SynProxy{0, 0, TempSeq(3), target, pn.shared, 0, key.mix_key});
  struct Case {
    const char* name;
    PackageBox box;
    std::optional<std::pair<ErrorCode, std::string>> error;
    size_t routed;
  };
  std::vector<Case> cases;
  cases.push_back({"ack", box_of(pn.id, {ack(target)}), std::nullopt, 1});
  // A leading exchange is passed over and the ack behind it is routed. With the exchange alone,
  // nothing is left to handle, which gives the "without package" error below.
  cases.push_back({"exchange then ack", box_of(pn.id, {ex, ack(target)}), std::nullopt, 1});
  cases.push_back({"exchange only", box_of(pn.id, {ex}), std::pair{ErrorCode::InvalidInput, "package box without package"}, 0});
  cases.push_back({"syn proxy", box_of(pn.id, {syn_proxy}),
                   std::pair{ErrorCode::InvalidInput, "package box with first package SynProxy"}, 0});
  // The sender is an active proxy, so the ack gets as far as the route; its empty optional is what
  // turns into NotFound.
  cases.push_back({"no container", box_of(pn.id, {ack(no_container)}), std::pair{ErrorCode::NotFound, "tunnel not exists"}, 0});
  // The target does have a container here, so the sender's id is the only reason for the refusal.
  cases.push_back({"unknown pn", box_of(stranger.id, {ack(target)}),
                   std::pair{ErrorCode::InvalidInput, "ack proxy from unknown pn"}, 0});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The recorder keeps its entries across cases, so each case checks the difference: the second
    // goes from 1 to 2 and has routed 1.
    const size_t before = route.count();
    auto r = pm.on_package_box(c.box);
    EXPECT_EQ(route.count() - before, c.routed);
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().code(), c.error->first);
      EXPECT_EQ(r.error().msg(), c.error->second);
    } else {
      EXPECT_TRUE(r);
      std::lock_guard l(route.mu);
      EXPECT_EQ(route.got.back().from, pn.id);
    }
  }
  // The container's refusal comes back unchanged.
  route.refusal = quil_base::Error(ErrorCode::ErrorState, "proxy builder not waiting");
  auto refused = pm.on_package_box(box_of(pn.id, {ack(target)}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().msg(), "proxy builder not waiting");
  EXPECT_EQ(pm.active_proxies(), std::vector{pn.id}) << "failures change nothing";
}

// A device that asks a PN for a proxy and hands what comes back to its ProxyManager.
class ProxyClient : public FakeHost {
 public:
  ProxyClient(const Identity& me, ProxyManager& pm) : FakeHost(me), pm_(pm) {}
  // The result is stored before the base handler runs. The test waits on udp_boxes, so once n
  // boxes are seen there, n results are already in place. The manager also has to see the box
  // before it is moved away.
  quil_base::Result<void> on_udp_package_box(PackageBox box, std::shared_ptr<quil_zav::interface::UdpInterface> via,
                                             const Endpoint& from) override {
    auto r = pm_.on_package_box(box);
    {
      std::lock_guard l(mu);
      results.push_back(std::move(r));
    }
    return FakeHost::on_udp_package_box(std::move(box), via, from);
  }
  std::vector<quil_base::Result<void>> results;

 private:
  // Held by reference: the manager must live as long as boxes can still arrive.
  ProxyManager& pm_;
};

// Sends the same request to two live nodes, of which only the first was added as active, and
// compares what the manager does with their answers.
TEST(ProxyManager, AnswersOfAProxyNodeOnLoopback) {
  Identity me = Identity::make("pn-client", fixture_rsa(1024));
  Identity pn_id = Identity::make("pn-node", secp_key());
  Identity other_id = Identity::make("pn-other", secp_key());
  auto pn = FakePn::start(pn_id);
  auto other = FakePn::start(other_id);
  const DeviceId target = device_id("pn-live-target");
  Route route;
  route.containers = {target};
  ProxyManager pm(std::weak_ptr<quil_zav::finder::DeviceCache>{}, route.fn());
  ASSERT_TRUE(pm.add_active_proxy(pn_id.device));

  auto client = std::make_shared<ProxyClient>(me, pm);
  // Port 0 lets the system pick a free port, so parallel runs do not collide.
  auto iface = quil_zav::interface::UdpInterface::bind(endpoint("L4udp127.0.0.1:0"), std::nullopt, std::nullopt, {})
                   .value();
  iface->start(client);
  // Sends one node a signed exchange plus a SynProxy, under a key created for that node. The
  // ASSERT macros need a function returning void, and a failure leaves just this lambda.
  auto ask = [&](const Identity& node, const Endpoint& at) {
    auto k = me.keystore.create_key(node.device, true).value();
    SynProxy syn{0, 0, TempSeq(11), target, me.shared, 0, k.key.mix_key};
    PackageBox box(node.id, k.key);
    auto ex = Exchange::from(syn, k.encrypted.bytes, k.key.mix_key);
    ex.to_device_id = node.id;  // the key is for the node the box goes to
    // Signing waits until to_device_id has its final value, so that the signature is made over the
    // package as sent.
    ASSERT_TRUE(sign_package(ex, me.keystore.signer()).has_value());
    box.push(std::move(ex));
    box.push(syn);
    ASSERT_TRUE(iface->send_box_to({}, box, at).has_value());
  };
  ask(pn_id, pn->reach());
  ASSERT_TRUE(client->wait_for([&] { return client->udp_boxes.size() == 1; }));
  ASSERT_EQ(route.count(), 1u);
  {
    std::lock_guard l(route.mu);
    EXPECT_EQ(route.got[0].from, pn_id.id);
    // The sequence comes back from the request: 11 was put into the SynProxy by ask.
    EXPECT_EQ(route.got[0].ack.seq, TempSeq(11));
    EXPECT_EQ(route.got[0].ack.proxy_endpoint, pn->reach());
  }
  // A node this device never chose answers too: refused.
  ask(other_id, other->reach());
  // Waiting for the second box matters: without it the unchanged route count would also hold if no
  // answer had arrived yet.
  ASSERT_TRUE(client->wait_for([&] { return client->udp_boxes.size() == 2; }));
  EXPECT_EQ(route.count(), 1u);
  {
    // results is filled by the receive handler under the same mutex.
    std::lock_guard l(client->mu);
    ASSERT_EQ(client->results.size(), 2u);
    EXPECT_TRUE(client->results[0]);
    ASSERT_FALSE(client->results[1]);
    EXPECT_EQ(client->results[1].error().msg(), "ack proxy from unknown pn");
  }
  // Stopped while the client, manager and route still exist, since incoming boxes lead to all
  // three.
  iface->stop();
}

}  // namespace

}  // namespace pn_client_test
