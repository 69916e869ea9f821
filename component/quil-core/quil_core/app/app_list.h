#pragma once
// `AppList` (obj_type 402): a named list of applications under an owner, one
// `AppStatus` per application. The application repository's list has an empty id and
// the category "app"; the daemon's service list the category "service".
//
// The body content writes its entries in ascending order of the application id bytes,
// so equal lists encode to equal bytes however they were filled.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "quil_base/objects/object_impl/builder.h"
#include "quil_core/app/app_object.h"
#include "quil_core/app/app_status.h"
#include "quil_core/app/content_codec.h"

namespace quil_core::app {

struct AppListType {
  static constexpr uint16_t obj_type() { return 402; }
};

struct AppListDescContent {
  // The list's name within its category; may be empty.
  std::string id;
  std::string category;

  QUIL_CORE_CONTENT_CODEC_MEMBERS(AppListDescContent);
  Result<codec::protos::AppListDescContent> to_message() const;
  static Result<AppListDescContent> from_message(codec::protos::AppListDescContent&& m);
  std::string debug_string() const;
  friend bool operator==(const AppListDescContent&, const AppListDescContent&) = default;
};

struct AppListContent {
  // Application id (its 32 bytes) -> that application's whole status object.
  std::map<ObjectId, AppStatus> source;

  QUIL_CORE_CONTENT_CODEC_MEMBERS(AppListContent);
  // Fails when a status object cannot be encoded.
  Result<codec::protos::AppListContent> to_message() const;
  // Each item's status object is decoded (bytes behind it ignored), then its app_id
  // as a typed application id (first 32 bytes). A repeated app_id replaces the
  // earlier entry and is logged at error level.
  static Result<AppListContent> from_message(codec::protos::AppListContent&& m);
  std::string debug_string() const;
  friend bool operator==(const AppListContent&, const AppListContent&) = default;
};

}  // namespace quil_core::app

QUIL_CORE_BIND_APP_OBJECT(::quil_core::app::AppListType, ::quil_core::app::AppListDescContent,
                          ::quil_core::app::AppListContent);

namespace quil_core::app {

class AppList : public AppObject<AppList, AppListType> {
 public:
  using AppObject::AppObject;

  // Owner set, no create time (so the id depends on owner, id and category alone); an
  // empty body updated now; no signatures, no nonce.
  static AppList create(const ObjectId& owner, std::string id, std::string category);
  static Result<ObjectId> generate_id(const ObjectId& owner, std::string_view id, std::string_view category);

  // The body; NotFound "expect obj_type 402 body failed, msg:" for a list without one.
  Result<const Body*> list_body() const;
  // Enters the status under its own application id (replacing and discarding an entry
  // held there), then moves the update time forward (never backward). NotFound for a
  // list without a body, which is left unchanged.
  Result<void> set_app_status(AppStatus status);
};

}  // namespace quil_core::app
