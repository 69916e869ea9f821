#include "quil_base/base/error.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "quil_base/codec/types.h"
#include "quil_base/log/log.h"

namespace error_test {

using namespace quil_base;
using quil_base::log::Level;
using quil_base::log::ScopedCapture;

TEST(ErrorCode, NumbersFollowTheTableNotTheIndexes) {
  struct Case { ErrorCode code; uint16_t number; };
  const Case cases[] = {
      {ErrorCode::Ok, 0}, {ErrorCode::NotFound, 4}, {ErrorCode::NotConnected, 16},
      {ErrorCode::AddrInUse, 18}, {ErrorCode::HexError, 106}, {ErrorCode::RsaError, 105},
      {ErrorCode::InternalError, 11}, {ErrorCode::CodeError, 250}, {ErrorCode::NotHandled, 262},
      {ErrorCode::meta_error(0), 5000}, {ErrorCode::meta_error(999), 5999},
      {ErrorCode::dec_error(0), 15000}, {ErrorCode::dec_error(50535), 65535},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.code.as_u16(), c.number) << c.code.debug_string();
    EXPECT_EQ(ErrorCode::from_u16(c.number), c.code) << c.number;
  }
  // Every variant round-trips through its number.
  for (size_t i = 0; i < kErrorVariantCount; ++i) {
    ErrorCode c{ErrorVariant(i)};
    EXPECT_EQ(ErrorCode::from_u16(c.as_u16()), c) << c.debug_string();
  }
}

TEST(ErrorCode, UnknownNumbersAndClampedSubCodesAreLogged) {
  ScopedCapture cap;
  for (uint16_t n : {17, 36, 4999}) EXPECT_EQ(ErrorCode::from_u16(n), ErrorCode::Unknown);
  EXPECT_EQ(cap.capture().count("unknown system error code: ", Level::Error), 3u);
  for (uint16_t n : {6000, 14999}) EXPECT_EQ(ErrorCode::from_u16(n), ErrorCode::Unknown);
  EXPECT_EQ(cap.capture().count("unknown error code: ", Level::Error), 2u);
  EXPECT_EQ(ErrorCode::meta_error(1000).as_u16(), 5999);
  EXPECT_EQ(ErrorCode::dec_error(50536).as_u16(), 65535);
  EXPECT_EQ(cap.capture().count("meta error code out of limit: 1000"), 1u);
  EXPECT_EQ(cap.capture().count("dec error code out of limit: 50536"), 1u);
}

TEST(Error, TextAndJsonForms) {
  Error e(ErrorCode::NotFound, "x");
  EXPECT_EQ(e.to_string(), "err: (NotFound, x, None)");
  EXPECT_EQ(e.debug_string(), "\"err: (NotFound, x, None)\"");
  EXPECT_EQ(e.to_json(), R"({"code":"4","msg":"x"})");
  EXPECT_EQ(Error(ErrorCode::meta_error(3), "").to_json(), R"({"code":"5003","msg":""})");
  EXPECT_EQ(ErrorCode(ErrorCode::meta_error(12)).debug_string(), "MetaError(12)");
  EXPECT_EQ(Error(ErrorCode::Failed, "say \"hi\"").to_json(), R"({"code":"1","msg":"say \"hi\""})");
}

TEST(Error, IoConversionsAndCopiesDropTheOrigin) {
  Error e = Error::from_errno(ENOENT);
  EXPECT_EQ(e.code(), ErrorCode::NotFound);
  EXPECT_EQ(e.msg().rfind("io_error: ", 0), 0u);
  ASSERT_TRUE(e.origin().has_value());
  EXPECT_EQ(e.origin()->kind, ErrorOriginKind::IoError);
  Error copy = e;
  EXPECT_FALSE(copy.origin().has_value());
  EXPECT_TRUE(e.origin().has_value());
  EXPECT_EQ(copy.msg(), e.msg());

  IoFailure wrapped;
  wrapped.kind = IoErrorKind::Other;
  wrapped.wrapped_error = std::make_shared<Error>(ErrorCode::ErrorState, "bad state");
  Error back = Error::from_io(wrapped);
  EXPECT_EQ(back.code(), ErrorCode::ErrorState);
  EXPECT_EQ(back.msg(), "bad state");
  EXPECT_FALSE(back.origin().has_value());

  EXPECT_EQ(Error::from_errno(ETIMEDOUT).code(), ErrorCode::Timeout);
  EXPECT_EQ(Error::from_errno(ENOSPC).code(), ErrorCode::UnknownIOError);
  EXPECT_EQ(Error::from_http_status(404).to_string(),
            "err: (HttpError, http status code: 404, Some(HttpStatusCodeError(404)))");
}

TEST(ErrorCode, BinaryForm) {
  using quil_base::codec::Input;
  using quil_base::codec::Region;
  struct Case {
    ErrorCode code;
    std::vector<uint8_t> bytes;
  };
  const Case cases[] = {
      {ErrorCode::Ok, {0x00}},
      {ErrorCode::NotFound, {0x04}},
      {ErrorCode::UnknownIOError, {0x3A}},
      {ErrorCode::NotImplement, {0x3F}},
      {ErrorCode::NotInit, {0x40, 0x40}},
      {ErrorCode::NotHandled, {0x40, 0x42}},
      {ErrorCode::meta_error(7), {0x40, 0x43, 0x00, 0x07}},
      {ErrorCode::dec_error(1), {0x40, 0x44, 0x00, 0x01}},
      {ErrorCode::dec_error(65535), {0x40, 0x44, 0xFF, 0xFF}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(*codec::raw_measure(c.code), c.bytes.size()) << c.code.debug_string();
    std::vector<uint8_t> buf(c.bytes.size());
    auto r = codec::raw_encode(c.code, Region(buf));
    ASSERT_TRUE(r.has_value()) << c.code.debug_string();
    EXPECT_TRUE(r->empty());
    EXPECT_EQ(buf, c.bytes) << c.code.debug_string();
    auto d = codec::raw_decode<ErrorCode>(Input(c.bytes));
    ASSERT_TRUE(d.has_value()) << c.code.debug_string();
    EXPECT_EQ(d->first, c.code);
    EXPECT_TRUE(d->second.empty());
  }
  // Every plain variant decodes back to itself.
  for (size_t i = 0; i < kErrorVariantCount; ++i) {
    ErrorCode c{ErrorVariant(i)};
    std::vector<uint8_t> buf(*codec::raw_measure(c));
    ASSERT_TRUE(codec::raw_encode(c, Region(buf)).has_value());
    auto d = codec::raw_decode<ErrorCode>(Input(buf));
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(d->first, c);
  }
}

TEST(ErrorCode, BinaryFormFailures) {
  using quil_base::codec::Input;
  struct Case {
    std::vector<uint8_t> in;
    ErrorCode code;
    const char* msg;
  };
  const Case cases[] = {
      {{0x40, 0x45}, ErrorCode::NotSupport, "file:component\\quil-base\\src\\base\\error line:161 NotSupport"},
      {{0x7F, 0xFF}, ErrorCode::NotSupport, "file:component\\quil-base\\src\\base\\error line:161 NotSupport"},
      {{}, ErrorCode::OutOfLimit, "not enough buffer for u8"},
      {{0x40}, ErrorCode::OutOfLimit, "not enough buffer for u16"},
      {{0x40, 0x43, 0x00}, ErrorCode::OutOfLimit, "not enough buffer for u16"},
  };
  for (const auto& c : cases) {
    auto d = codec::raw_decode<ErrorCode>(Input(c.in));
    ASSERT_FALSE(d.has_value()) << c.msg;
    EXPECT_EQ(d.error().code(), c.code);
    EXPECT_EQ(d.error().msg(), c.msg);
    EXPECT_FALSE(d.error().origin().has_value());
  }
  std::vector<uint8_t> three(3);
  auto e = codec::raw_encode(ErrorCode(ErrorCode::meta_error(1)), codec::Region(three));
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().msg(), "not enough buffer for u16");
}

TEST(Error, ErrnoTableGivesTheCodeOfTheSameMeaning) {
  struct Case {
    int errnum;
    ErrorCode code;
  };
  const Case cases[] = {
      {ENOENT, ErrorCode::NotFound},
      {EACCES, ErrorCode::PermissionDenied},
      {EPERM, ErrorCode::PermissionDenied},
      {ECONNREFUSED, ErrorCode::ConnectionRefused},
      {ECONNRESET, ErrorCode::ConnectionReset},
      {ECONNABORTED, ErrorCode::ConnectionAborted},
      {ENOTCONN, ErrorCode::NotConnected},
      {EADDRINUSE, ErrorCode::AddrInUse},
      {EADDRNOTAVAIL, ErrorCode::AddrNotAvailable},
      {EPIPE, ErrorCode::BrokenPipe},
      {EEXIST, ErrorCode::AlreadyExists},
      {EAGAIN, ErrorCode::WouldBlock},
      {EINVAL, ErrorCode::InvalidInput},
      {ETIMEDOUT, ErrorCode::Timeout},
      {EINTR, ErrorCode::Interrupted},
      // Kinds without a code of their own.
      {ENOSPC, ErrorCode::UnknownIOError},
      {EISDIR, ErrorCode::UnknownIOError},
      {ENOTDIR, ErrorCode::UnknownIOError},
      {ENETUNREACH, ErrorCode::UnknownIOError},
      {EHOSTUNREACH, ErrorCode::UnknownIOError},
      {ENOMEM, ErrorCode::UnknownIOError},
      {EROFS, ErrorCode::UnknownIOError},
  };
  for (const auto& c : cases) {
    Error e = Error::from_errno(c.errnum);
    EXPECT_EQ(e.code(), c.code) << c.errnum;
    EXPECT_EQ(e.msg().rfind("io_error: ", 0), 0u);
    ASSERT_TRUE(e.origin().has_value());
    EXPECT_EQ(e.origin()->kind, ErrorOriginKind::IoError);
    EXPECT_EQ(Error::from_error_code(std::error_code(c.errnum, std::generic_category())).code(), c.code);
  }
  // Kinds that no errno value has.
  const std::pair<IoErrorKind, ErrorCode> kinds[] = {
      {IoErrorKind::InvalidData, ErrorCode::InvalidData},
      {IoErrorKind::WriteZero, ErrorCode::WriteZero},
      {IoErrorKind::UnexpectedEof, ErrorCode::UnexpectedEof},
      {IoErrorKind::Other, ErrorCode::UnknownIOError},
  };
  for (const auto& [kind, code] : kinds) {
    IoFailure f;
    f.kind = kind;
    f.text = "t";
    EXPECT_EQ(Error::from_io(f).code(), code);
    EXPECT_EQ(Error::from_io(f).msg(), "io_error: t");
  }
  // Kind Other wrapping another failure's text: UnknownIOError without origin.
  IoFailure wrapped;
  wrapped.kind = IoErrorKind::Other;
  wrapped.wrapped_text = "inner failure";
  Error w = Error::from_io(wrapped);
  EXPECT_EQ(w.code(), ErrorCode::UnknownIOError);
  EXPECT_EQ(w.msg(), "io_error: inner failure");
  EXPECT_FALSE(w.origin().has_value());
}

}  // namespace error_test
