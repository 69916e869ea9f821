#pragma once
// Body access that names the object's kind and the caller's purpose when an object
// has no body. Objects from the meta chain or from peers may arrive without one; this
// is an ordinary error for the caller, never a violated invariant.
//   expect_body      NotFound "expect obj_type <n> body failed, msg:<msg>"
//   expect_body_mut  NotFound "expect obj_type <n> body_mut failed, msg:<msg>"
// <n> is the kind's obj_type. Nothing is logged.
#include <cstdint>
#include <string_view>

#include "quil_base/objects/object_impl/named_object_base.h"

namespace quil_base::objects::object_impl {

namespace detail {
Error expect_body_failed(uint16_t obj_type, std::string_view msg, bool mut);
}  // namespace detail

template <class O>
Result<const typename NamedObjectBase<O>::Body*> expect_body(const NamedObjectBase<O>& obj, std::string_view msg = {}) {
  if (!obj.body) return std::unexpected(detail::expect_body_failed(O::obj_type(), msg, false));
  return &*obj.body;
}

template <class O>
Result<typename NamedObjectBase<O>::Body*> expect_body_mut(NamedObjectBase<O>& obj, std::string_view msg = {}) {
  if (!obj.body) return std::unexpected(detail::expect_body_failed(O::obj_type(), msg, true));
  return &*obj.body;
}

}  // namespace quil_base::objects::object_impl
