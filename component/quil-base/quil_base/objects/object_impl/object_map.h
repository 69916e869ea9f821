/*
 * Binds ObjectMapType to its descriptor and body content types, names the descriptor, body, object
 * and builder templates for it, and lifts those four aliases into quil_base::objects.
 */
#pragma once
// The ObjectMap kind (obj_type 14; owner). Its body content is empty.
#include <cstdint>
#include <optional>

#include "quil_base/codec/protobuf/protobuf_helper.h"
#include "quil_base/objects/empty_content.h"
#include "quil_base/objects/object_map_content.h"
#include "quil_base/objects/object_impl/builder.h"

namespace quil_base::objects::object_impl {

template <>
struct ObjectBinding<ObjectMapType> {
  using DescContent = ObjectMapDescContent;
  using BodyContent = ObjectMapBodyContent;
  static constexpr uint8_t kDescVersion = 0;
  static constexpr uint8_t kDescFormat = 0;
  // ObjectMutBody::version() and format() return this pair. With no prev_version they sit at body
  // offsets 9 and 10, after 1 flag byte and 8 time bytes.
  static constexpr uint8_t kBodyVersion = 0;
  static constexpr uint8_t kBodyFormat = 0;
  using OwnerType = std::optional<ObjectId>;
  using AreaType = SubDescNone;
  using AuthorType = SubDescNone;
  using PublicKeyType = SubDescNone;
};
// Inverse of ObjectBinding, from descriptor content to kind, so one content type can serve only
// one kind.
template <>
struct DescContentKind<ObjectMapDescContent> {
  using type = ObjectMapType;
};

using ObjectMapDesc = NamedObjectDesc<ObjectMapDescContent>;
using ObjectMapBody = ObjectMutBody<ObjectMapBodyContent, ObjectMapType>;
using ObjectMap = NamedObjectBase<ObjectMapType>;
using ObjectMapBuilder = NamedObjectBuilder<ObjectMapType>;

}  // namespace quil_base::objects::object_impl

// Stands at global scope, hence the fully qualified names.
QUIL_NAMED_OBJECT_EXTERN(::quil_base::objects::ObjectMapType, ::quil_base::objects::ObjectMapDescContent,
                         ::quil_base::objects::ObjectMapBodyContent);

namespace quil_base::objects {
using object_impl::ObjectMap;
using object_impl::ObjectMapBody;
using object_impl::ObjectMapBuilder;
using object_impl::ObjectMapDesc;
}  // namespace quil_base::objects
