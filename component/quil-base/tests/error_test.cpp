#include "quil_base/base/error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <coroutine>
#include <optional>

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

// The code table as it stood when the enum, names and numbers were first derived from one
// list: every variant's position (its binary index), name and number must stay as they were.
TEST(ErrorCode, EveryVariantKeepsItsPositionNameAndNumber) {
  struct Row { ErrorVariant variant; size_t index; std::string_view name; uint16_t number; };
  const Row rows[] = {
      {ErrorVariant::Ok, 0, "Ok", 0},
      {ErrorVariant::Failed, 1, "Failed", 1},
      {ErrorVariant::InvalidParam, 2, "InvalidParam", 2},
      {ErrorVariant::Timeout, 3, "Timeout", 3},
      {ErrorVariant::NotFound, 4, "NotFound", 4},
      {ErrorVariant::AlreadyExists, 5, "AlreadyExists", 5},
      {ErrorVariant::NotSupport, 6, "NotSupport", 6},
      {ErrorVariant::ErrorState, 7, "ErrorState", 7},
      {ErrorVariant::InvalidFormat, 8, "InvalidFormat", 8},
      {ErrorVariant::Expired, 9, "Expired", 9},
      {ErrorVariant::OutOfLimit, 10, "OutOfLimit", 10},
      {ErrorVariant::InternalError, 11, "InternalError", 11},
      {ErrorVariant::PermissionDenied, 12, "PermissionDenied", 12},
      {ErrorVariant::ConnectionRefused, 13, "ConnectionRefused", 13},
      {ErrorVariant::ConnectionReset, 14, "ConnectionReset", 14},
      {ErrorVariant::ConnectionAborted, 15, "ConnectionAborted", 15},
      {ErrorVariant::NotConnected, 16, "NotConnected", 16},
      {ErrorVariant::AddrInUse, 17, "AddrInUse", 18},
      {ErrorVariant::AddrNotAvailable, 18, "AddrNotAvailable", 19},
      {ErrorVariant::Interrupted, 19, "Interrupted", 20},
      {ErrorVariant::InvalidInput, 20, "InvalidInput", 21},
      {ErrorVariant::InvalidData, 21, "InvalidData", 22},
      {ErrorVariant::WriteZero, 22, "WriteZero", 23},
      {ErrorVariant::UnexpectedEof, 23, "UnexpectedEof", 24},
      {ErrorVariant::BrokenPipe, 24, "BrokenPipe", 25},
      {ErrorVariant::WouldBlock, 25, "WouldBlock", 26},
      {ErrorVariant::UnSupport, 26, "UnSupport", 27},
      {ErrorVariant::Unmatch, 27, "Unmatch", 28},
      {ErrorVariant::ExecuteError, 28, "ExecuteError", 29},
      {ErrorVariant::Reject, 29, "Reject", 30},
      {ErrorVariant::Ignored, 30, "Ignored", 31},
      {ErrorVariant::InvalidSignature, 31, "InvalidSignature", 32},
      {ErrorVariant::AlreadyExistsAndSignatureMerged, 32, "AlreadyExistsAndSignatureMerged", 33},
      {ErrorVariant::TargetNotFound, 33, "TargetNotFound", 34},
      {ErrorVariant::Aborted, 34, "Aborted", 35},
      {ErrorVariant::ConnectFailed, 35, "ConnectFailed", 40},
      {ErrorVariant::ConnectInterZoneFailed, 36, "ConnectInterZoneFailed", 41},
      {ErrorVariant::InnerPathNotFound, 37, "InnerPathNotFound", 42},
      {ErrorVariant::RangeNotSatisfiable, 38, "RangeNotSatisfiable", 43},
      {ErrorVariant::UserCanceled, 39, "UserCanceled", 44},
      {ErrorVariant::Conflict, 40, "Conflict", 50},
      {ErrorVariant::OutofSessionLimit, 41, "OutofSessionLimit", 60},
      {ErrorVariant::Redirect, 42, "Redirect", 66},
      {ErrorVariant::MongoDBError, 43, "MongoDBError", 99},
      {ErrorVariant::SqliteError, 44, "SqliteError", 100},
      {ErrorVariant::UrlError, 45, "UrlError", 101},
      {ErrorVariant::ZipError, 46, "ZipError", 102},
      {ErrorVariant::HttpError, 47, "HttpError", 103},
      {ErrorVariant::JsonError, 48, "JsonError", 104},
      {ErrorVariant::HexError, 49, "HexError", 106},
      {ErrorVariant::RsaError, 50, "RsaError", 105},
      {ErrorVariant::CryptoError, 51, "CryptoError", 107},
      {ErrorVariant::MpscSendError, 52, "MpscSendError", 108},
      {ErrorVariant::MpscRecvError, 53, "MpscRecvError", 109},
      {ErrorVariant::IoError, 54, "IoError", 110},
      {ErrorVariant::NetworkError, 55, "NetworkError", 111},
      {ErrorVariant::CodeError, 56, "CodeError", 250},
      {ErrorVariant::UnknownZavError, 57, "UnknownZavError", 253},
      {ErrorVariant::UnknownIOError, 58, "UnknownIOError", 254},
      {ErrorVariant::Unknown, 59, "Unknown", 255},
      {ErrorVariant::Pending, 60, "Pending", 256},
      {ErrorVariant::NotChange, 61, "NotChange", 257},
      {ErrorVariant::NotMatch, 62, "NotMatch", 258},
      {ErrorVariant::NotImplement, 63, "NotImplement", 259},
      {ErrorVariant::NotInit, 64, "NotInit", 260},
      {ErrorVariant::ParseError, 65, "ParseError", 261},
      {ErrorVariant::NotHandled, 66, "NotHandled", 262},
      {ErrorVariant::MetaError, 67, "MetaError", 5000},
      {ErrorVariant::DecError, 68, "DecError", 15000},
  };
  ASSERT_EQ(std::size(rows), kErrorVariantCount);
  for (const auto& r : rows) {
    const ErrorCode c{r.variant};
    EXPECT_EQ(c.index(), r.index) << r.name;
    EXPECT_EQ(c.name(), r.name) << r.index;
    EXPECT_EQ(c.as_u16(), r.number) << r.name;
  }
  // The named constants are the variants of the same name.
  struct Member { ErrorCode code; ErrorVariant variant; };
  const Member members[] = {
      {ErrorCode::Ok, ErrorVariant::Ok},
      {ErrorCode::Failed, ErrorVariant::Failed},
      {ErrorCode::InvalidParam, ErrorVariant::InvalidParam},
      {ErrorCode::Timeout, ErrorVariant::Timeout},
      {ErrorCode::NotFound, ErrorVariant::NotFound},
      {ErrorCode::AlreadyExists, ErrorVariant::AlreadyExists},
      {ErrorCode::NotSupport, ErrorVariant::NotSupport},
      {ErrorCode::ErrorState, ErrorVariant::ErrorState},
      {ErrorCode::InvalidFormat, ErrorVariant::InvalidFormat},
      {ErrorCode::Expired, ErrorVariant::Expired},
      {ErrorCode::OutOfLimit, ErrorVariant::OutOfLimit},
      {ErrorCode::InternalError, ErrorVariant::InternalError},
      {ErrorCode::PermissionDenied, ErrorVariant::PermissionDenied},
      {ErrorCode::ConnectionRefused, ErrorVariant::ConnectionRefused},
      {ErrorCode::ConnectionReset, ErrorVariant::ConnectionReset},
      {ErrorCode::ConnectionAborted, ErrorVariant::ConnectionAborted},
      {ErrorCode::NotConnected, ErrorVariant::NotConnected},
      {ErrorCode::AddrInUse, ErrorVariant::AddrInUse},
      {ErrorCode::AddrNotAvailable, ErrorVariant::AddrNotAvailable},
      {ErrorCode::Interrupted, ErrorVariant::Interrupted},
      {ErrorCode::InvalidInput, ErrorVariant::InvalidInput},
      {ErrorCode::InvalidData, ErrorVariant::InvalidData},
      {ErrorCode::WriteZero, ErrorVariant::WriteZero},
      {ErrorCode::UnexpectedEof, ErrorVariant::UnexpectedEof},
      {ErrorCode::BrokenPipe, ErrorVariant::BrokenPipe},
      {ErrorCode::WouldBlock, ErrorVariant::WouldBlock},
      {ErrorCode::UnSupport, ErrorVariant::UnSupport},
      {ErrorCode::Unmatch, ErrorVariant::Unmatch},
      {ErrorCode::ExecuteError, ErrorVariant::ExecuteError},
      {ErrorCode::Reject, ErrorVariant::Reject},
      {ErrorCode::Ignored, ErrorVariant::Ignored},
      {ErrorCode::InvalidSignature, ErrorVariant::InvalidSignature},
      {ErrorCode::AlreadyExistsAndSignatureMerged, ErrorVariant::AlreadyExistsAndSignatureMerged},
      {ErrorCode::TargetNotFound, ErrorVariant::TargetNotFound},
      {ErrorCode::Aborted, ErrorVariant::Aborted},
      {ErrorCode::ConnectFailed, ErrorVariant::ConnectFailed},
      {ErrorCode::ConnectInterZoneFailed, ErrorVariant::ConnectInterZoneFailed},
      {ErrorCode::InnerPathNotFound, ErrorVariant::InnerPathNotFound},
      {ErrorCode::RangeNotSatisfiable, ErrorVariant::RangeNotSatisfiable},
      {ErrorCode::UserCanceled, ErrorVariant::UserCanceled},
      {ErrorCode::Conflict, ErrorVariant::Conflict},
      {ErrorCode::OutofSessionLimit, ErrorVariant::OutofSessionLimit},
      {ErrorCode::Redirect, ErrorVariant::Redirect},
      {ErrorCode::MongoDBError, ErrorVariant::MongoDBError},
      {ErrorCode::SqliteError, ErrorVariant::SqliteError},
      {ErrorCode::UrlError, ErrorVariant::UrlError},
      {ErrorCode::ZipError, ErrorVariant::ZipError},
      {ErrorCode::HttpError, ErrorVariant::HttpError},
      {ErrorCode::JsonError, ErrorVariant::JsonError},
      {ErrorCode::HexError, ErrorVariant::HexError},
      {ErrorCode::RsaError, ErrorVariant::RsaError},
      {ErrorCode::CryptoError, ErrorVariant::CryptoError},
      {ErrorCode::MpscSendError, ErrorVariant::MpscSendError},
      {ErrorCode::MpscRecvError, ErrorVariant::MpscRecvError},
      {ErrorCode::IoError, ErrorVariant::IoError},
      {ErrorCode::NetworkError, ErrorVariant::NetworkError},
      {ErrorCode::CodeError, ErrorVariant::CodeError},
      {ErrorCode::UnknownZavError, ErrorVariant::UnknownZavError},
      {ErrorCode::UnknownIOError, ErrorVariant::UnknownIOError},
      {ErrorCode::Unknown, ErrorVariant::Unknown},
      {ErrorCode::Pending, ErrorVariant::Pending},
      {ErrorCode::NotChange, ErrorVariant::NotChange},
      {ErrorCode::NotMatch, ErrorVariant::NotMatch},
      {ErrorCode::NotImplement, ErrorVariant::NotImplement},
      {ErrorCode::NotInit, ErrorVariant::NotInit},
      {ErrorCode::ParseError, ErrorVariant::ParseError},
      {ErrorCode::NotHandled, ErrorVariant::NotHandled},
  };
  ASSERT_EQ(std::size(members), kErrorVariantCount - 2);
  for (const auto& m : members) EXPECT_EQ(m.code.variant(), m.variant) << m.code.name();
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

// A coroutine that runs to its end when called and keeps its Result: enough to see what
// QUIL_CO_TRY returns, with no executor.
template <class T>
struct Eager {
  struct promise_type {
    std::optional<Result<T>> out;
    Eager get_return_object() { return Eager{std::coroutine_handle<promise_type>::from_promise(*this)}; }
    std::suspend_never initial_suspend() noexcept { return {}; }
    std::suspend_always final_suspend() noexcept { return {}; }
    void return_value(Result<T> r) { out.emplace(std::move(r)); }
    void unhandled_exception() { std::terminate(); }
  };
  explicit Eager(std::coroutine_handle<promise_type> h) : h_(h) {}
  Eager(const Eager&) = delete;
  ~Eager() { h_.destroy(); }
  Result<T> result() { return std::move(*h_.promise().out); }
  std::coroutine_handle<promise_type> h_;
};

// An awaitable that is ready at once with its value.
template <class T>
struct Ready {
  T value;
  bool await_ready() const noexcept { return true; }
  void await_suspend(std::coroutine_handle<>) const noexcept {}
  T await_resume() { return std::move(value); }
};

// Counts its calls: the macro's expression must run once.
template <class T>
Ready<T> counted(int& calls, T value) {
  ++calls;
  return Ready<T>{std::move(value)};
}

Eager<int> doubled(int& calls, Result<int> in, int& reached) {
  QUIL_CO_TRY(int v, co_await counted(calls, std::move(in)));
  ++reached;
  co_return v * 2;
}

Eager<int> checked(int& calls, Result<void> in, int& reached) {
  QUIL_CO_TRY_VOID(counted(calls, std::move(in)).await_resume());
  ++reached;
  co_return 7;
}

TEST(CoTry, BindsTheValueOrReturnsTheSameErrorAndEvaluatesOnce) {
  {
    int calls = 0, reached = 0;
    auto c = doubled(calls, 21, reached);
    auto r = c.result();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, 42);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(reached, 1);
  }
  {
    int calls = 0, reached = 0;
    auto c = doubled(calls, err(ErrorCode::meta_error(12), "no such name"), reached);
    auto r = c.result();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code(), ErrorCode::meta_error(12));
    EXPECT_EQ(r.error().msg(), "no such name");
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(reached, 0);
  }
  {
    int calls = 0, reached = 0;
    auto c = checked(calls, Result<void>(), reached);
    EXPECT_EQ(c.result().value(), 7);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(reached, 1);
  }
  {
    int calls = 0, reached = 0;
    // The error moves through whole: its origin, which a copy would drop, is still there.
    auto c = checked(calls, std::unexpected(Error::from_http_status(503)), reached);
    auto r = c.result();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code(), ErrorCode::HttpError);
    EXPECT_EQ(r.error().msg(), "http status code: 503");
    ASSERT_TRUE(r.error().origin().has_value());
    EXPECT_EQ(r.error().origin()->kind, ErrorOriginKind::HttpStatusCodeError);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(reached, 0);
  }
}

}  // namespace error_test
