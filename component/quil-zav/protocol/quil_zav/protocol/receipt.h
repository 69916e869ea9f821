#pragma once
// The SN service receipt: what a device received from one SN over a period, and the
// receipt with its sender's signature. Binary form, big-endian, 38 bytes:
//   version u8, grade u8, rto u16, duration u32 (whole ms, low 32 bits), start_time u64
//   (node time), ping_count, ping_resp_count, called_count, call_peer_count,
//   connect_peer_count u32 each, call_delay u16.
// A receipt with signature is those 38 bytes followed directly by the Signature.
// rto and call_delay are carried as they come; nothing here gives them a unit.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "quil_base/base/error.h"
#include "quil_base/codec/raw.h"
#include "quil_base/crypto/signature.h"

namespace quil_zav::protocol {

enum class SnServiceGrade : uint8_t { None = 0, Discard = 1, Passable = 2, Normal = 3, Fine = 4, Wonderfull = 5 };
enum class SnServiceReceiptVersion : uint8_t { Invalid = 0, Current = 1 };

std::string_view debug_name(SnServiceGrade g);
std::string_view debug_name(SnServiceReceiptVersion v);
// Byte to grade: above 5 is InvalidParam "invalid SnServiceGrade value".
quil_base::Result<SnServiceGrade> sn_service_grade_try_from(uint8_t v);
// Byte to version: above 1 is UnSupport "unsupport version(<n>)".
quil_base::Result<SnServiceReceiptVersion> sn_service_receipt_version_try_from(uint8_t v);

struct SnServiceReceipt {
  static constexpr size_t kRawSize = 38;

  SnServiceReceiptVersion version = SnServiceReceiptVersion::Current;
  SnServiceGrade grade = SnServiceGrade::None;
  uint16_t rto = 0;
  std::chrono::nanoseconds duration{0};
  std::chrono::system_clock::time_point start_time{};
  uint32_t ping_count = 0;
  uint32_t ping_resp_count = 0;
  uint32_t called_count = 0;
  uint32_t call_peer_count = 0;
  uint32_t connect_peer_count = 0;
  uint16_t call_delay = 0;

  quil_base::Result<quil_base::codec::Region> raw_encode(quil_base::codec::Region buf,
                                                         const quil_base::codec::Purpose& = std::nullopt) const;
  // A start time before 1970-01-01 is InvalidData "invalid timestamp".
  static quil_base::Result<quil_base::codec::Decoded<SnServiceReceipt>> raw_decode(quil_base::codec::Input buf);

  // "SnServiceReceipt { version: Current, grade: Fine, rto: 1, duration: 1.5s, ... }"
  std::string debug_string() const;
  friend bool operator==(const SnServiceReceipt&, const SnServiceReceipt&) = default;
};

struct ReceiptWithSignature {
  SnServiceReceipt receipt;
  quil_base::crypto::Signature signature;

  quil_base::Result<quil_base::codec::Region> raw_encode(quil_base::codec::Region buf,
                                                         const quil_base::codec::Purpose& = std::nullopt) const;
  static quil_base::Result<quil_base::codec::Decoded<ReceiptWithSignature>> raw_decode(quil_base::codec::Input buf);
  // "ReceiptWithSignature(SnServiceReceipt { .. }, Signature { .. })"
  std::string debug_string() const;
  friend bool operator==(const ReceiptWithSignature&, const ReceiptWithSignature&) = default;
};

}  // namespace quil_zav::protocol
