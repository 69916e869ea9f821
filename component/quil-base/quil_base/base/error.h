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

// The code table. The variant's position is its index in the binary form.
enum class ErrorVariant : uint8_t {
  Ok, Failed, InvalidParam, Timeout, NotFound, AlreadyExists, NotSupport, ErrorState,
  InvalidFormat, Expired, OutOfLimit, InternalError, PermissionDenied, ConnectionRefused,
  ConnectionReset, ConnectionAborted, NotConnected, AddrInUse, AddrNotAvailable, Interrupted,
  InvalidInput, InvalidData, WriteZero, UnexpectedEof, BrokenPipe, WouldBlock, UnSupport,
  Unmatch, ExecuteError, Reject, Ignored, InvalidSignature, AlreadyExistsAndSignatureMerged,
  TargetNotFound, Aborted, ConnectFailed, ConnectInterZoneFailed, InnerPathNotFound,
  RangeNotSatisfiable, UserCanceled, Conflict, OutofSessionLimit, Redirect, MongoDBError,
  SqliteError, UrlError, ZipError, HttpError, JsonError, HexError, RsaError, CryptoError,
  MpscSendError, MpscRecvError, IoError, NetworkError, CodeError, UnknownZavError,
  UnknownIOError, Unknown, Pending, NotChange, NotMatch, NotImplement, NotInit, ParseError,
  NotHandled, MetaError, DecError,
};
inline constexpr size_t kErrorVariantCount = 69;

// Where a tagged code number comes from (`ErrorCode::from_tagged`).
enum class ErrorCodeTag : uint8_t { System, Meta, Application };

class ErrorCode {
 public:
  // The variants as codes: ErrorCode::NotFound. (Declared as members rather than through
  // `using enum`, which g++ 12 fails to compile inside templates.)
  static const ErrorCode Ok;
  static const ErrorCode Failed;
  static const ErrorCode InvalidParam;
  static const ErrorCode Timeout;
  static const ErrorCode NotFound;
  static const ErrorCode AlreadyExists;
  static const ErrorCode NotSupport;
  static const ErrorCode ErrorState;
  static const ErrorCode InvalidFormat;
  static const ErrorCode Expired;
  static const ErrorCode OutOfLimit;
  static const ErrorCode InternalError;
  static const ErrorCode PermissionDenied;
  static const ErrorCode ConnectionRefused;
  static const ErrorCode ConnectionReset;
  static const ErrorCode ConnectionAborted;
  static const ErrorCode NotConnected;
  static const ErrorCode AddrInUse;
  static const ErrorCode AddrNotAvailable;
  static const ErrorCode Interrupted;
  static const ErrorCode InvalidInput;
  static const ErrorCode InvalidData;
  static const ErrorCode WriteZero;
  static const ErrorCode UnexpectedEof;
  static const ErrorCode BrokenPipe;
  static const ErrorCode WouldBlock;
  static const ErrorCode UnSupport;
  static const ErrorCode Unmatch;
  static const ErrorCode ExecuteError;
  static const ErrorCode Reject;
  static const ErrorCode Ignored;
  static const ErrorCode InvalidSignature;
  static const ErrorCode AlreadyExistsAndSignatureMerged;
  static const ErrorCode TargetNotFound;
  static const ErrorCode Aborted;
  static const ErrorCode ConnectFailed;
  static const ErrorCode ConnectInterZoneFailed;
  static const ErrorCode InnerPathNotFound;
  static const ErrorCode RangeNotSatisfiable;
  static const ErrorCode UserCanceled;
  static const ErrorCode Conflict;
  static const ErrorCode OutofSessionLimit;
  static const ErrorCode Redirect;
  static const ErrorCode MongoDBError;
  static const ErrorCode SqliteError;
  static const ErrorCode UrlError;
  static const ErrorCode ZipError;
  static const ErrorCode HttpError;
  static const ErrorCode JsonError;
  static const ErrorCode HexError;
  static const ErrorCode RsaError;
  static const ErrorCode CryptoError;
  static const ErrorCode MpscSendError;
  static const ErrorCode MpscRecvError;
  static const ErrorCode IoError;
  static const ErrorCode NetworkError;
  static const ErrorCode CodeError;
  static const ErrorCode UnknownZavError;
  static const ErrorCode UnknownIOError;
  static const ErrorCode Unknown;
  static const ErrorCode Pending;
  static const ErrorCode NotChange;
  static const ErrorCode NotMatch;
  static const ErrorCode NotImplement;
  static const ErrorCode NotInit;
  static const ErrorCode ParseError;
  static const ErrorCode NotHandled;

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

inline constexpr ErrorCode ErrorCode::Ok{ErrorVariant::Ok};
inline constexpr ErrorCode ErrorCode::Failed{ErrorVariant::Failed};
inline constexpr ErrorCode ErrorCode::InvalidParam{ErrorVariant::InvalidParam};
inline constexpr ErrorCode ErrorCode::Timeout{ErrorVariant::Timeout};
inline constexpr ErrorCode ErrorCode::NotFound{ErrorVariant::NotFound};
inline constexpr ErrorCode ErrorCode::AlreadyExists{ErrorVariant::AlreadyExists};
inline constexpr ErrorCode ErrorCode::NotSupport{ErrorVariant::NotSupport};
inline constexpr ErrorCode ErrorCode::ErrorState{ErrorVariant::ErrorState};
inline constexpr ErrorCode ErrorCode::InvalidFormat{ErrorVariant::InvalidFormat};
inline constexpr ErrorCode ErrorCode::Expired{ErrorVariant::Expired};
inline constexpr ErrorCode ErrorCode::OutOfLimit{ErrorVariant::OutOfLimit};
inline constexpr ErrorCode ErrorCode::InternalError{ErrorVariant::InternalError};
inline constexpr ErrorCode ErrorCode::PermissionDenied{ErrorVariant::PermissionDenied};
inline constexpr ErrorCode ErrorCode::ConnectionRefused{ErrorVariant::ConnectionRefused};
inline constexpr ErrorCode ErrorCode::ConnectionReset{ErrorVariant::ConnectionReset};
inline constexpr ErrorCode ErrorCode::ConnectionAborted{ErrorVariant::ConnectionAborted};
inline constexpr ErrorCode ErrorCode::NotConnected{ErrorVariant::NotConnected};
inline constexpr ErrorCode ErrorCode::AddrInUse{ErrorVariant::AddrInUse};
inline constexpr ErrorCode ErrorCode::AddrNotAvailable{ErrorVariant::AddrNotAvailable};
inline constexpr ErrorCode ErrorCode::Interrupted{ErrorVariant::Interrupted};
inline constexpr ErrorCode ErrorCode::InvalidInput{ErrorVariant::InvalidInput};
inline constexpr ErrorCode ErrorCode::InvalidData{ErrorVariant::InvalidData};
inline constexpr ErrorCode ErrorCode::WriteZero{ErrorVariant::WriteZero};
inline constexpr ErrorCode ErrorCode::UnexpectedEof{ErrorVariant::UnexpectedEof};
inline constexpr ErrorCode ErrorCode::BrokenPipe{ErrorVariant::BrokenPipe};
inline constexpr ErrorCode ErrorCode::WouldBlock{ErrorVariant::WouldBlock};
inline constexpr ErrorCode ErrorCode::UnSupport{ErrorVariant::UnSupport};
inline constexpr ErrorCode ErrorCode::Unmatch{ErrorVariant::Unmatch};
inline constexpr ErrorCode ErrorCode::ExecuteError{ErrorVariant::ExecuteError};
inline constexpr ErrorCode ErrorCode::Reject{ErrorVariant::Reject};
inline constexpr ErrorCode ErrorCode::Ignored{ErrorVariant::Ignored};
inline constexpr ErrorCode ErrorCode::InvalidSignature{ErrorVariant::InvalidSignature};
inline constexpr ErrorCode ErrorCode::AlreadyExistsAndSignatureMerged{ErrorVariant::AlreadyExistsAndSignatureMerged};
inline constexpr ErrorCode ErrorCode::TargetNotFound{ErrorVariant::TargetNotFound};
inline constexpr ErrorCode ErrorCode::Aborted{ErrorVariant::Aborted};
inline constexpr ErrorCode ErrorCode::ConnectFailed{ErrorVariant::ConnectFailed};
inline constexpr ErrorCode ErrorCode::ConnectInterZoneFailed{ErrorVariant::ConnectInterZoneFailed};
inline constexpr ErrorCode ErrorCode::InnerPathNotFound{ErrorVariant::InnerPathNotFound};
inline constexpr ErrorCode ErrorCode::RangeNotSatisfiable{ErrorVariant::RangeNotSatisfiable};
inline constexpr ErrorCode ErrorCode::UserCanceled{ErrorVariant::UserCanceled};
inline constexpr ErrorCode ErrorCode::Conflict{ErrorVariant::Conflict};
inline constexpr ErrorCode ErrorCode::OutofSessionLimit{ErrorVariant::OutofSessionLimit};
inline constexpr ErrorCode ErrorCode::Redirect{ErrorVariant::Redirect};
inline constexpr ErrorCode ErrorCode::MongoDBError{ErrorVariant::MongoDBError};
inline constexpr ErrorCode ErrorCode::SqliteError{ErrorVariant::SqliteError};
inline constexpr ErrorCode ErrorCode::UrlError{ErrorVariant::UrlError};
inline constexpr ErrorCode ErrorCode::ZipError{ErrorVariant::ZipError};
inline constexpr ErrorCode ErrorCode::HttpError{ErrorVariant::HttpError};
inline constexpr ErrorCode ErrorCode::JsonError{ErrorVariant::JsonError};
inline constexpr ErrorCode ErrorCode::HexError{ErrorVariant::HexError};
inline constexpr ErrorCode ErrorCode::RsaError{ErrorVariant::RsaError};
inline constexpr ErrorCode ErrorCode::CryptoError{ErrorVariant::CryptoError};
inline constexpr ErrorCode ErrorCode::MpscSendError{ErrorVariant::MpscSendError};
inline constexpr ErrorCode ErrorCode::MpscRecvError{ErrorVariant::MpscRecvError};
inline constexpr ErrorCode ErrorCode::IoError{ErrorVariant::IoError};
inline constexpr ErrorCode ErrorCode::NetworkError{ErrorVariant::NetworkError};
inline constexpr ErrorCode ErrorCode::CodeError{ErrorVariant::CodeError};
inline constexpr ErrorCode ErrorCode::UnknownZavError{ErrorVariant::UnknownZavError};
inline constexpr ErrorCode ErrorCode::UnknownIOError{ErrorVariant::UnknownIOError};
inline constexpr ErrorCode ErrorCode::Unknown{ErrorVariant::Unknown};
inline constexpr ErrorCode ErrorCode::Pending{ErrorVariant::Pending};
inline constexpr ErrorCode ErrorCode::NotChange{ErrorVariant::NotChange};
inline constexpr ErrorCode ErrorCode::NotMatch{ErrorVariant::NotMatch};
inline constexpr ErrorCode ErrorCode::NotImplement{ErrorVariant::NotImplement};
inline constexpr ErrorCode ErrorCode::NotInit{ErrorVariant::NotInit};
inline constexpr ErrorCode ErrorCode::ParseError{ErrorVariant::ParseError};
inline constexpr ErrorCode ErrorCode::NotHandled{ErrorVariant::NotHandled};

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
  static Error from_strip_prefix();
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
// QUIL_TRY(var, expr): evaluates a Result; on failure returns its error, else binds the value.
#define QUIL_TRY(var, expr)                                          \
  auto QUIL_TRY_CONCAT(quil_try_, __LINE__) = (expr);                \
  if (!QUIL_TRY_CONCAT(quil_try_, __LINE__))                         \
    return std::unexpected(std::move(QUIL_TRY_CONCAT(quil_try_, __LINE__).error())); \
  var = std::move(*QUIL_TRY_CONCAT(quil_try_, __LINE__))
// QUIL_TRY_VOID(expr): for Result<void> (or any Result whose value is not needed).
#define QUIL_TRY_VOID(expr)                                          \
  do {                                                               \
    auto quil_try_v_ = (expr);                                       \
    if (!quil_try_v_) return std::unexpected(std::move(quil_try_v_.error())); \
  } while (0)
