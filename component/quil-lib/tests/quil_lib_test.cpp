// The library services: the status of every error code, and the object record built
// from raw bytes.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "quil_base/crypto/private_key.h"
#include "quil_base/log/log.h"
#include "quil_base/objects/object_impl/device.h"
#include "quil_base/objects/unique_id.h"
#include "quil_lib/base/requestor_helper.h"
#include "quil_lib/non/def.h"

namespace quil_lib_test {

namespace {

using quil_base::ErrorCode;
using quil_base::log::Level;
using quil_lib::base::error_code_to_status;
using quil_lib::non::NONObjectInfo;

TEST(ErrorCodeToStatus, EveryCodeKind) {
  struct Row {
    ErrorCode code;
    uint16_t status;
    bool warns;  // "unknown error code: <number>" at warn
  };
  using C = ErrorCode;
  const std::vector<Row> rows = {
      {C::Ok, 204, false},
      {C::InvalidParam, 400, false},
      {C::InvalidFormat, 400, false},
      {C::InvalidInput, 400, false},
      {C::InvalidData, 400, false},
      {C::PermissionDenied, 403, false},
      {C::Reject, 403, false},
      {C::NotFound, 404, false},
      {C::InnerPathNotFound, 404, false},
      {C::Ignored, 406, false},
      {C::AlreadyExists, 409, false},
      {C::RangeNotSatisfiable, 416, false},
      {C::Unknown, 500, false},
      {C::NotHandled, 501, false},
      {C::Timeout, 504, false},
      {C::ErrorState, 504, false},
      {C::ConnectFailed, 504, false},
      {C::ConnectInterZoneFailed, 504, false},
      // Entries that differ from a common reading of HTTP statuses.
      {C::Conflict, 500, true},
      {C::NotImplement, 500, true},
      // Every other code.
      {C::Failed, 500, true},
      {C::NotSupport, 500, true},
      {C::Expired, 500, true},
      {C::OutOfLimit, 500, true},
      {C::InternalError, 500, true},
      {C::ConnectionRefused, 500, true},
      {C::ConnectionReset, 500, true},
      {C::ConnectionAborted, 500, true},
      {C::NotConnected, 500, true},
      {C::AddrInUse, 500, true},
      {C::AddrNotAvailable, 500, true},
      {C::Interrupted, 500, true},
      {C::WriteZero, 500, true},
      {C::UnexpectedEof, 500, true},
      {C::BrokenPipe, 500, true},
      {C::WouldBlock, 500, true},
      {C::UnSupport, 500, true},
      {C::Unmatch, 500, true},
      {C::ExecuteError, 500, true},
      {C::InvalidSignature, 500, true},
      {C::AlreadyExistsAndSignatureMerged, 500, true},
      {C::TargetNotFound, 500, true},
      {C::Aborted, 500, true},
      {C::UserCanceled, 500, true},
      {C::OutofSessionLimit, 500, true},
      {C::Redirect, 500, true},
      {C::MongoDBError, 500, true},
      {C::SqliteError, 500, true},
      {C::UrlError, 500, true},
      {C::ZipError, 500, true},
      {C::HttpError, 500, true},
      {C::JsonError, 500, true},
      {C::HexError, 500, true},
      {C::RsaError, 500, true},
      {C::CryptoError, 500, true},
      {C::MpscSendError, 500, true},
      {C::MpscRecvError, 500, true},
      {C::IoError, 500, true},
      {C::NetworkError, 500, true},
      {C::CodeError, 500, true},
      {C::UnknownZavError, 500, true},
      {C::UnknownIOError, 500, true},
      {C::Pending, 500, true},
      {C::NotChange, 500, true},
      {C::NotMatch, 500, true},
      {C::NotInit, 500, true},
      {C::ParseError, 500, true},
      {C::meta_error(0), 500, true},
      {C::meta_error(7), 500, true},
      {C::meta_error(404), 500, true},
      {C::dec_error(1), 500, true},
      {C::dec_error(504), 500, true},
  };
  quil_base::log::ScopedCapture log(Level::Trace);
  for (const auto& r : rows) {
    SCOPED_TRACE(r.code.as_u16());
    log.capture().clear();
    EXPECT_EQ(error_code_to_status(r.code), r.status);
    auto entries = log.capture().entries();
    if (r.warns) {
      ASSERT_EQ(entries.size(), 1u);
      EXPECT_EQ(entries[0].level, Level::Warn);
      EXPECT_EQ(entries[0].target, "quil_lib::base::requestor_helper");
      EXPECT_EQ(entries[0].message, fmt::format("unknown error code: {}", r.code.as_u16()));
    } else {
      EXPECT_TRUE(entries.empty());
    }
  }
}

std::vector<uint8_t> encoded_device(std::string_view label) {
  auto key = quil_base::crypto::PrivateKey::generate_secp256k1();
  auto uid = quil_base::objects::UniqueId::from_bytes_padded(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(label.data()), label.size()));
  auto d = quil_base::objects::object_impl::device_new(std::nullopt, uid, {}, {}, {}, key.public_key(),
                                                       quil_base::objects::Area{}, 0)
               .build();
  return d.encode_to_vec().value();
}

TEST(NONObjectInfo, FromRawKeepsTrailingBytesAndRefusesWhatDoesNotDecode) {
  quil_base::log::ScopedCapture log(Level::Trace);
  auto raw = encoded_device("non-a");
  auto info = NONObjectInfo::new_from_object_raw(raw);
  ASSERT_TRUE(info) << info.error().to_string();
  ASSERT_TRUE(info->object);
  auto id = info->object->calculate_id().value();
  EXPECT_EQ(info->object_id, id);
  EXPECT_EQ(info->object_raw, raw);

  auto longer = raw;
  longer.insert(longer.end(), {9, 8, 7});
  auto with_tail = NONObjectInfo::new_from_object_raw(longer);
  ASSERT_TRUE(with_tail) << with_tail.error().to_string();
  EXPECT_EQ(with_tail->object_raw, longer);
  EXPECT_EQ(with_tail->object_id, id);
  // The stores' form refuses what is appended.
  auto whole = NONObjectInfo::new_from_whole_object_raw(longer);
  ASSERT_FALSE(whole);
  EXPECT_EQ(whole.error().code(), ErrorCode::InvalidData);
  EXPECT_TRUE(NONObjectInfo::new_from_whole_object_raw(raw).has_value());

  struct Bad {
    const char* name;
    std::vector<uint8_t> bytes;
  };
  for (const auto& b : std::vector<Bad>{{"empty", {}},
                                        {"cut", std::vector<uint8_t>(raw.begin(), raw.begin() + raw.size() / 2)},
                                        {"one byte", {0x01}}}) {
    SCOPED_TRACE(b.name);
    log.capture().clear();
    auto r = NONObjectInfo::new_from_object_raw(b.bytes);
    ASSERT_FALSE(r);
    EXPECT_EQ(log.capture().count("decode object from object_raw error: ", Level::Error), 1u);
    for (const auto& e : log.capture().entries()) {
      if (e.message.starts_with("decode object from object_raw error: ")) {
        EXPECT_EQ(e.target, "quil_lib::non::def");
      }
    }
  }

  auto plain = NONObjectInfo::new_(id, {1, 2, 3});
  EXPECT_EQ(plain.object_id, id);
  EXPECT_EQ(plain.object_raw, (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_FALSE(plain.object);
}

}  // namespace

}  // namespace quil_lib_test
