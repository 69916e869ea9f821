#pragma once
// What an object kind supplies to the generic named-object codec.
//
// A kind is a marker type with a static obj_type() (the standard kinds use the
// markers of object_type.h: DeviceType, PeopleType, ...). It binds the codec by
// specialising ObjectBinding<O> with:
//   using DescContent, BodyContent;                its content types
//   static constexpr uint8_t kDescVersion, kDescFormat, kBodyVersion, kBodyFormat;
//   using OwnerType, AreaType, AuthorType, PublicKeyType;   the field holders (desc_fields.h)
// and DescContentKind<DescContent> with `using type = O;`, so that
// NamedObjectDesc<DescContent> finds its kind. Kinds with obj_type 16 and above that
// other components define bind the same way.
//
// The typeless kind (TypelessObjectType) binds instead `using Desc = TypelessObjectDesc;`
// and the raw body content TypelessBodyContent; it accepts every obj_type.
#include <cstdint>
#include <string>
#include <type_traits>

#include "quil_base/objects/object_impl/step_report.h"
#include "quil_base/objects/object_type.h"

namespace quil_base::objects::object_impl {

template <class O>
struct ObjectBinding;

template <class T>
struct DescContentKind;

template <class T>
class NamedObjectDesc;

// The kind of objects read without knowing their type: obj_type 0 and type code
// Custom in its reports; its decoder accepts every obj_type.
struct TypelessObjectType {
  static constexpr uint16_t obj_type() { return 0; }
};

namespace detail {
template <class O, class = void>
struct DescOfImpl {
  using type = NamedObjectDesc<typename ObjectBinding<O>::DescContent>;
};
template <class O>
struct DescOfImpl<O, std::void_t<typename ObjectBinding<O>::Desc>> {
  using type = typename ObjectBinding<O>::Desc;
};
}  // namespace detail

// The debug text of a content; specialised for content types without debug_string().
template <class C>
struct ContentDebug {
  static std::string text(const C& c) { return c.debug_string(); }
};

// The descriptor type of kind O.
template <class O>
using DescOf = typename detail::DescOfImpl<O>::type;

// True for kinds that check the obj_type of what they decode (all but the typeless one).
template <class O>
inline constexpr bool kChecksObjType = !std::is_same_v<O, TypelessObjectType>;

// The constants kind O prints in its reports.
template <class O>
constexpr KindInfo kind_info() {
  return KindInfo{O::obj_type(), ObjectTypeCode::from_u16(O::obj_type())};
}

}  // namespace quil_base::objects::object_impl

// The three templates of kind O, declared instantiated elsewhere (kind headers) and
// instantiated once (the kind's .cpp), so that users of a kind do not compile the
// whole codec again.
#define QUIL_NAMED_OBJECT_EXTERN(Kind, DescContentT, BodyContentT)                     \
  extern template class ::quil_base::objects::object_impl::NamedObjectDesc<DescContentT>; \
  extern template class ::quil_base::objects::object_impl::ObjectMutBody<BodyContentT, Kind>; \
  extern template class ::quil_base::objects::object_impl::NamedObjectBase<Kind>
#define QUIL_NAMED_OBJECT_INSTANTIATE(Kind, DescContentT, BodyContentT)         \
  template class ::quil_base::objects::object_impl::NamedObjectDesc<DescContentT>; \
  template class ::quil_base::objects::object_impl::ObjectMutBody<BodyContentT, Kind>; \
  template class ::quil_base::objects::object_impl::NamedObjectBase<Kind>
