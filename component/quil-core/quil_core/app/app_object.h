#pragma once
// What the application object kinds share: their binding to the generic named-object
// codec (an optional owner, no area, author or key; content version 0 and format 1)
// and a thin object class over NamedObjectBase whose decoder returns that class.
#include <optional>
#include <utility>

#include "quil_base/objects/object_impl/builder.h"

namespace quil_core::app {

template <class DescC, class BodyC, uint8_t DescFormat = 1, uint8_t BodyFormat = 1>
struct AppObjectBinding {
  using DescContent = DescC;
  using BodyContent = BodyC;
  static constexpr uint8_t kDescVersion = 0;
  static constexpr uint8_t kDescFormat = DescFormat;
  static constexpr uint8_t kBodyVersion = 0;
  static constexpr uint8_t kBodyFormat = BodyFormat;
  using OwnerType = std::optional<quil_base::objects::ObjectId>;
  using AreaType = quil_base::objects::object_impl::SubDescNone;
  using AuthorType = quil_base::objects::object_impl::SubDescNone;
  using PublicKeyType = quil_base::objects::object_impl::SubDescNone;
};

template <class Derived, class Kind>
class AppObject : public quil_base::objects::object_impl::NamedObjectBase<Kind> {
 public:
  using Base = quil_base::objects::object_impl::NamedObjectBase<Kind>;
  using Base::Base;
  explicit AppObject(Base b) : Base(std::move(b)) {}

  // The object at the start of `buf` and the bytes behind it.
  static quil_base::Result<quil_base::codec::Decoded<Derived>> raw_decode(quil_base::codec::Input buf) {
    QUIL_TRY(auto d, Base::raw_decode(buf));
    return quil_base::codec::Decoded<Derived>{Derived(std::move(d.first)), d.second};
  }
};

}  // namespace quil_core::app

// Binds an application kind with its content types to the generic codec; the
// optional arguments are the desc and body format bytes.
#define QUIL_CORE_BIND_APP_OBJECT(Kind, DescC, BodyC, ...)                                  \
  namespace quil_base::objects::object_impl {                                              \
  template <>                                                                              \
  struct ObjectBinding<Kind> : ::quil_core::app::AppObjectBinding<DescC, BodyC __VA_OPT__(, ) __VA_ARGS__> {}; \
  template <>                                                                              \
  struct DescContentKind<DescC> {                                                          \
    using type = Kind;                                                                     \
  };                                                                                       \
  }                                                                                        \
  QUIL_NAMED_OBJECT_EXTERN(Kind, DescC, BodyC)
