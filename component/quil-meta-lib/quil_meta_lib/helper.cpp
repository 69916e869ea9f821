#include "quil_meta_lib/helper.h"

#include <mutex>

#include <fmt/format.h>

#include "quil_base/log/log.h"
#include "quil_meta_lib/ttl_lru.h"

namespace quil_meta_lib {
namespace {

constexpr std::string_view kLogTarget = "quil_meta_lib::helper";

}  // namespace

using quil_base::Error;
using quil_base::ErrorCode;
namespace objects = quil_base::objects;

namespace meta_lib_helper {
namespace {

// The stored bytes from the raw view: an answer of another kind is an error.
quil_base::Result<std::vector<uint8_t>> fetch_raw(const MetaClient& client, const objects::ObjectId& id) {
  std::vector<uint8_t> scratch;
  QUIL_TRY(auto reply, client.request_with_timeout<quil_base_meta::ViewResponse>(client.raw_view_request(id), scratch));
  auto* raw = std::get_if<quil_base_meta::ViewMethod::Raw>(&reply.value);
  if (!raw) return quil_base::err(ErrorCode::Unknown, "get desc failed");
  return std::vector<uint8_t>(raw->begin(), raw->end());
}
}  // namespace
}  // namespace meta_lib_helper

struct MetaObjectCache::Shared {
  Shared(std::chrono::nanoseconds expiry, size_t capacity) : cache(expiry, capacity) {}
  std::mutex mu;
  TtlLru<objects::ObjectId, std::optional<std::vector<uint8_t>>> cache;
};

MetaObjectCache::MetaObjectCache(std::chrono::nanoseconds expiry, size_t capacity)
    : shared_(std::make_shared<Shared>(expiry, capacity)) {}

quil_base::Result<std::optional<LoadedObject>> load_object(const MetaClient& client, const objects::ObjectId& id) {
  auto bytes = meta_lib_helper::fetch_raw(client, id);
  if (!bytes) {
    const Error& e = bytes.error();
    if (e.code() == ErrorCode::NotFound) {
      QLOG_WARN("get object from meta chain but not found! obj={} err={}", id.to_string(), e.to_string());
      return std::optional<LoadedObject>();
    }
    std::string msg = fmt::format("load object from meta chain failed! obj={} err={}", id.to_string(), e.to_string());
    QLOG_ERROR("{}", msg);
    return quil_base::err(e.code(), std::move(msg));
  }
  QLOG_INFO("get object from meta success: {}", id.to_string());
  auto decoded = objects::AnyNamedObject::raw_decode(*bytes);
  if (!decoded) {
    std::string msg = fmt::format("invalid object format! obj={} err={}", id.to_string(), decoded.error().to_string());
    QLOG_ERROR("{}", msg);
    return quil_base::err(ErrorCode::InvalidFormat, std::move(msg));
  }
  auto computed = decoded->first.calculate_id();
  if (!computed || *computed != id) {
    std::string msg = fmt::format("get object from meta but got unmatch object id! expected={}, got={}", id.to_string(),
                                  computed ? computed->to_string() : computed.error().to_string());
    QLOG_ERROR("{}", msg);
    return quil_base::err(ErrorCode::Unmatch, std::move(msg));
  }
  return std::optional<LoadedObject>(LoadedObject(std::move(decoded->first), std::move(*bytes)));
}

quil_base::Result<std::optional<std::vector<uint8_t>>> get_object_cached(const MetaObjectCache& cache,
                                                                         const MetaClient& client,
                                                                         const objects::ObjectId& id) {
  std::lock_guard lock(cache.shared_->mu);
  auto& lru = cache.shared_->cache;
  lru.remove_expired();
  if (const auto* hit = lru.peek(id)) return *hit;
  QUIL_TRY(auto loaded, load_object(client, id));
  std::optional<std::vector<uint8_t>> value;
  if (loaded) value = std::move(loaded->second);
  lru.insert(id, value);
  return value;
}

void clear_cache(const MetaObjectCache& cache) {
  std::lock_guard lock(cache.shared_->mu);
  cache.shared_->cache.clear();
}

}  // namespace quil_meta_lib
