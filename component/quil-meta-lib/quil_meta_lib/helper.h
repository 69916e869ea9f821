#pragma once
// Named objects kept on the meta chain, fetched by id (log target
// quil_meta_lib::helper): `load_object` asks the chain for an object's raw bytes, decodes
// them and checks that the object has the id asked for; `get_object_cached` does the
// same through a `MetaObjectCache` that remembers bytes (and absences) for a while.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "quil_base/base/error.h"
#include "quil_base/objects/any_named_object.h"
#include "quil_base/objects/object_id.h"
#include "quil_meta_lib/client.h"

namespace quil_meta_lib {

// A shared cache of object bytes by id: copies share one store. Entries expire `expiry`
// after their insertion and at most `capacity` are kept (the least recently inserted
// goes first). Errors are never kept.
class MetaObjectCache {
 public:
  MetaObjectCache(std::chrono::nanoseconds expiry, size_t capacity);

 private:
  friend quil_base::Result<std::optional<std::vector<uint8_t>>> get_object_cached(const MetaObjectCache&,
                                                                                  const MetaClient&,
                                                                                  const quil_base::objects::ObjectId&);
  friend void clear_cache(const MetaObjectCache&);
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

using LoadedObject = std::pair<quil_base::objects::AnyNamedObject, std::vector<uint8_t>>;

// The object with the bytes it was decoded from; nothing when the chain does not have
// it. Failures: the exchange's code with "load object from meta chain failed! obj={id}
// err={E}", InvalidFormat "invalid object format! ...", Unmatch "get object from meta but
// got unmatch object id! expected={id}, got={computed}".
quil_base::Result<std::optional<LoadedObject>> load_object(const MetaClient& client,
                                                           const quil_base::objects::ObjectId& id);

// load_object through the cache: a live entry answers without a request; a miss holds
// the cache's lock through the request, so concurrent callers for one id ask the chain
// once. Returns the bytes, or nothing when the chain does not have the object.
quil_base::Result<std::optional<std::vector<uint8_t>>> get_object_cached(const MetaObjectCache& cache,
                                                                         const MetaClient& client,
                                                                         const quil_base::objects::ObjectId& id);

// Empties the cache.
void clear_cache(const MetaObjectCache& cache);

}  // namespace quil_meta_lib
