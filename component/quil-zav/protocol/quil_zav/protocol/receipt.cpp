/*
 * Converts service receipts, alone or followed by their signature, to and from bytes, and prints
 * them for debugging. The wire form has no field tags, so raw_encode and raw_decode must go
 * through the fields in the same order and with the same widths. Each step hands the rest of the
 * buffer to the next, and the first failure ends the call with its error. The two leading enum
 * bytes are handled here directly, the numbers by the codec.
 */
#include "quil_zav/protocol/receipt.h"

#include <array>

#include "quil_base/base/debug_text.h"
#include "quil_base/base/time.h"
#include "quil_base/log/log.h"

namespace quil_zav::protocol {
namespace {

constexpr std::string_view kLogTarget = "quil_zav::protocol::receipt";

}  // namespace

using quil_base::Error;
using quil_base::ErrorCode;
using quil_base::Result;
namespace codec = quil_base::codec;

namespace protocol_receipt {
namespace {
// Logs the error as well as returning it. The result is a bare std::unexpected, so the encoder and
// the decoder can both return it although their Result types differ.
std::unexpected<Error> short_enum(std::string_view dir, std::string_view name, size_t got) {
  std::string msg = fmt::format("not enough buffer for {} {}, except=1, got={}", dir, name, got);
  QLOG_ERROR("{}", msg);
  return quil_base::err(ErrorCode::OutOfLimit, std::move(msg));
}

// Returns the region behind the written value, which callers assign back to buf to advance. The
// type of v selects the codec's encoding, so callers cast to the wire type first.
template <class T>
Result<codec::Region> put(const T& v, codec::Region buf) {
  return codec::raw_encode(v, buf);
}
}  // namespace
}  // namespace protocol_receipt

std::string_view debug_name(SnServiceGrade g) {
  static constexpr std::array<std::string_view, 6> kNames = {"None", "Discard", "Passable", "Normal", "Fine",
                                                             "Wonderfull"};
  // A value outside the table prints as the first name: 5 gives the last entry, 6 gives "None".
  return kNames[size_t(g) < kNames.size() ? size_t(g) : 0];
}

std::string_view debug_name(SnServiceReceiptVersion v) {
  return v == SnServiceReceiptVersion::Current ? "Current" : "Invalid";
}

Result<SnServiceGrade> sn_service_grade_try_from(uint8_t v) {
  // Checked before the cast, so a grade read from the wire always has an entry in the name table.
  if (v > 5) return quil_base::err(ErrorCode::InvalidParam, "invalid SnServiceGrade value");
  return SnServiceGrade(v);
}

Result<SnServiceReceiptVersion> sn_service_receipt_version_try_from(uint8_t v) {
  // 0 and 1 both pass; 2 fails with "unsupport version(2)".
  if (v > 1) return quil_base::err(ErrorCode::UnSupport, fmt::format("unsupport version({})", v));
  return SnServiceReceiptVersion(v);
}

Result<codec::Region> SnServiceReceipt::raw_encode(codec::Region buf, const codec::Purpose&) const {
  // Indexing a region checks no bounds, so each enum byte needs its own test. When a later field
  // fails, the bytes before it have already been written.
  if (buf.empty()) return protocol_receipt::short_enum("encode", "SnServiceReceiptVersion", 0);
  buf[0] = uint8_t(version);
  buf = buf.subspan(1);
  if (buf.empty()) return protocol_receipt::short_enum("encode", "SnServiceGrade", 0);
  buf[0] = uint8_t(grade);
  buf = buf.subspan(1);
  QUIL_TRY(buf, protocol_receipt::put(rto, buf));
  // duration_cast truncates toward zero, so a part below one millisecond is lost: 1.9 ms is sent
  // as 1 and decodes as 1 ms.
  const auto ms = uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(duration).count());
  QUIL_TRY(buf, protocol_receipt::put(uint32_t(ms), buf));
  QUIL_TRY(buf, protocol_receipt::put(quil_base::base::time::system_time_to_node_time(start_time), buf));
  // This order is the wire order and must match the pointer list in raw_decode; swapping two
  // counters on one side would exchange their values without an error, as all have the same type.
  for (uint32_t c : {ping_count, ping_resp_count, called_count, call_peer_count, connect_peer_count}) {
    QUIL_TRY(buf, protocol_receipt::put(c, buf));
  }
  return protocol_receipt::put(call_delay, buf);
}

Result<codec::Decoded<SnServiceReceipt>> SnServiceReceipt::raw_decode(codec::Input buf) {
  SnServiceReceipt r;
  if (buf.empty()) return protocol_receipt::short_enum("decode", "SnServiceReceiptVersion", 0);
  // The version is tested before anything else is read, so an unsupported one is reported as such
  // and not as a fault in a later field.
  QUIL_TRY(r.version, sn_service_receipt_version_try_from(buf[0]));
  buf = buf.subspan(1);
  if (buf.empty()) return protocol_receipt::short_enum("decode", "SnServiceGrade", 0);
  QUIL_TRY(r.grade, sn_service_grade_try_from(buf[0]));
  buf = buf.subspan(1);
  // Each decoded pair holds the value and the unread rest; the next read has to start from the
  // second of the pair before it.
  QUIL_TRY(auto rto, codec::raw_decode<uint16_t>(buf));
  r.rto = rto.first;
  QUIL_TRY(auto ms, codec::raw_decode<uint32_t>(rto.second));
  r.duration = std::chrono::milliseconds(ms.first);
  QUIL_TRY(auto start, codec::raw_decode<uint64_t>(ms.second));
  // The earliest accepted start is the Unix epoch itself; a node time one below it is InvalidData.
  if (start.first < quil_base::base::time::kUnixEpochNodeTime)
    return quil_base::err(ErrorCode::InvalidData, "invalid timestamp");
  // Saturates at the clock's range: node times reach far beyond it.
  r.start_time = quil_base::base::time::node_time_to_system_time(start.first);
  buf = start.second;
  for (uint32_t* c : {&r.ping_count, &r.ping_resp_count, &r.called_count, &r.call_peer_count, &r.connect_peer_count}) {
    QUIL_TRY(auto v, codec::raw_decode<uint32_t>(buf));
    *c = v.first;
    buf = v.second;
  }
  QUIL_TRY(auto delay, codec::raw_decode<uint16_t>(buf));
  r.call_delay = delay.first;
  // Bytes behind the receipt are no error: they go back to the caller, and ReceiptWithSignature
  // reads its signature from them.
  return codec::Decoded<SnServiceReceipt>{r, delay.second};
}

std::string SnServiceReceipt::debug_string() const {
  using namespace quil_base::base;
  return DebugStruct("SnServiceReceipt")
      .field("version", debug_name(version))
      .field("grade", debug_name(grade))
      .field("rto", rto)
      .field("duration", debug_duration(duration))
      .field("start_time", debug_system_time(start_time))
      .field("ping_count", ping_count)
      .field("ping_resp_count", ping_resp_count)
      .field("called_count", called_count)
      .field("call_peer_count", call_peer_count)
      .field("connect_peer_count", connect_peer_count)
      .field("call_delay", call_delay)
      .finish();
}

Result<codec::Region> ReceiptWithSignature::raw_encode(codec::Region buf, const codec::Purpose& p) const {
  // The signature starts right behind the receipt's last byte, with no length or separator, so the
  // region returned here is what places it.
  QUIL_TRY(buf, receipt.raw_encode(buf, p));
  return signature.raw_encode(buf, p);
}

Result<codec::Decoded<ReceiptWithSignature>> ReceiptWithSignature::raw_decode(codec::Input buf) {
  QUIL_TRY(auto r, SnServiceReceipt::raw_decode(buf));
  QUIL_TRY(auto s, quil_base::crypto::Signature::raw_decode(r.second));
  return codec::Decoded<ReceiptWithSignature>{ReceiptWithSignature{r.first, std::move(s.first)}, s.second};
}

std::string ReceiptWithSignature::debug_string() const {
  const std::array<std::string, 2> f = {receipt.debug_string(), signature.debug_string()};
  return quil_base::base::debug_tuple("ReceiptWithSignature", f);
}

}  // namespace quil_zav::protocol
