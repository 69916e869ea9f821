// The SN cache: the known list (ascending, one entry per id), the active pairs, and the
// choice of the SN to call for a remote (device body first, only when signed; then the
// caller's list; then the known list; nearest by XOR distance, first of equals).
#include <gtest/gtest.h>

#include "fake_sn.h"
#include "quil_zav/sn/client/cache.h"

namespace sn_cache_test {

namespace {
namespace finder = quil_zav::finder;
namespace sn = quil_zav::sn;
using iface_test::Identity;
using iface_test::signed_device;
using iface_test::synthetic_id;
using quil_base::objects::ObjectId;
using quil_zav::protocol::Device;
using quil_zav::protocol::DeviceId;
using zav_test::endpoint;
using zav_test::secp_key;
using quil_zav::sn::client::EndpointPair;
using quil_zav::sn::client::SnCache;
using quil_zav::sn::client::nearest_of;

// `base` with byte `pos` xor-ed with `v`: its distance to `base` is decided by that byte.
DeviceId id_xor(const DeviceId& base, size_t pos, uint8_t v) {
  auto b = base.object_id().as_bytes();
  b[pos] ^= v;
  return DeviceId::try_from(quil_base::objects::ObjectId(b)).value();
}

TEST(SnCache, KnownListIsAscendingAndDuplicateFree) {
  SnCache cache;
  const DeviceId a = id_xor(synthetic_id(1), 20, 0x00), b = id_xor(synthetic_id(1), 20, 0x40);
  const DeviceId lo = a < b ? a : b, hi = a < b ? b : a;
  cache.reset_known_sn({hi, lo, hi});
  EXPECT_EQ(cache.known_list(), (std::vector<DeviceId>{lo, hi}));
  auto snapshot = cache.known_list();
  cache.reset_known_sn({});
  EXPECT_TRUE(cache.known_list().empty());
  EXPECT_EQ(snapshot.size(), 2u);
}

TEST(SnCache, ActivePairsReplaceRemoveAndOutliveKnownResets) {
  SnCache cache;
  const DeviceId sn = synthetic_id(7);
  const EndpointPair p1{endpoint("L4udp127.0.0.1:1000"), endpoint("L4udp127.0.0.1:2000")};
  const EndpointPair p2{endpoint("L4udp127.0.0.1:1000"), endpoint("L4udp127.0.0.1:3000")};
  EXPECT_FALSE(cache.get_active(sn));
  cache.remove_active(sn);  // absent: nothing happens
  cache.add_active(sn, p1);
  cache.add_active(sn, p2);
  EXPECT_EQ(cache.get_active(sn), p2);
  cache.reset_known_sn({synthetic_id(8)});
  EXPECT_EQ(cache.get_active(sn), p2);
  EXPECT_TRUE(cache.known_list() == std::vector<DeviceId>{synthetic_id(8)});
  cache.remove_active(sn);
  EXPECT_FALSE(cache.get_active(sn));
}

TEST(SnCache, PairOfMixedProtocolOrVersionIsNotCached) {
  SnCache cache;
  cache.add_active(synthetic_id(1), {endpoint("L4udp127.0.0.1:1000"), endpoint("L4tcp127.0.0.1:2000")});
  cache.add_active(synthetic_id(2), {endpoint("L4udp127.0.0.1:1000"), endpoint("L6udp[::1]:2000")});
  EXPECT_FALSE(cache.get_active(synthetic_id(1)));
  EXPECT_FALSE(cache.get_active(synthetic_id(2)));
}

TEST(SnCache, NearestByXorDistanceFirstOfEquals) {
  const DeviceId target = synthetic_id(3);
  const DeviceId d10 = id_xor(target, 20, 0x10), d80 = id_xor(target, 20, 0x80), d01 = id_xor(target, 20, 0x01);
  struct Case {
    std::vector<DeviceId> list;
    std::optional<DeviceId> want;
  };
  const Case cases[] = {
      {{d10, d80, d01}, d01},
      {{d80, d10}, d10},
      {{d80}, d80},
      {{}, std::nullopt},
      // equal distance (same id twice) keeps the first; the target itself is nearest
      {{d10, d10, target}, target},
  };
  for (const auto& c : cases) EXPECT_EQ(nearest_of(c.list, target), c.want);
}

TEST(SnCache, NearestSnTrustsOnlyASignedDeviceBody) {
  Identity remote = Identity::make("sn-cache-remote", secp_key());
  const DeviceId near_sn = id_xor(remote.id, 20, 0x01), far_sn = id_xor(remote.id, 20, 0x80);
  const DeviceId listed = id_xor(remote.id, 20, 0x02), known = id_xor(remote.id, 20, 0x04);

  Device signed_body = remote.device;
  signed_body.body->content.mut_sn_list() = {far_sn, near_sn};
  signed_body = signed_device(Identity{remote.key, signed_body, remote.id, remote.shared, remote.keystore}, {});
  Device forged = remote.device;  // same desc, body not signed by its key
  forged.body->content.mut_sn_list() = {near_sn};

  SnCache cache;
  cache.reset_known_sn({known});
  quil_zav::finder::DeviceCache devices({});
  const std::optional<std::vector<DeviceId>> callers_list = std::vector<DeviceId>{listed};

  // A signed body in the remote's params counts; the device cache is asked first.
  EXPECT_EQ(cache.nearest_sn(remote.id, &devices, signed_body, callers_list), near_sn);
  // A body nobody signed is ignored: the caller's list decides, then the known list.
  EXPECT_EQ(cache.nearest_sn(remote.id, &devices, forged, callers_list), listed);
  EXPECT_EQ(cache.nearest_sn(remote.id, &devices, forged, std::vector<DeviceId>{}), known);
  devices.add_static(remote.id, signed_body);
  EXPECT_EQ(cache.nearest_sn(remote.id, &devices, forged, callers_list), near_sn);
  SnCache empty;
  EXPECT_EQ(empty.nearest_sn(synthetic_id(9), nullptr, std::nullopt, std::nullopt), std::nullopt);
}

TEST(SnCache, SnListForDropsTheExcludedId) {
  SnCache cache;
  const DeviceId a = synthetic_id(11), b = synthetic_id(12), c = synthetic_id(13);
  cache.reset_known_sn({a, b});
  EXPECT_EQ(cache.sn_list_for(std::vector<DeviceId>{c, a, b, a}, a), (std::vector<DeviceId>{c, b}));
  EXPECT_TRUE(cache.sn_list_for(std::vector<DeviceId>{}, a).empty());
  EXPECT_EQ(cache.sn_list_for(std::nullopt, b), cache.sn_list_for(std::vector<DeviceId>{a}, b));
}

}  // namespace

}  // namespace sn_cache_test
