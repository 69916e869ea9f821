#pragma once
// The contents of transaction objects (obj_type 12) and action objects (obj_type 13,
// both contents empty: empty_content.h), with the caller of a transaction
// (`TxCallerOf`) and the coin-or-token reference (`CoinOrTokenId`) that the meta
// chain's records carry.
//
// The caller holds a whole descriptor of one of four kinds. Their codec (the
// stand-alone descriptor form: own 4-byte context, then the descriptor) belongs to
// the named-object layer, which builds on these contents, so the caller takes the
// four descriptor types as parameters. Each must provide
//   Result<size_t> raw_measure(const codec::Purpose&) const;
//   Result<codec::Region> raw_encode(codec::Region, const codec::Purpose&) const;
//   static Result<codec::Decoded<D>> raw_decode(codec::Input);
//   Result<ObjectId> calculate_id() const;
#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "quil_base/codec/raw.h"
#include "quil_base/objects/content_codec.h"
#include "quil_base/objects/object_id.h"
#include "quil_base/objects/proto/standard_objects.h"

namespace quil_base::objects {

template <class D>
concept CallerDesc = requires(const D& d, codec::Region r, codec::Input in, const codec::Purpose& p) {
  { d.raw_measure(p) } -> std::same_as<Result<size_t>>;
  { d.raw_encode(r, p) } -> std::same_as<Result<codec::Region>>;
  { D::raw_decode(in) } -> std::same_as<Result<codec::Decoded<D>>>;
  { d.calculate_id() } -> std::same_as<Result<ObjectId>>;
};

// The caller of a transaction, one of six variants by wire tag: 0 People, 1 Device,
// 2 Group (a SimpleGroup), 3 Union (a UnionAccount), each a whole descriptor; 4 Miner
// and 5 Id, each an ObjectId. Copies are deep.
template <CallerDesc PeopleDesc, CallerDesc DeviceDesc, CallerDesc GroupDesc, CallerDesc UnionDesc>
class TxCallerOf {
 public:
  struct Miner {
    ObjectId id;
    friend bool operator==(const Miner&, const Miner&) = default;
  };
  struct Id {
    ObjectId id;
    friend bool operator==(const Id&, const Id&) = default;
  };
  // Alternative index == wire tag.
  using Variant = std::variant<PeopleDesc, DeviceDesc, GroupDesc, UnionDesc, Miner, Id>;
  static constexpr size_t kPeople = 0, kDevice = 1, kGroup = 2, kUnion = 3, kMiner = 4, kId = 5;

  static TxCallerOf people(PeopleDesc d) { return TxCallerOf(Variant(std::in_place_index<kPeople>, std::move(d))); }
  static TxCallerOf device(DeviceDesc d) { return TxCallerOf(Variant(std::in_place_index<kDevice>, std::move(d))); }
  static TxCallerOf group(GroupDesc d) { return TxCallerOf(Variant(std::in_place_index<kGroup>, std::move(d))); }
  static TxCallerOf union_account(UnionDesc d) {
    return TxCallerOf(Variant(std::in_place_index<kUnion>, std::move(d)));
  }
  static TxCallerOf miner(const ObjectId& id) { return TxCallerOf(Variant(std::in_place_index<kMiner>, Miner{id})); }
  static TxCallerOf id_of(const ObjectId& id) { return TxCallerOf(Variant(std::in_place_index<kId>, Id{id})); }

  const Variant& value() const { return v_; }
  // The wire tag, 0 to 5.
  uint8_t tag() const { return uint8_t(v_.index()); }

  // The caller's object id: computed from the held descriptor as for any object of
  // its kind, or the held id. A descriptor without an id (it cannot be hashed)
  // returns that error.
  Result<ObjectId> id() const {
    switch (v_.index()) {
      case kPeople: return std::get<kPeople>(v_).calculate_id();
      case kDevice: return std::get<kDevice>(v_).calculate_id();
      case kGroup: return std::get<kGroup>(v_).calculate_id();
      case kUnion: return std::get<kUnion>(v_).calculate_id();
      case kMiner: return std::get<kMiner>(v_).id;
      default: return std::get<kId>(v_).id;
    }
  }

  // 1 + the descriptor's stand-alone size, or 33 for Miner and Id. The purpose is
  // handed on to the descriptor.
  Result<size_t> raw_measure(const codec::Purpose& p = std::nullopt) const {
    Result<size_t> n = visit_payload([&](const auto& d) { return codec::raw_measure(d, p); });
    if (!n) return n;
    return 1 + *n;
  }

  Result<codec::Region> raw_encode(codec::Region buf, const codec::Purpose& p = std::nullopt) const {
    QUIL_TRY(buf, codec::VarSize::encode(v_.index(), buf));
    return visit_payload([&](const auto& d) { return codec::raw_encode(d, buf, p); });
  }

  // The tag is read as a VarSize; a tag above 5 fails with NotSupport.
  static Result<codec::Decoded<TxCallerOf>> raw_decode(codec::Input buf) {
    QUIL_TRY(auto tag, codec::VarSize::decode(buf));
    buf = tag.second;
    switch (tag.first) {
      case kPeople: return decode_as<kPeople, PeopleDesc>(buf);
      case kDevice: return decode_as<kDevice, DeviceDesc>(buf);
      case kGroup: return decode_as<kGroup, GroupDesc>(buf);
      case kUnion: return decode_as<kUnion, UnionDesc>(buf);
      case kMiner:
      case kId: {
        QUIL_TRY(auto id, ObjectId::raw_decode(buf));
        Variant v = tag.first == kMiner ? Variant(std::in_place_index<kMiner>, Miner{id.first})
                                        : Variant(std::in_place_index<kId>, Id{id.first});
        return codec::Decoded<TxCallerOf>{TxCallerOf(std::move(v)), id.second};
      }
      default:
        return std::unexpected(not_support_here());
    }
  }

  friend bool operator==(const TxCallerOf&, const TxCallerOf&) = default;

 private:
  explicit TxCallerOf(Variant v) : v_(std::move(v)) {}

  template <size_t I, class D>
  static Result<codec::Decoded<TxCallerOf>> decode_as(codec::Input buf) {
    QUIL_TRY(auto d, codec::raw_decode<D>(buf));
    return codec::Decoded<TxCallerOf>{TxCallerOf(Variant(std::in_place_index<I>, std::move(d.first))), d.second};
  }

  // Calls f with the descriptor, or with the ObjectId of Miner and Id.
  template <class F>
  auto visit_payload(F&& f) const {
    switch (v_.index()) {
      case kPeople: return f(std::get<kPeople>(v_));
      case kDevice: return f(std::get<kDevice>(v_));
      case kGroup: return f(std::get<kGroup>(v_));
      case kUnion: return f(std::get<kUnion>(v_));
      case kMiner: return f(std::get<kMiner>(v_).id);
      default: return f(std::get<kId>(v_).id);
    }
  }

  Variant v_;
};

// A transaction condition. It has no values: the condition of a transaction is always
// absent, and a decoder refuses one that claims to be present.
struct TxCondition {
  TxCondition() = delete;
  friend bool operator==(const TxCondition&, const TxCondition&) = default;
};

// The standard Tx object's body field: opaque bytes behind a VarSize length.
struct TxBody {
  std::vector<uint8_t> body;

  Result<size_t> raw_measure(const codec::Purpose& = std::nullopt) const { return measure_sized_bytes(body); }
  Result<codec::Region> raw_encode(codec::Region buf, const codec::Purpose& = std::nullopt) const {
    return encode_sized_bytes(body, buf, "TxBody");
  }
  // A length beyond the end of the input fails with OutOfLimit; nothing past it is read.
  static Result<codec::Decoded<TxBody>> raw_decode(codec::Input buf) {
    QUIL_TRY(auto d, decode_sized_bytes(buf, "TxBody"));
    return codec::Decoded<TxBody>{TxBody{std::move(d.first)}, d.second};
  }
  friend bool operator==(const TxBody&, const TxBody&) = default;
};

// OutOfLimit/NotSupport texts of the fields come from their codecs ("not enough
// buffer for i64" and so on). A condition marker of 1 fails with NotSupport.
Error tx_condition_not_supported();

// The descriptor content of a transaction, over a caller type and a body type.
// Wire order: nonce i64, caller, gas_coin_id u8, gas_price u16, max_fee u32, the
// condition marker (always 0 on output), the body.
template <class Caller, class Body = TxBody>
struct TxDescContentOf {
  int64_t nonce = 0;
  Caller caller;
  // The coin that pays the gas.
  uint8_t gas_coin_id = 0;
  uint16_t gas_price = 0;
  uint32_t max_fee = 0;
  std::optional<TxCondition> condition;
  Body body;

  // 16 + the caller's size + the body's size. The purpose is handed on to the caller.
  Result<size_t> raw_measure(const codec::Purpose& p = std::nullopt) const {
    QUIL_TRY(auto c, codec::raw_measure(caller, p));
    QUIL_TRY(auto b, codec::raw_measure(body, p));
    return 16 + c + b;
  }

  Result<codec::Region> raw_encode(codec::Region buf, const codec::Purpose& p = std::nullopt) const {
    QUIL_TRY(buf, codec::raw_encode(nonce, buf, p));
    QUIL_TRY(buf, codec::raw_encode(caller, buf, p));
    QUIL_TRY(buf, codec::raw_encode(gas_coin_id, buf, p));
    QUIL_TRY(buf, codec::raw_encode(gas_price, buf, p));
    QUIL_TRY(buf, codec::raw_encode(max_fee, buf, p));
    QUIL_TRY(buf, codec::raw_encode(uint8_t(0), buf, p));
    return codec::raw_encode(body, buf, p);
  }

  static Result<codec::Decoded<TxDescContentOf>> raw_decode(codec::Input buf) {
    QUIL_TRY(auto nonce, codec::raw_decode<int64_t>(buf));
    QUIL_TRY(auto caller, codec::raw_decode<Caller>(nonce.second));
    QUIL_TRY(auto gas_coin_id, codec::raw_decode<uint8_t>(caller.second));
    QUIL_TRY(auto gas_price, codec::raw_decode<uint16_t>(gas_coin_id.second));
    QUIL_TRY(auto max_fee, codec::raw_decode<uint32_t>(gas_price.second));
    QUIL_TRY(auto marker, codec::raw_decode<uint8_t>(max_fee.second));
    // 1 announces a condition, which has no layout; any other marker reads as absent.
    if (marker.first == 1) return std::unexpected(tx_condition_not_supported());
    QUIL_TRY(auto body, codec::raw_decode<Body>(marker.second));
    return codec::Decoded<TxDescContentOf>{
        TxDescContentOf{nonce.first, std::move(caller.first), gas_coin_id.first, gas_price.first, max_fee.first,
                        std::nullopt, std::move(body.first)},
        body.second};
  }

  friend bool operator==(const TxDescContentOf&, const TxDescContentOf&) = default;
};

// The body content of a transaction: one opaque bytes field, through the protobuf
// bridge (field 1, left out when empty).
struct TxBodyContent {
  // Recorded by the object body codec: this content travels through the protobuf bridge.
  static constexpr uint8_t kContentVersion = 0;
  static constexpr uint8_t kContentFormat = 1;

  std::vector<uint8_t> data;

  Result<size_t> raw_measure(const codec::Purpose& = std::nullopt) const;
  Result<codec::Region> raw_encode(codec::Region buf, const codec::Purpose& = std::nullopt) const;
  // Takes the whole input.
  static Result<codec::Decoded<TxBodyContent>> raw_decode(codec::Input buf);

  Result<proto::TxBodyContentMessage> try_to_proto() const;
  static Result<TxBodyContent> try_from_proto(proto::TxBodyContentMessage&& m);

  std::string debug_string() const;
  friend bool operator==(const TxBodyContent&, const TxBodyContent&) = default;
};

// A coin, by its number, or a token, by its object id. Wire form: tag 0 and the coin
// byte, or tag 1 and the 32 id bytes.
class CoinOrTokenId {
 public:
  using Variant = std::variant<uint8_t, ObjectId>;

  static CoinOrTokenId coin(uint8_t id) { return CoinOrTokenId(Variant(std::in_place_index<0>, id)); }
  static CoinOrTokenId token(const ObjectId& id) { return CoinOrTokenId(Variant(std::in_place_index<1>, id)); }

  bool is_coin() const { return v_.index() == 0; }
  bool is_token() const { return v_.index() == 1; }
  const uint8_t* coin_id() const { return std::get_if<0>(&v_); }
  const ObjectId* token_id() const { return std::get_if<1>(&v_); }

  // 2 for a coin, 33 for a token.
  Result<size_t> raw_measure(const codec::Purpose& = std::nullopt) const { return is_coin() ? 2 : 33; }
  Result<codec::Region> raw_encode(codec::Region buf, const codec::Purpose& = std::nullopt) const;
  // The tag is read as a VarSize; a tag above 1 fails with NotSupport.
  static Result<codec::Decoded<CoinOrTokenId>> raw_decode(codec::Input buf);

  // "Coin(7)" or "Token(<base58>)"
  std::string debug_string() const;
  // Coins before tokens; coins by number, tokens by id bytes.
  friend bool operator==(const CoinOrTokenId&, const CoinOrTokenId&) = default;
  friend auto operator<=>(const CoinOrTokenId& a, const CoinOrTokenId& b) { return a.v_ <=> b.v_; }

 private:
  explicit CoinOrTokenId(Variant v) : v_(v) {}
  Variant v_;
};

}  // namespace quil_base::objects

template <>
struct std::hash<quil_base::objects::CoinOrTokenId> {
  size_t operator()(const quil_base::objects::CoinOrTokenId& v) const noexcept {
    if (const auto* c = v.coin_id()) return std::hash<uint8_t>()(*c);
    return std::hash<quil_base::objects::ObjectId>()(*v.token_id()) ^ 0x9E3779B97F4A7C15ull;
  }
};
