#include "quil_base/base/error.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "quil_base/log/log.h"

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
