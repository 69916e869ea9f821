#pragma once
// The system's one error record (`Error`), its code table (`ErrorCode`) and the
// `Result<T>` every fallible operation returns.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace quil_base {

// The code table, written once: each variant's name and number. The enum, the named
// constants, the names, the numbers and the count are all derived from the two lists
// below. A variant's position (this list, then the sub-code list) is its index in the
// binary form: no code may move, and a code added here shifts the indexes of the two
// sub-code variants after it.
#define QUIL_ERROR_CODES(X) \
  X(Ok, 0) \
  X(Failed, 1) \
  X(InvalidParam, 2) \
  X(Timeout, 3) \
  X(NotFound, 4) \
  X(AlreadyExists, 5) \
  X(NotSupport, 6) \
  X(ErrorState, 7) \
  X(InvalidFormat, 8) \
  X(Expired, 9) \
  X(OutOfLimit, 10) \
  X(InternalError, 11) \
  X(PermissionDenied, 12) \
  X(ConnectionRefused, 13) \
  X(ConnectionReset, 14) \
  X(ConnectionAborted, 15) \
  X(NotConnected, 16) \
  X(AddrInUse, 18) \
  X(AddrNotAvailable, 19) \
  X(Interrupted, 20) \
  X(InvalidInput, 21) \
  X(InvalidData, 22) \
  X(WriteZero, 23) \
  X(UnexpectedEof, 24) \
  X(BrokenPipe, 25) \
  X(WouldBlock, 26) \
  X(UnSupport, 27) \
  X(Unmatch, 28) \
  X(ExecuteError, 29) \
  X(Reject, 30) \
  X(Ignored, 31) \
  X(InvalidSignature, 32) \
  X(AlreadyExistsAndSignatureMerged, 33) \
  X(TargetNotFound, 34) \
  X(Aborted, 35) \
  X(ConnectFailed, 40) \
  X(ConnectInterZoneFailed, 41) \
  X(InnerPathNotFound, 42) \
  X(RangeNotSatisfiable, 43) \
  X(UserCanceled, 44) \
  X(Conflict, 50) \
  X(OutofSessionLimit, 60) \
  X(Redirect, 66) \
  X(MongoDBError, 99) \
  X(SqliteError, 100) \
  X(UrlError, 101) \
  X(ZipError, 102) \
  X(HttpError, 103) \
  X(JsonError, 104) \
  X(HexError, 106) \
  X(RsaError, 105) \
  X(CryptoError, 107) \
  X(MpscSendError, 108) \
  X(MpscRecvError, 109) \
  X(IoError, 110) \
  X(NetworkError, 111) \
  X(CodeError, 250) \
  X(UnknownZavError, 253) \
  X(UnknownIOError, 254) \
  X(Unknown, 255) \
  X(Pending, 256) \
  X(NotChange, 257) \
  X(NotMatch, 258) \
  X(NotImplement, 259) \
  X(NotInit, 260) \
  X(ParseError, 261) \
  X(NotHandled, 262)
// The two codes that carry a sub-code (ErrorCode::meta_error(n), dec_error(n)); they have
// no named constant.
#define QUIL_ERROR_SUB_CODES(X) \
  X(MetaError, 5000) \
  X(DecError, 15000)

#define QUIL_ERROR_ENUMERATOR_(name, number) name,
enum class ErrorVariant : uint8_t {
  QUIL_ERROR_CODES(QUIL_ERROR_ENUMERATOR_) QUIL_ERROR_SUB_CODES(QUIL_ERROR_ENUMERATOR_)
};
#define QUIL_ERROR_COUNT_(name, number) +1
inline constexpr size_t kErrorVariantCount =
    0 QUIL_ERROR_CODES(QUIL_ERROR_COUNT_) QUIL_ERROR_SUB_CODES(QUIL_ERROR_COUNT_);
#undef QUIL_ERROR_COUNT_
#undef QUIL_ERROR_ENUMERATOR_

// Where a tagged code number comes from (`ErrorCode::from_tagged`).
enum class ErrorCodeTag : uint8_t { System, Meta, Application };

class ErrorCode {
 public:
  // The variants as codes: ErrorCode::NotFound. (Declared as members rather than through
  // `using enum`, which g++ 12 fails to compile inside templates.)
#define QUIL_ERROR_MEMBER_(name, number) static const ErrorCode name;
  QUIL_ERROR_CODES(QUIL_ERROR_MEMBER_)
#undef QUIL_ERROR_MEMBER_

  constexpr ErrorCode() = default;
  constexpr ErrorCode(ErrorVariant v) : variant_(v) {}  // NOLINT: codes read as variants
  static constexpr ErrorCode meta_error(uint16_t n) { return ErrorCode(ErrorVariant::MetaError, n); }
  static constexpr ErrorCode dec_error(uint16_t n) { return ErrorCode(ErrorVariant::DecError, n); }

  constexpr ErrorVariant variant() const { return variant_; }
  constexpr uint8_t index() const { return uint8_t(variant_); }
  // The sub-code of MetaError and DecError; 0 for every other variant.
  constexpr uint16_t sub_code() const { return sub_; }

  // The numeric code: system codes below 5000, 5000 + n, 15000 + n.
  uint16_t as_u16() const;
  // Never fails: unknown numbers give Unknown (and are logged).
  static ErrorCode from_u16(uint16_t number);
  static ErrorCode from_tagged(ErrorCodeTag tag, uint16_t value);

  // Variant name ("NotFound").
  std::string_view name() const;
  // Diagnostic form: the name, with the sub-code for MetaError(n) and DecError(n).
  std::string debug_string() const;
  // Display form: the numeric code in decimal.
  std::string to_string() const { return std::to_string(as_u16()); }

  friend constexpr bool operator==(const ErrorCode&, const ErrorCode&) = default;

 private:
  constexpr ErrorCode(ErrorVariant v, uint16_t n) : variant_(v), sub_(n) {}
  ErrorVariant variant_ = ErrorVariant::Ok;
  uint16_t sub_ = 0;
};

#define QUIL_ERROR_CONSTANT_(name, number) inline constexpr ErrorCode ErrorCode::name{ErrorVariant::name};
QUIL_ERROR_CODES(QUIL_ERROR_CONSTANT_)
#undef QUIL_ERROR_CONSTANT_

// The set of valid system code numbers (below 5000, plus 5000 and 15000).
struct VelmoSystemErrorCode {
  uint16_t value;
  static std::optional<VelmoSystemErrorCode> try_from_u16(uint16_t number);
  ErrorCode to_error_code() const;
};

enum class ErrorOriginKind : uint8_t {
  IoError, JsonError, HttpError, UrlError, ZipError, HttpStatusCodeError, SqliteError, HexError,
  RsaError, CodeError, ParseIntError, ParseFloatError, AddrParseError, StripPrefixError,
  ParseUtf8Error, ErrorMsg,
};
std::string_view origin_kind_name(ErrorOriginKind k);

// The outside failure an Error was converted from; kept for diagnosis only.
struct ErrorOrigin {
  ErrorOriginKind kind;
  // The outside failure's own diagnostic text (for HttpStatusCodeError, the number).
  std::string detail;
  // "Some(Kind(detail))"
  std::string debug_string() const;
};

// An I/O failure's category, as the platform classifies an errno value.
enum class IoErrorKind : uint8_t {
  NotFound, PermissionDenied, ConnectionRefused, ConnectionReset, ConnectionAborted, NotConnected,
  AddrInUse, AddrNotAvailable, BrokenPipe, AlreadyExists, WouldBlock, InvalidInput, InvalidData,
  TimedOut, WriteZero, Interrupted, UnexpectedEof, Other, Uncategorized,
};
IoErrorKind io_error_kind_from_errno(int errnum);

class Error;

// An I/O failure: its kind and text; a failure of kind Other may wrap an Error or
// another failure's text.
struct IoFailure {
  IoErrorKind kind = IoErrorKind::Uncategorized;
  std::string text;
  // Set only for kind Other: the wrapped Error, or (wrapped_text) any other failure.
  std::shared_ptr<const Error> wrapped_error;
  std::optional<std::string> wrapped_text;
  static IoFailure from_errno(int errnum);
  static IoFailure from_error_code(const std::error_code& ec);
};

class Error {
 public:
  Error(ErrorCode code, std::string msg) : code_(code), msg_(std::move(msg)) {}
  Error(ErrorCode code, std::string msg, ErrorOrigin origin)
      : code_(code), msg_(std::move(msg)), origin_(std::move(origin)) {}

  static Error from_code(ErrorCode code) { return Error(code, std::string()); }
  static Error from_str(std::string msg) { return Error(ErrorVariant::Unknown, std::move(msg)); }

  // Copies keep code and message; the origin stays with the original.
  Error(const Error& o) : code_(o.code_), msg_(o.msg_) {}
  Error& operator=(const Error& o) {
    if (this != &o) { code_ = o.code_; msg_ = o.msg_; origin_.reset(); }
    return *this;
  }
  Error(Error&&) noexcept = default;
  Error& operator=(Error&&) noexcept = default;

  static Error from_io(const IoFailure& f);
  static Error from_errno(int errnum) { return from_io(IoFailure::from_errno(errnum)); }
  static Error from_error_code(const std::error_code& ec) { return from_io(IoFailure::from_error_code(ec)); }
  static Error from_http(std::string_view text);
  static Error from_http_status(uint16_t status);
  static Error from_timeout();
  static Error from_sqlite(std::string_view text);
  static Error from_zip(std::string_view text);
  static Error from_hex(std::string_view text);
  static Error from_rsa(std::string_view text);
  static Error from_json(std::string_view text);
  static Error from_url(std::string_view text);

  const ErrorCode& code() const { return code_; }
  ErrorCode into_code() && { return code_; }
  const std::string& msg() const { return msg_; }
  const std::optional<ErrorOrigin>& origin() const { return origin_; }

  // "err: (NotFound, x, None)"
  std::string to_string() const;
  // The display text as a quoted literal.
  std::string debug_string() const;
  // {"code":"4","msg":"x"}
  std::string to_json() const;

 private:
  ErrorCode code_;
  std::string msg_;
  std::optional<ErrorOrigin> origin_;
};

template <class T>
using Result = std::expected<T, Error>;

// Shorthand for returning a failure: `return err(ErrorCode::NotFound, "no such device");`
inline std::unexpected<Error> err(ErrorCode code, std::string msg = {}) {
  return std::unexpected<Error>(Error(code, std::move(msg)));
}
inline std::unexpected<Error> err(Error e) { return std::unexpected<Error>(std::move(e)); }

}  // namespace quil_base

#define QUIL_TRY_CONCAT_(a, b) a##b
#define QUIL_TRY_CONCAT(a, b) QUIL_TRY_CONCAT_(a, b)
// The one body of the four forms below: `ret` is return or co_return. The temporary is
// named by __COUNTER__, so that several forms may share one line (as they do in the
// expansion of a larger macro).
#define QUIL_TRY_WITH_(ret, var, expr) QUIL_TRY_NAMED_(ret, var, expr, QUIL_TRY_CONCAT(quil_try_, __COUNTER__))
#define QUIL_TRY_NAMED_(ret, var, expr, tmp)                 \
  auto tmp = (expr);                                          \
  if (!tmp) ret std::unexpected(std::move(tmp.error()));      \
  var = std::move(*tmp)
#define QUIL_TRY_VOID_WITH_(ret, expr)                                        \
  do {                                                                        \
    auto quil_try_v_ = (expr);                                                \
    if (!quil_try_v_) ret std::unexpected(std::move(quil_try_v_.error()));    \
  } while (0)
// QUIL_TRY(var, expr): evaluates a Result once; on failure returns its error (moved, so
// nothing of it is lost), else binds the value.
#define QUIL_TRY(var, expr) QUIL_TRY_WITH_(return, var, expr)
// QUIL_TRY_VOID(expr): for Result<void> (or any Result whose value is not needed).
#define QUIL_TRY_VOID(expr) QUIL_TRY_VOID_WITH_(return, expr)
// The coroutine forms, for a coroutine that returns a Result: the same, with co_return.
// `expr` may itself be a co_await.
#define QUIL_CO_TRY(var, expr) QUIL_TRY_WITH_(co_return, var, expr)
#define QUIL_CO_TRY_VOID(expr) QUIL_TRY_VOID_WITH_(co_return, expr)
