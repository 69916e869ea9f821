#pragma once
// The named-data objects a holder node serves, as the installer's tests and the demo
// peers' holder publish them: a File whose chunks the holder keeps (owned by the
// holder), and a Dir of such Files as the meta chain stores it. Where each goes (the
// test's meta service, the demo's put lines) is the caller's.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "../app_objects_support.h"
#include "quil_base/codec/helpers.h"
#include "quil_base/crypto/hash.h"
#include "quil_base/objects/object_impl/file_dir.h"
#include "quil_testing/named_data/holder_node.h"

namespace hox_installer::test {

// `content` in parts of `chunk` bytes on `holder`, as a File owned by the holder; the
// parts' ids in `chunks` when given.
inline quil_base::objects::File holder_file(quil_testing::named_data::HolderNode& holder,
                                            const std::vector<uint8_t>& content, size_t chunk = 64 * 1024,
                                            std::vector<quil_base::objects::ChunkId>* chunks = nullptr) {
  std::vector<quil_base::objects::ChunkId> ids;
  for (size_t off = 0; off < content.size(); off += chunk)
    ids.push_back(holder.put_chunk(std::span<const uint8_t>(content).subspan(off, std::min(chunk, content.size() - off))));
  if (chunks) *chunks = ids;
  quil_base::objects::FileBodyContent body;
  body.chunk_list = quil_base::objects::ChunkInList{ids};
  quil_base::objects::FileBuilder b(
      quil_base::objects::FileDescContent{content.size(), quil_base::crypto::hash_data(content)}, std::move(body));
  b.owner(holder.device_id().object_id());
  return std::move(b).build();
}

struct DirBytes {
  quil_base::objects::ObjectId id;
  std::vector<uint8_t> bytes;  // as the meta chain keeps it (encode_dir)
};

// A Dir of path -> File entries with the Files in its body; `body_override` puts another
// File's encoding in the body under a path's id (a Dir whose body lies).
inline DirBytes dir_of_files(const std::map<std::string, quil_base::objects::File>& entries,
                             const std::map<std::string, quil_base::objects::File>& body_override = {}) {
  quil_base::objects::NDNObjectList list;
  quil_base::objects::DirBodyObjList body;
  for (const auto& [path, f] : entries) {
    const quil_base::objects::ObjectId id = f.calculate_id().value();
    list.object_map.insert_or_assign(quil_base::objects::UncheckedInnerPath(path),
                                     quil_base::objects::InnerNodeInfo{{}, id});
    auto o = body_override.find(path);
    body[id] = quil_base::codec::encode_to_vec(o == body_override.end() ? f : o->second).value();
  }
  quil_base::objects::DirDescContent desc;
  desc.obj_list = quil_base::objects::NDNObjectInfo(list);
  auto dir = quil_base::objects::DirBuilder(std::move(desc), quil_base::objects::DirBodyContent(body)).build();
  const quil_base::objects::ObjectId id = dir.calculate_id().value();
  return {id, encode_dir(std::move(dir), body)};
}

}  // namespace hox_installer::test
