#pragma once
// Shared by the setup, desc and file-by-URL tests (the chunk, file and directory tests
// may include it too): the loopback meta chain service of the meta client tests,
// preloaded with objects in our own encodings, and object makers.
//
//   MetaEnv meta;                       // one python service per object
//   meta.put(StandardObject(device));   // stored under its computed id
//   auto cfg = ContentEnv::config(root); cfg.meta_target = meta.target();
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../../../component/quil-meta-lib/tests/meta_service.h"
#include "named_data_content_support.h"
#include "quil_base/base/encoding.h"
#include "quil_base/codec/helpers.h"
#include "quil_base/objects/object_impl/party.h"
#include "quil_base_meta/tx.h"

namespace ndc_test {

using quil_base::objects::People;
using quil_base_meta::SavedMetaObject;

// The meta chain service with its seeding and request counting.
class MetaEnv {
 public:
  MetaEnv() { EXPECT_TRUE(service_.running()) << "meta service did not start"; }

  std::string url() const { return service_.url(); }
  quil_meta_lib::MetaMinerTarget target() const {
    auto u = quil_base::base::Url::parse(url()).value();
    return quil_meta_lib::MetaMinerTarget(quil_meta_lib::MetaMinerTarget::Custom{u, u});
  }
  const quil_meta_test::MetaService& service() const { return service_; }

  // Stores `saved` under `id` (both the desc view and the raw view answer it).
  void put_saved(const ObjectId& id, const SavedMetaObject& saved) const {
    auto bytes = saved.encode_to_vec().value();
    const std::string hex = quil_base::base::hex_encode(bytes);
    service_.admin("put", {{"id", quil_base::base::hex_encode(id.as_slice())}, {"saved", hex}, {"raw", hex}});
  }
  // A Device, People or File under its own id (or `under`).
  void put(const StandardObject& obj, std::optional<ObjectId> under = std::nullopt) const {
    const ObjectId id = under ? *under : obj.calculate_id().value();
    if (auto* d = obj.get_if<Device>()) return put_saved(id, SavedMetaObject::make<SavedMetaObject::Device>(*d));
    if (auto* p = obj.get_if<People>()) return put_saved(id, SavedMetaObject::make<SavedMetaObject::People>(*p));
    if (auto* f = obj.get_if<File>()) return put_saved(id, SavedMetaObject::make<SavedMetaObject::File>(*f));
    ADD_FAILURE() << "no saved kind for this object";
  }
  // A raw-data record carrying `record_id` and `bytes`, stored under `under`.
  void put_raw(const ObjectId& under, const ObjectId& record_id, std::vector<uint8_t> bytes) const {
    put_saved(under, SavedMetaObject::make<SavedMetaObject::Data>(quil_base_meta::SavedData{record_id, std::move(bytes)}));
  }
  // A name linked to an object id (or, with `text`, to a text) in `state`.
  void name_to_id(const std::string& name, const ObjectId& id, int state = 0) const {
    service_.admin("name", {{"name", name}, {"link", "id"}, {"value", quil_base::base::hex_encode(id.as_slice())},
                            {"state", state}});
  }
  void name_to_text(const std::string& name, const std::string& text) const {
    service_.admin("name", {{"name", name}, {"link", "text"}, {"value", text}, {"state", 0}});
  }
  // Fails every view with the chain's error code `code` (1: NotFound); 0 restores.
  void fail_views(int code) const {
    if (code == 0)
      service_.mode("view", {{"mode", "normal"}});
    else
      service_.mode("view", {{"mode", "error"}, {"code", code}});
  }
  // View requests answered so far.
  size_t views() const {
    size_t n = 0;
    for (const auto& r : service_.requests())
      if (r["path"].get<std::string>().ends_with("view")) ++n;
    return n;
  }

 private:
  quil_meta_test::MetaService service_;
};

inline std::vector<uint8_t> encode(const StandardObject& obj) { return quil_base::codec::encode_to_vec(obj).value(); }

// A People whose hox list is `hox` (its own secp256k1 key).
inline People make_people(const std::vector<DeviceId>& hox, std::string_view label = "people") {
  auto me = nd::PeerIdentity::make(std::string(label), {});
  quil_base::objects::PeopleBodyContent body;
  body.hox_list = hox;
  quil_base::objects::PeopleBuilder b(quil_base::objects::PeopleDescContent{}, std::move(body));
  b.public_key(me.device.desc.public_key);
  return std::move(b).build();
}

// A client against the content peers and `meta`, initialised.
inline std::shared_ptr<NamedDataClient> meta_client(const MetaEnv& meta, const std::filesystem::path& root,
                                                    ConnStrategy strategy = ConnStrategy::ZavOnly) {
  auto cfg = ContentEnv::config(root);
  cfg.meta_target = meta.target();
  cfg.conn_strategy = strategy;
  return ContentEnv::client(std::move(cfg), std::nullopt, std::nullopt);
}

}  // namespace ndc_test
