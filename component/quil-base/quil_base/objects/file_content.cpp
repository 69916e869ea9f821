/*
 * Encodes, decodes and prints the descriptor and body contents of a file object. The descriptor is
 * coded field by field, the length and then the hash, with failures of either decode step logged
 * before they are returned. The body's raw methods all hand over to one protobuf bridge type, and
 * try_to_proto and try_from_proto hold the mapping between the body and its message. Both mappings
 * turn on which of three forms the chunk list takes: ids held directly, the id of a file, or a
 * bundle.
 */
#include "quil_base/objects/file_content.h"
#include "quil_base/base/overloaded.h"

#include <fmt/format.h>

#include "quil_base/codec/protobuf/protobuf_helper.h"
#include "quil_base/log/log.h"
#include "quil_base/objects/content_codec.h"
#include "quil_base/objects/proto/convert.h"

namespace quil_base::objects {
namespace {

constexpr std::string_view kLogTarget = "quil_base::objects::file";
using quil_base::base::Overloaded;

}  // namespace

namespace objects_file_content {
namespace {
using FileBridge = codec::protobuf::ProtobufConvertCodec<FileBodyContent, proto::FileBodyContentMessage>;

}  // namespace
}  // namespace objects_file_content

// ---- FileDescContent ----

Result<codec::Region> FileDescContent::raw_encode(codec::Region buf, const codec::Purpose& p) const {
  // Checked before anything is written, so a buffer that is too small is refused here instead of
  // being left with a length and no hash.
  if (buf.size() < kRawSize) return std::unexpected(raw_encode_short_buffer("FileDescContent"));
  // Moves buf past the length, so the hash lands directly after it; raw_decode relies on this
  // order.
  QUIL_TRY(buf, codec::raw_encode(len, buf, p));
  auto r = hash.raw_encode(buf, p);
  if (!r) {
    QLOG_ERROR("FileDescContent::raw_encode/hash error:{}", r.error().to_string());
    return std::unexpected(std::move(r.error()));
  }
  return *r;
}

Result<codec::Decoded<FileDescContent>> FileDescContent::raw_decode(codec::Input buf) {
  auto len = codec::raw_decode<uint64_t>(buf);
  if (!len) {
    QLOG_ERROR("FileDescContent::raw_decode/len error:{}", len.error().to_string());
    return std::unexpected(std::move(len.error()));
  }
  // Starts from the rest left by the length, not from buf, which still points at the length
  // itself.
  auto hash = crypto::HashValue::raw_decode(len->second);
  if (!hash) {
    QLOG_ERROR("FileDescContent::raw_decode/hash error:{}", hash.error().to_string());
    return std::unexpected(std::move(hash.error()));
  }
  // The rest after the hash goes back to the caller, so bytes that follow the descriptor are left
  // for the next decoder.
  return codec::Decoded<FileDescContent>{FileDescContent{len->first, hash->first}, hash->second};
}

std::string FileDescContent::debug_string() const {
  return fmt::format("FileDescContent {{ len: {}, hash: {} }}", len, hash.debug_string());
}

// ---- ChunkList ----

std::string ChunkBundle::debug_string() const {
  return fmt::format("ChunkBundle {{ list: {}, hash_method: Serial }}", debug_list(list));
}

// The pointer borrows from this object and must not outlive it or a change of its chunk list. Null
// means the chunks are named through a file id; an empty list still gives a non-null pointer to an
// empty vector.
const std::vector<ChunkId>* ChunkList::listed_chunks() const {
  // The return types are spelled out because std::visit needs the same type from every branch, and
  // a bare nullptr would deduce a different one.
  return std::visit(Overloaded{
                        [](const ChunkInList& v) -> const std::vector<ChunkId>* { return &v.ids; },
                        [](const ChunkInFile&) -> const std::vector<ChunkId>* { return nullptr; },
                        [](const ChunkInBundle& v) -> const std::vector<ChunkId>* { return &v.bundle.list; },
                    },
                    v_);
}

std::string ChunkList::debug_string() const {
  return std::visit(Overloaded{
                        [](const ChunkInList& v) { return "ChunkInList(" + debug_list(v.ids) + ")"; },
                        [](const ChunkInFile& v) { return "ChunkInFile(" + v.file_id.debug_string() + ")"; },
                        [](const ChunkInBundle& v) { return "ChunkInBundle(" + v.bundle.debug_string() + ")"; },
                    },
                    v_);
}

// ---- FileBodyContent ----

Result<size_t> FileBodyContent::raw_measure(const codec::Purpose& p) const { return objects_file_content::FileBridge::raw_measure(*this, p); }

Result<codec::Region> FileBodyContent::raw_encode(codec::Region buf, const codec::Purpose& p) const {
  return objects_file_content::FileBridge::raw_encode(*this, buf, p);
}

Result<codec::Decoded<FileBodyContent>> FileBodyContent::raw_decode(codec::Input buf) {
  return objects_file_content::FileBridge::raw_decode(buf);
}

// Sets the type and just the fields that form uses, leaving the others at their defaults. A failed
// id conversion returns its error and no message.
Result<proto::FileBodyContentMessage> FileBodyContent::try_to_proto() const {
  proto::ChunkListMessage list;
  if (const auto* v = std::get_if<ChunkInList>(&chunk_list.value())) {
    list.type = proto::ChunkListType::ChunkInList;
    QUIL_TRY(list.chunk_id_list, proto::ids_to_protobuf_bytes_list(v->ids));
  } else if (const auto* v = std::get_if<ChunkInFile>(&chunk_list.value())) {
    list.type = proto::ChunkListType::ChunkInFile;
    list.file_id = v->file_id.object_id().to_vec();
  } else {
    // With the other two forms ruled out, std::get finds the bundle. A further form added to the
    // variant would end up here and throw.
    const auto& b = std::get<ChunkInBundle>(chunk_list.value()).bundle;
    list.type = proto::ChunkListType::ChunkInBundle;
    QUIL_TRY(list.chunk_id_list, proto::ids_to_protobuf_bytes_list(b.list));
    list.hash_method = proto::ChunkBundleHashMethod::Serial;
  }
  proto::FileBodyContentMessage m;
  m.chunk_list = std::move(list);
  return m;
}

Result<FileBodyContent> FileBodyContent::try_from_proto(proto::FileBodyContentMessage&& m) {
  // A message without a chunk list is not refused at this point: it is read as a
  // default-constructed list, whose type then picks the branch.
  const proto::ChunkListMessage list = m.chunk_list ? std::move(*m.chunk_list) : proto::ChunkListMessage{};
  switch (list.type) {
    case proto::ChunkListType::ChunkInFile: {
      QUIL_TRY(auto id, proto::decode_from_bytes<FileId>(list.file_id));
      return FileBodyContent{ChunkList(ChunkInFile{id})};
    }
    case proto::ChunkListType::ChunkInBundle: {
      QUIL_TRY(auto ids, proto::protobuf_bytes_list_to_ids<ChunkId>(list.chunk_id_list));
      return FileBodyContent{ChunkList(ChunkInBundle{ChunkBundle{std::move(ids), ChunkBundleHashMethod::Serial}})};
    }
    // Leaves the switch for the code below it. There is no default case, so a type value outside
    // the three named ones is also read as a plain id list.
    case proto::ChunkListType::ChunkInList:
      break;
  }
  QUIL_TRY(auto ids, proto::protobuf_bytes_list_to_ids<ChunkId>(list.chunk_id_list));
  return FileBodyContent{ChunkList(ChunkInList{std::move(ids)})};
}

std::string FileBodyContent::debug_string() const {
  return fmt::format("FileBodyContent {{ chunk_list: {} }}", chunk_list.debug_string());
}

}  // namespace quil_base::objects
