#pragma once
// Codec base types: IpAddr, H256, TailedOwnedData, SizedOwnedData<u16|u32>, and the
// binary form of ErrorCode.
#include <array>
#include <compare>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quil_base/base/error.h"
#include "quil_base/codec/raw.h"

namespace quil_base::codec {

// ---- IpAddr ----

// An IPv4 or IPv6 address. Form: tag 0 and 4 address bytes, or tag 1 and 16, in
// network order. Orders every IPv4 address before every IPv6 address, then byte-wise.
class IpAddr {
 public:
  enum class Family : uint8_t { V4 = 0, V6 = 1 };
  using V4Bytes = std::array<uint8_t, 4>;
  using V6Bytes = std::array<uint8_t, 16>;

  // 0.0.0.0
  constexpr IpAddr() = default;
  static constexpr IpAddr v4(const V4Bytes& b) {
    IpAddr a;
    for (size_t i = 0; i < 4; ++i) a.bytes_[i] = b[i];
    return a;
  }
  static constexpr IpAddr v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) { return v4(V4Bytes{a, b, c, d}); }
  static constexpr IpAddr v6(const V6Bytes& b) {
    IpAddr a;
    a.family_ = Family::V6;
    a.bytes_ = b;
    return a;
  }

  constexpr Family family() const { return family_; }
  constexpr bool is_v4() const { return family_ == Family::V4; }
  constexpr bool is_v6() const { return family_ == Family::V6; }
  // The 4 or 16 address bytes in network order.
  std::span<const uint8_t> octets() const { return {bytes_.data(), is_v4() ? size_t(4) : size_t(16)}; }
  V4Bytes v4_octets() const { return {bytes_[0], bytes_[1], bytes_[2], bytes_[3]}; }
  const V6Bytes& v6_octets() const { return bytes_; }
  bool is_unspecified() const;
  bool is_loopback() const;

  // Dotted decimal for IPv4; for IPv6 the RFC 5952 form (lower case, longest run of
  // zero groups as "::", IPv4-mapped addresses as ::ffff:a.b.c.d).
  std::string to_string() const;
  // Parses either text form (no scope id, no brackets); nullopt if it is neither.
  static std::optional<IpAddr> from_str(std::string_view text);

  Result<size_t> raw_measure(const Purpose&) const { return is_v4() ? 5 : 17; }
  Result<Region> raw_encode(Region buf, const Purpose&) const;
  static Result<Decoded<IpAddr>> raw_decode(Input buf);

  friend constexpr auto operator<=>(const IpAddr&, const IpAddr&) = default;
  friend constexpr bool operator==(const IpAddr&, const IpAddr&) = default;

 private:
  Family family_ = Family::V4;
  V6Bytes bytes_{};  // an IPv4 address uses the first 4, the rest stay zero
};

// ---- H256 ----

// A 32-byte value written as its bytes, no prefix.
struct H256 {
  std::array<uint8_t, 32> bytes{};

  Result<size_t> raw_measure(const Purpose&) const { return size_t(32); }
  Result<Region> raw_encode(Region buf, const Purpose&) const;
  static Result<Decoded<H256>> raw_decode(Input buf);
  std::string to_string() const;  // lower-case hex

  friend constexpr auto operator<=>(const H256&, const H256&) = default;
  friend constexpr bool operator==(const H256&, const H256&) = default;
};
template <>
struct RawFixedSize<H256> {
  static constexpr std::optional<size_t> value = 32;
};

// ---- TailedOwnedData ----

// Bytes that take all the rest of the input: written with no length, decoded by taking
// every remaining byte. Only valid as the last field of whatever holds it.
struct TailedOwnedData {
  std::vector<uint8_t> data;

  Result<size_t> raw_measure(const Purpose&) const { return data.size(); }
  Result<Region> raw_encode(Region buf, const Purpose&) const;
  static Result<Decoded<TailedOwnedData>> raw_decode(Input buf);

  friend bool operator==(const TailedOwnedData&, const TailedOwnedData&) = default;
};

// ---- SizedOwnedData ----

namespace detail {
Error sized_owned_data_too_long(size_t len, size_t limit);
Error sized_owned_data_short_decode();
std::string sized_owned_data_text(std::span<const uint8_t> data);
}  // namespace detail

// Bytes behind a big-endian length of type L (uint16_t or uint32_t).
template <class L>
struct SizedOwnedData {
  static_assert(std::is_same_v<L, uint16_t> || std::is_same_v<L, uint32_t>);
  static constexpr size_t kMaxLen = std::numeric_limits<L>::max();
  std::vector<uint8_t> data;

  Result<size_t> raw_measure(const Purpose&) const { return sizeof(L) + data.size(); }
  // A length that does not fit in L is refused (OutOfLimit) rather than cut short.
  Result<Region> raw_encode(Region buf, const Purpose& p) const {
    if (data.size() > kMaxLen) return std::unexpected(detail::sized_owned_data_too_long(data.size(), kMaxLen));
    QUIL_TRY(auto r, RawCodec<L>::encode(L(data.size()), buf, p));
    if (r.size() < data.size()) return std::unexpected(not_enough_buffer("SizedOwnedData"));
    if (!data.empty()) std::memcpy(r.data(), data.data(), data.size());
    return r.subspan(data.size());
  }
  static Result<Decoded<SizedOwnedData>> raw_decode(Input buf) {
    QUIL_TRY(auto n, RawCodec<L>::decode(buf));
    const size_t len = n.first;
    if (n.second.size() < len) return std::unexpected(detail::sized_owned_data_short_decode());
    SizedOwnedData out;
    out.data.assign(n.second.begin(), n.second.begin() + ptrdiff_t(len));
    return Decoded<SizedOwnedData>{std::move(out), n.second.subspan(len)};
  }
  // "SizedOwnedData: " and the bytes in lower-case hex.
  std::string to_string() const { return detail::sized_owned_data_text(data); }

  friend bool operator==(const SizedOwnedData&, const SizedOwnedData&) = default;
};

// ---- ErrorCode ----

// The variant index as a VarSize, then for MetaError and DecError the sub-code as a
// big-endian u16: 1, 2 or 4 bytes. An unknown index decodes to NotSupport.
template <>
struct RawCodec<ErrorCode> {
  static Result<size_t> measure(const ErrorCode& c, const Purpose&);
  static Result<Region> encode(const ErrorCode& c, Region buf, const Purpose&);
  static Result<Decoded<ErrorCode>> decode(Input buf);
};

}  // namespace quil_base::codec
