#include "quil_zav/history/keystore.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <optional>
#include <deque>
#include <list>
#include <mutex>
#include <unordered_map>

#include "quil_base/base/clock.h"
#include "quil_zav/types/log_limit.h"
#include "quil_base/log/log.h"
#include "quil_base/async/recv_batch.h"

namespace quil_zav::history {
namespace {
constexpr std::string_view kLogTarget = "quil_zav::history::keystore";

// Key lifetimes (expiry, last use) are local intervals on the monotonic clock: a
// wall-clock step neither ages nor refreshes a key. Only the minute that salts the mix
// hash is wall time, since the peer computes it from its own clock.
using TimePoint = std::chrono::steady_clock::time_point;
using quil_base::crypto::AesKey;

// Minutes before and after the present one whose salted hashes an entry carries.
constexpr uint64_t kWindow = kMixHashMinutes;

uint64_t minute_of(std::chrono::system_clock::time_point t) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  return secs < 0 ? 0 : uint64_t(secs) / 60;
}

enum class Where : uint8_t { Recent, Unrefreshed };

uint64_t next_store_id() {
  static std::atomic<uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

struct Entry;
using EntryPtr = std::shared_ptr<Entry>;
using EntryList = std::list<EntryPtr>;

struct Entry {
  explicit Entry(const DeviceId& r) : remote(r) {}
  KeyMixHash mix_hash;
  // Ascending by minute, one per minute of the current window.
  std::deque<std::pair<KeyMixHash, uint64_t>> minute_hashes;
  // Hashes that left the window but are still in the index until the next purge.
  std::vector<KeyMixHash> stale;
  SharedSessionKey key;
  EncryptedKey encrypted;
  TimePoint expire_time;
  TimePoint last_use;
  DeviceId remote;
  Where where = Where::Recent;
  EntryList::iterator pos;
};

}  // namespace

uint64_t current_minute() { return minute_of(quil_base::base::clock().wall_now()); }

KeyMixHash minute_mix_hash(const SessionKey& key) {
  const uint64_t minute = current_minute();
  // A sender hashes the same key for every datagram of a minute: each thread keeps its
  // last result (one SHA-256 less per datagram). The copy of the key is wiped when the
  // next key replaces it and when the thread ends.
  struct Last {
    std::array<uint8_t, AesKey::kLen> key{};
    uint64_t minute = 0;
    std::optional<KeyMixHash> hash;
    ~Last() { OPENSSL_cleanse(key.data(), key.size()); }
  };
  thread_local Last last;
  const auto bytes = key.mix_key.as_slice();
  if (last.hash && last.minute == minute && std::equal(bytes.begin(), bytes.end(), last.key.begin()))
    return *last.hash;
  const KeyMixHash hash = key.mix_key.mix_hash(minute);
  std::copy(bytes.begin(), bytes.end(), last.key.begin());
  last.minute = minute;
  last.hash = hash;
  return hash;
}

struct Keystore::Impl {
  quil_base::crypto::PrivateKey private_key;
  quil_base::crypto::Signer signer;
  KeystoreConfig config;

  // Tells the receive batches' lookups (`batch_session_key`) apart from any other
  // store's, and counts the changes that may leave a key they hold unfit: an entry
  // dropped, a remote's keys reset.
  const uint64_t id = next_store_id();
  std::atomic<uint64_t> generation{0};
  void changed() { generation.fetch_add(1, std::memory_order_release); }

  std::mutex mu;
  EntryList recent;
  std::optional<uint64_t> recent_minute;
  EntryList unrefreshed;
  std::unordered_map<DeviceId, std::vector<EntryPtr>> peers;
  std::unordered_map<KeyMixHash, EntryPtr> index;
  size_t stale_count = 0;
  // A key comes with every device that signs a first box, and a stranger makes as many
  // devices as it likes: the add line is limited.
  types::LogLimiter log_limit;

  Impl(quil_base::crypto::PrivateKey pk, quil_base::crypto::Signer s, KeystoreConfig c)
      : private_key(std::move(pk)), signer(std::move(s)), config(c) {}

  // ---- helpers; the lock is held ----

  void push_recent(const EntryPtr& e, bool front, uint64_t minute) {
    if (recent.empty()) recent_minute = minute;
    e->pos = front ? recent.insert(recent.begin(), e) : recent.insert(recent.end(), e);
    e->where = Where::Recent;
  }

  void unlink(const EntryPtr& e) { (e->where == Where::Recent ? recent : unrefreshed).erase(e->pos); }

  void erase_hash(const KeyMixHash& h, const Entry* owner) {
    auto it = index.find(h);
    if (it != index.end() && it->second.get() == owner) index.erase(it);
  }

  void erase_hashes(Entry& e) {
    erase_hash(e.mix_hash, &e);
    for (const auto& [h, m] : e.minute_hashes) erase_hash(h, &e);
    for (const auto& h : e.stale) erase_hash(h, &e);
    stale_count -= e.stale.size();
    e.stale.clear();
    e.minute_hashes.clear();
  }

  void remove_from_peer(const EntryPtr& e) {
    auto it = peers.find(e->remote);
    if (it == peers.end()) return;
    auto& list = it->second;
    auto pos = std::find(list.rbegin(), list.rend(), e);
    if (pos != list.rend()) list.erase(std::next(pos).base());
    if (list.empty()) peers.erase(it);
  }

  // Takes the entry out of everything: recency lists, index and its remote's list.
  void drop(const EntryPtr& e) {
    changed();
    unlink(e);
    erase_hashes(*e);
    remove_from_peer(e);
  }

  // Brings the per-minute hashes to the window around `m`; returns whether `wanted`
  // was among the hashes added.
  bool refresh(const EntryPtr& e, uint64_t m, const KeyMixHash* wanted = nullptr) {
    const uint64_t start = m >= kWindow ? m - kWindow : 0;
    // The wall clock went back: the window is built again around `m` (the hashes it held
    // stay findable until the next purge).
    if (!e->minute_hashes.empty() && e->minute_hashes.front().second > start) {
      for (const auto& [h, t] : e->minute_hashes) e->stale.push_back(h);
      stale_count += e->minute_hashes.size();
      e->minute_hashes.clear();
    }
    while (!e->minute_hashes.empty() && e->minute_hashes.front().second < start) {
      e->stale.push_back(e->minute_hashes.front().first);
      ++stale_count;
      e->minute_hashes.pop_front();
    }
    const uint64_t next = e->minute_hashes.empty() ? start : e->minute_hashes.back().second + 1;
    bool hit = false;
    if (next < m + kWindow) {
      for (uint64_t t = next; t <= m + kWindow; ++t) {
        const auto h = e->key->mix_key.mix_hash(t);
        e->minute_hashes.emplace_back(h, t);
        index[h] = e;
        if (wanted && h == *wanted) hit = true;
      }
    }
    return hit;
  }

  void purge() {
    if (stale_count == 0 || index.size() < config.capacity * 40) return;
    changed();
    for (auto* list : {&recent, &unrefreshed})
      for (const auto& e : *list) {
        for (const auto& h : e->stale) erase_hash(h, e.get());
        e->stale.clear();
      }
    stale_count = 0;
  }

  void update(Entry& e, bool confirm, TimePoint new_expire, TimePoint now) {
    if (confirm && e.encrypted.state == EncryptedKey::State::Unconfirmed) e.encrypted.state = EncryptedKey::State::Confirmed;
    const TimePoint cur = e.expire_time;
    if (new_expire < cur || cur < now || new_expire - cur >= std::chrono::seconds(60) ||
        cur - now < new_expire - cur)
      e.expire_time = new_expire;
  }

  static FoundKey found(const Entry& e) { return FoundKey{*e.key, e.encrypted, e.remote}; }
  EntryPtr lookup(const KeyMixHash& hash, bool update_expire, bool confirm);

  void evict() {
    const uint64_t cap = config.capacity;
    const uint64_t limit = cap * 5 / 4;
    if (recent.size() + unrefreshed.size() < limit) return;
    for (uint64_t n = limit - cap; n > 0; --n) {
      EntryList& from = unrefreshed.empty() ? recent : unrefreshed;
      if (from.empty()) break;
      drop(EntryPtr(from.back()));
    }
  }

  std::optional<FoundKey> by_remote(const DeviceId& remote, bool update_expire, TimePoint now) {
    auto it = peers.find(remote);
    if (it == peers.end() || it->second.empty()) return std::nullopt;
    std::vector<EntryPtr> kept, expired;
    EntryPtr candidate;
    for (const auto& e : it->second) {
      if (now >= e->expire_time) {
        expired.push_back(e);
        continue;
      }
      kept.push_back(e);
      if (!candidate || e->last_use > candidate->last_use) candidate = e;
    }
    if (kept.empty())
      peers.erase(it);
    else
      it->second = std::move(kept);
    if (!expired.empty()) changed();
    for (const auto& e : expired) {
      unlink(e);
      erase_hashes(*e);
    }
    if (!candidate) return std::nullopt;
    candidate->last_use = now;
    update(*candidate, false, update_expire ? now + config.active_time : candidate->expire_time, now);
    return found(*candidate);
  }

  EntryPtr add(const SessionKey& key, const DeviceId& remote, EncryptedKey encrypted, TimePoint now, uint64_t m) {
    auto& list = peers[remote];
    EntryPtr entry;
    if (!encrypted.is_unconfirmed()) {
      for (const auto& e : list)
        if (e->key->mix_key == key.mix_key) {
          entry = e;
          break;
        }
      if (entry) {
        entry->last_use = now;
        update(*entry, false, now + config.active_time, now);
      }
    }
    if (!entry) {
      const bool confirmed = !encrypted.is_unconfirmed();
      entry = std::make_shared<Entry>(remote);
      entry->mix_hash = key.mix_key.mix_hash();
      entry->key = std::make_shared<const SessionKey>(key);
      entry->encrypted = std::move(encrypted);
      entry->expire_time = now + config.active_time;
      entry->last_use = now;
      QLOG_LIMITED(log_limit, quil_base::log::Level::Info, "keystore add", remote.to_string(),
                   "keystore add remote key remote={} key={} confirmed={}", remote, entry->mix_hash, confirmed);
      QLOG_TRACE("create new key mix-hash: {}, remote: {}", entry->mix_hash, remote);
      list.push_back(entry);
      push_recent(entry, true, m);
      index[entry->mix_hash] = entry;
    }
    refresh(entry, m);
    purge();
    evict();
    return entry;
  }
};

Keystore::Keystore(quil_base::crypto::PrivateKey private_key, quil_base::crypto::Signer signer, KeystoreConfig config)
    : impl_(std::make_shared<Impl>(std::move(private_key), std::move(signer), config)) {}

// With the store's lock held: the entry of `hash`, used at `now` (its lifetime renewed
// and its key confirmed as asked), or null.
EntryPtr Keystore::Impl::lookup(const KeyMixHash& hash, bool update_expire, bool confirm) {
  // Every datagram looks its key up, twice: within a receive batch the clocks are read
  // once for the whole batch.
  const auto now = quil_base::async::RecvBatch::mono_now();
  const uint64_t m = minute_of(quil_base::async::RecvBatch::wall_now());
  auto& s = *this;
  EntryPtr result;
  if (auto it = s.index.find(hash); it != s.index.end()) {
    result = it->second;
    s.refresh(result, m);
  } else {
    if (s.recent_minute != m) {
      for (auto& e : s.recent) e->where = Where::Unrefreshed;
      s.unrefreshed.splice(s.unrefreshed.begin(), s.recent);
      s.recent_minute.reset();
    }
    while (!s.unrefreshed.empty()) {
      EntryPtr e = s.unrefreshed.front();
      if (now >= e->expire_time) {
        s.drop(e);
        continue;
      }
      const bool hit = s.refresh(e, m, &hash);
      s.unrefreshed.erase(e->pos);
      s.push_recent(e, hit, m);
      if (hit) {
        result = e;
        break;
      }
    }
    s.purge();
  }
  if (!result) {
    QLOG_TRACE("found by mix-hash: {} failed.", hash);
    return nullptr;
  }
  QLOG_TRACE("found by mix-hash: {}", hash);
  result->last_use = now;
  s.update(*result, confirm, update_expire ? now + s.config.active_time : result->expire_time, now);
  return result;
}

std::optional<FoundKey> Keystore::get_key_by_mix_hash(const KeyMixHash& hash, bool update_expire, bool confirm) const {
  std::lock_guard lock(impl_->mu);
  auto e = impl_->lookup(hash, update_expire, confirm);
  if (!e) return std::nullopt;
  return Impl::found(*e);
}

std::optional<FoundSessionKey> Keystore::get_session_key_by_mix_hash(const KeyMixHash& hash, bool update_expire,
                                                                     bool confirm) const {
  std::lock_guard lock(impl_->mu);
  auto e = impl_->lookup(hash, update_expire, confirm);
  if (!e) return std::nullopt;
  return FoundSessionKey{e->key, e->remote};
}

namespace {
// The last key a receive batch on this thread found, by the store's id, the batch's
// serial and the store's generation at the lookup.
struct BatchKey {
  uint64_t store = 0;
  uint64_t batch = 0;
  uint64_t generation = 0;
  KeyMixHash hash;
  SharedSessionKey key;
  std::optional<DeviceId> remote;
  bool confirmed = false;
};

BatchKey& batch_key() {
  thread_local BatchKey k;
  return k;
}

bool batch_holds(const BatchKey& k, const Keystore::Impl& impl, uint64_t batch, const KeyMixHash& hash) {
  return batch != 0 && k.batch == batch && k.store == impl.id && k.hash == hash && k.key &&
         k.generation == impl.generation.load(std::memory_order_acquire);
}
}  // namespace

std::optional<FoundSessionKey> Keystore::batch_session_key(const KeyMixHash& hash) const {
  const uint64_t batch = quil_base::async::RecvBatch::serial();
  BatchKey& k = batch_key();
  if (batch_holds(k, *impl_, batch, hash)) return FoundSessionKey{k.key, *k.remote};
  std::lock_guard lock(impl_->mu);
  // Read before the lookup, under the lock every change takes: a change after it shows.
  const uint64_t generation = impl_->generation.load(std::memory_order_relaxed);
  auto e = impl_->lookup(hash, false, false);
  if (!e) return std::nullopt;
  if (batch != 0) k = BatchKey{impl_->id, batch, generation, hash, e->key, e->remote, false};
  return FoundSessionKey{e->key, e->remote};
}

void Keystore::batch_confirm(const KeyMixHash& hash) const {
  const uint64_t batch = quil_base::async::RecvBatch::serial();
  BatchKey& k = batch_key();
  const bool held = batch_holds(k, *impl_, batch, hash);
  // Within a batch the renewal runs from the batch's instant: once is enough.
  if (held && k.confirmed) return;
  (void)touch_key_by_mix_hash(hash, true, true);
  if (held) k.confirmed = true;
}

bool Keystore::touch_key_by_mix_hash(const KeyMixHash& hash, bool update_expire, bool confirm) const {
  std::lock_guard lock(impl_->mu);
  return impl_->lookup(hash, update_expire, confirm) != nullptr;
}

std::optional<FoundKey> Keystore::get_key_by_remote(const DeviceId& remote, bool update_expire) const {
  std::lock_guard lock(impl_->mu);
  return impl_->by_remote(remote, update_expire, quil_base::base::clock().mono_now());
}

Result<FoundKey> Keystore::create_key(const Device& remote, bool update_expire) const {
  QUIL_TRY(const DeviceId id, quil_base::objects::object_impl::device_id(remote.desc));
  std::lock_guard lock(impl_->mu);
  const auto now = quil_base::base::clock().mono_now();
  if (auto k = impl_->by_remote(id, update_expire, now)) return *k;
  QUIL_TRY(auto generated, remote.desc.public_key.gen_aeskey_and_encrypt());
  SessionKey key{std::move(generated.first), AesKey::random()};
  auto e = impl_->add(key, id, EncryptedKey{EncryptedKey::State::Unconfirmed, std::move(generated.second)}, now,
                      current_minute());
  return Impl::found(*e);
}

void Keystore::add_key(const SessionKey& key, const DeviceId& remote) const {
  std::lock_guard lock(impl_->mu);
  const auto now = quil_base::base::clock().mono_now();
  impl_->add(key, remote, EncryptedKey{}, now, current_minute());
}

void Keystore::reset_peer(const DeviceId& remote) const {
  std::lock_guard lock(impl_->mu);
  impl_->changed();
  QLOG_INFO("keystore reset peer {}", remote);
  auto it = impl_->peers.find(remote);
  if (it == impl_->peers.end()) return;
  std::vector<EntryPtr> kept;
  for (const auto& e : it->second) {
    if (e->encrypted.state != EncryptedKey::State::None) {
      e->encrypted.state = EncryptedKey::State::Unconfirmed;
      QLOG_INFO("keystore reset key remote={} key={}", remote, e->mix_hash);
      kept.push_back(e);
    } else {
      QLOG_INFO("keystore drop key remote={} key={}", remote, e->mix_hash);
    }
  }
  it->second = std::move(kept);
}

const quil_base::crypto::PrivateKey& Keystore::private_key() const { return impl_->private_key; }
const quil_base::crypto::Signer& Keystore::signer() const { return impl_->signer; }

size_t Keystore::entry_count() const {
  std::lock_guard lock(impl_->mu);
  return impl_->recent.size() + impl_->unrefreshed.size();
}

size_t Keystore::index_size() const {
  std::lock_guard lock(impl_->mu);
  return impl_->index.size();
}

}  // namespace quil_zav::history
