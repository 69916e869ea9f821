// The object record built from outside bytes: whatever decodes keeps the bytes whole
// and the id of the decoded object; the stores' whole-input form agrees with it and
// refuses only what has bytes after the object.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "quil_base/log/log.h"
#include "quil_lib/non/def.h"

namespace {
#define FUZZ_CHECK(cond)       \
  do {                         \
    if (!(cond)) std::abort(); \
  } while (0)
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    quil_base::log::set_max_level(quil_base::log::Level::Off);
    return true;
  }();
  (void)quiet;
  std::vector<uint8_t> raw(data, data + size);
  auto info = quil_lib::non::NONObjectInfo::new_from_object_raw(raw);
  auto whole = quil_lib::non::NONObjectInfo::new_from_whole_object_raw(raw);
  if (!info) {
    FUZZ_CHECK(!whole);
    return 0;
  }
  FUZZ_CHECK(info->object_raw == raw);
  FUZZ_CHECK(info->object != nullptr);
  auto id = info->object->calculate_id();
  FUZZ_CHECK(id && *id == info->object_id);
  if (whole) {
    FUZZ_CHECK(whole->object_id == info->object_id);
    FUZZ_CHECK(whole->object_raw == raw);
  }
  return 0;
}
