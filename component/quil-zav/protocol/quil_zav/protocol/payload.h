#pragma once
// `PayloadBytes`: the bytes a stream package carries, which copies share instead of
// duplicating. They are either a buffer of their own (shared by every copy, never
// changed once made) or a view into a buffer something else owns, kept alive by the
// view: a receive slot of a UDP interface, whose datagram was decrypted where it lies.
//
// A payload decoded while a `PayloadSource` is open on the thread, from bytes inside
// that source, is such a view: the receive path hands a package's bytes on without a
// copy into a new buffer or an allocation. Anything that keeps a package after the call
// that received it and may hold many of them (early data waiting for its stream) keeps
// `owned()` bytes, so a small payload never pins a whole receive slot for long.
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "quil_base/codec/types.h"

namespace quil_zav::protocol {

class PayloadBytes {
 public:
  PayloadBytes() = default;
  // Takes the bytes of `bytes` (no copy of them).
  PayloadBytes(std::vector<uint8_t> bytes);  // NOLINT(google-explicit-constructor): a payload is its bytes
  PayloadBytes(std::initializer_list<uint8_t> bytes) : PayloadBytes(std::vector<uint8_t>(bytes)) {}
  // A view of `bytes`, which `keeper` owns and keeps alive as long as a copy lives.
  static PayloadBytes view(std::shared_ptr<const void> keeper, std::span<const uint8_t> bytes);

  PayloadBytes& operator=(std::vector<uint8_t> bytes) { return *this = PayloadBytes(std::move(bytes)); }
  PayloadBytes& operator=(std::initializer_list<uint8_t> bytes) { return *this = PayloadBytes(bytes); }
  template <class It>
  void assign(It first, It last) {
    *this = PayloadBytes(std::vector<uint8_t>(first, last));
  }

  const uint8_t* data() const { return ptr_; }
  size_t size() const { return len_; }
  bool empty() const { return len_ == 0; }
  const uint8_t* begin() const { return ptr_; }
  const uint8_t* end() const { return ptr_ + len_; }
  uint8_t operator[](size_t i) const { return ptr_[i]; }
  std::span<const uint8_t> span() const { return {ptr_, len_}; }
  operator std::span<const uint8_t>() const { return span(); }  // NOLINT(google-explicit-constructor)
  // A copy of the bytes in a vector of the caller's.
  std::vector<uint8_t> to_vector() const { return {begin(), end()}; }
  operator std::vector<uint8_t>() const { return to_vector(); }  // NOLINT(google-explicit-constructor)

  // The same bytes in a buffer of their own: a view becomes a copy, a buffer of its own
  // stays shared.
  PayloadBytes owned() const;
  // The buffer these bytes were made from, when this is its only holder and they are
  // all of it (the sender recycles a block's buffer this way), leaving this empty; none
  // otherwise, and this unchanged.
  std::optional<std::vector<uint8_t>> release() &&;
  // Views into a buffer that something else owns.
  bool is_view() const { return keeper_ != nullptr && !own_; }

  friend bool operator==(const PayloadBytes& a, const PayloadBytes& b);
  friend bool operator==(const PayloadBytes& a, const std::vector<uint8_t>& b) {
    return a == std::span<const uint8_t>(b);
  }
  friend bool operator==(const PayloadBytes& a, std::span<const uint8_t> b);

 private:
  // A buffer of its own (`own_`), or what keeps a viewed buffer alive.
  std::shared_ptr<std::vector<uint8_t>> own_;
  std::shared_ptr<const void> keeper_;
  const uint8_t* ptr_ = nullptr;
  size_t len_ = 0;
};

// While it lives on a thread, payloads decoded from bytes inside `bytes` are views that
// keep `keeper` alive (see `PayloadBytes`); bytes elsewhere are copied. Sources nest: the
// innermost one counts, and the one before it counts again once it is gone.
class PayloadSource {
 public:
  PayloadSource(std::shared_ptr<const void> keeper, std::span<const uint8_t> bytes);
  ~PayloadSource();
  PayloadSource(const PayloadSource&) = delete;
  PayloadSource& operator=(const PayloadSource&) = delete;

  // The bytes of `input` as a payload: a view when they lie inside the thread's open
  // source, a copy otherwise.
  static PayloadBytes take(std::span<const uint8_t> input);

 private:
  std::shared_ptr<const void> keeper_;
  std::span<const uint8_t> bytes_;
  PayloadSource* outer_;
};

// The payload field of a stream package: every remaining byte of the package.
struct SessionPayload {
  PayloadBytes data;

  quil_base::Result<size_t> raw_measure(const quil_base::codec::Purpose&) const { return data.size(); }
  quil_base::Result<quil_base::codec::Region> raw_encode(quil_base::codec::Region buf,
                                                         const quil_base::codec::Purpose& = std::nullopt) const;
  // Takes every byte of `buf` (a view inside an open `PayloadSource`).
  static quil_base::Result<quil_base::codec::Decoded<SessionPayload>> raw_decode(quil_base::codec::Input buf);

  friend bool operator==(const SessionPayload&, const SessionPayload&) = default;
};

}  // namespace quil_zav::protocol
