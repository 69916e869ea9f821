// The SN directory parser over outside bytes: it must refuse or accept without reading
// past its input, and every device it accepts carries the id it was listed under.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "quil_base/log/log.h"
#include "quil_util/device/local_device.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    quil_base::log::set_max_level(quil_base::log::Level::Off);
    return true;
  }();
  (void)quiet;
  auto list = quil_util::device::parse_sn_dir(std::span<const uint8_t>(data, size));
  if (list) {
    for (const auto& d : *list) {
      if (!d.calculate_id()) std::abort();
    }
  }
  return 0;
}
