// Decoders of outside bytes and texts for object identity: typeless descriptors (with
// the context read from the input's first four bytes), endpoints in binary and text
// form, object links and id texts. Whatever decodes must encode back to a value that
// decodes equal, and a decoded descriptor must always have an id.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>
#include <vector>

#include "quil_base/base/endpoint.h"
#include "quil_base/log/log.h"
#include "quil_base/objects/chunk_id.h"
#include "quil_base/objects/named_object_context.h"
#include "quil_base/objects/object_id.h"
#include "quil_base/objects/object_link.h"
#include "quil_base/objects/typeless_desc.h"

using namespace quil_base;
using namespace quil_base::objects;
using quil_base::base::Endpoint;

namespace {

// Calls abort itself, so the checks stay active in builds where NDEBUG removes assert. The
// do/while makes it one statement, which the unbraced if in texts() needs.
#define FUZZ_CHECK(cond) \
  do {                   \
    if (!(cond)) std::abort(); \
  } while (0)

// Covers flag bits 5 to 14. Input flags 0x8021 leave 0x0020 to compare; bits 0 to 4 and 15 need
// not come back.
constexpr uint16_t kDescBits = 0x7FE0;

// Refused input is a normal result and just returns; the checks start once both the context and
// the descriptor have decoded.
void typeless(std::span<const uint8_t> in) {
  auto ctx = NamedObjectContext::raw_decode(in);
  if (!ctx) return;
  auto d = TypelessObjectDesc::raw_decode_with_context(ctx->second, ctx->first);
  if (!d) return;
  const TypelessObjectDesc& desc = d->first;
  FUZZ_CHECK(d->second.data() >= ctx->second.data());

  // Starts with no flags: measuring fills them in from the descriptor, so it has to come before
  // the encode and decode that use this context.
  NamedObjectContext fresh(desc.obj_type, 0);
  auto size = desc.raw_measure_with_context(fresh);
  FUZZ_CHECK(size.has_value());
  FUZZ_CHECK(fresh.obj_flags() == (ctx->first.obj_flags() & kDescBits));
  std::vector<uint8_t> buf(*size);
  auto rest = desc.raw_encode_with_context(buf, fresh);
  // The buffer has exactly the measured size, so an empty rest shows that measure and encode
  // agree.
  FUZZ_CHECK(rest.has_value() && rest->empty());
  auto again = TypelessObjectDesc::raw_decode_with_context(buf, fresh);
  FUZZ_CHECK(again.has_value() && again->second.empty());
  FUZZ_CHECK(again->first == desc);

  auto id = desc.calculate_id();
  FUZZ_CHECK(id.has_value());
  FUZZ_CHECK(*again->first.calculate_id() == *id);
}

void endpoint(std::span<const uint8_t> in) {
  auto d = Endpoint::raw_decode(in);
  if (!d) return;
  std::vector<uint8_t> buf(*d->first.raw_measure());
  auto rest = d->first.raw_encode(buf);
  FUZZ_CHECK(rest.has_value() && rest->empty());
  auto again = Endpoint::raw_decode(buf);
  // The area is compared on its own, so a difference there is caught even if operator== does not
  // look at it.
  FUZZ_CHECK(again.has_value() && again->first == d->first && again->first.area() == d->first.area());
  FUZZ_CHECK((again->first <=> d->first) == 0);
}

// Tries the same text with each reader in turn. The printed form may differ from the input; only
// the value read back has to match.
void texts(std::string_view s) {
  if (auto e = Endpoint::from_str(s)) {
    auto back = Endpoint::from_str(e->to_string());
    FUZZ_CHECK(back.has_value() && *back == *e && back->area() == e->area());
  }
  if (auto id = ObjectId::from_str(s)) {
    auto back = ObjectId::from_str(id->to_string());
    FUZZ_CHECK(back.has_value() && *back == *id);
  }
  if (auto c = ChunkId::from_str(s)) FUZZ_CHECK(c->as_bytes().size() == 32);
}

// Compares decoded links and not bytes, so an input with a different encoding of the same link
// passes.
void link(std::span<const uint8_t> in) {
  auto d = ObjectLink::raw_decode(in);
  if (!d) return;
  std::vector<uint8_t> buf(*d->first.raw_measure());
  FUZZ_CHECK(d->first.raw_encode(buf).has_value());
  FUZZ_CHECK(ObjectLink::raw_decode(buf)->first == d->first);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Decoders log every failure; keep the run quiet and fast.
  quil_base::log::set_max_level(quil_base::log::Level::Off);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Without a first byte there is no selector, and size - 1 would wrap around.
  if (size == 0) return 0;
  const std::span<const uint8_t> in(data + 1, size - 1);
  // The selector byte is not passed on: 6 % 4 = 2 sends the remaining bytes to texts().
  switch (data[0] % 4) {
    case 0: typeless(in); break;
    case 1: endpoint(in); break;
    case 2: texts(std::string_view(reinterpret_cast<const char*>(in.data()), in.size())); break;
    case 3: link(in); break;
  }
  return 0;
}
