#include "quil_core/app/app_status.h"

#include <fmt/format.h>

#include "quil_base/base/debug_text.h"
#include "quil_base/base/time.h"
#include "quil_base/objects/object_impl/expect_body.h"

QUIL_NAMED_OBJECT_INSTANTIATE(::quil_core::app::AppStatusType, ::quil_core::app::AppStatusDescContent,
                              ::quil_core::app::AppStatusContent);

namespace quil_core::app {

namespace {

constexpr std::string_view kLogTarget = "quil_core::app::app_status";

}  // namespace

namespace impl = quil_base::objects::object_impl;

QUIL_CORE_CONTENT_CODEC_DEFINE(AppStatusDescContent, codec::protos::AppStatusDescContent, kLogTarget)

Result<codec::protos::AppStatusDescContent> AppStatusDescContent::to_message() const {
  return codec::protos::AppStatusDescContent{id.to_vec()};
}

Result<AppStatusDescContent> AppStatusDescContent::from_message(codec::protos::AppStatusDescContent&& m) {
  if (m.id.size() != ObjectId::kSize) {
    return quil_base::err(quil_base::ErrorCode::InvalidParam,
                          fmt::format("try convert from vec<u8> to named object id failed, invalid len {}", m.id.size()));
  }
  return AppStatusDescContent{ObjectId::from_bytes(std::span<const uint8_t, ObjectId::kSize>(m.id.data(), ObjectId::kSize))};
}

std::string AppStatusDescContent::debug_string() const {
  return fmt::format("AppStatusDescContent {{ id: {} }}", id.to_string());
}

QUIL_CORE_CONTENT_CODEC_DEFINE(AppStatusContent, codec::protos::AppStatusContent, kLogTarget)

Result<codec::protos::AppStatusContent> AppStatusContent::to_message() const {
  return codec::protos::AppStatusContent{version, uint32_t(status)};
}

Result<AppStatusContent> AppStatusContent::from_message(codec::protos::AppStatusContent&& m) {
  return AppStatusContent{std::move(m.version), uint8_t(m.status & 0xFF)};
}

std::string AppStatusContent::debug_string() const {
  return fmt::format("AppStatusContent {{ version: {}, status: {} }}", quil_base::base::debug_str(version), status);
}

AppStatus AppStatus::make(const ObjectId& owner, const DecAppId& app_id, std::string version, bool status) {
  const uint64_t created = quil_base::base::time::node_time_now();
  AppStatusContent content{std::move(version), uint8_t(status ? 1 : 0)};
  Body body(std::nullopt, quil_base::base::time::node_time_now(), std::move(content));
  Desc d(AppStatusDescContent{app_id.object_id()});
  d.create_time = created;
  d.owner = owner;
  return AppStatus(Base(std::move(d), std::move(body)));
}

Result<std::string_view> AppStatus::version() const {
  QUIL_TRY(auto b, impl::expect_body(*this));
  return std::string_view(b->content.version);
}

Result<bool> AppStatus::status() const {
  QUIL_TRY(auto b, impl::expect_body(*this));
  return b->content.status == 1;
}

}  // namespace quil_core::app
