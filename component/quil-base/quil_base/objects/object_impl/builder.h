#pragma once
// `NamedObjectBuilder<O>`: makes a new named object of a kind with its own desc and
// body content types. The descriptor's create_time and the body's update_time are
// both the node time now, read separately in that order; every other optional part
// starts absent, signatures empty. The key of a kind with a key starts as the empty
// key (Invalid, or a multi-key of threshold 0), which cannot be measured: a creator
// sets the real key before the object is encoded.
#include <optional>
#include <utility>
#include <vector>

#include "quil_base/base/time.h"
#include "quil_base/objects/object_impl/named_object_base.h"

namespace quil_base::objects::object_impl {

template <class O>
class NamedObjectBuilder {
 public:
  using Object = NamedObjectBase<O>;
  using Desc = typename Object::Desc;
  using Body = typename Object::Body;
  using DescContent = typename Desc::DescContent;
  using BodyContent = typename Object::BodyContent;

  NamedObjectBuilder(DescContent desc_content, BodyContent body_content) : desc_(std::move(desc_content)) {
    desc_.create_time = base::time::node_time_now();
    body_.content = std::move(body_content);
    body_.update_time = base::time::node_time_now();
  }

  NamedObjectBuilder& dec_id(std::optional<ObjectId> v) { desc_.dec_id = v; return *this; }
  NamedObjectBuilder& ref_objects(std::optional<std::vector<ObjectLink>> v) { desc_.ref_objects = std::move(v); return *this; }
  NamedObjectBuilder& prev(std::optional<ObjectId> v) { desc_.prev = v; return *this; }
  NamedObjectBuilder& create_timestamp(std::optional<crypto::HashValue> v) { desc_.create_timestamp = v; return *this; }
  NamedObjectBuilder& create_time(std::optional<uint64_t> v) { desc_.create_time = v; return *this; }
  NamedObjectBuilder& expired_time(std::optional<uint64_t> v) { desc_.expired_time = v; return *this; }
  NamedObjectBuilder& owner(typename Desc::OwnerType v) { desc_.owner = std::move(v); return *this; }
  NamedObjectBuilder& area(typename Desc::AreaType v) { desc_.area = std::move(v); return *this; }
  NamedObjectBuilder& author(typename Desc::AuthorType v) { desc_.author = std::move(v); return *this; }
  NamedObjectBuilder& public_key(typename Desc::PublicKeyType v) { desc_.public_key = std::move(v); return *this; }

  NamedObjectBuilder& prev_version(std::optional<crypto::HashValue> v) { body_.prev_version = v; return *this; }
  NamedObjectBuilder& update_time(uint64_t v) { body_.update_time = v; return *this; }
  NamedObjectBuilder& user_data(std::optional<std::vector<uint8_t>> v) { body_.user_data = std::move(v); return *this; }

  NamedObjectBuilder& signs(ObjectSigns v) { signs_ = std::move(v); return *this; }
  NamedObjectBuilder& nonce(std::optional<codec::u128> v) { nonce_ = v; return *this; }

  const Desc& desc() const { return desc_; }
  const Body& body() const { return body_; }

  // The new object; its body is always present.
  Object build() && { return Object(std::move(desc_), std::move(body_), std::move(signs_), nonce_); }
  Object build() const& { return Object(desc_, body_, signs_, nonce_); }

 private:
  Desc desc_;
  Body body_;
  ObjectSigns signs_;
  std::optional<codec::u128> nonce_;
};

template <class O>
using NamedObjectBaseBuilder = NamedObjectBuilder<O>;

}  // namespace quil_base::objects::object_impl
