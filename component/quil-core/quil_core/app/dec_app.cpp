/*
 * Turns decoded DecApp messages into records with sorted maps, computes application ids, and looks
 * up versions and tags in the body. Decoding runs from ContentCodec through the protobuf message
 * to from_message, where malformed directory ids are refused. Version texts are kept there as they
 * came and are checked only when a tag is resolved. The lookups need a body and pass on the error
 * when expect_body finds none.
 */
#include "quil_core/app/dec_app.h"

#include <fmt/format.h>

#include "quil_base/base/time.h"
#include "quil_base/base/debug_text.h"
#include "quil_base/log/log.h"
#include "quil_base/objects/object_impl/expect_body.h"
#include "quil_core/app/version_text.h"

QUIL_NAMED_OBJECT_INSTANTIATE(::quil_core::app::DecAppType, ::quil_core::app::DecAppDescContent,
                              ::quil_core::app::DecAppContent);

namespace quil_core::app {

namespace {

// ContentCodec takes this by reference as a template argument, so it has to be a named object with
// static storage; a literal would not compile.
constexpr std::string_view kLogTarget = "quil_core::app::dec_app";

}  // namespace

namespace impl = quil_base::objects::object_impl;

QUIL_CORE_CONTENT_CODEC_DEFINE(DecAppDescContent, codec::protos::DecAppDescContent, kLogTarget)

Result<codec::protos::DecAppDescContent> DecAppDescContent::to_message() const {
  return codec::protos::DecAppDescContent{id};
}

Result<DecAppDescContent> DecAppDescContent::from_message(codec::protos::DecAppDescContent&& m) {
  return DecAppDescContent{std::move(m.id)};
}

std::string DecAppDescContent::debug_string() const {
  return fmt::format("DecAppDescContent {{ id: {} }}", quil_base::base::debug_str(id));
}

// Written by hand because this record has no to_message. Members of a class template are
// instantiated only when used, so calling decode alone compiles, while the DEFINE macro would also
// pull in measure and encode.
Result<quil_base::codec::Decoded<DecAppContent>> DecAppContent::raw_decode(quil_base::codec::Input buf) {
  return ContentCodec<DecAppContent, codec::protos::DecAppContent, kLogTarget>::decode(buf);
}

Result<DecAppContent> DecAppContent::from_message(codec::protos::DecAppContent&& m) {
  DecAppContent c;
  // A single value that is no valid object id fails the whole content. When a key repeats, the
  // later item wins, here and in the two loops below.
  for (auto& item : m.source) {
    QUIL_TRY(auto id, ObjectId::try_from_slice(item.value));
    c.source.insert_or_assign(std::move(item.key), id);
  }
  for (auto& item : m.source_desc) c.source_desc.insert_or_assign(std::move(item.key), std::move(item.value));
  // Nothing here checks that a tag's text is a key of source, so a tag can name a version that was
  // not published.
  for (auto& item : m.tags) c.tags.insert_or_assign(std::move(item.key), std::move(item.value));
  c.icon = std::move(m.icon);
  c.desc = std::move(m.desc);
  return c;
}

std::string DecAppContent::debug_string() const {
  auto map_text = [](const auto& m, auto show) {
    std::string s = "{";
    bool first = true;
    for (const auto& [k, v] : m) {
      if (!first) s += ", ";
      first = false;
      s += quil_base::base::debug_str(k) + ": " + show(v);
    }
    return s + "}";
  };
  auto text = [](const std::string& v) { return quil_base::base::debug_str(v); };
  // An absent text and an empty one print differently, as they are different states of the record.
  auto opt = [&](const std::optional<std::string>& v) {
    return v ? quil_base::base::some(text(*v)) : std::string(quil_base::base::kNone);
  };
  return fmt::format("DecAppContent {{ source: {}, source_desc: {}, icon: {}, desc: {}, tags: {} }}",
                     map_text(source, [](const ObjectId& id) { return id.to_string(); }),
                     map_text(source_desc, text), opt(icon), opt(desc), map_text(tags, text));
}

DecApp DecApp::make(const ObjectId& owner, std::string id) {
  Desc d(DecAppDescContent{std::move(id)});
  d.owner = owner;
  Body b(std::nullopt, quil_base::base::time::node_time_now(), DecAppContent{});
  return DecApp(Base(std::move(d), std::move(b)));
}

// Goes through make, so the body's update time differs from call to call while the id stays the
// same.
Result<ObjectId> DecApp::generate_id(const ObjectId& owner, std::string_view id) {
  return make(owner, std::string(id)).calculate_id();
}

Result<ObjectId> DecApp::source_of_version(std::string_view version) const {
  QUIL_TRY(auto b, impl::expect_body(*this));
  // The lookup is exact, with no normalising: a caller holding a result of find_version must pass
  // its first text, the key, and not the second. The map has no transparent comparator, hence the
  // temporary string.
  auto it = b->content.source.find(std::string(version));
  if (it == b->content.source.end()) return quil_base::err(quil_base::ErrorCode::NotFound);
  return it->second;
}

Result<std::string> DecApp::version_of_tag(std::string_view tag) const {
  QUIL_TRY(auto b, impl::expect_body(*this));
  auto it = b->content.tags.find(std::string(tag));
  if (it == b->content.tags.end()) return quil_base::err(quil_base::ErrorCode::NotFound);
  // The text becomes part of file and folder names downstream.
  auto ok = check_version_text(it->second);
  if (!ok) {
    QLOG_ERROR("tag {} of app {} names an invalid version: {}", tag, name(), ok.error().msg());
    // Moves the error out only after the log line above has read its message.
    return std::unexpected(std::move(ok.error()));
  }
  return it->second;
}

}  // namespace quil_core::app
