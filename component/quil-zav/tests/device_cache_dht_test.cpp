// The device cache (id and body-signature checks, the two parts, expiry, eviction, the
// outer store), node distance, and the sequence generator with its call seed.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <map>

#include "iface_support.h"
#include "outer_store.h"
#include "quil_base/base/clock.h"
#include "quil_zav/dht/node.h"
#include "quil_zav/finder/device_cache.h"
#include "quil_zav/tunnel/temp_seq.h"
#include "quil_zav/tunnel/verify_device.h"

namespace device_cache_dht_test {

namespace {
namespace dht = quil_zav::dht;
namespace finder = quil_zav::finder;
namespace tunnel = quil_zav::tunnel;
using iface_test::device_id_of;
using iface_test::synthetic_id;
using quil_zav::TempSeq;
using quil_zav::protocol::Device;
using quil_zav::protocol::Endpoint;
using quil_zav::protocol::Region;
using zav_test::Bytes;
using zav_test::endpoint;
using zav_test::fixture_rsa;
using zav_test::make_device;
using zav_test::secp_key;
using namespace std::chrono_literals;
using quil_base::base::ScopedManualClock;
using quil_zav::finder::DeviceCache;
using quil_zav::finder::DeviceCacheConfig;

Device signed_device(std::string_view label, const quil_base::crypto::PrivateKey& key = secp_key()) {
  auto d = make_device(label, key.public_key(), {endpoint("L4udp127.0.0.1:1000")});
  auto h = d.body->body_hash().value();
  d.signs.set_body_sign(key.sign(h.as_slice(), quil_base::crypto::SignatureSource::RefIndex(0)).value());
  return d;
}

TEST(VerifyDevice, BodySignatureMustVerifyUnderDescKey) {
  auto good = signed_device("vd-good");
  EXPECT_TRUE(quil_zav::tunnel::verify_device(good));

  auto rsa = fixture_rsa(1024);
  auto rsa_dev = signed_device("vd-rsa", rsa);
  EXPECT_TRUE(quil_zav::tunnel::verify_device(rsa_dev));

  auto tampered = good;
  tampered.body->content.mut_endpoints().push_back(endpoint("L4udp10.0.0.9:9"));
  EXPECT_FALSE(quil_zav::tunnel::verify_device(tampered));

  auto unsigned_dev = make_device("vd-unsigned");
  EXPECT_FALSE(quil_zav::tunnel::verify_device(unsigned_dev));

  // Signed by another key than the desc's.
  auto foreign = make_device("vd-foreign");
  auto h = foreign.body->body_hash().value();
  foreign.signs.set_body_sign(rsa.sign(h.as_slice(), quil_base::crypto::SignatureSource::RefIndex(0)).value());
  EXPECT_FALSE(quil_zav::tunnel::verify_device(foreign));

  auto bodiless = good;
  bodiless.body.reset();
  EXPECT_FALSE(quil_zav::tunnel::verify_device(bodiless));
}

TEST(DeviceCache, AddChecksIdAndBodySignatureAddStaticOnlyId) {
  DeviceCache cache(DeviceCacheConfig{});
  auto good = signed_device("dc-good");
  auto unsigned_dev = make_device("dc-unsigned");
  auto bodiless = make_device("dc-bodiless");
  bodiless.body.reset();

  cache.add(device_id_of(good), good);
  cache.add(device_id_of(unsigned_dev), unsigned_dev);
  cache.add(device_id_of(bodiless), bodiless);
  cache.add(device_id_of(good), unsigned_dev);  // id of another device
  EXPECT_TRUE(cache.get_inner(device_id_of(good)));
  EXPECT_EQ(cache.get_inner(device_id_of(good))->body->content, good.body->content);
  EXPECT_FALSE(cache.get_inner(device_id_of(unsigned_dev))) << "unverified body from traffic";
  EXPECT_TRUE(cache.get_inner(device_id_of(bodiless)));

  cache.add_static(device_id_of(unsigned_dev), unsigned_dev);
  EXPECT_TRUE(cache.get_inner(device_id_of(unsigned_dev)));
  cache.add_static(synthetic_id(9), bodiless);
  EXPECT_FALSE(cache.get_inner(synthetic_id(9)));
}

TEST(DeviceCache, ExpiringPartShadowsStaticAndExpiresOnIdleTime) {
  ScopedManualClock clock;
  DeviceCache cache(DeviceCacheConfig{300s, 10});
  auto learned = signed_device("dc-shadow");
  auto stat = learned;
  stat.body.reset();
  const auto id = device_id_of(stat);
  cache.add_static(id, stat);
  cache.add(id, learned);
  EXPECT_TRUE(cache.get_inner(id)->body) << "the expiring copy while it lives";
  clock->advance(301s);
  auto after = cache.get_inner(id);
  ASSERT_TRUE(after);
  EXPECT_FALSE(after->body) << "then the static copy";

  auto a = signed_device("dc-a");
  const auto aid = device_id_of(a);
  cache.add(aid, a);
  clock->advance(299s);
  EXPECT_TRUE(cache.get_inner(aid)) << "a lookup within 300 s finds it and restarts the time";
  clock->advance(299s);
  EXPECT_TRUE(cache.get_inner(aid));
  clock->advance(301s);
  EXPECT_FALSE(cache.get_inner(aid));

  cache.add_static(aid, a);
  cache.add(aid, a);
  cache.remove(aid);
  EXPECT_FALSE(cache.get_inner(aid)) << "remove clears both parts";
  cache.remove(aid);
}

TEST(DeviceCache, FullExpiringPartEvictsLeastRecentlyUsed) {
  DeviceCache cache(DeviceCacheConfig{300s, 2});
  auto a = signed_device("dc-lru-a"), b = signed_device("dc-lru-b"), c = signed_device("dc-lru-c");
  cache.add(device_id_of(a), a);
  cache.add(device_id_of(b), b);
  ASSERT_TRUE(cache.get_inner(device_id_of(a)));
  cache.add(device_id_of(c), c);
  EXPECT_TRUE(cache.get_inner(device_id_of(a)));
  EXPECT_FALSE(cache.get_inner(device_id_of(b)));
  EXPECT_TRUE(cache.get_inner(device_id_of(c)));
}

using outer_test::MapOuter;
using outer_test::MapStore;

TEST(DeviceCache, OuterStoreGetsAddsAndAnswersMisses) {
  asio::io_context io;
  auto store = std::make_shared<MapStore>();
  DeviceCache cache(DeviceCacheConfig{}, std::make_unique<MapOuter>(store), io.get_executor());
  auto a = signed_device("dc-outer-a");
  cache.add(device_id_of(a), a);
  cache.add(synthetic_id(11), a);  // refused: no outer task either
  io.run();
  EXPECT_EQ(store->devices.size(), 1u);

  auto only_outer = signed_device("dc-outer-only");
  store->devices.insert_or_assign(device_id_of(only_outer), only_outer);
  io.restart();
  auto fut = asio::co_spawn(io, cache.get(device_id_of(only_outer)), asio::use_future);
  io.run();
  EXPECT_TRUE(fut.get().has_value());
  EXPECT_FALSE(cache.get_inner(device_id_of(only_outer)));
}

TEST(NodeDistance, XorOrderedByLeadingByte) {
  using quil_base::objects::ObjectId;
  ObjectId::Bytes t{}, near{}, far{};
  near[0] = 0x01;
  near[31] = 0xff;
  far[0] = 0x80;
  const ObjectId target(t), a(near), b(far);
  EXPECT_EQ(quil_zav::dht::node_distance(a, a), quil_zav::dht::NodeDistance{});
  EXPECT_EQ(quil_zav::dht::node_distance(a, b), quil_zav::dht::node_distance(b, a));
  EXPECT_LT(quil_zav::dht::node_distance(a, target), quil_zav::dht::node_distance(b, target));
}

TEST(NodeDistance, SortIsStableAndNearestFirst) {
  using quil_zav::dht::SortEntry;
  const auto target = synthetic_id(0x10);
  std::vector<SortEntry> entries{{0, synthetic_id(0x30)}, {1, synthetic_id(0x11)}, {2, synthetic_id(0x30)},
                                 {3, target}};
  quil_zav::dht::sort_by_distance(entries, target);
  std::vector<size_t> order;
  for (auto& e : entries) order.push_back(e.index);
  EXPECT_EQ(order, (std::vector<size_t>{3, 1, 0, 2}));
  std::vector<SortEntry> none;
  quil_zav::dht::sort_by_distance(none, target);
  EXPECT_TRUE(none.empty());
}

TEST(TempSeq, CallSeedAndGenerator) {
  using quil_zav::tunnel::call_seq_seed;
  using quil_zav::tunnel::TempSeqGenerator;
  const auto epoch2010 = std::chrono::system_clock::time_point(std::chrono::seconds(1262217600));
  EXPECT_EQ(call_seq_seed(epoch2010), 0u);
  EXPECT_EQ(call_seq_seed(epoch2010 + 1s), 10u);
  EXPECT_EQ(call_seq_seed(epoch2010 + 1500ms), 10u);
  EXPECT_EQ(call_seq_seed(epoch2010 - 1s), uint32_t(-10));
  EXPECT_EQ(call_seq_seed(std::chrono::system_clock::time_point(-5s)), 262725888u);

  TempSeqGenerator zero(0);
  EXPECT_EQ(zero.generate().value, 1u);
  EXPECT_EQ(zero.generate().value, 2u);
  TempSeqGenerator wrap(0xffffffffu);
  EXPECT_EQ(wrap.generate().value, 0xffffffffu);
  EXPECT_EQ(wrap.generate().value, 1u) << "0 is skipped";
}

}  // namespace

namespace {
TEST(EndpointList, BinaryFormAndShortBuffers) {
  using quil_base::codec::raw_encode;
  const std::vector<quil_base::base::Endpoint> none;
  std::vector<uint8_t> one(1, 0xff);
  auto r = raw_encode(none, quil_base::codec::Region(one));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(one[0], 0);
  EXPECT_TRUE(r->empty());

  std::vector<uint8_t> empty;
  auto e = raw_encode(none, quil_base::codec::Region(empty));
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().msg(), "not enough buffer for vec");

  const std::vector<quil_base::base::Endpoint> two{zav_test::endpoint("L4udp1.2.3.4:5"),
                                                   zav_test::endpoint("L4tcp1.2.3.4:6")};
  std::vector<uint8_t> room(1 + 7 + 3);
  auto s = raw_encode(two, quil_base::codec::Region(room));
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().code(), quil_base::ErrorCode::OutOfLimit);
  std::vector<uint8_t> full(15);
  auto ok = raw_encode(two, quil_base::codec::Region(full));
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(full[0], 2);
  EXPECT_TRUE(ok->empty());
}
}  // namespace

}  // namespace device_cache_dht_test
