#pragma once
// `DecApp` (obj_type 400): one application or service published under an owner. The
// descriptor names it (`DecAppDescContent`); the body lists its published versions
// and tags (`DecAppContent`). The system builds DecApp descriptors only to compute
// ids; bodies are only read, so a DecApp that holds a body does not encode.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "quil_base/objects/named_object_id.h"
#include "quil_base/objects/object_impl/builder.h"
#include "quil_core/app/app_object.h"
#include "quil_core/app/content_codec.h"

namespace quil_core::app {

using quil_base::Result;
using quil_base::objects::ObjectId;

struct DecAppType {
  static constexpr uint16_t obj_type() { return 400; }
};

// The typed application id: any id whose type code is Custom.
using DecAppId = quil_base::objects::NamedObjectId<DecAppType>;

struct DecAppDescContent {
  // The application's name under its owner.
  std::string id;

  QUIL_CORE_CONTENT_CODEC_MEMBERS(DecAppDescContent);
  Result<codec::protos::DecAppDescContent> to_message() const;
  static Result<DecAppDescContent> from_message(codec::protos::DecAppDescContent&& m);
  std::string debug_string() const;
  friend bool operator==(const DecAppDescContent&, const DecAppDescContent&) = default;
};

// Decode only.
struct DecAppContent {
  // Version text -> id of the directory object with that version's package files.
  std::map<std::string, ObjectId> source;
  std::map<std::string, std::string> source_desc;
  std::optional<std::string> icon;
  std::optional<std::string> desc;
  // Tag name ("latest") -> version text, a key of `source`.
  std::map<std::string, std::string> tags;

  static Result<quil_base::codec::Decoded<DecAppContent>> raw_decode(quil_base::codec::Input buf);
  static Result<DecAppContent> from_message(codec::protos::DecAppContent&& m);
  std::string debug_string() const;
  friend bool operator==(const DecAppContent&, const DecAppContent&) = default;
};

}  // namespace quil_core::app

QUIL_CORE_BIND_APP_OBJECT(::quil_core::app::DecAppType, ::quil_core::app::DecAppDescContent,
                          ::quil_core::app::DecAppContent);

namespace quil_core::app {

class DecApp : public AppObject<DecApp, DecAppType> {
 public:
  using AppObject::AppObject;

  // Owner set (also the all-zero id), no create time; an empty body updated now.
  static DecApp make(const ObjectId& owner, std::string id);
  // The id of make's descriptor: a function of owner and name alone.
  static Result<ObjectId> generate_id(const ObjectId& owner, std::string_view id);

  const std::string& name() const { return desc.desc_content.id; }

  // The highest version in `source` that satisfies the requirement `req`; versions
  // with a pre-release count only when it equals `pre`, and then as the release.
  // Returns the key text of the chosen entry and its normalised version text.
  // InvalidFormat for a requirement that does not parse; a key that does not parse
  // is logged and passed over; NotFound when none matches or there is no body.
  Result<std::pair<std::string, std::string>> find_version(std::string_view req,
                                                           const std::optional<std::string>& pre) const;
  // The directory id published under exactly this version text; NotFound otherwise.
  Result<ObjectId> source_of_version(std::string_view version) const;
  // The version text a tag names; NotFound otherwise. A text that is no plain
  // version (see check_version_text) is refused with InvalidData and logged.
  Result<std::string> version_of_tag(std::string_view tag) const;
};

}  // namespace quil_core::app
