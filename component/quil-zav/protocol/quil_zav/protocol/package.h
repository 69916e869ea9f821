#pragma once
// The package framing shared by every kind, the merge context, and `DynamicPackage`.
//
// A package is its command byte, a u16 big-endian flags word and the kind's fields; the
// flags word says which fields are on the wire. The first package of a box writes its
// mergeable fields in full and records them in the box's MergeContext; a later package
// leaves out a mergeable field whose value equals the recorded one, and the receiver
// fills it back from its own context, built the same way while decoding. Both sides
// record every value they write or read, so the two contexts stay equal package by
// package. Packages have no length and no size measure: an encoder writes straight into
// the caller's buffer and patches the flags word last.
#include <array>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "quil_zav/protocol/common.h"
#include "quil_zav/protocol/package_command.h"
#include "quil_zav/protocol/v0.h"

namespace quil_zav::protocol {

// Key text -> one shared value. Each key always holds values of one type, so asking for
// another type is a programming error (panic) that input cannot cause. One box, one
// task: not shared between threads.
class MergeContext {
 public:
  using Value = std::variant<uint8_t, uint32_t, uint64_t, DeviceId, AesKey, SharedDevice>;

  MergeContext() = default;
  // The values under which a call's carried box is encoded and decoded: "sequence",
  // "to_device_id", "from_device_id", "send_time", and "device_desc" when the call
  // carries its peer_info.
  static MergeContext from(const SnCall& call);

  // T is one of the Value types (TempSeq is kept as its u32).
  template <class T>
  void set(std::string_view key, T value);
  // nullptr when the key is absent; valid until the key is set again or the context
  // ends.
  template <class T>
  const T* get(std::string_view key) const;

  bool contains(std::string_view key) const { return find(key) != nullptr; }
  size_t size() const { return inline_used_ + more_.size(); }

 private:
  struct Entry {
    std::string key;
    Value value;
  };
  const Entry* find(std::string_view key) const;
  Entry* find(std::string_view key) { return const_cast<Entry*>(std::as_const(*this).find(key)); }

  // A box records a few keys (one for a run of stream packages): they are kept side by
  // side in the context itself, so that decoding a box allocates nothing for them.
  static constexpr size_t kInline = 4;
  std::array<Entry, kInline> inline_{};
  size_t inline_used_ = 0;
  std::vector<Entry> more_;
};

// What every kind's encoder receives: the box's merge context and, from the box
// encoder's caller, values that replace the package's own for the keys they hold.
struct PackageEncodeContext {
  MergeContext& merge;
  const MergeContext* fixed_values = nullptr;
  // False for the last package of a box: nothing behind it merges against its values,
  // so they are written without being recorded in `merge` (no allocation a package).
  bool record = true;
};

// ---- field helpers ----

// InvalidData "field <name> no merged".
quil_base::Error field_no_merged(std::string_view name);

struct PackageEncodeState {
  size_t written = 0;
  PackageEncodeContext* context = nullptr;
  uint16_t flags = 0;
};

struct PackageDecodeState {
  MergeContext& context;
  uint16_t flags = 0;
};

// The bit argument of decode_field_flagged that marks a mandatory field.
inline constexpr uint16_t kMandatory = 0xffff;

// Writes the command byte and a flags word of 0.
Result<std::pair<PackageEncodeState, Region>> encode_package_header(PackageCommand cmd, Region buf,
                                                                    PackageEncodeContext& ctx);
// A mergeable field of a first package: always written and recorded. T may be an
// optional (optional mergeable field): absent writes and records nothing.
template <class T>
Result<Region> encode_field_first(PackageEncodeState& st, Region rest, std::string_view key, const T& value,
                                  uint16_t bit);
// A mergeable field of a later package: left out when equal to the recorded value,
// else written and recorded.
template <class T>
Result<Region> encode_field_merged(PackageEncodeState& st, Region rest, std::string_view key, const T& value,
                                   uint16_t bit);
template <class T>
Result<Region> encode_field_mergeable(PackageEncodeState& st, Region rest, std::string_view key, const T& value,
                                      uint16_t bit, bool merged) {
  return merged ? encode_field_merged(st, rest, key, value, bit) : encode_field_first(st, rest, key, value, bit);
}
// Sets the bit (0 sets none: a mandatory field) and writes the value.
template <class T>
Result<Region> encode_field_flagged(PackageEncodeState& st, Region rest, const T& value, uint16_t bit);
// Present: sets the bit and writes the value; absent: nothing.
template <class T>
Result<Region> encode_field_optional(PackageEncodeState& st, Region rest, const std::optional<T>& value, uint16_t bit);
// Patches the flags word into the package that starts at `package` and returns the
// buffer after its `written` bytes.
Region write_package_flags(const PackageEncodeState& st, Region package);

// Reads the flags word that follows the command byte.
Result<std::pair<uint16_t, Input>> decode_package_flags(Input buf);
template <class T>
Result<Decoded<T>> decode_field_first(PackageDecodeState& st, Input buf, std::string_view key, uint16_t bit);
template <class T>
Result<Decoded<T>> decode_field_merged(PackageDecodeState& st, Input buf, std::string_view key, uint16_t bit);
template <class T>
Result<Decoded<T>> decode_field_mergeable(PackageDecodeState& st, Input buf, std::string_view key, uint16_t bit,
                                          bool merged) {
  return merged ? decode_field_merged<T>(st, buf, key, bit) : decode_field_first<T>(st, buf, key, bit);
}
// Bit clear (and not kMandatory): InvalidData "field <name> no merged". A tagged
// optional T (std::optional of a list) then reads its tag: 1 present, else absent.
template <class T>
Result<Decoded<T>> decode_field_flagged(PackageDecodeState& st, Input buf, std::string_view name, uint16_t bit);
// The same for a field named by its kind and its own name ("Kind.field" in the error,
// joined only when the field is missing).
template <class T>
Result<Decoded<T>> decode_field_flagged(PackageDecodeState& st, Input buf, std::string_view kind,
                                        std::string_view field, uint16_t bit) {
  if (bit != kMandatory && !(st.flags & bit)) {
    std::string name;
    name.append(kind).append(".").append(field);
    return std::unexpected(field_no_merged(name));
  }
  return decode_field_flagged<T>(st, buf, field, kMandatory);
}
template <class T>
Result<Decoded<std::optional<T>>> decode_field_optional(PackageDecodeState& st, Input buf, uint16_t bit);


// ---- DynamicPackage ----

using PackageValue =
    std::variant<Exchange, SynTunnel, AckTunnel, AckAckTunnel, PingTunnel, PingTunnelResp, SnCall, SnCallResp,
                 SnCalled, SnCalledResp, SnPing, SnPingResp, Datagram, SessionData, TcpSynConnection,
                 TcpAckConnection, TcpAckAckConnection, SynProxy, AckProxy>;

template <class T>
concept BoxPackage = requires { T::kCmd; } && requires(PackageValue v) { std::get<T>(v); };

class DynamicPackage;

// The encoder view of a package for one position in its box.
class PackageEncoder {
 public:
  PackageEncoder(const DynamicPackage& pkg, bool merged) : pkg_(pkg), merged_(merged) {}
  // The unwritten rest of the buffer; the purpose is ignored.
  Result<Region> raw_encode_with_context(Region buf, PackageEncodeContext& ctx,
                                         const quil_base::codec::Purpose& = std::nullopt) const;
  // The written prefix of the buffer.
  Result<Region> raw_encode_slice_with_context(Region buf, PackageEncodeContext& ctx,
                                               const quil_base::codec::Purpose& = std::nullopt) const;

 private:
  const DynamicPackage& pkg_;
  bool merged_;
};

// One package of a box, of any of the 19 box kinds. The kind is the value's own type,
// so the command and the value cannot disagree.
class DynamicPackage {
 public:
  template <BoxPackage T>
  static DynamicPackage from(T package) {
    return DynamicPackage(PackageValue(std::in_place_type<T>, std::move(package)));
  }
  // A default package of kind T, made where it stays (`v.emplace_back(std::in_place_type<T>)`).
  template <BoxPackage T>
  explicit DynamicPackage(std::in_place_type_t<T> kind) : value_(kind) {}

  // Read by index from the kinds of the value's alternatives: every layer a received box
  // passes asks it, several times a box.
  PackageCommand cmd_code() const {
    const size_t i = value_.index();
    return i < kCmds.size() ? kCmds[i] : cmd_code_of_valueless();
  }
  // The package's protocol_version for the versioned kinds, 0 for the others.
  uint8_t version() const;

  template <BoxPackage T>
  bool is() const { return std::holds_alternative<T>(value_); }
  // Another kind than the package's own is a programming error (panic): callers check
  // cmd_code() first.
  template <BoxPackage T>
  const T& as_ref() const {
    if (auto* p = std::get_if<T>(&value_)) return *p;
    wrong_kind(T::kCmd);
  }
  template <BoxPackage T>
  T& as_mut() {
    if (auto* p = std::get_if<T>(&value_)) return *p;
    wrong_kind(T::kCmd);
  }
  const PackageValue& value() const { return value_; }

  PackageEncoder as_first_encoder() const { return PackageEncoder(*this, false); }
  PackageEncoder as_merged_encoder() const { return PackageEncoder(*this, true); }
  Result<Region> encode(Region buf, PackageEncodeContext& ctx, bool merged) const;

  // One package from `buf`, which starts at its command byte. `box_version` is the box
  // protocol version: 0 when a box starts; a versioned kind sets it to its own
  // protocol_version, and while it is not 0 only the Exchange and the versioned kinds
  // are accepted.
  static Result<Decoded<DynamicPackage>> decode_first(Input buf, MergeContext& ctx, uint8_t& box_version);
  static Result<Decoded<DynamicPackage>> decode_merged(Input buf, MergeContext& ctx, uint8_t& box_version);
  // The same (`merged` chooses which), the package appended to `out`; returns the rest
  // of `buf`. A stream package is decoded where it stays in `out`, not moved there
  // through a result. On an error `out` is as it was.
  static Result<Input> decode_append(Input buf, MergeContext& ctx, uint8_t& box_version, bool merged,
                                     std::vector<DynamicPackage>& out);

  // The package's text in a box's text form.
  std::string to_string() const;
  friend bool operator==(const DynamicPackage&, const DynamicPackage&) = default;

 private:
  template <class V>
  struct CmdsOf;
  template <class... T>
  struct CmdsOf<std::variant<T...>> {
    static constexpr std::array<PackageCommand, sizeof...(T)> kCmds{T::kCmd...};
  };
  static constexpr auto kCmds = CmdsOf<PackageValue>::kCmds;
  explicit DynamicPackage(PackageValue v) : value_(std::move(v)) {}
  // A value left without a kind by a throwing move: visiting it throws, as ever.
  [[noreturn]] PackageCommand cmd_code_of_valueless() const;
  [[noreturn]] void wrong_kind(PackageCommand asked) const;
  static Result<Decoded<DynamicPackage>> decode(Input buf, MergeContext& ctx, uint8_t& box_version, bool merged);
  PackageValue value_;
};

}  // namespace quil_zav::protocol
