#include "quil_base/base/error.h"

#include <array>
#include <cerrno>

#include <nlohmann/json.hpp>

#include "quil_base/base/debug_text.h"
#include "quil_base/log/log.h"

namespace quil_base {
namespace {

constexpr std::string_view kLogTarget = "quil_base::base::error";

}  // namespace

namespace base_error {
namespace {
struct VariantInfo {
  std::string_view name;
  uint16_t number;
};

#define QUIL_ERROR_INFO_(name, number) VariantInfo{#name, number},
constexpr std::array<VariantInfo, kErrorVariantCount> kVariants{
    QUIL_ERROR_CODES(QUIL_ERROR_INFO_) QUIL_ERROR_SUB_CODES(QUIL_ERROR_INFO_)};
#undef QUIL_ERROR_INFO_

std::optional<ErrorVariant> variant_of_system_number(uint16_t number) {
  for (size_t i = 0; i < kVariants.size(); ++i)
    if (kVariants[i].number == number) return ErrorVariant(i);
  return std::nullopt;
}
}  // namespace
}  // namespace base_error

uint16_t ErrorCode::as_u16() const {
  if (variant_ == ErrorVariant::MetaError) {
    if (sub_ <= 999) return uint16_t(5000 + sub_);
    QLOG_ERROR("meta error code out of limit: {}", sub_);
    return 5999;
  }
  if (variant_ == ErrorVariant::DecError) {
    if (sub_ <= 50535) return uint16_t(15000 + sub_);
    QLOG_ERROR("dec error code out of limit: {}", sub_);
    return 65535;
  }
  return base_error::kVariants[index()].number;
}

ErrorCode ErrorCode::from_u16(uint16_t number) {
  if (number < 5000) {
    if (auto sys = VelmoSystemErrorCode::try_from_u16(number)) return sys->to_error_code();
    QLOG_ERROR("unknown system error code: {} {}", number,
               fmt::format("TryFromPrimitiveError {{ number: {} }} for VelmoSystemErrorCode", number));
    return ErrorVariant::Unknown;
  }
  if (number < 6000) return meta_error(uint16_t(number - 5000));
  if (number < 15000) {
    QLOG_ERROR("unknown error code: {}", number);
    return ErrorVariant::Unknown;
  }
  return dec_error(uint16_t(number - 15000));
}

ErrorCode ErrorCode::from_tagged(ErrorCodeTag tag, uint16_t value) {
  switch (tag) {
    case ErrorCodeTag::System:
      if (auto sys = VelmoSystemErrorCode::try_from_u16(value)) return sys->to_error_code();
      if (value == 5000) return meta_error(0);
      if (value == 15000) return dec_error(0);
      return ErrorVariant::Unknown;
    case ErrorCodeTag::Meta: return meta_error(value);
    case ErrorCodeTag::Application: return dec_error(value);
  }
  return ErrorVariant::Unknown;
}

std::string_view ErrorCode::name() const { return base_error::kVariants[index()].name; }

std::string ErrorCode::debug_string() const {
  if (variant_ == ErrorVariant::MetaError || variant_ == ErrorVariant::DecError)
    return fmt::format("{}({})", name(), sub_);
  return std::string(name());
}

std::optional<VelmoSystemErrorCode> VelmoSystemErrorCode::try_from_u16(uint16_t number) {
  if (number == 5000 || number == 15000) return VelmoSystemErrorCode{number};
  if (number >= 5000) return std::nullopt;
  if (base_error::variant_of_system_number(number)) return VelmoSystemErrorCode{number};
  return std::nullopt;
}

ErrorCode VelmoSystemErrorCode::to_error_code() const {
  if (value == 5000) return ErrorCode::meta_error(0);
  if (value == 15000) return ErrorCode::dec_error(0);
  if (auto v = base_error::variant_of_system_number(value)) return *v;
  return ErrorVariant::Unknown;
}

std::string_view origin_kind_name(ErrorOriginKind k) {
  static constexpr std::array<std::string_view, 16> names{
      "IoError", "JsonError", "HttpError", "UrlError", "ZipError", "HttpStatusCodeError",
      "SqliteError", "HexError", "RsaError", "CodeError", "ParseIntError", "ParseFloatError",
      "AddrParseError", "StripPrefixError", "ParseUtf8Error", "ErrorMsg"};
  return names[size_t(k)];
}

std::string ErrorOrigin::debug_string() const {
  return base::some(fmt::format("{}({})", origin_kind_name(kind), detail));
}

IoErrorKind io_error_kind_from_errno(int e) {
  switch (e) {
    case ENOENT: return IoErrorKind::NotFound;
    case EPERM:
    case EACCES: return IoErrorKind::PermissionDenied;
    case ECONNREFUSED: return IoErrorKind::ConnectionRefused;
    case ECONNRESET: return IoErrorKind::ConnectionReset;
    case ECONNABORTED: return IoErrorKind::ConnectionAborted;
    case ENOTCONN: return IoErrorKind::NotConnected;
    case EADDRINUSE: return IoErrorKind::AddrInUse;
    case EADDRNOTAVAIL: return IoErrorKind::AddrNotAvailable;
    case EPIPE: return IoErrorKind::BrokenPipe;
    case EEXIST: return IoErrorKind::AlreadyExists;
    case EAGAIN: return IoErrorKind::WouldBlock;
    case EINVAL: return IoErrorKind::InvalidInput;
    case ETIMEDOUT: return IoErrorKind::TimedOut;
    case EINTR: return IoErrorKind::Interrupted;
    default: return IoErrorKind::Uncategorized;
  }
}

IoFailure IoFailure::from_errno(int errnum) {
  IoFailure f;
  f.kind = io_error_kind_from_errno(errnum);
  f.text = fmt::format("{} (os error {})", std::generic_category().message(errnum), errnum);
  return f;
}

IoFailure IoFailure::from_error_code(const std::error_code& ec) {
  if (ec.category() == std::generic_category() || ec.category() == std::system_category())
    return from_errno(ec.value());
  IoFailure f;
  f.kind = IoErrorKind::Uncategorized;
  f.text = ec.message();
  return f;
}

Error Error::from_io(const IoFailure& f) {
  if (f.kind == IoErrorKind::Other) {
    if (f.wrapped_error) return Error(f.wrapped_error->code(), f.wrapped_error->msg());
    if (f.wrapped_text) return Error(ErrorVariant::UnknownIOError, "io_error: " + *f.wrapped_text);
  }
  ErrorCode code;
  switch (f.kind) {
    case IoErrorKind::NotFound: code = ErrorVariant::NotFound; break;
    case IoErrorKind::PermissionDenied: code = ErrorVariant::PermissionDenied; break;
    case IoErrorKind::ConnectionRefused: code = ErrorVariant::ConnectionRefused; break;
    case IoErrorKind::ConnectionReset: code = ErrorVariant::ConnectionReset; break;
    case IoErrorKind::ConnectionAborted: code = ErrorVariant::ConnectionAborted; break;
    case IoErrorKind::NotConnected: code = ErrorVariant::NotConnected; break;
    case IoErrorKind::AddrInUse: code = ErrorVariant::AddrInUse; break;
    case IoErrorKind::AddrNotAvailable: code = ErrorVariant::AddrNotAvailable; break;
    case IoErrorKind::BrokenPipe: code = ErrorVariant::BrokenPipe; break;
    case IoErrorKind::AlreadyExists: code = ErrorVariant::AlreadyExists; break;
    case IoErrorKind::WouldBlock: code = ErrorVariant::WouldBlock; break;
    case IoErrorKind::InvalidInput: code = ErrorVariant::InvalidInput; break;
    case IoErrorKind::InvalidData: code = ErrorVariant::InvalidData; break;
    case IoErrorKind::TimedOut: code = ErrorVariant::Timeout; break;
    case IoErrorKind::WriteZero: code = ErrorVariant::WriteZero; break;
    case IoErrorKind::Interrupted: code = ErrorVariant::Interrupted; break;
    case IoErrorKind::UnexpectedEof: code = ErrorVariant::UnexpectedEof; break;
    case IoErrorKind::Other:
    case IoErrorKind::Uncategorized: code = ErrorVariant::UnknownIOError; break;
  }
  return Error(code, "io_error: " + f.text, ErrorOrigin{ErrorOriginKind::IoError, base::debug_str(f.text)});
}

Error Error::from_http(std::string_view text) {
  return Error(ErrorVariant::HttpError, "http_error: " + std::string(text),
               ErrorOrigin{ErrorOriginKind::HttpError, base::debug_str(text)});
}
Error Error::from_http_status(uint16_t status) {
  return Error(ErrorVariant::HttpError, fmt::format("http status code: {}", status),
               ErrorOrigin{ErrorOriginKind::HttpStatusCodeError, std::to_string(status)});
}
Error Error::from_timeout() { return Error(ErrorVariant::Timeout, "future has timed out"); }
Error Error::from_sqlite(std::string_view text) {
  return Error(ErrorVariant::SqliteError, "sqlite_error: " + std::string(text),
               ErrorOrigin{ErrorOriginKind::SqliteError, base::debug_str(text)});
}
Error Error::from_zip(std::string_view text) {
  return Error(ErrorVariant::ZipError, "zip_error: " + std::string(text),
               ErrorOrigin{ErrorOriginKind::ZipError, base::debug_str(text)});
}
Error Error::from_hex(std::string_view text) {
  return Error(ErrorVariant::HexError, "hex error: " + std::string(text),
               ErrorOrigin{ErrorOriginKind::HexError, base::debug_str(text)});
}
Error Error::from_rsa(std::string_view text) {
  return Error(ErrorVariant::RsaError, "rsa error: " + std::string(text),
               ErrorOrigin{ErrorOriginKind::RsaError, base::debug_str(text)});
}
Error Error::from_json(std::string_view text) {
  return Error(ErrorVariant::JsonError, std::string(text),
               ErrorOrigin{ErrorOriginKind::JsonError, base::debug_str(text)});
}
Error Error::from_url(std::string_view text) {
  return Error(ErrorVariant::UrlError, std::string(text),
               ErrorOrigin{ErrorOriginKind::UrlError, base::debug_str(text)});
}

std::string Error::to_string() const {
  return fmt::format("err: ({}, {}, {})", code_.debug_string(), msg_,
                     origin_ ? origin_->debug_string() : std::string(base::kNone));
}

std::string Error::debug_string() const { return base::debug_str(to_string()); }

std::string Error::to_json() const {
  // Built by hand so the member order is fixed: "code" then "msg".
  return fmt::format("{{\"code\":{},\"msg\":{}}}", nlohmann::json(code_.to_string()).dump(),
                     nlohmann::json(msg_).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

}  // namespace quil_base
