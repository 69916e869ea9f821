// Whole objects and the smaller records the daemon, the installer and the transport
// take from outside bytes: the application objects (AppStatus, DecApp, AppList,
// NftList), the standard objects they lean on (File, Dir, People, Device), the
// standalone File descriptor of NFT lists, the application content messages, typed
// device ids, u16-prefixed byte strings and object link lists. The first input byte
// picks the decoder.
//
// Whatever decodes must return the input's tail as its rest, compute its id without
// stopping, and, when it encodes, encode to bytes that decode to an equal value and
// encode again to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "quil_base/codec/collections.h"
#include "quil_base/codec/types.h"
#include "quil_base/log/log.h"
#include "quil_base/objects/named_object_id.h"
#include "quil_base/objects/object_impl/device.h"
#include "quil_base/objects/object_impl/expect_body.h"
#include "quil_base/objects/object_impl/file_dir.h"
#include "quil_base/objects/object_impl/party.h"
#include "quil_core/app/app_list.h"
#include "quil_core/app/app_status.h"
#include "quil_core/app/dec_app.h"
#include "quil_core/codec/protos/core_objects.h"
#include "quil_core/nft/nft_list.h"

using namespace quil_base;
using namespace quil_base::objects;
namespace impl = quil_base::objects::object_impl;
namespace app = quil_core::app;

namespace {

#define FUZZ_CHECK(cond)       \
  do {                         \
    if (!(cond)) std::abort(); \
  } while (0)

void check_tail(codec::Input in, codec::Input rest) {
  FUZZ_CHECK(rest.size() <= in.size());
  FUZZ_CHECK(rest.data() + rest.size() == in.data() + in.size());
}

template <class Obj>
void object(codec::Input in) {
  auto d = Obj::raw_decode(in);
  if (!d) return;
  check_tail(in, d->second);
  const Obj& obj = d->first;
  (void)obj.calculate_id();
  (void)obj.debug_string();
  (void)impl::expect_body(obj);
  auto bytes = obj.encode_to_vec();
  if (!bytes) return;
  FUZZ_CHECK(obj.raw_measure().value() == bytes->size());
  auto again = Obj::raw_decode(*bytes);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(again->second.empty());
  FUZZ_CHECK(again->first == obj);
  FUZZ_CHECK(again->first.encode_to_vec().value() == *bytes);
}

// A content record: its measure and encode agree, and what it writes reads back.
template <class C>
void content(codec::Input in) {
  auto d = C::raw_decode(in);
  if (!d) return;
  check_tail(in, d->second);
  (void)d->first.debug_string();
  auto n = d->first.raw_measure();
  if (!n) return;
  std::vector<uint8_t> out(*n);
  auto rest = d->first.raw_encode(out);
  FUZZ_CHECK(rest.has_value() && rest->empty());
  auto again = C::raw_decode(out);
  FUZZ_CHECK(again.has_value() && again->second.empty());
  FUZZ_CHECK(again->first == d->first);
}

template <class M>
void message(codec::Input in) {
  auto m = M::decode(in);
  if (!m) {
    (void)m.error().to_string();
    return;
  }
  auto bytes = quil_core::codec::protos::encode_to_vec(*m);
  FUZZ_CHECK(bytes.size() == m->encoded_len());
  FUZZ_CHECK(bytes.size() <= in.size());
  auto again = M::decode(bytes);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(quil_core::codec::protos::encode_to_vec(*again) == bytes);
}

void file_desc(codec::Input in) {
  auto d = FileDesc::raw_decode(in);
  if (!d) return;
  check_tail(in, d->second);
  (void)d->first.calculate_id();
  auto bytes = d->first.encode_to_vec();
  if (!bytes) return;
  auto again = FileDesc::raw_decode(*bytes);
  FUZZ_CHECK(again.has_value() && again->second.empty());
  FUZZ_CHECK(again->first == d->first);
}

void small_records(uint8_t which, codec::Input in) {
  switch (which) {
    case 0: {
      auto d = DeviceId::raw_decode(in);
      if (d) check_tail(in, d->second);
      break;
    }
    case 1: {
      auto d = codec::SizedOwnedData<uint16_t>::raw_decode(in);
      if (d) {
        check_tail(in, d->second);
        FUZZ_CHECK(d->first.data.size() + 2 + d->second.size() == in.size());
      }
      break;
    }
    default: {
      auto d = codec::raw_decode<std::vector<ObjectLink>>(in);
      if (!d) break;
      check_tail(in, d->second);
      std::vector<uint8_t> out(codec::raw_measure(d->first).value());
      FUZZ_CHECK(codec::raw_encode(d->first, out).has_value());
      auto again = codec::raw_decode<std::vector<ObjectLink>>(out);
      FUZZ_CHECK(again.has_value() && again->second.empty() && again->first == d->first);
      break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    log::set_max_level(log::Level::Off);
    return true;
  }();
  (void)quiet;
  if (size == 0) return 0;
  const codec::Input in(data + 1, size - 1);
  switch (data[0] % 22) {
    case 0: object<app::AppStatus>(in); break;
    case 1: object<app::DecApp>(in); break;
    case 2: object<app::AppList>(in); break;
    case 3: object<quil_core::nft::NftList>(in); break;
    case 4: object<File>(in); break;
    case 5: object<Dir>(in); break;
    case 6: object<People>(in); break;
    case 7: object<Device>(in); break;
    case 8: file_desc(in); break;
    case 9: content<app::AppStatusDescContent>(in); break;
    case 10: content<app::AppStatusContent>(in); break;
    case 11: content<app::AppListDescContent>(in); break;
    case 12: content<app::AppListContent>(in); break;
    case 13: content<app::DecAppDescContent>(in); break;
    case 14: content<quil_core::nft::NftListDescContent>(in); break;
    case 15: {
      auto d = app::DecAppContent::raw_decode(in);
      if (d) check_tail(in, d->second);
      break;
    }
    case 16: message<quil_core::codec::protos::DecAppContent>(in); break;
    case 17: message<quil_core::codec::protos::AppListContent>(in); break;
    case 18: message<quil_core::codec::protos::AppStatusContent>(in); break;
    default: small_records(uint8_t(data[0] % 22 - 19), in); break;
  }
  return 0;
}
