#pragma once
// `ObjectSigns`: a named object's signatures over its descriptor and over its body,
// each list optional. An absent list and a present empty list differ: a present list
// sets its context flag and is written with its count.
//
// Wire form, inside the named object after the descriptor and the optional body:
//   flag 0x0004 set: the desc list (VarSize count, then each Signature)
//   flag 0x0008 set: the body list, in the same form
// Nothing else: no length prefix, no tag.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "quil_base/base/error.h"
#include "quil_base/codec/raw.h"
#include "quil_base/crypto/signature.h"
#include "quil_base/objects/named_object_context.h"

namespace quil_base::objects {

class ObjectSigns {
 public:
  using SignList = std::vector<crypto::Signature>;

  ObjectSigns() = default;
  ObjectSigns(std::optional<SignList> desc_signs, std::optional<SignList> body_signs)
      : desc_signs_(std::move(desc_signs)), body_signs_(std::move(body_signs)) {}
  // Both lists absent: what a new object starts with.
  static ObjectSigns empty() { return ObjectSigns(); }

  const std::optional<SignList>& desc_signs() const { return desc_signs_; }
  const std::optional<SignList>& body_signs() const { return body_signs_; }

  // Makes that side's list exactly the one given signature (created if absent).
  void set_desc_sign(crypto::Signature sign) { replace_signs(desc_signs_, std::move(sign)); }
  void set_body_sign(crypto::Signature sign) { replace_signs(body_signs_, std::move(sign)); }

  // The largest sign_time of all signatures in both lists; 0 when there are none.
  uint64_t newest_sign_time() const;

  // The encoded size; sets flag 0x0004 and/or 0x0008 in the context for the present
  // lists. A signature that cannot be measured fails (logged).
  Result<size_t> raw_measure_with_context(NamedObjectContext& ctx, const codec::Purpose& purpose = std::nullopt) const;
  // Writes the present lists. The context must come from the measuring pass: a present
  // list whose flag is missing is a violated invariant (panic).
  Result<codec::Region> raw_encode_with_context(codec::Region buf, const NamedObjectContext& ctx,
                                                const codec::Purpose& purpose = std::nullopt) const;
  // Reads the lists the context's flags announce.
  static Result<codec::Decoded<ObjectSigns>> raw_decode_with_context(codec::Input buf, const NamedObjectContext& ctx);

  // "ObjectSigns { desc_signs: Some([..]), body_signs: None }"
  std::string debug_string() const;

  friend bool operator==(const ObjectSigns&, const ObjectSigns&) = default;

 private:
  static void replace_signs(std::optional<SignList>& side, crypto::Signature sign);

  std::optional<SignList> desc_signs_;
  std::optional<SignList> body_signs_;
};

}  // namespace quil_base::objects
