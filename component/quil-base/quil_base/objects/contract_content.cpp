/*
 * Turns contract and proof-of-service contents into bytes and back, and into debug text. Both
 * descriptors share one layout, a one-byte type tag followed by length-prefixed opaque bytes, and
 * delegate the second part to their data struct. Encoders take the free region and return what is
 * left of it, while decoders return the value with the unread input, so each step starts where the
 * previous one stopped. The two bodies differ: the contract body goes through the protobuf bridge
 * and its message conversions, while the proof-of-service body is just its data in raw form. The
 * first failing step ends the whole operation with its error.
 */
#include "quil_base/objects/contract_content.h"

#include <fmt/format.h>

#include "quil_base/base/debug_text.h"
#include "quil_base/codec/protobuf/protobuf_helper.h"
#include "quil_base/objects/content_codec.h"

namespace quil_base::objects {
namespace objects_contract_content {
namespace {
using ContractBridge = codec::protobuf::ProtobufConvertCodec<ContractBodyContent, proto::ContractBodyContentMessage>;

// The payload is shown as bytes under the given type name, so contract data and proof data print
// in the same shape.
std::string debug_data(std::string_view type, const std::vector<uint8_t>& data) {
  return fmt::format("{} {{ data: {} }}", type, base::debug_bytes(data.data(), data.size()));
}
}  // namespace
}  // namespace objects_contract_content

// ---- ContractData, ContractDescContent ----

Result<size_t> ContractData::raw_measure(const codec::Purpose&) const { return measure_sized_bytes(data); }

// The name passed along tells the shared helper which type is being written. The returned region
// begins after the last byte written.
Result<codec::Region> ContractData::raw_encode(codec::Region buf, const codec::Purpose&) const {
  return encode_sized_bytes(data, buf, "ContractData");
}

// The decoded vector is moved into the result, so the payload is not copied a second time.
Result<codec::Decoded<ContractData>> ContractData::raw_decode(codec::Input buf) {
  QUIL_TRY(auto d, decode_sized_bytes(buf, "ContractData"));
  return codec::Decoded<ContractData>{ContractData{std::move(d.first)}, d.second};
}

std::string ContractData::debug_string() const { return objects_contract_content::debug_data("ContractData", data); }

Result<size_t> ContractDescContent::raw_measure(const codec::Purpose& p) const {
  // The leading 1 is the type tag: the numbers 0 and 1 each take a single byte. The total must
  // stay equal to what raw_encode writes, because callers size their buffers from it.
  QUIL_TRY(auto n, data.raw_measure(p));
  return 1 + n;
}

Result<codec::Region> ContractDescContent::raw_encode(codec::Region buf, const codec::Purpose& p) const {
  // Reassigning buf moves it past the tag, so the data lands directly behind it. Swapping the two
  // steps would change the wire form and break raw_decode, which needs the tag first.
  QUIL_TRY(buf, codec::raw_encode(contract_type, buf, p));
  return data.raw_encode(buf, p);
}

Result<codec::Decoded<ContractDescContent>> ContractDescContent::raw_decode(codec::Input buf) {
  QUIL_TRY(auto t, codec::raw_decode<contract::ContractType>(buf));
  // Decoding continues at t.second, the input after the tag, and d.second is handed back as the
  // rest for whatever follows the descriptor.
  QUIL_TRY(auto d, ContractData::raw_decode(t.second));
  return codec::Decoded<ContractDescContent>{ContractDescContent{t.first, std::move(d.first)}, d.second};
}

std::string ContractDescContent::debug_string() const {
  return fmt::format("ContractDescContent {{ contract_type: {}, data: {} }}",
                     contract::contract_type_name(contract_type), data.debug_string());
}

// ---- ContractBodyContent ----

Result<size_t> ContractBodyContent::raw_measure(const codec::Purpose& p) const {
  return objects_contract_content::ContractBridge::raw_measure(*this, p);
}
Result<codec::Region> ContractBodyContent::raw_encode(codec::Region buf, const codec::Purpose& p) const {
  return objects_contract_content::ContractBridge::raw_encode(*this, buf, p);
}
Result<codec::Decoded<ContractBodyContent>> ContractBodyContent::raw_decode(codec::Input buf) {
  return objects_contract_content::ContractBridge::raw_decode(buf);
}

Result<proto::ContractBodyContentMessage> ContractBodyContent::try_to_proto() const {
  proto::ContractBodyContentMessage m;
  // The bytes are copied here because the content is const and keeps its own data; the opposite
  // conversion consumes its message and moves them instead.
  m.data = data.data;
  return m;
}

Result<ContractBodyContent> ContractBodyContent::try_from_proto(proto::ContractBodyContentMessage&& m) {
  // No check is made on the bytes, so an empty field simply gives empty data.
  return ContractBodyContent{ContractData{std::move(m.data)}};
}

std::string ContractBodyContent::debug_string() const {
  return fmt::format("ContractBodyContent {{ data: {} }}", data.debug_string());
}

// ---- ProofOfService ----

std::string_view proof_type_name(ProofType t) {
  switch (t) {
    case ProofType::DSGStorage: return "DSGStorage";
    case ProofType::DSGStorageCheck: return "DSGStorageCheck";
    case ProofType::DSGMerkleProof: return "DSGMerkleProof";
  }
  // Reached only for a value outside the three enumerators, which a cast can produce. The raw
  // decoder rejects such numbers, so a decoded proof type does not end up here.
  return "DSGStorage";
}

Result<size_t> ProofData::raw_measure(const codec::Purpose&) const { return measure_sized_bytes(data); }

Result<codec::Region> ProofData::raw_encode(codec::Region buf, const codec::Purpose&) const {
  return encode_sized_bytes(data, buf, "ProofData");
}

Result<codec::Decoded<ProofData>> ProofData::raw_decode(codec::Input buf) {
  QUIL_TRY(auto d, decode_sized_bytes(buf, "ProofData"));
  return codec::Decoded<ProofData>{ProofData{std::move(d.first)}, d.second};
}

std::string ProofData::debug_string() const { return objects_contract_content::debug_data("ProofData", data); }

Result<size_t> ProofOfServiceDescContent::raw_measure(const codec::Purpose& p) const {
  // Same arithmetic as the contract descriptor: one byte for the tag, since its numbers stop at 2,
  // plus the length-prefixed proof.
  QUIL_TRY(auto n, data.raw_measure(p));
  return 1 + n;
}

Result<codec::Region> ProofOfServiceDescContent::raw_encode(codec::Region buf, const codec::Purpose& p) const {
  QUIL_TRY(buf, codec::raw_encode(proof_type, buf, p));
  return data.raw_encode(buf, p);
}

Result<codec::Decoded<ProofOfServiceDescContent>> ProofOfServiceDescContent::raw_decode(codec::Input buf) {
  // An unknown proof type ends the decoding here, before any of the proof bytes are read.
  QUIL_TRY(auto t, codec::raw_decode<ProofType>(buf));
  QUIL_TRY(auto d, ProofData::raw_decode(t.second));
  return codec::Decoded<ProofOfServiceDescContent>{ProofOfServiceDescContent{t.first, std::move(d.first)},
                                                   d.second};
}

std::string ProofOfServiceDescContent::debug_string() const {
  return fmt::format("ProofOfServiceDescContent {{ proof_type: {}, data: {} }}", proof_type_name(proof_type),
                     data.debug_string());
}

Result<codec::Decoded<ProofOfServiceBodyContent>> ProofOfServiceBodyContent::raw_decode(codec::Input buf) {
  // There is no tag in front of the body's proof, so the input must begin at the length prefix.
  QUIL_TRY(auto d, ProofData::raw_decode(buf));
  return codec::Decoded<ProofOfServiceBodyContent>{ProofOfServiceBodyContent{std::move(d.first)}, d.second};
}

std::string ProofOfServiceBodyContent::debug_string() const {
  return fmt::format("ProofOfServiceBodyContent {{ data: {} }}", data.debug_string());
}

}  // namespace quil_base::objects

namespace quil_base::codec {

Result<Decoded<objects::ProofType>> RawCodec<objects::ProofType>::decode(Input buf) {
  QUIL_TRY(auto v, VarSize::decode(buf));
  // The range is checked on the wide decoded number, before the cast to the one-byte enum. Casting
  // first would let 256 wrap to 0 and pass as DSGStorage. The limit 2 is the last enumerator, so a
  // new proof type needs it raised together with proof_type_name.
  if (v.first > 2) return std::unexpected(objects::not_support_here());
  return Decoded<ProofType>{ProofType(v.first), v.second};
}

}  // namespace quil_base::codec
