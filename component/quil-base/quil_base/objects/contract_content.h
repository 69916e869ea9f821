#pragma once
// The contents of contract objects (obj_type 15) and proof-of-service objects
// (obj_type 11): a small type tag and opaque data, never interpreted here. The
// contract body travels as ContractBodyContentMessage through the protobuf bridge;
// the proof-of-service body is raw.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "quil_base/codec/raw.h"
#include "quil_base/objects/contract/contract_type.h"
#include "quil_base/objects/proto/standard_objects.h"

namespace quil_base::objects {

// Opaque contract data; raw form a VarSize length and the bytes.
struct ContractData {
  std::vector<uint8_t> data;

  Result<size_t> raw_measure(const codec::Purpose& = std::nullopt) const;
  Result<codec::Region> raw_encode(codec::Region buf, const codec::Purpose& = std::nullopt) const;
  // A length beyond the end of the input fails with OutOfLimit before anything is copied.
  static Result<codec::Decoded<ContractData>> raw_decode(codec::Input buf);

  std::string debug_string() const;
  friend bool operator==(const ContractData&, const ContractData&) = default;
};

struct ContractDescContent {
  contract::ContractType contract_type = contract::ContractType::DSG;
  ContractData data;

  // The type's VarSize, then the data.
  Result<size_t> raw_measure(const codec::Purpose& = std::nullopt) const;
  Result<codec::Region> raw_encode(codec::Region buf, const codec::Purpose& = std::nullopt) const;
  // A type number other than 0 and 1 fails with NotSupport.
  static Result<codec::Decoded<ContractDescContent>> raw_decode(codec::Input buf);

  std::string debug_string() const;
  friend bool operator==(const ContractDescContent&, const ContractDescContent&) = default;
};

struct ContractBodyContent {
  // Recorded by the object body codec: this content travels through the protobuf bridge.
  static constexpr uint8_t kContentVersion = 0;
  static constexpr uint8_t kContentFormat = 1;

  ContractData data;

  // Through the protobuf bridge; the purpose is ignored. Empty data writes nothing.
  Result<size_t> raw_measure(const codec::Purpose& = std::nullopt) const;
  Result<codec::Region> raw_encode(codec::Region buf, const codec::Purpose& = std::nullopt) const;
  static Result<codec::Decoded<ContractBodyContent>> raw_decode(codec::Input buf);

  Result<proto::ContractBodyContentMessage> try_to_proto() const;
  static Result<ContractBodyContent> try_from_proto(proto::ContractBodyContentMessage&& m);

  std::string debug_string() const;
  friend bool operator==(const ContractBodyContent&, const ContractBodyContent&) = default;
};

enum class ProofType : uint8_t { DSGStorage = 0, DSGStorageCheck = 1, DSGMerkleProof = 2 };
std::string_view proof_type_name(ProofType t);

// Opaque proof bytes; raw form a VarSize length and the bytes.
struct ProofData {
  std::vector<uint8_t> data;

  Result<size_t> raw_measure(const codec::Purpose& = std::nullopt) const;
  Result<codec::Region> raw_encode(codec::Region buf, const codec::Purpose& = std::nullopt) const;
  static Result<codec::Decoded<ProofData>> raw_decode(codec::Input buf);

  std::string debug_string() const;
  friend bool operator==(const ProofData&, const ProofData&) = default;
};

struct ProofOfServiceDescContent {
  ProofType proof_type = ProofType::DSGStorage;
  ProofData data;

  Result<size_t> raw_measure(const codec::Purpose& = std::nullopt) const;
  Result<codec::Region> raw_encode(codec::Region buf, const codec::Purpose& = std::nullopt) const;
  // A type number of 3 or more fails with NotSupport.
  static Result<codec::Decoded<ProofOfServiceDescContent>> raw_decode(codec::Input buf);

  std::string debug_string() const;
  friend bool operator==(const ProofOfServiceDescContent&, const ProofOfServiceDescContent&) = default;
};

// Raw: the proof data's length and bytes.
struct ProofOfServiceBodyContent {
  ProofData data;

  Result<size_t> raw_measure(const codec::Purpose& p = std::nullopt) const { return data.raw_measure(p); }
  Result<codec::Region> raw_encode(codec::Region buf, const codec::Purpose& p = std::nullopt) const {
    return data.raw_encode(buf, p);
  }
  static Result<codec::Decoded<ProofOfServiceBodyContent>> raw_decode(codec::Input buf);

  std::string debug_string() const;
  friend bool operator==(const ProofOfServiceBodyContent&, const ProofOfServiceBodyContent&) = default;
};

}  // namespace quil_base::objects

// Written as a VarSize of its number; 3 or more fails with NotSupport.
template <>
struct quil_base::codec::RawCodec<quil_base::objects::ProofType> {
  using ProofType = quil_base::objects::ProofType;
  static Result<size_t> measure(const ProofType&, const Purpose&) { return size_t(1); }
  static Result<Region> encode(const ProofType& v, Region buf, const Purpose&) {
    return VarSize::encode(uint64_t(v), buf);
  }
  static Result<Decoded<ProofType>> decode(Input buf);
};
