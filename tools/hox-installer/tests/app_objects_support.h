#pragma once
// Test support: encodings of the application objects as the meta chain stores them. The
// system only reads DecApp bodies, so a DecApp with versions is built as the typeless
// object of the same descriptor with the body message written by the message codec.
#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "quil_base/objects/object_id.h"
#include "quil_base/objects/object_impl/typeless.h"
#include "quil_base_meta/tx.h"
#include "quil_core/app/app_list.h"
#include "quil_core/app/dec_app.h"
#include "quil_core/codec/protos/core_objects.h"
#include "quil_base/codec/helpers.h"
#include "quil_base/codec/protobuf/protobuf_helper.h"
#include "quil_base/codec/protobuf/wire.h"
#include "quil_base/objects/object_impl/file_dir.h"
#include "quil_base/objects/proto/standard_objects.h"

namespace hox_installer::test {

struct DecAppBytes {
  quil_base::objects::ObjectId id;
  std::vector<uint8_t> bytes;
};

// A DecApp of `owner` (none: no owner at all) named `name`, with version -> directory
// id and tag -> version maps.
inline DecAppBytes encode_dec_app(std::optional<quil_base::objects::ObjectId> owner, const std::string& name,
                                  const std::map<std::string, quil_base::objects::ObjectId>& source,
                                  const std::map<std::string, std::string>& tags) {
  using namespace quil_base::objects;
  quil_core::app::DecApp app = quil_core::app::DecApp::make(owner.value_or(ObjectId()), name);
  if (!owner) app.desc.owner.reset();
  app.body.reset();
  DecAppBytes out;
  out.id = app.calculate_id().value();
  auto head = app.encode_to_vec().value();
  auto typeless = TypelessObject::raw_decode(quil_base::codec::Input(head)).value().first;
  typeless.desc.obj_type = quil_core::app::DecAppType::obj_type();
  quil_core::codec::protos::DecAppContent m;
  for (const auto& [k, v] : source) {
    auto s = v.as_slice();
    m.source.push_back({k, std::vector<uint8_t>(s.begin(), s.end())});
  }
  for (const auto& [k, v] : tags) m.tags.push_back({k, v});
  std::vector<uint8_t> pb(m.encoded_len());
  m.encode_to(quil_base::codec::Region(pb));
  typeless.body = TypelessBody(std::nullopt, 1700000000000000ULL, TypelessBodyContent{0, 1, std::move(pb)});
  out.bytes = typeless.encode_to_vec().value();
  return out;
}

// A Dir with its object list in the body: the system only reads Dir bodies, so the
// object is encoded as the typeless object of its descriptor with the body message.
inline std::vector<uint8_t> encode_dir(quil_base::objects::Dir dir, const quil_base::objects::DirBodyObjList& body) {
  using namespace quil_base::objects;
  dir.body.reset();
  auto head = quil_base::codec::encode_to_vec(dir).value();
  auto typeless = TypelessObject::raw_decode(quil_base::codec::Input(head)).value().first;
  typeless.desc.obj_type = DirType::obj_type();
  proto::DirBodyContentMessage m;
  m.type = proto::DirBodyContentType::ObjList;
  std::vector<std::pair<ObjectId, std::vector<uint8_t>>> items(body.begin(), body.end());
  std::sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [id, v] : items) {
    auto s = id.as_slice();
    proto::DirObjListItemMessage item;
    item.obj_id.assign(s.begin(), s.end());
    item.value = v;
    m.obj_list.push_back(std::move(item));
  }
  std::vector<uint8_t> pb(m.byte_size());
  quil_base::codec::protobuf::Writer w{quil_base::codec::Region(pb)};
  m.write_to(w);
  typeless.body = TypelessBody(std::nullopt, 1700000000000000ULL,
                               TypelessBodyContent{quil_base::codec::protobuf::kProtobufContentVersion,
                                                   quil_base::codec::protobuf::kProtobufContentFormat, std::move(pb)});
  return typeless.encode_to_vec().value();
}

// The saved-object form of a data record: what the meta chain answers for a DecApp or
// an AppList.
inline std::vector<uint8_t> saved_data_record(const quil_base::objects::ObjectId& id, std::vector<uint8_t> bytes) {
  return quil_base_meta::SavedMetaObject::make<quil_base_meta::SavedMetaObject::Data>(
             quil_base_meta::SavedData{id, std::move(bytes)})
      .encode_to_vec()
      .value();
}

}  // namespace hox_installer::test
