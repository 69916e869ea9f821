#pragma once
// `AppStatus` (obj_type 401): one application's entry in an application list: which
// application (`AppStatusDescContent`), and in the body which version and whether it
// is on (`AppStatusContent`).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "quil_base/objects/object_impl/builder.h"
#include "quil_core/app/app_object.h"
#include "quil_core/app/content_codec.h"
#include "quil_core/app/dec_app.h"

namespace quil_core::app {

struct AppStatusType {
  static constexpr uint16_t obj_type() { return 401; }
};

struct AppStatusDescContent {
  // The application the status is about. Decoding takes any 32 bytes here; the type
  // code is not checked.
  ObjectId id;

  QUIL_CORE_CONTENT_CODEC_MEMBERS(AppStatusDescContent);
  Result<codec::protos::AppStatusDescContent> to_message() const;
  // InvalidParam "try convert from vec<u8> to named object id failed, invalid len <n>"
  // for an id that is not 32 bytes long.
  static Result<AppStatusDescContent> from_message(codec::protos::AppStatusDescContent&& m);
  // "AppStatusDescContent { id: <base58> }"
  std::string debug_string() const;
  friend bool operator==(const AppStatusDescContent&, const AppStatusDescContent&) = default;
};

struct AppStatusContent {
  // The exact key of the version in the DecApp's source map.
  std::string version;
  // 1 = on; any other value = off. The message carries it as uint32; decoding keeps
  // its low 8 bits.
  uint8_t status = 0;

  QUIL_CORE_CONTENT_CODEC_MEMBERS(AppStatusContent);
  Result<codec::protos::AppStatusContent> to_message() const;
  static Result<AppStatusContent> from_message(codec::protos::AppStatusContent&& m);
  // "AppStatusContent { version: "1.0.0", status: 1 }"
  std::string debug_string() const;
  friend bool operator==(const AppStatusContent&, const AppStatusContent&) = default;
};

}  // namespace quil_core::app

QUIL_CORE_BIND_APP_OBJECT(::quil_core::app::AppStatusType, ::quil_core::app::AppStatusDescContent,
                          ::quil_core::app::AppStatusContent);

namespace quil_core::app {

class AppStatus : public AppObject<AppStatus, AppStatusType> {
 public:
  using AppObject::AppObject;

  // create_time from a first reading of the clock, the body's update_time from a
  // second; owner as given; no signatures, no nonce.
  static AppStatus make(const ObjectId& owner, const DecAppId& app_id, std::string version, bool status);

  // The application the status names (needs no body).
  const ObjectId& app_id() const { return desc.desc_content.id; }
  // The body's version text; NotFound "expect obj_type 401 body failed, msg:" without a body.
  Result<std::string_view> version() const;
  // True exactly when the body's status byte is 1; NotFound without a body.
  Result<bool> status() const;
};

}  // namespace quil_core::app
