/*
 * Instantiates the body and whole-object templates that typeless.h declares extern, so including
 * code links against these.
 */
#include "quil_base/objects/object_impl/typeless.h"

template class ::quil_base::objects::object_impl::ObjectMutBody<
    ::quil_base::objects::object_impl::TypelessBodyContent, ::quil_base::objects::object_impl::TypelessObjectType>;
template class ::quil_base::objects::object_impl::NamedObjectBase<::quil_base::objects::object_impl::TypelessObjectType>;
