// The decoder that bytes of unknown kind reach (files, stores, peers): AnyNamedObject
// and StandardObject over arbitrary input. Neither may crash or read past the input;
// both agree on the standard kinds; a decoded object has an id or an error, never a
// crash; and whatever can be written again decodes to an object with the same id that
// writes the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "quil_base/log/log.h"
#include "quil_base/objects/any_named_object.h"
#include "quil_base/objects/standard_object.h"

using namespace quil_base;
using namespace quil_base::objects;

namespace {

#define FUZZ_CHECK(cond)         \
  do {                           \
    if (!(cond)) std::abort();   \
  } while (0)

// The rest must be a proper tail of the input.
void check_rest(std::span<const uint8_t> in, codec::Input rest) {
  FUZZ_CHECK(rest.size() < in.size());
  FUZZ_CHECK(rest.data() + rest.size() == in.data() + in.size());
}

void check_rewrite(const AnyNamedObject& obj, const Result<ObjectId>& id) {
  auto size = obj.raw_measure();
  if (!size) return;  // a dir body, a key that cannot be measured
  std::vector<uint8_t> buf(*size);
  auto left = obj.raw_encode(buf);
  if (!left) return;
  FUZZ_CHECK(left->empty());
  auto again = AnyNamedObject::raw_decode(buf);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(again->second.empty());
  // Written bytes are a fixed point: writing what they decode to gives them again. (The
  // decoded value may differ from `obj` where a form drops what it cannot carry, such
  // as the key index of a key-named signature.)
  auto size2 = again->first.raw_measure();
  FUZZ_CHECK(size2.has_value() && *size2 == buf.size());
  std::vector<uint8_t> buf2(*size2);
  auto left2 = again->first.raw_encode(buf2);
  FUZZ_CHECK(left2.has_value() && left2->empty());
  FUZZ_CHECK(buf2 == buf);
  auto id2 = again->first.calculate_id();
  FUZZ_CHECK(id2.has_value() == id.has_value());
  if (id) FUZZ_CHECK(*id2 == *id);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Decoders log every failure; keep the run quiet and fast.
  quil_base::log::set_max_level(quil_base::log::Level::Off);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> in(data, size);
  auto any = AnyNamedObject::raw_decode(in);
  auto std_obj = StandardObject::raw_decode(in);

  if (std_obj) {
    check_rest(in, std_obj->second);
    auto id = std_obj->first.calculate_id();
    if (std_obj->first.type_code() == ObjectTypeCode::Chunk) {
      // The id is the 32 bytes as they came, whatever their type byte says.
      FUZZ_CHECK(id.has_value() && std::memcmp(id->data(), data, 32) == 0);
      FUZZ_CHECK(!any.has_value());
      FUZZ_CHECK(std_obj->second.size() == size - 32);
    } else {
      if (id) FUZZ_CHECK(id->obj_type_code() == std_obj->first.type_code());
      // The two decoders run the same kind decoder on the standard kinds.
      FUZZ_CHECK(any.has_value());
      FUZZ_CHECK(any->first.standard() != nullptr);
      FUZZ_CHECK(*any->first.standard() == std_obj->first);
      FUZZ_CHECK(any->second.data() == std_obj->second.data());
    }
  }
  if (!any) return 0;
  check_rest(in, any->second);
  auto id = any->first.calculate_id();
  if (id) FUZZ_CHECK(id->obj_type_code() == any->first.type_code());
  if (any->first.kind() == AnyNamedObject::Kind::Standard) {
    FUZZ_CHECK(std_obj.has_value());
  } else {
    FUZZ_CHECK(!std_obj.has_value());
  }
  check_rewrite(any->first, id);
  return 0;
}
