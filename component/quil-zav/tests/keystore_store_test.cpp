// The session-key store on a manual clock: the hash window, confirmation, choice of the
// key to send with, expiry, eviction and that no expired or evicted entry stays behind.
#include <gtest/gtest.h>

#include <chrono>

#include "iface_support.h"
#include "quil_base/base/clock.h"
#include "quil_base/async/recv_batch.h"

namespace keystore_store_test {

namespace {
namespace history = quil_zav::history;
using iface_test::device_id_of;
using iface_test::make_keystore;
using iface_test::random_session_key;
using iface_test::synthetic_id;
using quil_zav::history::Keystore;
using quil_zav::history::KeystoreConfig;
using quil_zav::protocol::SessionKey;
using zav_test::fixture_rsa;
using zav_test::make_device;
using zav_test::secp_key;
using namespace std::chrono_literals;
using quil_base::base::ScopedManualClock;
using quil_zav::history::EncryptedKey;
using quil_zav::history::current_minute;
using State = EncryptedKey::State;

class KeystoreTest : public ::testing::Test {
 protected:
  ScopedManualClock clock;
  Keystore store = make_keystore(secp_key());
};

TEST_F(KeystoreTest, NewEntryIndexesUnsaltedAndThirtyOneMinuteHashes) {
  auto remote = make_device("ks-remote");
  auto k = store.create_key(remote, true);
  ASSERT_TRUE(k.has_value()) << k.error().to_string();
  EXPECT_EQ(k->encrypted.state, State::Unconfirmed);
  EXPECT_FALSE(k->encrypted.bytes.empty());
  EXPECT_EQ(store.index_size(), 32u);

  const uint64_t m = current_minute();
  const auto& mix = k->key.mix_key;
  for (uint64_t t : {m - 15, m, m + 15}) EXPECT_TRUE(store.get_key_by_mix_hash(mix.mix_hash(t), false, false)) << t;
  EXPECT_TRUE(store.get_key_by_mix_hash(mix.mix_hash(), false, false));
  EXPECT_FALSE(store.get_key_by_mix_hash(mix.mix_hash(m + 16), false, false));
  EXPECT_FALSE(store.get_key_by_mix_hash(mix.mix_hash(m - 16), false, false));
  // Every hash has the plaintext bit clear.
  EXPECT_EQ(mix.mix_hash(m).as_array()[0] & 0x80, 0);
}

TEST_F(KeystoreTest, ConfirmOnlyWhenAsked) {
  auto remote = make_device("ks-confirm");
  auto k = store.create_key(remote, true).value();
  const auto h = k.key.mix_key.mix_hash(current_minute());

  auto plain = store.get_key_by_mix_hash(h, false, false);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->encrypted.state, State::Unconfirmed);
  EXPECT_EQ(plain->remote, device_id_of(remote));

  auto confirmed = store.get_key_by_mix_hash(h, true, true);
  ASSERT_TRUE(confirmed);
  EXPECT_EQ(confirmed->encrypted.state, State::Confirmed);
  EXPECT_EQ(confirmed->encrypted.bytes, k.encrypted.bytes);

  // create_key now returns the existing, confirmed key.
  auto again = store.create_key(remote, true).value();
  EXPECT_EQ(again.key, k.key);
  EXPECT_EQ(again.encrypted.state, State::Confirmed);
  EXPECT_EQ(store.entry_count(), 1u);
}

TEST_F(KeystoreTest, RsaRemoteGetsModulusSizedKeyBlockThatItsKeyOpens) {
  for (int bits : {1024, 2048}) {
    auto rsa = fixture_rsa(bits);
    auto remote = make_device("ks-rsa-" + std::to_string(bits), rsa.public_key());
    auto k = store.create_key(remote, false).value();
    ASSERT_EQ(k.encrypted.bytes.size(), size_t(bits / 8));
    auto opened = rsa.decrypt_aeskey_inner(k.encrypted.bytes);
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(opened->second, k.key.enc_key);
  }
}

TEST_F(KeystoreTest, CreateKeyForDeviceWithoutUsableKeyIsAnError) {
  auto remote = make_device("ks-invalid");
  remote.desc.public_key = quil_base::crypto::PublicKey();
  EXPECT_FALSE(store.create_key(remote, true).has_value());
  EXPECT_EQ(store.entry_count(), 0u);
}

TEST_F(KeystoreTest, AddKeyTwiceKeepsOneUnconfirmableEntry) {
  const auto id = synthetic_id(1);
  const auto key = random_session_key();
  store.add_key(key, id);
  store.add_key(key, id);
  EXPECT_EQ(store.entry_count(), 1u);
  auto f = store.get_key_by_mix_hash(key.mix_key.mix_hash(current_minute()), true, true);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->encrypted.state, State::None);
  EXPECT_EQ(f->remote, id);
}

TEST_F(KeystoreTest, RemoteKeyIsMostRecentlyUsedLiveEntry) {
  const auto id = synthetic_id(2);
  const auto first = random_session_key();
  const auto second = random_session_key();
  store.add_key(first, id);
  clock->advance(10s);
  store.add_key(second, id);
  EXPECT_EQ(store.get_key_by_remote(id, false)->key, second);
  clock->advance(10s);
  // A box under the first key makes it the one to answer with.
  ASSERT_TRUE(store.get_key_by_mix_hash(first.mix_key.mix_hash(current_minute()), true, true));
  EXPECT_EQ(store.get_key_by_remote(id, false)->key, first);
}

TEST_F(KeystoreTest, ExpiredFirstEntryDoesNotHideALiveKey) {
  const auto id = synthetic_id(3);
  const auto old_key = random_session_key();
  const auto live_key = random_session_key();
  store.add_key(old_key, id);
  clock->advance(100s);
  store.add_key(live_key, id);
  clock->advance(150s);
  // The old key is used last, then expires; the live one was used earlier.
  ASSERT_TRUE(store.get_key_by_mix_hash(old_key.mix_key.mix_hash(), false, false));
  clock->advance(60s);
  auto f = store.get_key_by_remote(id, false);
  ASSERT_TRUE(f) << "a live key exists";
  EXPECT_EQ(f->key, live_key);
  // The expired entry left the store entirely.
  EXPECT_EQ(store.entry_count(), 1u);
  EXPECT_FALSE(store.get_key_by_mix_hash(old_key.mix_key.mix_hash(), false, false));
}

// The datagrams of one receive batch arrived together: their lookups read the clocks
// once, at the batch's first, so a lifetime renewed within the batch runs from that
// instant, however long the batch takes.
TEST_F(KeystoreTest, LookupsWithinAReceiveBatchSeeTheBatchsInstant) {
  const auto id = synthetic_id(4);
  const auto key = random_session_key();
  store.add_key(key, id);  // lives until 300 s
  clock->advance(100s);
  {
    const quil_base::async::RecvBatch batch;
    ASSERT_TRUE(store.get_key_by_mix_hash(key.mix_key.mix_hash(), true, false));  // until 400 s
    clock->advance(200s);
    ASSERT_TRUE(store.get_key_by_mix_hash(key.mix_key.mix_hash(), true, false));  // still from 100 s
  }
  clock->advance(150s);
  EXPECT_FALSE(store.get_key_by_remote(id, false)) << "renewed from the batch's instant, not from 300 s";
}

// The boxes of one receive batch under one key share one lookup of it, the entry's own
// key and no copy; once the store drops a key within the batch, the next box looks up
// again and no longer finds it.
TEST_F(KeystoreTest, AReceiveBatchSharesOneLookupUntilTheStoreChanges) {
  const auto id = synthetic_id(5);
  const auto key = random_session_key();
  store.add_key(key, id);
  const auto hash = key.mix_key.mix_hash();
  {
    const quil_base::async::RecvBatch batch;
    auto first = store.batch_session_key(hash);
    ASSERT_TRUE(first);
    EXPECT_EQ(*first->key, key);
    EXPECT_EQ(first->remote, id);
    auto again = store.batch_session_key(hash);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->key.get(), first->key.get()) << "the same entry's key, shared";
    EXPECT_FALSE(store.batch_session_key(random_session_key().mix_key.mix_hash()));
    // The key expires and a lookup by remote drops it, within the batch.
    clock->advance(301s);
    EXPECT_FALSE(store.get_key_by_remote(id, false));
    EXPECT_FALSE(store.batch_session_key(hash)) << "a key dropped within the batch is not reused";
  }
  // A later batch, and calls outside any batch, look up afresh.
  store.add_key(key, id);
  {
    const quil_base::async::RecvBatch batch;
    EXPECT_TRUE(store.batch_session_key(hash));
  }
  EXPECT_TRUE(store.batch_session_key(hash));
}

// Confirmation and renewal run once a batch, from the batch's instant, as a touch would.
TEST_F(KeystoreTest, ABatchConfirmsAndRenewsItsKeyOnce) {
  auto remote = make_device("ks-batch-confirm");
  const auto created = store.create_key(remote, false).value();
  const auto hash = created.key.mix_key.mix_hash(current_minute());
  clock->advance(200s);
  {
    const quil_base::async::RecvBatch batch;
    ASSERT_TRUE(store.batch_session_key(hash));
    EXPECT_EQ(store.get_key_by_remote(device_id_of(remote), false)->encrypted.state, State::Unconfirmed)
        << "a lookup alone confirms nothing";
    store.batch_confirm(hash);
    EXPECT_EQ(store.get_key_by_remote(device_id_of(remote), false)->encrypted.state, State::Confirmed);
    clock->advance(50s);
    store.batch_confirm(hash);  // within the batch: renewed from its first instant
  }
  clock->advance(260s);  // 510 s: renewed at 200 s (until 500 s), not at 250 s
  EXPECT_FALSE(store.get_key_by_remote(device_id_of(remote), false));
}

TEST_F(KeystoreTest, ExpiryUpdateSkipsSmallExtensions) {
  struct Case {
    std::chrono::seconds lookup_at;
    bool alive_at_301s;
  };
  for (const Case& c : {Case{30s, false}, Case{200s, true}}) {
    ScopedManualClock local;
    auto ks = make_keystore(secp_key());
    const auto key = random_session_key();
    const auto id = synthetic_id(4);
    ks.add_key(key, id);
    local->advance(c.lookup_at);
    ASSERT_TRUE(ks.get_key_by_mix_hash(key.mix_key.mix_hash(), true, false));
    local->advance(301s - c.lookup_at);
    EXPECT_EQ(ks.get_key_by_remote(id, false).has_value(), c.alive_at_301s) << c.lookup_at.count();
  }
}

// The three lookups by mix hash (a copy of the entry, its key and remote, none at all)
// find the same entries and leave the same confirmation and lifetime behind.
TEST(KeystoreLookups, EveryFormFindsConfirmsAndRenewsAlike) {
  enum class Form { Entry, SessionKey, Touch };
  for (const Form form : {Form::Entry, Form::SessionKey, Form::Touch}) {
    ScopedManualClock local;
    auto ks = make_keystore(secp_key());
    auto remote = make_device("ks-forms");
    const auto created = ks.create_key(remote, true).value();
    const auto hash = created.key.mix_key.mix_hash(current_minute());
    auto look = [&](const quil_base::crypto::KeyMixHash& h, bool update_expire, bool confirm) {
      switch (form) {
        case Form::Entry: {
          auto f = ks.get_key_by_mix_hash(h, update_expire, confirm);
          if (f) {
            EXPECT_EQ(f->key, created.key);
          }
          return f.has_value();
        }
        case Form::SessionKey: {
          auto f = ks.get_session_key_by_mix_hash(h, update_expire, confirm);
          if (f) {
            EXPECT_EQ(*f->key, created.key);
            EXPECT_EQ(f->remote, device_id_of(remote));
          }
          return f.has_value();
        }
        case Form::Touch:
          return ks.touch_key_by_mix_hash(h, update_expire, confirm);
      }
      return false;
    };
    const int n = static_cast<int>(form);
    EXPECT_FALSE(look(random_session_key().mix_key.mix_hash(), true, true)) << n;
    EXPECT_TRUE(look(hash, false, false)) << n;
    EXPECT_EQ(ks.get_key_by_remote(device_id_of(remote), false)->encrypted.state, State::Unconfirmed) << n;
    local->advance(200s);
    EXPECT_TRUE(look(hash, true, true)) << n;
    EXPECT_EQ(ks.get_key_by_remote(device_id_of(remote), false)->encrypted.state, State::Confirmed) << n;
    local->advance(150s);
    EXPECT_TRUE(ks.get_key_by_remote(device_id_of(remote), false)) << n << ": renewed at 200 s, alive at 350 s";
    EXPECT_EQ(ks.entry_count(), 1u) << n;
  }
}

TEST_F(KeystoreTest, ResetPeerReopensCreatedKeysAndDropsReceivedOnes) {
  auto remote = make_device("ks-reset");
  const auto rid = device_id_of(remote);
  auto created = store.create_key(remote, true).value();
  ASSERT_TRUE(store.get_key_by_mix_hash(created.key.mix_key.mix_hash(current_minute()), true, true));
  store.reset_peer(rid);
  auto again = store.get_key_by_remote(rid, false);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->encrypted.state, State::Unconfirmed);
  EXPECT_EQ(again->encrypted.bytes, created.encrypted.bytes);

  const auto id = synthetic_id(5);
  const auto received = random_session_key();
  store.add_key(received, id);
  store.reset_peer(id);
  EXPECT_FALSE(store.get_key_by_remote(id, false));
  // Boxes under the dropped key still decode until it expires.
  EXPECT_TRUE(store.get_key_by_mix_hash(received.mix_key.mix_hash(current_minute()), false, false));
}

TEST_F(KeystoreTest, ScanRefreshesWindowAndPurgesStaleHashes) {
  ScopedManualClock local;
  auto ks = make_keystore(secp_key(), KeystoreConfig{std::chrono::hours(1), 1});
  const auto key = random_session_key();
  ks.add_key(key, synthetic_id(6));
  const uint64_t m = current_minute();
  local->advance(8min);
  // m - 15 is out of the window now but waits among the stale hashes.
  ASSERT_TRUE(ks.get_key_by_mix_hash(key.mix_key.mix_hash(m - 15), false, false));
  // New minutes are found through the index after the refresh.
  EXPECT_TRUE(ks.get_key_by_mix_hash(key.mix_key.mix_hash(m + 8 + 15), false, false));
  EXPECT_EQ(ks.index_size(), 40u);
  // A miss scans, and with 40 x capacity hashes the stale ones go.
  EXPECT_FALSE(ks.get_key_by_mix_hash(random_session_key().mix_key.mix_hash(), false, false));
  EXPECT_EQ(ks.index_size(), 32u);
  EXPECT_FALSE(ks.get_key_by_mix_hash(key.mix_key.mix_hash(m - 15), false, false));
}

TEST_F(KeystoreTest, ScanFindsKeyUnderNewMinuteHash) {
  const auto key = random_session_key();
  store.add_key(key, synthetic_id(7));
  const uint64_t m = current_minute();
  clock->advance(3min);
  // The hash of m + 17 was never indexed: the scan of the new minute adds it.
  auto f = store.get_key_by_mix_hash(key.mix_key.mix_hash(m + 17), false, false);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->key, key);
}

// A key's lifetime is monotonic; only its hash follows the wall clock's minute. With the
// wall clock stepped an hour either way, a key used just before is still found, by the
// hash of the new minute and by its remote, and it expires its active time (300 s)
// after that use, not earlier nor later.
TEST_F(KeystoreTest, AWallClockStepDoesNotMoveWhenAKeyExpires) {
  for (const auto step : {1h, -1h}) {
    SCOPED_TRACE(step.count());
    const auto id = synthetic_id(step.count() > 0 ? 8 : 9);
    const auto key = random_session_key();
    store.add_key(key, id);
    clock->set_wall(clock->wall_now() + step);
    clock->advance(299s);
    auto f = store.get_key_by_mix_hash(key.mix_key.mix_hash(current_minute()), false, false);
    ASSERT_TRUE(f) << "expired early";
    EXPECT_EQ(f->key, key);
    EXPECT_TRUE(store.get_key_by_remote(id, false));
    clock->advance(2s);
    EXPECT_FALSE(store.get_key_by_remote(id, false)) << "kept past its active time";
    EXPECT_FALSE(store.get_key_by_mix_hash(key.mix_key.mix_hash(current_minute()), false, false));
  }
  EXPECT_EQ(store.entry_count(), 0u);
}

TEST(KeystoreEviction, EntryAboveFiveQuartersOfCapacityEvictsTheQuarter) {
  ScopedManualClock clock;
  auto ks = make_keystore(secp_key(), KeystoreConfig{std::chrono::hours(1), 10000});
  std::vector<SessionKey> keys;
  for (uint32_t i = 0; i < 12499; ++i) {
    keys.push_back(random_session_key());
    ks.add_key(keys.back(), synthetic_id(i));
  }
  EXPECT_EQ(ks.entry_count(), 12499u);
  keys.push_back(random_session_key());
  ks.add_key(keys.back(), synthetic_id(12499));
  EXPECT_EQ(ks.entry_count(), 10000u);
  EXPECT_EQ(ks.index_size(), 10000u * 32);
  // The oldest quarter is gone from every list.
  EXPECT_FALSE(ks.get_key_by_remote(synthetic_id(0), false));
  EXPECT_FALSE(ks.get_key_by_remote(synthetic_id(2499), false));
  EXPECT_TRUE(ks.get_key_by_remote(synthetic_id(2500), false));
  EXPECT_FALSE(ks.get_key_by_mix_hash(keys[0].mix_key.mix_hash(), false, false));
}

TEST(KeystoreEviction, SmallCapacityNeverEvicts) {
  ScopedManualClock clock;
  for (uint64_t cap : {0u, 3u}) {
    auto ks = make_keystore(secp_key(), KeystoreConfig{std::chrono::hours(1), cap});
    for (uint32_t i = 0; i < 10; ++i) ks.add_key(random_session_key(), synthetic_id(i));
    EXPECT_EQ(ks.entry_count(), 10u) << cap;
  }
}

TEST(KeystoreExpiry, ExpiredRemotesLeaveAnEmptyStore) {
  ScopedManualClock clock;
  auto ks = make_keystore(secp_key());
  for (uint32_t i = 0; i < 10000; ++i) ks.add_key(random_session_key(), synthetic_id(i));
  EXPECT_EQ(ks.index_size(), 10000u * 32);
  clock->advance(301s);
  EXPECT_FALSE(ks.get_key_by_mix_hash(random_session_key().mix_key.mix_hash(), true, true));
  EXPECT_EQ(ks.entry_count(), 0u);
  EXPECT_EQ(ks.index_size(), 0u);
  EXPECT_FALSE(ks.get_key_by_remote(synthetic_id(0), false));
}

}  // namespace

}  // namespace keystore_store_test
