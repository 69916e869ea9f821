#include "hox_daemon/config/version.h"

#include <fmt/format.h>

#include "quil_base/log/log.h"
#include "quil_base/semver/semver.h"

namespace hox_daemon::config {

namespace {

constexpr std::string_view kLogTarget = "hox_daemon::config::version";

}  // namespace

namespace config_version {
namespace {

// The length of the white-space character at the front of `s` (0 when none).
size_t space_len_front(std::string_view s) {
  if (s.empty()) return 0;
  unsigned char c = static_cast<unsigned char>(s[0]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return 1;
  auto at = [&](size_t i) { return i < s.size() ? static_cast<unsigned char>(s[i]) : 0u; };
  if (c == 0xc2 && (at(1) == 0x85 || at(1) == 0xa0)) return 2;
  if (c == 0xe1 && at(1) == 0x9a && at(2) == 0x80) return 3;  // U+1680
  if (c == 0xe2 && at(1) == 0x80 && ((at(2) >= 0x80 && at(2) <= 0x8a) || at(2) == 0xa8 || at(2) == 0xa9 || at(2) == 0xaf))
    return 3;                                                  // U+2000..200A, 2028, 2029, 202F
  if (c == 0xe2 && at(1) == 0x81 && at(2) == 0x9f) return 3;  // U+205F
  if (c == 0xe3 && at(1) == 0x80 && at(2) == 0x80) return 3;  // U+3000
  return 0;
}

// The length of the white-space character that ends `s` (0 when none).
size_t space_len_back(std::string_view s) {
  for (size_t n = 1; n <= 3 && n <= s.size(); ++n) {
    size_t len = space_len_front(s.substr(s.size() - n));
    if (len == n) return n;
  }
  return 0;
}

std::string in_quotes(std::string_view s) { return fmt::format("\"{}\"", s); }

}  // namespace
}  // namespace config_version

std::string ServiceVersion::debug_string() const {
  return specific ? fmt::format("Specific({})", config_version::in_quotes(*specific)) : std::string("Default");
}

std::string ServiceListVersion::debug_string() const {
  return specific ? fmt::format("Specific({})", config_version::in_quotes(*specific)) : std::string("Nightly");
}

namespace version {

std::string_view trim_unicode(std::string_view text) {
  while (size_t n = config_version::space_len_front(text)) text.remove_prefix(n);
  while (size_t n = config_version::space_len_back(text)) text.remove_suffix(n);
  return text;
}

uint64_t epoch_patch(quil_base::base::ReleaseChannel channel) {
  switch (channel.value()) {
    case quil_base::base::ReleaseChannel::Nightly: return 719;
    case quil_base::base::ReleaseChannel::Beta: return 75;
    case quil_base::base::ReleaseChannel::Stable: return 0;
  }
  return 0;
}

quil_base::Result<ServiceVersion> parse_req(std::string_view text) {
  std::string_view t = trim_unicode(text);
  if (t == "default") return ServiceVersion{};
  if (auto r = quil_base::semver::VersionReq::parse(t); !r) {
    std::string msg = fmt::format("invalid semver request string! value={}, {}", t, r.error().msg());
    QLOG_ERROR("{}", msg);
    return quil_base::err(quil_base::ErrorCode::InvalidFormat, std::move(msg));
  }
  return ServiceVersion{std::string(t)};
}

ServiceListVersion parse_list_version(std::string_view text) {
  std::string_view t = trim_unicode(text);
  if (t == "nightly") return ServiceListVersion{};
  return ServiceListVersion{std::string(t)};
}

quil_base::Result<void> check_version(std::string_view text, quil_base::base::ReleaseChannel channel) {
  auto v = quil_base::semver::Version::parse(text);
  if (!v) {
    std::string msg = fmt::format("invalid semver string! value={}, {}", text, v.error().msg());
    QLOG_ERROR("{}", msg);
    return quil_base::err(quil_base::ErrorCode::InvalidFormat, std::move(msg));
  }
  uint64_t epoch = epoch_patch(channel);
  if (v->patch < epoch) {
    std::string msg = fmt::format("version that does not support semver! version={}, epoch patch={}", text, epoch);
    QLOG_ERROR("{}", msg);
    return quil_base::err(quil_base::ErrorCode::NotSupport, std::move(msg));
  }
  return {};
}

quil_base::Result<void> check_version(std::string_view text) {
  return check_version(text, quil_base::base::channel::get_channel());
}

}  // namespace version
}  // namespace hox_daemon::config
