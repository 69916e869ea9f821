// The text forms read from outside: digests (HashValue::from_str), object ids in JSON,
// the JSON text of an error whose message came from a peer, the bind code around a
// token, and the tracker cache's stored position and direction codes. The first byte
// picks the reader.
//
// Whatever reads must read back equal from the text it writes; JSON written from
// outside text must parse as JSON and carry that text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "hox_installer/bind_code.h"
#include "quil_base/base/encoding.h"
#include "quil_base/base/error.h"
#include "quil_base/crypto/hash.h"
#include "quil_base/log/log.h"
#include "quil_base/objects/object_id.h"
#include "quil_util/cache/tracker_cache.h"

namespace {

using namespace quil_base;
using quil_util::cache::PostionFileRange;
using quil_util::cache::TrackerPostion;

#define FUZZ_CHECK(cond)       \
  do {                         \
    if (!(cond)) std::abort(); \
  } while (0)

bool valid_utf8(std::string_view s) {
  try {
    (void)nlohmann::json(std::string(s)).dump();
    return true;
  } catch (const nlohmann::json::exception&) {
    return false;
  }
}

void hash_text(std::string_view text) {
  auto h = crypto::HashValue::from_str(text);
  if (!h) {
    FUZZ_CHECK(h.error().code() == ErrorCode::InvalidFormat);
    return;
  }
  FUZZ_CHECK(h->to_string().size() == 64);
  auto hex = crypto::HashValue::from_str(h->to_string());
  FUZZ_CHECK(hex && *hex == *h);
  auto b58 = crypto::HashValue::from_str(base::base58_encode(h->as_slice()));
  FUZZ_CHECK(b58 && *b58 == *h);
}

void object_id_json(std::string_view text) {
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded()) return;
  auto id = objects::object_id_from_json(j);
  // The nlohmann hook agrees with the reader, and throws only its own errors.
  bool hook_ok = false;
  objects::ObjectId via_hook;
  try {
    via_hook = j.get<objects::ObjectId>();
    hook_ok = true;
  } catch (const nlohmann::json::exception&) {
  }
  FUZZ_CHECK(hook_ok == id.has_value());
  if (!id) return;
  FUZZ_CHECK(via_hook == *id);
  const nlohmann::json back = objects::object_id_to_json(*id);
  FUZZ_CHECK(back.is_string());
  auto again = objects::object_id_from_json(nlohmann::json::parse(back.dump()));
  FUZZ_CHECK(again && *again == *id);
}

void error_json(uint8_t code, std::string_view text) {
  const Error e(ErrorCode::from_u16(code), std::string(text));
  const std::string out = e.to_json();
  nlohmann::json j = nlohmann::json::parse(out, nullptr, false);
  FUZZ_CHECK(j.is_object() && j.size() == 2 && j["code"].is_string() && j["msg"].is_string());
  FUZZ_CHECK(j["code"].get<std::string>() == e.code().to_string());
  // Valid UTF-8 comes through unchanged; anything else is replaced, never dropped.
  if (valid_utf8(text)) FUZZ_CHECK(j["msg"].get<std::string>() == text);
  (void)e.to_string();
  (void)e.debug_string();
  (void)Error::from_json(text).to_json();
}

void bind_code(std::string_view token) {
  const std::string code = hox_installer::bind_code({}, token);
  nlohmann::json j = nlohmann::json::parse(code, nullptr, false);
  FUZZ_CHECK(j.is_object());
  FUZZ_CHECK(j["data"]["access_token"].is_string());
  if (valid_utf8(token)) FUZZ_CHECK(j["data"]["access_token"].get<std::string>() == token);
}

void tracker_position(uint8_t pos_type, std::string_view pos) {
  auto p = TrackerPostion::decode(pos, pos_type);
  (void)quil_util::cache::tracker_direction_name(quil_util::cache::tracker_direction_from_code(pos_type));
  if (!p) {
    FUZZ_CHECK(pos_type == 1 || pos_type == 3);
    FUZZ_CHECK(p.error().code() == ErrorCode::InvalidFormat);
    return;
  }
  (void)p->debug_string();
  const auto [text, type] = p->encode();
  FUZZ_CHECK(type <= 4);
  if (pos_type <= 4) FUZZ_CHECK(type == pos_type);
  auto again = TrackerPostion::decode(text, type);
  FUZZ_CHECK(again && *again == *p);
  FUZZ_CHECK(again->encode() == std::make_pair(text, type));
  if (const auto* r = p->get_if<TrackerPostion::FileRange>()) {
    auto range = PostionFileRange::decode(r->range.to_string());
    FUZZ_CHECK(range && *range == r->range);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  log::set_max_level(log::Level::Off);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 2), size - 2);
  switch (data[0] % 5) {
    case 0: hash_text(text); break;
    case 1: object_id_json(text); break;
    case 2: error_json(data[1], text); break;
    case 3: bind_code(text); break;
    default: tracker_position(data[1] % 8, text); break;
  }
  return 0;
}
