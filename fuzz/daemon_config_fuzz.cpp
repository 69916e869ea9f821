// Semantic versions, version requirements and device-config.toml texts from outside:
// none may crash, and every service list that reads back is written and read again to
// the same list.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "hox_daemon/config/device_config.h"
#include "quil_base/log/log.h"
#include "quil_base/semver/semver.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static quil_base::log::ScopedCapture* quiet = new quil_base::log::ScopedCapture(quil_base::log::Level::Off);
  quiet->capture().clear();
  std::string_view text(reinterpret_cast<const char*>(data), size);
  using quil_base::semver::Version;
  using quil_base::semver::VersionReq;

  auto v = Version::parse(text);
  if (v) {
    auto again = Version::parse(v->to_string());
    if (!again || *again != *v) std::abort();
  }
  auto req = VersionReq::parse(text);
  if (req) {
    auto again = VersionReq::parse(req->to_string());
    if (!again || again->to_string() != req->to_string()) std::abort();
    for (const char* t : {"0.0.0", "1.2.3", "1.2.3-rc.1", "2.0.0+b"}) (void)req->matches(*Version::parse(t));
    if (v) (void)req->matches(*v);
  }
  (void)quil_base::semver::normalize_version_text(text);

  auto list = hox_daemon::config::DeviceConfig::parse_text(text, "fuzz");
  if (list) {
    auto written = hox_daemon::config::write_device_config(*list);
    if (written) {
      auto back = hox_daemon::config::DeviceConfig::parse_text(*written, "fuzz");
      if (!back || *back != *list) std::abort();
    }
  }
  return 0;
}
