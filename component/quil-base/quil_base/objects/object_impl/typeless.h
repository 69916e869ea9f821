#pragma once
// The typeless kind: objects read without knowing their kind (type code Custom:
// obj_type 0 and 16 and above, the core and application objects). The descriptor is
// a TypelessObjectDesc and the body keeps its content undecoded; the decoder accepts
// every obj_type and reports as obj_type 0, type code Custom.
#include "quil_base/objects/object_impl/named_object_base.h"
#include "quil_base/objects/typeless_desc.h"

namespace quil_base::objects::object_impl {

template <>
struct ObjectBinding<TypelessObjectType> {
  using Desc = TypelessObjectDesc;
  using BodyContent = TypelessBodyContent;
};

using TypelessBody = ObjectMutBody<TypelessBodyContent, TypelessObjectType>;
using TypelessObject = NamedObjectBase<TypelessObjectType>;

}  // namespace quil_base::objects::object_impl

extern template class ::quil_base::objects::object_impl::ObjectMutBody<
    ::quil_base::objects::object_impl::TypelessBodyContent, ::quil_base::objects::object_impl::TypelessObjectType>;
extern template class ::quil_base::objects::object_impl::NamedObjectBase<
    ::quil_base::objects::object_impl::TypelessObjectType>;

namespace quil_base::objects {
using object_impl::TypelessBody;
using object_impl::TypelessBodyContent;
using object_impl::TypelessObject;
using object_impl::TypelessObjectType;
}  // namespace quil_base::objects
