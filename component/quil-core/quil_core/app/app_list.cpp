#include "quil_core/app/app_list.h"

#include <fmt/format.h>

#include "quil_base/base/debug_text.h"
#include "quil_base/base/time.h"
#include "quil_base/log/log.h"
#include "quil_base/objects/object_impl/expect_body.h"

QUIL_NAMED_OBJECT_INSTANTIATE(::quil_core::app::AppListType, ::quil_core::app::AppListDescContent,
                              ::quil_core::app::AppListContent);

namespace quil_core::app {

namespace {

constexpr std::string_view kLogTarget = "quil_core::app::app_list";

}  // namespace

namespace impl = quil_base::objects::object_impl;

QUIL_CORE_CONTENT_CODEC_DEFINE(AppListDescContent, codec::protos::AppListDescContent, kLogTarget)

Result<codec::protos::AppListDescContent> AppListDescContent::to_message() const {
  return codec::protos::AppListDescContent{id, category};
}

Result<AppListDescContent> AppListDescContent::from_message(codec::protos::AppListDescContent&& m) {
  return AppListDescContent{std::move(m.id), std::move(m.category)};
}

std::string AppListDescContent::debug_string() const {
  return fmt::format("AppListDescContent {{ id: {}, category: {} }}", quil_base::base::debug_str(id),
                     quil_base::base::debug_str(category));
}

QUIL_CORE_CONTENT_CODEC_DEFINE(AppListContent, codec::protos::AppListContent, kLogTarget)

Result<codec::protos::AppListContent> AppListContent::to_message() const {
  codec::protos::AppListContent m;
  m.source.reserve(source.size());
  for (const auto& [id, status] : source) {
    QUIL_TRY(auto bytes, status.encode_to_vec());
    m.source.push_back(codec::protos::AppListSourceItem{id.to_vec(), std::move(bytes)});
  }
  return m;
}

Result<AppListContent> AppListContent::from_message(codec::protos::AppListContent&& m) {
  AppListContent c;
  for (auto& item : m.source) {
    QUIL_TRY(auto status, AppStatus::raw_decode(item.app_status));
    QUIL_TRY(auto app_id, DecAppId::raw_decode(item.app_id));
    const ObjectId key = app_id.first.object_id();
    auto it = c.source.find(key);
    if (it == c.source.end()) {
      c.source.emplace(key, std::move(status.first));
      continue;
    }
    // The later entry wins; the replaced status is named by its own object id.
    auto replaced = it->second.calculate_id();
    QLOG_ERROR("decode AppListContent source but got repeated item: {}",
               replaced ? replaced->to_string() : replaced.error().to_string());
    it->second = std::move(status.first);
  }
  return c;
}

std::string AppListContent::debug_string() const {
  std::string s = "AppListContent { source: {";
  bool first = true;
  for (const auto& [id, status] : source) {
    if (!first) s += ", ";
    first = false;
    s += id.to_string() + ": " + status.debug_string();
  }
  return s + "} }";
}

AppList AppList::create(const ObjectId& owner, std::string id, std::string category) {
  Desc d(AppListDescContent{std::move(id), std::move(category)});
  d.owner = owner;
  Body b(std::nullopt, quil_base::base::time::node_time_now(), AppListContent{});
  return AppList(Base(std::move(d), std::move(b)));
}

Result<ObjectId> AppList::generate_id(const ObjectId& owner, std::string_view id, std::string_view category) {
  return create(owner, std::string(id), std::string(category)).calculate_id();
}

Result<const AppList::Body*> AppList::list_body() const { return impl::expect_body(*this); }

Result<void> AppList::set_app_status(AppStatus status) {
  QUIL_TRY(auto b, impl::expect_body_mut(*this));
  const ObjectId key = status.app_id();
  b->content.source.insert_or_assign(key, std::move(status));
  b->touch_update_time();
  return {};
}

}  // namespace quil_core::app
