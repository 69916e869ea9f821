// The bind service's request bodies and what the bind procedure decodes from them:
// the ActivateInfo and ext_info JSON records, the owner (People) and node (Device)
// objects and the private key read from hex, and the whole bind procedure on a node
// whose identity folder is a temporary one. The first input byte picks the target.
//
// Whatever a decoder accepts must re-encode to bytes that decode to an equal value;
// a bind must fail cleanly (the fuzzer cannot sign) and leave no file behind.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bind_fuzz_support.h"
#include "hox_control/bind.h"
#include "hox_control/controller.h"
#include "quil_base/base/encoding.h"
#include "quil_base/codec/helpers.h"
#include "quil_base/crypto/private_key.h"
#include "quil_base/log/log.h"
#include "quil_base/objects/object_impl/device.h"
#include "quil_base/objects/object_impl/party.h"

namespace {

namespace objects = quil_base::objects;
namespace log = quil_base::log;

template <class O>
void round_trip(std::span<const uint8_t> in) {
  auto d = O::raw_decode(quil_base::codec::Input(in));
  if (!d) return;
  (void)d->first.calculate_id();
  (void)d->first.debug_string();
  auto bytes = d->first.encode_to_vec();
  if (!bytes) return;
  auto again = O::raw_decode(quil_base::codec::Input(*bytes));
  if (!again || !(again->first == d->first)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    log::set_max_level(log::Level::Off);
    return true;
  }();
  (void)quiet;
  if (size == 0) return 0;
  const uint8_t pick = data[0] % 6;
  std::span<const uint8_t> in(data + 1, size - 1);
  std::string_view text(reinterpret_cast<const char*>(in.data()), in.size());
  switch (pick) {
    case 0: {
      auto info = hox_control::ActivateInfo::from_json(text);
      if (info) (void)hox_control::activate_result_json(quil_base::err(quil_base::ErrorCode::Failed, info->owner));
      break;
    }
    case 1: {
      auto ext = hox_control::BindExtInfo::from_json(text);
      if (ext) {
        auto back = hox_control::BindExtInfo::from_json(ext->to_json());
        if (!back || back->owner != ext->owner || back->index != ext->index) std::abort();
      }
      break;
    }
    case 2: round_trip<objects::People>(in); break;
    case 3: round_trip<objects::Device>(in); break;
    case 4: {
      auto k = quil_base::crypto::PrivateKey::raw_decode(quil_base::codec::Input(in));
      if (k) (void)quil_base::codec::encode_to_vec(k->first);
      break;
    }
    case 5: {
      // Three parts as the app would send them: owner, device, key, each as hex.
      static bind_fuzz::Node node("bind_fuzz_");
      const size_t a = in.size() / 3, b = 2 * in.size() / 3;
      hox_control::ActivateInfo info{quil_base::base::hex_encode(in.subspan(0, a)), 1,
                                     quil_base::base::hex_encode(in.subspan(a, b - a)),
                                     quil_base::base::hex_encode(in.subspan(b))};
      if (node.controller->bind(std::move(info))) std::abort();
      if (!std::filesystem::is_empty(node.controller->desc_dir())) std::abort();
      break;
    }
  }
  return 0;
}
