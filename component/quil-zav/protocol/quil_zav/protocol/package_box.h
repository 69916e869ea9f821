#pragma once
// `SessionKey` and `PackageBox`: the packages that travel together to one remote device
// under one session key.
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "quil_zav/protocol/package.h"

namespace quil_zav::protocol {

// The key of a box: enc_key encrypts the packages, mix_key names the key on the wire
// (its mix hashes) and travels inside the Exchange. Printed only as the unsalted mix
// hash of mix_key.
struct SessionKey {
  AesKey enc_key;
  AesKey mix_key;

  // The 16 hex digits of mix_key's unsalted mix hash.
  std::string to_string() const { return mix_key.mix_hash().to_string(); }
  friend bool operator==(const SessionKey&, const SessionKey&) = default;
};

// A session key held by reference: the key store's entry, a tunnel and every box sent or
// opened under it share one copy (and its cipher contexts) instead of copying the key
// for each box.
using SharedSessionKey = std::shared_ptr<const SessionKey>;

// An empty package list with room for a few packages: one that a box ended on this
// thread left behind (up to 8 are kept a thread), or a new one. A received datagram's
// box gets its list here, so a stream of datagrams takes no allocation for them once
// the first boxes have ended.
std::vector<DynamicPackage> take_package_list();

class PackageBox {
 public:
  PackageBox(const DeviceId& remote, SessionKey key)
      : remote_(remote), key_(std::make_shared<const SessionKey>(std::move(key))) {}
  // Shares `key` (a null one reads as the zero key).
  PackageBox(const DeviceId& remote, SharedSessionKey key)
      : remote_(remote), key_(std::move(key)) {}
  // Leaves its package list to the next box made on this thread (`take_package_list`).
  ~PackageBox();
  PackageBox(const PackageBox&) = default;
  PackageBox(PackageBox&&) = default;
  PackageBox& operator=(const PackageBox&) = default;
  PackageBox& operator=(PackageBox&&) = default;

  template <BoxPackage T>
  void push(T package) {
    packages_.push_back(DynamicPackage::from<T>(std::move(package)));
  }
  void push_dynamic(DynamicPackage package) { packages_.push_back(std::move(package)); }
  // Moves the packages, in order, behind those already in the box (an empty box takes
  // the list itself).
  void append_packages(std::vector<DynamicPackage> packages);

  const DeviceId& remote() const { return remote_; }
  void set_remote(const DeviceId& remote) { remote_ = remote; }
  // A box moved from holds no key and reads as the zero key.
  const SessionKey& key() const { return key_ ? *key_ : zero_key(); }
  const SharedSessionKey& shared_key() const { return key_; }
  const std::vector<DynamicPackage>& packages() const { return packages_; }
  std::vector<DynamicPackage>& packages_mut() { return packages_; }
  bool is_empty() const { return packages_.empty(); }
  // Bytes of the datagram the box was read from; 0 for a box made here.
  size_t wire_size() const { return wire_size_; }
  void set_wire_size(size_t bytes) { wire_size_ = bytes; }

  // False for an empty box. (Inline: every received box is asked several times on its
  // way to its stream.)
  bool starts_with_exchange() const {
    return !packages_.empty() && packages_.front().cmd_code() == PackageCommand::Exchange;
  }
  // The packages behind a leading Exchange, or all of them; the first of these is the
  // box's routing kind (none for an empty box or a box of one Exchange).
  std::span<const DynamicPackage> packages_after_exchange() const {
    std::span<const DynamicPackage> all(packages_);
    return starts_with_exchange() ? all.subspan(1) : all;
  }

  // A package whose last field takes every remaining byte (SessionData,
  // TcpSynConnection, TcpAckConnection, Datagram) would swallow any package behind it:
  // InvalidParam when such a package is not the last one. The box encoders refuse such a
  // box with this error.
  Result<void> check_tailed_last() const;

  // "PackageBox:{remote:<id>,key:<16 hex>,packages:<pkg>;<pkg>;}"
  std::string to_string() const;

 private:
  static const SessionKey& zero_key();

  DeviceId remote_;
  SharedSessionKey key_;
  std::vector<DynamicPackage> packages_;
  size_t wire_size_ = 0;
};

}  // namespace quil_zav::protocol
