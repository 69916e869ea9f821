/*
 * Encodes and decodes the packages of a box, where a package after the first may leave out
 * mergeable fields whose value the receiver already holds. An encoder reserves a three-byte
 * header, lets the field helpers append values and collect flag bits in PackageEncodeState, and
 * patches the flags in last. A decoder picks the kind from the command byte, reads the flags word
 * and then the fields in the same order. Both sides keep a MergeContext of recorded values by key,
 * and they must record alike or a left-out field resolves to the wrong value. The packages of a
 * box therefore have to be decoded in order, with one context and one box_version carried through.
 */
#include "quil_zav/protocol/package.h"

#include <fmt/format.h>

#include "quil_base/base/panic.h"
#include "quil_base/codec/collection_instances.h"
#include "quil_base/codec/collections.h"

namespace quil_zav::protocol {
namespace codec = quil_base::codec;
using quil_base::Error;
using quil_base::ErrorCode;

namespace protocol_package {
namespace {
// Tells the mergeable helpers to unwrap an optional and work on the value inside, so that the wire
// and the merge context deal with the plain type.
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

// How one field value goes on the wire.
template <class T>
struct FieldValue {
  static Result<Region> encode(const T& v, Region buf) { return codec::raw_encode(v, buf); }
  static Result<Decoded<T>> decode(Input buf) { return codec::raw_decode<T>(buf); }
};
// Sends an id wrapper as its bare uint32_t and rebuilds the wrapper on decoding.
template <class Id>
struct U32Field {
  static Result<Region> encode(const Id& v, Region buf) { return codec::raw_encode(v.value, buf); }
  static Result<Decoded<Id>> decode(Input buf) {
    QUIL_TRY(auto d, codec::raw_decode<uint32_t>(buf));
    return Decoded<Id>{Id(d.first), d.second};
  }
};
template <>
struct FieldValue<TempSeq> : U32Field<TempSeq> {};
template <>
struct FieldValue<IncreaseId> : U32Field<IncreaseId> {};
// On the wire this is a plain Device. Decoding goes through SharedDevice::make, so a device whose
// id cannot be derived fails here with InvalidData instead of reaching a package.
template <>
struct FieldValue<SharedDevice> {
  static Result<Region> encode(const SharedDevice& v, Region buf) { return v.device().raw_encode(buf); }
  static Result<Decoded<SharedDevice>> decode(Input buf) {
    QUIL_TRY(auto d, Device::raw_decode(buf));
    QUIL_TRY(auto dev, SharedDevice::make(std::move(d.first)));
    return Decoded<SharedDevice>{std::move(dev), d.second};
  }
};
template <>
struct FieldValue<DatagramType> {
  static Result<Region> encode(const DatagramType& v, Region buf) { return codec::raw_encode(uint8_t(v), buf); }
  static Result<Decoded<DatagramType>> decode(Input buf) {
    QUIL_TRY(auto d, codec::raw_decode<uint8_t>(buf));
    // Data is the one value accepted; another byte is refused before it could become an enum value
    // that the rest of the code does not expect.
    if (d.first != uint8_t(DatagramType::Data)) return quil_base::err(ErrorCode::InvalidData, "unknown datagram-type");
    return Decoded<DatagramType>{DatagramType::Data, d.second};
  }
};

// The type a merge key holds for a field type.
template <class T>
struct Stored {
  using type = T;
  static const T& to(const T& v) { return v; }
  static const T& from(const T& v) { return v; }
};
// A TempSeq is recorded as its uint32_t, so a lookup of such a key must ask for uint32_t;
// MergeContext::get panics on a type mismatch.
template <>
struct Stored<TempSeq> {
  using type = uint32_t;
  static uint32_t to(const TempSeq& v) { return v.value; }
  static TempSeq from(uint32_t v) { return TempSeq(v); }
};

template <class T>
bool merge_equal(const T& recorded, const T& v) {
  return recorded == v;
}
// Devices are compared with same_device_id, not operator==. Whatever that call treats as equal
// stays off the wire, and the receiver reuses the device recorded earlier.
template <>
bool merge_equal<SharedDevice>(const SharedDevice& recorded, const SharedDevice& v) {
  return recorded.same_device_id(v);
}

// Every encoded field ends up here. The size comes from how far the region shrank: if rest had 100
// bytes and after has 96, written grows by 4. A failed encode returns before written or flags
// change, and a bit of 0 leaves the flags as they are.
template <class T>
Result<Region> write_value(PackageEncodeState& st, Region rest, const T& v, uint16_t bit) {
  QUIL_TRY(auto after, FieldValue<T>::encode(v, rest));
  st.written += rest.size() - after.size();
  st.flags |= bit;
  return after;
}

// The value to send for a mergeable field: the caller's fixed value for the key, if any.
template <class T>
std::optional<T> fixed_value(const PackageEncodeState& st, std::string_view key) {
  using S = Stored<T>;
  // No table of fixed values, or no entry for the key, means the caller's own value is sent.
  if (!st.context->fixed_values) return std::nullopt;
  auto f = st.context->fixed_values->template get<typename S::type>(key);
  if (!f) return std::nullopt;
  return T(S::from(*f));
}

// Recording happens only once the value has decoded, so a truncated field leaves the key's earlier
// value in place. It is the counterpart of the set calls in the encode helpers.
template <class T>
Result<Decoded<T>> read_and_record(PackageDecodeState& st, Input buf, std::string_view key) {
  QUIL_TRY(auto d, FieldValue<T>::decode(buf));
  st.context.set<typename Stored<T>::type>(key, typename Stored<T>::type(Stored<T>::to(d.first)));
  return d;
}
}  // namespace
}  // namespace protocol_package

// ---- MergeContext ----

const MergeContext::Entry* MergeContext::find(std::string_view key) const {
  // Linear search, first through the used inline slots and then the overflow entries. Set looks a
  // key up before adding it, so a key sits in one place and the search order does not affect the
  // result.
  for (size_t i = 0; i < inline_used_; ++i)
    if (inline_[i].key == key) return &inline_[i];
  for (const auto& e : more_)
    if (e.key == key) return &e;
  return nullptr;
}

// Overwrites the key's entry if there is one, even with a value of another type. The old value is
// destroyed in the process, so a pointer obtained from get for that key must not be used
// afterwards.
template <class T>
void MergeContext::set(std::string_view key, T value) {
  if (Entry* e = find(key)) {
    e->value.emplace<T>(std::move(value));
    return;
  }
  // New keys fill the inline slots first and go to more_ once kInline of them are taken. Slots at
  // or beyond inline_used_ are not looked at by find.
  if (inline_used_ < kInline) {
    Entry& e = inline_[inline_used_++];
    e.key.assign(key);
    e.value.emplace<T>(std::move(value));
    return;
  }
  more_.push_back(Entry{std::string(key), Value(std::in_place_type<T>, std::move(value))});
}

// Null means the key was never recorded, which callers treat as an ordinary case. A key recorded
// under another type is a mismatch between the kinds' field lists, not bad input, hence the panic.
template <class T>
const T* MergeContext::get(std::string_view key) const {
  const Entry* e = find(key);
  if (!e) return nullptr;
  const T* p = std::get_if<T>(&e->value);
  if (!p) quil_base::panic(fmt::format("merge context key {} holds another type", key));
  return p;
}

// The bodies of set and get are in this source file, so other sources can link only against the
// types instantiated below. TempSeq has no line because Stored turns it into uint32_t.
#define ZAV_MERGE_TYPE(T)                                           \
  template void MergeContext::set<T>(std::string_view, T);          \
  template const T* MergeContext::get<T>(std::string_view) const;
ZAV_MERGE_TYPE(uint8_t)
ZAV_MERGE_TYPE(uint32_t)
ZAV_MERGE_TYPE(uint64_t)
ZAV_MERGE_TYPE(DeviceId)
ZAV_MERGE_TYPE(AesKey)
ZAV_MERGE_TYPE(SharedDevice)
#undef ZAV_MERGE_TYPE

// ---- SharedDevice ----

Result<SharedDevice> SharedDevice::make(Device device) {
  return make(std::make_shared<const Device>(std::move(device)));
}

// The pointer is dereferenced at once and so must not be null. The id is derived here and kept
// beside the device, which means a SharedDevice built this way has an id.
Result<SharedDevice> SharedDevice::make(std::shared_ptr<const Device> device) {
  // Must come before the move into the constructor, which may leave device empty.
  auto id = quil_base::objects::object_impl::device_id(device->desc);
  if (!id) return quil_base::err(ErrorCode::InvalidData, "device desc has no device id: " + id.error().msg());
  return SharedDevice(std::move(device), *id);
}

// ---- field helpers ----

Error field_no_merged(std::string_view name) {
  // The common error for a field whose flag bit is clear and for which no recorded value can step
  // in.
  return Error(ErrorCode::InvalidData, fmt::format("field {} no merged", name));
}

// Lays out the command in byte 0 and a zeroed flags word in bytes 1 and 2. The real flags are
// known only after the fields are written, so write_package_flags fills them in. The state keeps a
// pointer to ctx, which must outlive it.
Result<std::pair<PackageEncodeState, Region>> encode_package_header(PackageCommand cmd, Region buf,
                                                                    PackageEncodeContext& ctx) {
  if (buf.empty()) return std::unexpected(codec::not_enough_buffer("u8"));
  if (buf.size() < 3) return std::unexpected(codec::not_enough_buffer("u16"));
  buf[0] = uint8_t(cmd);
  buf[1] = 0;
  buf[2] = 0;
  // The count starts at 3 because written covers the whole package, header included.
  return std::pair<PackageEncodeState, Region>{PackageEncodeState{3, &ctx, 0}, buf.subspan(3)};
}

// Must be the last step of an encoder and be given the same region as encode_package_header. The
// high byte goes first: flags 0x0102 become 0x01 in byte 1 and 0x02 in byte 2. The result is the
// space behind the package, so a 100-byte region with 7 bytes written yields the last 93.
Region write_package_flags(const PackageEncodeState& st, Region package) {
  package[1] = uint8_t(st.flags >> 8);
  package[2] = uint8_t(st.flags);
  return package.subspan(st.written);
}

// Writes the field whatever the context holds, since a first package has nothing earlier to lean
// on, and records it for the packages that follow.
template <class T>
Result<Region> encode_field_first(PackageEncodeState& st, Region rest, std::string_view key, const T& value,
                                  uint16_t bit) {
  if constexpr (protocol_package::IsOptional<T>::value) {
    // An absent value leaves the bit clear and writes nothing. A fixed value for the key is not
    // consulted in this case.
    if (!value) return rest;
    return encode_field_first(st, rest, key, *value, bit);
  } else {
    using S = protocol_package::Stored<T>;
    auto fixed = protocol_package::fixed_value<T>(st, key);
    // Binds to the local optional or to the caller's value without a copy, so fixed has to stay
    // alive as long as send is used.
    const T& send = fixed ? *fixed : value;
    // What is recorded is the value sent, not the one passed in, because the receiver only ever
    // sees the former.
    if (st.context->record) st.context->merge.set<typename S::type>(key, typename S::type(S::to(send)));
    return protocol_package::write_value(st, rest, send, bit);
  }
}

// Leaves the field out when the context already holds the value to be sent. With 7 recorded under
// the key, sending 7 adds no bytes and leaves the bit clear; sending 8 writes it, sets the bit
// and, if recording is on, makes 8 the value later packages are compared with.
template <class T>
Result<Region> encode_field_merged(PackageEncodeState& st, Region rest, std::string_view key, const T& value,
                                   uint16_t bit) {
  if constexpr (protocol_package::IsOptional<T>::value) {
    if (!value) return rest;
    return encode_field_merged(st, rest, key, *value, bit);
  } else {
    using S = protocol_package::Stored<T>;
    auto fixed = protocol_package::fixed_value<T>(st, key);
    const T& send = fixed ? *fixed : value;
    auto recorded = st.context->merge.get<typename S::type>(key);
    // The comparison has to precede the set below, which would otherwise replace the value that
    // recorded points to and make every field look unchanged.
    if (recorded && protocol_package::merge_equal<T>(T(S::from(*recorded)), send)) return rest;
    // Recorded as the decoder records every value it reads, so that a later package
    // is left out only when the receiver holds exactly its value.
    if (st.context->record) st.context->merge.set<typename S::type>(key, typename S::type(S::to(send)));
    return protocol_package::write_value(st, rest, send, bit);
  }
}

// Writes unconditionally and never touches the merge context. A mandatory field passes bit 0, so
// nothing in the flags word announces it.
template <class T>
Result<Region> encode_field_flagged(PackageEncodeState& st, Region rest, const T& value, uint16_t bit) {
  return protocol_package::write_value(st, rest, value, bit);
}

// The flag bit alone tells the receiver whether the value is there; no other marker is written.
template <class T>
Result<Region> encode_field_optional(PackageEncodeState& st, Region rest, const std::optional<T>& value,
                                     uint16_t bit) {
  if (!value) return rest;
  return protocol_package::write_value(st, rest, *value, bit);
}

// Expects the input to start just behind the command byte, unlike the encoders, whose region
// starts at the command itself. The second part of the result is where the fields begin.
Result<std::pair<uint16_t, Input>> decode_package_flags(Input buf) {
  QUIL_TRY(auto d, codec::raw_decode<uint16_t>(buf));
  return d;
}

// For a first package a clear bit means absent: an optional becomes empty, and any other type is
// an error even if the context happens to hold the key.
template <class T>
Result<Decoded<T>> decode_field_first(PackageDecodeState& st, Input buf, std::string_view key, uint16_t bit) {
  if constexpr (protocol_package::IsOptional<T>::value) {
    using U = typename T::value_type;
    if (!(st.flags & bit)) return Decoded<T>{std::nullopt, buf};
    QUIL_TRY(auto d, protocol_package::read_and_record<U>(st, buf, key));
    return Decoded<T>{T(std::move(d.first)), d.second};
  } else {
    if (!(st.flags & bit)) return std::unexpected(field_no_merged(key));
    return protocol_package::read_and_record<T>(st, buf, key);
  }
}

// A set bit means the value is in the input and replaces the record. A clear bit consumes no input
// and falls back on the recorded value.
template <class T>
Result<Decoded<T>> decode_field_merged(PackageDecodeState& st, Input buf, std::string_view key, uint16_t bit) {
  if constexpr (protocol_package::IsOptional<T>::value) {
    using U = typename T::value_type;
    if (st.flags & bit) {
      QUIL_TRY(auto d, protocol_package::read_and_record<U>(st, buf, key));
      return Decoded<T>{T(std::move(d.first)), d.second};
    }
    auto recorded = st.context.get<typename protocol_package::Stored<U>::type>(key);
    // An optional ends up empty only when the bit is clear and the key was never recorded;
    // otherwise the recorded value fills it.
    if (!recorded) return Decoded<T>{std::nullopt, buf};
    return Decoded<T>{T(U(protocol_package::Stored<U>::from(*recorded))), buf};
  } else {
    if (st.flags & bit) return protocol_package::read_and_record<T>(st, buf, key);
    auto recorded = st.context.get<typename protocol_package::Stored<T>::type>(key);
    // A required field that is neither sent nor recorded cannot be rebuilt, so the package is
    // refused.
    if (!recorded) return std::unexpected(field_no_merged(key));
    return Decoded<T>{T(protocol_package::Stored<T>::from(*recorded)), buf};
  }
}

template <class T>
Result<Decoded<T>> decode_field_flagged(PackageDecodeState& st, Input buf, std::string_view name, uint16_t bit) {
  // A mandatory field has no bit that could be tested. The field lists mark it with 0, which the
  // decode macro turns into kMandatory, while the encoder passes the 0 on unchanged.
  if (bit != kMandatory && !(st.flags & bit)) return std::unexpected(field_no_merged(name));
  return protocol_package::FieldValue<T>::decode(buf);
}

template <class T>
Result<Decoded<std::optional<T>>> decode_field_optional(PackageDecodeState& st, Input buf, uint16_t bit) {
  // Returns the input unmoved, so that the next field is read from the same place.
  if (!(st.flags & bit)) return Decoded<std::optional<T>>{std::nullopt, buf};
  QUIL_TRY(auto d, protocol_package::FieldValue<T>::decode(buf));
  return Decoded<std::optional<T>>{std::optional<T>(std::move(d.first)), d.second};
}

// The field types the kinds use, instantiated here once.
#define ZAV_MERGEABLE(T)                                                                                     \
  template Result<Region> encode_field_first<T>(PackageEncodeState&, Region, std::string_view, const T&,     \
                                                uint16_t);                                                   \
  template Result<Region> encode_field_merged<T>(PackageEncodeState&, Region, std::string_view, const T&,    \
                                                 uint16_t);                                                  \
  template Result<Decoded<T>> decode_field_first<T>(PackageDecodeState&, Input, std::string_view, uint16_t); \
  template Result<Decoded<T>> decode_field_merged<T>(PackageDecodeState&, Input, std::string_view, uint16_t);
// A mergeable field of a new type needs a line here to link, and its Stored type one in the
// ZAV_MERGE_TYPE list. The optional forms are separate instantiations that call the plain ones.
ZAV_MERGEABLE(uint8_t)
ZAV_MERGEABLE(TempSeq)
ZAV_MERGEABLE(uint64_t)
ZAV_MERGEABLE(DeviceId)
ZAV_MERGEABLE(AesKey)
ZAV_MERGEABLE(SharedDevice)
ZAV_MERGEABLE(std::optional<SharedDevice>)
ZAV_MERGEABLE(std::optional<DeviceId>)
#undef ZAV_MERGEABLE

#define ZAV_FLAGGED(T)                                                                       \
  template Result<Region> encode_field_flagged<T>(PackageEncodeState&, Region, const T&, uint16_t); \
  template Result<Decoded<T>> decode_field_flagged<T>(PackageDecodeState&, Input, std::string_view, uint16_t);
ZAV_FLAGGED(uint8_t)
ZAV_FLAGGED(uint16_t)
ZAV_FLAGGED(uint32_t)
ZAV_FLAGGED(uint64_t)
ZAV_FLAGGED(TempSeq)
ZAV_FLAGGED(IncreaseId)
ZAV_FLAGGED(DeviceId)
ZAV_FLAGGED(AesKey)
ZAV_FLAGGED(Signature)
ZAV_FLAGGED(SizedOwnedData)
ZAV_FLAGGED(TailedOwnedData)
ZAV_FLAGGED(SessionPayload)
ZAV_FLAGGED(DatagramType)
ZAV_FLAGGED(std::vector<DeviceId>)
ZAV_FLAGGED(std::vector<Endpoint>)
ZAV_FLAGGED(std::optional<std::vector<DeviceId>>)
ZAV_FLAGGED(std::optional<std::vector<Endpoint>>)
#undef ZAV_FLAGGED

#define ZAV_OPTIONAL(T)                                                                                  \
  template Result<Region> encode_field_optional<T>(PackageEncodeState&, Region, const std::optional<T>&, \
                                                   uint16_t);                                            \
  template Result<Decoded<std::optional<T>>> decode_field_optional<T>(PackageDecodeState&, Input, uint16_t);
ZAV_OPTIONAL(uint8_t)
ZAV_OPTIONAL(uint32_t)
ZAV_OPTIONAL(uint64_t)
ZAV_OPTIONAL(TempSeq)
ZAV_OPTIONAL(IncreaseId)
ZAV_OPTIONAL(ObjectId)
ZAV_OPTIONAL(DeviceId)
ZAV_OPTIONAL(SharedDevice)
ZAV_OPTIONAL(Endpoint)
ZAV_OPTIONAL(quil_base::ErrorCode)
ZAV_OPTIONAL(std::vector<Endpoint>)
using PiecePair = std::pair<uint8_t, uint8_t>;
ZAV_OPTIONAL(PiecePair)
ZAV_OPTIONAL(SessionSynInfo)
ZAV_OPTIONAL(SessionDataPackageIdPart)
ZAV_OPTIONAL(StreamRanges)
ZAV_OPTIONAL(SnServiceReceipt)
ZAV_OPTIONAL(ReceiptWithSignature)
#undef ZAV_OPTIONAL

// ---- PackageCommand ----

Result<PackageCommand> package_command_try_from(uint8_t v) {
  // Checks the number before the cast, so decoding never switches on a value outside this list.
  // For example, 48 passes while 6 falls in a gap and gives InvalidParam. A new command must be
  // added here as well as to the enum.
  switch (v) {
    case 0: case 1: case 2: case 3: case 4: case 5:
    case 32: case 33: case 34: case 35: case 36: case 37:
    case 48: case 64: case 65: case 66: case 67: case 80: case 81:
    case 96: case 97: case 98:
      return PackageCommand(v);
    default:
      return quil_base::err(ErrorCode::InvalidParam, "invalid package command type value");
  }
}

std::string_view debug_name(PackageCommand c) {
  // There is no default label, so a compiler that warns about unhandled enumerators can point out
  // a missing name. The return below the switch serves values that match none of them.
  switch (c) {
    case PackageCommand::Exchange: return "Exchange";
    case PackageCommand::SynTunnel: return "SynTunnel";
    case PackageCommand::AckTunnel: return "AckTunnel";
    case PackageCommand::AckAckTunnel: return "AckAckTunnel";
    case PackageCommand::PingTunnel: return "PingTunnel";
    case PackageCommand::PingTunnelResp: return "PingTunnelResp";
    case PackageCommand::SnCall: return "SnCall";
    case PackageCommand::SnCallResp: return "SnCallResp";
    case PackageCommand::SnCalled: return "SnCalled";
    case PackageCommand::SnCalledResp: return "SnCalledResp";
    case PackageCommand::SnPing: return "SnPing";
    case PackageCommand::SnPingResp: return "SnPingResp";
    case PackageCommand::Datagram: return "Datagram";
    case PackageCommand::SessionData: return "SessionData";
    case PackageCommand::TcpSynConnection: return "TcpSynConnection";
    case PackageCommand::TcpAckConnection: return "TcpAckConnection";
    case PackageCommand::TcpAckAckConnection: return "TcpAckAckConnection";
    case PackageCommand::SynProxy: return "SynProxy";
    case PackageCommand::AckProxy: return "AckProxy";
    case PackageCommand::PieceData: return "PieceData";
    case PackageCommand::PieceControl: return "PieceControl";
    case PackageCommand::ChannelEstimate: return "ChannelEstimate";
  }
  return "Unknown";
}

// ---- DynamicPackage ----

namespace protocol_package {
namespace {
// Kinds with a protocol_version member are the ones that set the version of the box during
// decoding.
template <class T>
concept Versioned = requires(const T& p) { p.protocol_version; };

// g++ 12 reports the moves of a disengaged std::optional in <optional> as reads of
// uninitialised members (a known false positive once they are inlined here).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
template <class T>
Result<Decoded<DynamicPackage>> decode_as(Input buf, MergeContext& ctx, uint8_t& box_version, bool merged) {
  QUIL_TRY(auto d, T::decode(buf, ctx, merged));
  // The version is taken over only after the kind has decoded fully. Kinds without one leave
  // box_version alone, so the value set by an earlier package stays in force.
  if constexpr (Versioned<T>) box_version = d.first.protocol_version;
  return Decoded<DynamicPackage>{DynamicPackage::from<T>(std::move(d.first)), d.second};
}
#pragma GCC diagnostic pop
}  // namespace
}  // namespace protocol_package

// On a variant that holds no value, std::visit itself throws std::bad_variant_access, so the panic
// is reached only when a kind is present.
PackageCommand DynamicPackage::cmd_code_of_valueless() const {
  (void)std::visit([](const auto& p) { return std::decay_t<decltype(p)>::kCmd; }, value_);
  quil_base::panic("package without a kind");
}

// Kinds that carry no version of their own report 0.
uint8_t DynamicPackage::version() const {
  return std::visit(
      [](const auto& p) -> uint8_t {
        if constexpr (protocol_package::Versioned<std::decay_t<decltype(p)>>) return p.protocol_version;
        else return 0;
      },
      value_);
}

// Asking for a kind the package does not hold is an error of the calling code, so it panics with
// both names instead of returning a Result.
void DynamicPackage::wrong_kind(PackageCommand asked) const {
  quil_base::panic(
      fmt::format("package kind mismatch: asked {}, holds {}", debug_name(asked), debug_name(cmd_code())));
}

Result<Region> DynamicPackage::encode(Region buf, PackageEncodeContext& ctx, bool merged) const {
  return std::visit([&](const auto& p) { return p.encode(buf, ctx, merged); }, value_);
}

// Returns the space left behind the package, ready for the next one.
Result<Region> PackageEncoder::raw_encode_with_context(Region buf, PackageEncodeContext& ctx,
                                                       const quil_base::codec::Purpose&) const {
  return pkg_.encode(buf, ctx, merged_);
}

// Returns the bytes written instead of the space left: with a 100-byte region and 93 left over,
// the result is the first 7.
Result<Region> PackageEncoder::raw_encode_slice_with_context(Region buf, PackageEncodeContext& ctx,
                                                             const quil_base::codec::Purpose&) const {
  QUIL_TRY(auto rest, pkg_.encode(buf, ctx, merged_));
  return buf.first(buf.size() - rest.size());
}

Result<Decoded<DynamicPackage>> DynamicPackage::decode_first(Input buf, MergeContext& ctx, uint8_t& box_version) {
  return decode(buf, ctx, box_version, false);
}

Result<Decoded<DynamicPackage>> DynamicPackage::decode_merged(Input buf, MergeContext& ctx, uint8_t& box_version) {
  return decode(buf, ctx, box_version, true);
}

// Appends one package to out and returns the input behind it. On failure out keeps the length it
// had before the call.
Result<Input> DynamicPackage::decode_append(Input buf, MergeContext& ctx, uint8_t& box_version, bool merged,
                                            std::vector<DynamicPackage>& out) {
  // What `decode` does for a SessionData (not a versioned kind: only a box of version 0
  // holds one), decoded in place.
  if (!buf.empty() && buf[0] == uint8_t(PackageCommand::SessionData) && box_version == 0) {
    // The element is created first so that decode_into can fill it where it will stay, with no
    // move of the finished package. Input starts behind the command byte, as in decode.
    auto& pkg = out.emplace_back(std::in_place_type<SessionData>);
    auto rest = SessionData::decode_into(pkg.as_mut<SessionData>(), buf.subspan(1), ctx, merged);
    // Removes the partly filled element. The reference pkg is dead from here on.
    if (!rest) out.pop_back();
    return rest;
  }
  QUIL_TRY(auto d, decode(buf, ctx, box_version, merged));
  out.push_back(std::move(d.first));
  return d.second;
}

// Works in two stages: the first switch handles commands that are answered whatever the box
// version, the second those that need version 0. The version check between them depends on
// box_version as left by the earlier packages.
Result<Decoded<DynamicPackage>> DynamicPackage::decode(Input buf, MergeContext& ctx, uint8_t& box_version,
                                                       bool merged) {
  if (buf.empty()) return std::unexpected(codec::not_enough_buffer("u8"));
  QUIL_TRY(PackageCommand cmd, package_command_try_from(buf[0]));
  const Input rest = buf.subspan(1);
  using C = PackageCommand;
  switch (cmd) {
    // These are valid command numbers but are not decoded into a DynamicPackage, so they fail with
    // InvalidData before the version matters.
    case C::PieceData: case C::PieceControl: case C::ChannelEstimate:
      return quil_base::err(ErrorCode::InvalidData, "package cmd code ");
    case C::Exchange: return protocol_package::decode_as<Exchange>(rest, ctx, box_version, merged);
    case C::SynTunnel: return protocol_package::decode_as<SynTunnel>(rest, ctx, box_version, merged);
    case C::AckTunnel: return protocol_package::decode_as<AckTunnel>(rest, ctx, box_version, merged);
    case C::SnCall: return protocol_package::decode_as<SnCall>(rest, ctx, box_version, merged);
    case C::SnPing: return protocol_package::decode_as<SnPing>(rest, ctx, box_version, merged);
    case C::SynProxy: return protocol_package::decode_as<SynProxy>(rest, ctx, box_version, merged);
    default: break;
  }
  // Once a versioned kind has set box_version to 1, a PingTunnel stops here with NotSupport,
  // whereas a SynTunnel has already been dealt with above.
  if (box_version != 0) return quil_base::err(ErrorCode::NotSupport, "greater protocol version");
  switch (cmd) {
    case C::AckAckTunnel: return protocol_package::decode_as<AckAckTunnel>(rest, ctx, box_version, merged);
    case C::PingTunnel: return protocol_package::decode_as<PingTunnel>(rest, ctx, box_version, merged);
    case C::PingTunnelResp: return protocol_package::decode_as<PingTunnelResp>(rest, ctx, box_version, merged);
    case C::SnCallResp: return protocol_package::decode_as<SnCallResp>(rest, ctx, box_version, merged);
    case C::SnCalled: return protocol_package::decode_as<SnCalled>(rest, ctx, box_version, merged);
    case C::SnCalledResp: return protocol_package::decode_as<SnCalledResp>(rest, ctx, box_version, merged);
    case C::SnPingResp: return protocol_package::decode_as<SnPingResp>(rest, ctx, box_version, merged);
    case C::Datagram: return protocol_package::decode_as<Datagram>(rest, ctx, box_version, merged);
    case C::SessionData: return protocol_package::decode_as<SessionData>(rest, ctx, box_version, merged);
    case C::TcpSynConnection: return protocol_package::decode_as<TcpSynConnection>(rest, ctx, box_version, merged);
    case C::TcpAckConnection: return protocol_package::decode_as<TcpAckConnection>(rest, ctx, box_version, merged);
    case C::TcpAckAckConnection: return protocol_package::decode_as<TcpAckAckConnection>(rest, ctx, box_version, merged);
    case C::AckProxy: return protocol_package::decode_as<AckProxy>(rest, ctx, box_version, merged);
    default: break;
  }
  // Catches a command that package_command_try_from accepts but neither switch names, such as one
  // added to that list alone.
  return quil_base::err(ErrorCode::InvalidParam, "invalid package command type value");
}

std::string DynamicPackage::to_string() const {
  return std::visit(
      [](const auto& p) -> std::string {
        using T = std::decay_t<decltype(p)>;
        // These four kinds supply a text form of their own, and the rest fall back on
        // debug_string. Another kind with its own to_string must be named here for it to be used.
        if constexpr (std::is_same_v<T, Exchange> || std::is_same_v<T, SynProxy> || std::is_same_v<T, SynTunnel> ||
                      std::is_same_v<T, SnCall>)
          return p.to_string();
        else
          return p.debug_string();
      },
      value_);
}

}  // namespace quil_zav::protocol
