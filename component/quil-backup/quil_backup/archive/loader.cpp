/*
 * Opens one archive folder and hands out its objects and chunks, with the bytes compared to the id
 * before they leave. load() keeps a strict order: index, names, key, verification of the pack
 * files, and only then opening the random readers. After that there are two routes to the data:
 * the next_ methods walk the entries through the rolling readers, and the get_ methods look up one
 * id through the random readers. Both routes end in finish_object or finish_chunk, which decode
 * the metadata and check the data. Objects and chunks have separate readers over the same folder
 * and key.
 */
#include "quil_backup/archive/loader.h"

#include "quil_backup/crypto/crypto.h"
#include "quil_base/log/log.h"
#include "quil_noc/non_object_info.h"

namespace quil_backup::archive {
namespace {

constexpr std::string_view kLogTarget = "quil_backup::archive::loader";
using quil_base::Error;
using quil_base::ErrorCode;
using object_pack::ObjectPackInnerFile;

}  // namespace

namespace archive_loader {
namespace {

// The bare std::unexpected converts to a Result of whatever value type the caller returns, so all
// the helpers below can share it. The message is logged before it is moved into the error.
std::unexpected<Error> fail(ErrorCode code, std::string msg) {
  QLOG_ERROR("{}", msg);
  return std::unexpected(Error(code, std::move(msg)));
}

// These names are later joined onto the root, and joining an absolute path with std::filesystem
// drops the left side: "/a" / "/b" is "/b". The check must therefore come before the loader is
// constructed, since its readers are built from the joined folder.
Result<void> check_names(const ObjectArchiveIndex& index) {
  if (index.data_folder && !object_pack::is_relative_name(*index.data_folder))
    return fail(ErrorCode::InvalidData, fmt::format("invalid data folder in archive index! data_folder={}", *index.data_folder));
  for (const auto* list : {&index.object_files, &index.chunk_files})
    for (const auto& f : *list)
      if (!object_pack::is_relative_name(f.name))
        return fail(ErrorCode::InvalidData, fmt::format("invalid pack file name in archive index! name={}", f.name));
  return {};
}

// Missing metadata is a success holding an empty optional; only metadata that is present and fails
// to decode is an error.
Result<std::optional<ObjectArchiveFileMeta>> decode_meta(const ObjectId& id, const std::optional<std::vector<uint8_t>>& meta) {
  if (!meta) return std::optional<ObjectArchiveFileMeta>();
  auto m = ObjectArchiveFileMeta::raw_decode(*meta);
  if (!m)
    return fail(ErrorCode::InvalidData,
                fmt::format("decode archive file meta failed! object={}, {}", id.to_string(), m.error().to_string()));
  return std::optional<ObjectArchiveFileMeta>(std::move(m->first));
}

}  // namespace
}  // namespace archive_loader

// With root "/a" and data_folder "data" this gives "/a/data"; without a data_folder it gives "/a".
std::filesystem::path ObjectArchiveLoader::pack_folder(const std::filesystem::path& root, const ObjectArchiveIndex& index) {
  return index.data_folder ? root / *index.data_folder : root;
}

// Members are initialised in the order the class declares them, not in the order of this list. The
// readers are built from root_, index_ and key_, so those three must stay declared ahead of them.
// The parameters of the same meaning have been moved from by then and must not be used here.
ObjectArchiveLoader::ObjectArchiveLoader(std::filesystem::path root, ObjectArchiveIndex index,
                                         std::optional<quil_base::crypto::AesKey> key)
    : root_(std::move(root)),
      index_(std::move(index)),
      key_(std::move(key)),
      objects_random_(pack_folder(root_, index_), index_.object_files, key_),
      chunks_random_(pack_folder(root_, index_), index_.chunk_files, key_),
      objects_roll_(pack_folder(root_, index_), index_.object_files, key_),
      chunks_roll_(pack_folder(root_, index_), index_.chunk_files, key_) {}

Result<ObjectArchiveLoader> ObjectArchiveLoader::load(const std::filesystem::path& root,
                                                      const std::optional<std::string>& password) {
  QUIL_TRY(auto index, ObjectArchiveIndex::load(root));
  QUIL_TRY_VOID(archive_loader::check_names(index));

  std::optional<quil_base::crypto::AesKey> key;
  if (index.crypto == ObjectArchiveCryptoMode::AES) {
    if (!password)
      return archive_loader::fail(ErrorCode::InvalidParam, fmt::format("password required! crypto mode={}", name_of(index.crypto)));
    if (!index.en_device_id) return archive_loader::fail(ErrorCode::InvalidData, "password required but en_device_id field is none!");
    // The device id in the index goes into the key derivation, and the encrypted copy then proves
    // the key. A wrong password thus ends here, before any pack file is hashed.
    auto k = crypto::ArchiveCrypto::derive_key(*password, index.device_id);
    QUIL_TRY_VOID(crypto::ArchiveCrypto::check_device_id(k, index.device_id, *index.en_device_id));
    key = std::move(k);
  }
  // A plain archive has no key: a password given with it plays no part.

  std::error_code ec;
  // The error_code overload does not throw; a folder that cannot be examined counts as not found.
  if (!std::filesystem::is_directory(root, ec))
    return archive_loader::fail(ErrorCode::NotFound, fmt::format("invalid object archive root dir: {}", root.string()));

  // The object is built before verification because verify() works from its root_ and index_.
  ObjectArchiveLoader loader(root, std::move(index), std::move(key));
  // Every pack file must match the index before one of them is opened.
  auto verified = loader.verify();
  // No result at all means that the checking itself broke off, for instance on a read error. A
  // result with valid unset means that it ran to the end and found a bad file.
  if (!verified)
    return archive_loader::fail(verified.error().code(), fmt::format("verify object archive but failed! root={}, {}", root.string(),
                                                     verified.error().to_string()));
  if (!verified->valid) {
    // The optional holds a value here: valid is false only if one of the two lists recorded a
    // failed file.
    auto first = *verified->first_failure();
    return archive_loader::fail(first.code(),
                fmt::format("verify object archive but invalid! root={}, {}", root.string(), first.to_string()));
  }
  QUIL_TRY_VOID(loader.objects_random_.open());
  QUIL_TRY_VOID(loader.chunks_random_.open());
  return loader;
}

// Mismatches among the object packs do not stop the chunk packs from being checked, but an error
// from the first call does.
Result<ObjectArchiveVerifyResult> ObjectArchiveLoader::verify() const {
  ObjectArchiveVerifier verifier(pack_folder(root_, index_));
  ObjectArchiveVerifyResult out;
  QUIL_TRY(out.objects, verifier.verify(index_.object_files));
  QUIL_TRY(out.chunks, verifier.verify(index_.chunk_files));
  out.valid = out.objects.valid && out.chunks.valid;
  return out;
}

// The buffer is moved into the decoder, so the raw bytes handed out are the ones it gives back
// after checking them against the id.
Result<ObjectArchiveInnerFile> ObjectArchiveLoader::finish_object(const ObjectId& id, ObjectPackInnerFile f) const {
  QUIL_TRY(auto meta, archive_loader::decode_meta(id, f.meta));
  QUIL_TRY(auto bytes, std::move(f.data).into_buffer());
  // The bytes must be the object of the entry's id.
  QUIL_TRY(auto info, quil_noc::decode_checked_object(id, std::move(bytes)));
  return ObjectArchiveInnerFile{id, ObjectPackInnerFileData{std::move(info.object_raw)}, std::move(meta)};
}

Result<ObjectArchiveInnerFile> ObjectArchiveLoader::finish_chunk(const ObjectId& id, ObjectPackInnerFile f) const {
  QUIL_TRY(auto meta, archive_loader::decode_meta(id, f.meta));
  auto chunk = ChunkId::try_from_object_id(id);
  if (!chunk)
    return archive_loader::fail(chunk.error().code(), fmt::format("enumerate chunks but the object_id format is invalid! id={}, {}",
                                                  id.to_string(), chunk.error().to_string()));
  QUIL_TRY(auto bytes, std::move(f.data).into_buffer());
  auto got = ChunkId::calculate(bytes);
  // got is tested before it is dereferenced, as the calculation can fail too. An entry stored
  // under chunk A whose bytes calculate to B is refused with got=B, and a failed calculation shows
  // got=none.
  if (!got || *got != *chunk)
    return archive_loader::fail(ErrorCode::InvalidData, fmt::format("chunk data unmatched its id! chunk={}, len={}, got={}",
                                                    chunk->to_string(), bytes.size(),
                                                    got ? got->to_string() : std::string("none")));
  return ObjectArchiveInnerFile{id, ObjectPackInnerFileData{std::move(bytes)}, std::move(meta)};
}

// An empty optional means that there is no further entry, which is not an error. The position is
// kept in objects_roll_, so get_object calls in between do not move it.
Result<std::optional<ObjectArchiveInnerFile>> ObjectArchiveLoader::next_object() {
  QUIL_TRY(auto e, objects_roll_.next_data());
  if (!e) return std::optional<ObjectArchiveInnerFile>();
  QUIL_TRY(auto f, finish_object(e->first, std::move(e->second)));
  return std::optional<ObjectArchiveInnerFile>(std::move(f));
}

Result<std::optional<ObjectArchiveInnerFile>> ObjectArchiveLoader::next_chunk() {
  QUIL_TRY(auto e, chunks_roll_.next_data());
  if (!e) return std::optional<ObjectArchiveInnerFile>();
  QUIL_TRY(auto f, finish_chunk(e->first, std::move(e->second)));
  return std::optional<ObjectArchiveInnerFile>(std::move(f));
}

// The data is checked against the id the caller asked for, while next_object uses the id that came
// with the entry.
Result<std::optional<ObjectArchiveInnerFile>> ObjectArchiveLoader::get_object(const ObjectId& id) {
  QUIL_TRY(auto e, objects_random_.get_data(id));
  if (!e) return std::optional<ObjectArchiveInnerFile>();
  QUIL_TRY(auto f, finish_object(id, std::move(*e)));
  return std::optional<ObjectArchiveInnerFile>(std::move(f));
}

Result<std::optional<ObjectArchiveInnerFile>> ObjectArchiveLoader::get_chunk(const ChunkId& id) {
  // Chunk packs are looked up by the object id form of the chunk id; finish_chunk converts it back
  // before comparing.
  QUIL_TRY(auto e, chunks_random_.get_data(id.object_id()));
  if (!e) return std::optional<ObjectArchiveInnerFile>();
  QUIL_TRY(auto f, finish_chunk(id.object_id(), std::move(*e)));
  return std::optional<ObjectArchiveInnerFile>(std::move(f));
}

}  // namespace quil_backup::archive
