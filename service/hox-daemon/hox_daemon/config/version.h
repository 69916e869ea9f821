#pragma once
// The version settings of system-config.toml and the release-channel check of a picked
// package version.
#include <cstdint>
#include <string>
#include <string_view>
#include <optional>

#include "quil_base/base/channel.h"
#include "quil_base/base/error.h"

namespace hox_daemon::config {

// `service_version`: no requirement (Default) or a requirement text (Specific).
struct ServiceVersion {
  // Empty for Default.
  std::optional<std::string> specific;
  bool is_default() const { return !specific.has_value(); }
  // "Default" or Specific("text")
  std::string debug_string() const;
  friend bool operator==(const ServiceVersion&, const ServiceVersion&) = default;
};

// `service_list_version`: the nightly list or one published under another text.
struct ServiceListVersion {
  std::optional<std::string> specific;
  bool is_nightly() const { return !specific.has_value(); }
  // "nightly" or the carried text.
  std::string to_string() const { return specific ? *specific : std::string("nightly"); }
  // "Nightly" or Specific("text")
  std::string debug_string() const;
  friend bool operator==(const ServiceListVersion&, const ServiceListVersion&) = default;
};

namespace version {

// The lowest patch a package version needs to be picked on `channel`.
uint64_t epoch_patch(quil_base::base::ReleaseChannel channel);

// Trims the text; "default" is Default, any other text must be a valid requirement.
quil_base::Result<ServiceVersion> parse_req(std::string_view text);
// Trims the text; "nightly" is Nightly, any other text (even empty) is Specific.
ServiceListVersion parse_list_version(std::string_view text);
// The text (untrimmed) must be a semantic version whose patch reaches the epoch patch
// of `channel`.
quil_base::Result<void> check_version(std::string_view text, quil_base::base::ReleaseChannel channel);
// The same on the process's release channel.
quil_base::Result<void> check_version(std::string_view text);

// Trims every Unicode white-space character at both ends of UTF-8 text.
std::string_view trim_unicode(std::string_view text);

}  // namespace version
}  // namespace hox_daemon::config
