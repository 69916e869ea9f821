#pragma once
// `Keystore`: the per-stack store of session keys, found by the mix hash a received box
// carries or by the remote device a box goes to.
//
// A key is indexed under its unsalted mix hash and under one salted hash per minute for
// the minutes from 15 before to 15 after now, so a peer whose clock is off by up to 15
// minutes is still recognised with one lookup. The salted hashes are refreshed lazily:
// the first miss in a new minute walks the entries, most recently used first, and stops
// at the first match.
//
// Every entry in the index is also in the recency lists: an entry that expires during a
// scan, expires under `get_key_by_remote` or is evicted leaves the lists, the index and
// its remote's list together, so a store under churn does not grow.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "quil_base/base/error.h"
#include "quil_base/crypto/aes_key.h"
#include "quil_base/crypto/private_key.h"
#include "quil_base/crypto/signer.h"
#include "quil_base/objects/object_impl/device.h"
#include "quil_zav/protocol/package_box.h"

namespace quil_zav::history {

using quil_base::Result;
using quil_base::crypto::KeyMixHash;
using quil_base::objects::Device;
using quil_base::objects::DeviceId;
using quil_zav::protocol::SessionKey;
using quil_zav::protocol::SharedSessionKey;

// Minutes before and after the present one whose salted mix hashes a key is found by.
inline constexpr uint64_t kMixHashMinutes = 15;
// The widest clock offset at which a peer's mix hashes are still recognised: its minute
// may lie kMixHashMinutes from ours, and the seconds within a minute add up to one more.
inline constexpr std::chrono::minutes kAcceptedClockOffset{kMixHashMinutes + 1};

// What this side knows about the remote's copy of a key.
struct EncryptedKey {
  enum class State : uint8_t {
    // Learned from the remote (it came in an Exchange): nothing to send.
    None,
    // Created here; `bytes` is the key block the remote still needs in an Exchange.
    Unconfirmed,
    // Created here and since seen in a box from the remote.
    Confirmed,
  };
  State state = State::None;
  std::vector<uint8_t> bytes{};

  bool is_unconfirmed() const { return state == State::Unconfirmed; }
  friend bool operator==(const EncryptedKey&, const EncryptedKey&) = default;
};

// A copy of one entry; callers never hold entries themselves.
struct FoundKey {
  SessionKey key;
  EncryptedKey encrypted;
  DeviceId remote;
};

// The key and its remote without the key block: what opening a box needs. The key is
// the entry's own, shared, not a copy.
struct FoundSessionKey {
  protocol::SharedSessionKey key;
  DeviceId remote;
};

struct KeystoreConfig {
  // How long an entry stays valid after it is created or refreshed.
  std::chrono::milliseconds active_time{std::chrono::seconds(300)};
  // The number of entries the store aims to keep; a quarter more triggers eviction.
  uint64_t capacity = 10000;
};

// Whole minutes since the Unix epoch by the project clock: the salt of mix hashes.
uint64_t current_minute();
// The mix hash of `key`'s mix_key for the current minute.
KeyMixHash minute_mix_hash(const SessionKey& key);

class Keystore {
 public:
  Keystore(quil_base::crypto::PrivateKey private_key, quil_base::crypto::Signer signer, KeystoreConfig config);

  // The key a received box was sent under. `update_expire` gives the entry a new
  // lifetime; `confirm` marks a key created here as known to the remote. Callers set
  // both only once the box decrypted and its first package decoded.
  std::optional<FoundKey> get_key_by_mix_hash(const KeyMixHash& hash, bool update_expire, bool confirm) const;
  // The same lookup without a copy of the entry's key block (a receiver's lookup of
  // every box).
  std::optional<FoundSessionKey> get_session_key_by_mix_hash(const KeyMixHash& hash, bool update_expire,
                                                             bool confirm) const;
  // The same lookup, for its effect on the entry alone: true when the key is known. Takes
  // no copy of the entry (a receiver's second lookup of every box, once it opened).
  bool touch_key_by_mix_hash(const KeyMixHash& hash, bool update_expire, bool confirm) const;
  // The key of a received box within the receive batch open on this thread
  // (`quil_base::async::RecvBatch`): the first box of a batch under a mix hash looks it up as
  // get_session_key_by_mix_hash(hash, false, false) does, and the later boxes of that
  // batch under the same hash take what it found without the store's lock, unless the
  // store dropped or reset a key meanwhile. Outside a batch every call looks up.
  std::optional<FoundSessionKey> batch_session_key(const KeyMixHash& hash) const;
  // A box under `hash` opened and its first package decoded: touch_key_by_mix_hash(hash,
  // true, true), once a batch for the hash batch_session_key found (the batch's instant
  // is the same for all its boxes).
  void batch_confirm(const KeyMixHash& hash) const;
  // The most recently used live key of the remote. Expired keys of the remote are
  // dropped on the way.
  std::optional<FoundKey> get_key_by_remote(const DeviceId& remote, bool update_expire) const;
  // The key to send with: the remote's live key, or a new one encrypted for its public
  // key (Unconfirmed). A device whose id or key cannot produce a key is the error.
  Result<FoundKey> create_key(const Device& remote, bool update_expire) const;
  // Records a key the remote sent in an Exchange (state None). A key whose mix_key the
  // remote's list holds already only gets a new lifetime.
  void add_key(const SessionKey& key, const DeviceId& remote) const;
  // The remote may have lost its keys: keys created here go back to Unconfirmed, keys
  // learned from it leave its list.
  void reset_peer(const DeviceId& remote) const;

  const quil_base::crypto::PrivateKey& private_key() const;
  const quil_base::crypto::Signer& signer() const;

  // Counts for tests and the debug console: live entries and index size.
  size_t entry_count() const;
  size_t index_size() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace quil_zav::history
