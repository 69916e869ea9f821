// Whole named objects of every kind from outside bytes, as an object dispatcher meets
// them: the first input byte picks one of the 14 standard kinds (its obj_type is
// written into the object's context, so every kind's decoder sees every input) or
// leaves the context as it is and decodes by its type code (standard or typeless).
// Also the standalone descriptor forms a transaction's caller carries.
//
// Whatever decodes must, when it can be encoded, encode to bytes that decode to an
// equal object and encode again to the same bytes; the rest returned must be the
// input's tail; computing the id must return, never abort.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "quil_base/log/log.h"
#include "quil_base/objects/named_object_context.h"
#include "quil_base/objects/object_impl/standard_objects.h"

using namespace quil_base;
using namespace quil_base::objects;
namespace impl = quil_base::objects::object_impl;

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
  auto bytes = obj.encode_to_vec();
  if (!bytes) return;
  FUZZ_CHECK(obj.raw_measure().value() == bytes->size());
  auto again = Obj::raw_decode(*bytes);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(again->second.empty());
  FUZZ_CHECK(again->first == obj);
  auto bytes2 = again->first.encode_to_vec();
  FUZZ_CHECK(bytes2.has_value() && *bytes2 == *bytes);
  if (obj.body) (void)obj.body->body_hash();
}

template <class Desc>
void standalone_desc(codec::Input in) {
  auto d = Desc::raw_decode(in);
  if (!d) return;
  check_tail(in, d->second);
  (void)d->first.calculate_id();
  auto bytes = d->first.encode_to_vec();
  if (!bytes) return;
  auto again = Desc::raw_decode(*bytes);
  FUZZ_CHECK(again.has_value() && again->second.empty() && again->first == d->first);
}

// Decodes as kind `obj_type`, or for 0 by the type code in the context.
void by_kind(uint16_t obj_type, codec::Input in) {
  switch (obj_type) {
    case 1: return object<impl::Device>(in);
    case 2: return object<impl::People>(in);
    case 3: return object<impl::SimpleGroup>(in);
    case 4: return object<impl::Org>(in);
    case 5: return object<impl::AppGroup>(in);
    case 6: return object<impl::UnionAccount>(in);
    case 8: return object<impl::File>(in);
    case 9: return object<impl::Dir>(in);
    case 10: return object<impl::Diff>(in);
    case 11: return object<impl::ProofOfService>(in);
    case 12: return object<impl::Tx>(in);
    case 13: return object<impl::Action>(in);
    case 14: return object<impl::ObjectMap>(in);
    case 15: return object<impl::Contract>(in);
    default: return object<impl::TypelessObject>(in);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  log::set_max_level(log::Level::Off);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t selector = data[0];
  std::vector<uint8_t> in(data + 1, data + size);
  const uint8_t pick = selector % 20;
  if (pick < 15) {
    // Forced to one standard kind (7, the chunk code, goes to the typeless decoder).
    const uint16_t obj_type = uint16_t(pick + 1);
    if (in.size() >= 2) {
      in[0] = uint8_t(obj_type >> 8);
      in[1] = uint8_t(obj_type);
    }
    by_kind(obj_type == 7 ? 0 : obj_type, in);
  } else if (pick < 16) {
    // As the context says: standard kinds by their decoder, all others typeless.
    auto ctx = NamedObjectContext::raw_decode(in);
    if (!ctx) return 0;
    const ObjectTypeCode code = ctx->first.obj_type_code();
    by_kind(code.is_standard() && code != ObjectTypeCode::Chunk ? code.to_u16() : 0, in);
  } else {
    switch (pick) {
      case 16: standalone_desc<impl::PeopleDesc>(in); break;
      case 17: standalone_desc<impl::DeviceDesc>(in); break;
      case 18: standalone_desc<impl::SimpleGroupDesc>(in); break;
      default: standalone_desc<impl::UnionAccountDesc>(in); break;
    }
  }
  return 0;
}
