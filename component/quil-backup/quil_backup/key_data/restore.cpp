/*
 * Restores key data entries by fetching each one's chunk from the loader and handing the content
 * to the restorer. An entry of type File passes its chunk on as it is; any other type is read as a
 * zip held in memory, checked in a first pass over its members and written in a second. Failures
 * are logged here with the file and chunk or inner name where known, and end the run. The status
 * manager hears of an entry only after all of it is written.
 */
#include "quil_backup/key_data/restore.h"

#include "quil_backup/object_pack/zip/zip_archive.h"
#include "quil_base/base/debug_text.h"
#include "quil_backup/failure.h"
#include "quil_base/log/log.h"

namespace quil_backup::key_data {
namespace {

constexpr std::string_view kLogTarget = "quil_backup::key_data::restore";
using quil_base::Error;
using quil_base::ErrorCode;

// The default argument is evaluated where fail is called, so the log names the failing line. It
// has to be handed on, because the default of fail_logged would name this wrapper instead.
std::unexpected<quil_base::Error> fail(quil_base::ErrorCode code, std::string msg,
                                       std::source_location where = std::source_location::current()) {
  return fail_logged(kLogTarget, code, std::move(msg), where);
}

}  // namespace

std::string debug_string(const KeyDataMeta& m) {
  return fmt::format("KeyDataMeta {{ local_path: \"{}\", data_type: {}, chunk_id: {} }}", m.local_path,
                     archive::name_of(m.data_type), m.chunk_id.to_string());
}

// Nothing is undone on failure: if the third of five entries fails, the first two stay restored
// and counted, and the last two are not tried.
Result<void> KeyDataRestorer::run() {
  for (const auto& e : key_data_) {
    QLOG_INFO("will restore key data: {}", debug_string(e));
    QUIL_TRY_VOID(restore_key_data(e));
    status_->on_key_data_restored();
  }
  QLOG_INFO("restore all key data complete!");
  return {};
}

Result<void> KeyDataRestorer::restore_key_data(const KeyDataMeta& meta) {
  const std::string cid = meta.chunk_id.to_string();
  auto got = loader_->get_chunk(meta.chunk_id);
  // The loader's error code is kept, so callers can still tell the cause; only the text gains the
  // file and chunk.
  if (!got)
    return fail(got.error().code(), fmt::format("restore key data but load chunk failed! file={}, chunk={}, {}",
                                                meta.local_path, cid, got.error().to_string()));
  // The outer Result was good, but the optional inside is empty: the archive answered and has no
  // such chunk.
  if (!*got)
    return fail(ErrorCode::NotFound,
                fmt::format("restore key data but chunk not found! file={}, chunk={}", meta.local_path, cid));
  auto entry = std::move(**got);

  if (meta.data_type == archive::KeyDataType::File) {
    // The data goes on without into_buffer, so an entry that holds a stream is not gathered in
    // memory here.
    if (auto r = restorer_->restore_file(meta.local_path, std::move(entry.data)); !r)
      return fail(r.error().code(), fmt::format("restore key data file failed! file={}, chunk={}, {}",
                                                meta.local_path, cid, r.error().to_string()));
    return {};
  }

  // The zip is opened from memory, so the chunk is read whole first. A stream longer than
  // kMaxEntrySize is refused here, and that error passes on without the file and chunk added.
  QUIL_TRY(auto bytes, std::move(entry.data).into_buffer());
  // bytes is declared before zip and so outlives it. Keep that order, as the source is built from
  // bytes.
  auto zip = object_pack::zip::ZipArchive::open(std::make_unique<object_pack::zip::MemorySource>(bytes));
  if (!zip)
    return fail(ErrorCode::InvalidData, fmt::format("load chunk as zip dir failed! file={}, chunk={}, {}",
                                                    meta.local_path, cid, zip.error()));
  const auto& entries = zip->entries();
  // The count covers folder entries too, although they are skipped below.
  if (entries.size() > kMaxDirEntries)
    return fail(ErrorCode::OutOfLimit, fmt::format("key data zip holds too many files! zip={}, chunk={}, files={}",
                                                   meta.local_path, cid, entries.size()));
  // Such entries have no content to write, so a folder that is empty in the zip leads to no call
  // of the restorer.
  auto is_folder = [](const std::string& name) { return name.ends_with('/') || name.ends_with('\\'); };
  // Every member's name and size is checked before the first one is written: a folder
  // is restored whole or refused with nothing of it written.
  uint64_t total = 0;
  for (const auto& ze : entries) {
    if (is_folder(ze.name)) continue;
    if (!restore::is_safe_inner_path(ze.name))
      return fail(ErrorCode::InvalidData,
                  fmt::format("invalid zip file name! zip={}, inner_file={}", meta.local_path, ze.name));
    total += ze.uncompressed_size;
    // Both limits are needed. Five members of 60 MiB each pass the 64 MiB limit, but the fifth
    // brings total to 300 MiB, above 256 MiB. The member limit also catches a size so large that
    // adding it would wrap total.
    if (ze.uncompressed_size > kMaxDirMember || total > kMaxDirTotal)
      return fail(ErrorCode::OutOfLimit,
                  fmt::format("key data zip file too large! zip={}, chunk={}, inner_file={}, len={}", meta.local_path,
                              cid, ze.name, ze.uncompressed_size));
  }
  for (size_t i = 0; i < entries.size(); ++i) {
    const auto& ze = entries[i];
    if (is_folder(ze.name)) continue;
    // The index i counts folder entries as well, because read takes the position in the full entry
    // list.
    auto content = zip->read(i, kMaxDirMember);
    if (!content)
      return fail(ErrorCode::IoError, fmt::format("read zip file to buffer failed! zip={}, chunk={}, inner_file={}, {}",
                                                  meta.local_path, cid, ze.name, content.error()));
    // The limits above were checked against the declared sizes, so content of another length is
    // refused before it is written.
    if (content->size() != ze.uncompressed_size)
      return fail(ErrorCode::IoError, fmt::format("read zip file but length unmatch! zip={}, file={}, len={}, got={}",
                                                  meta.local_path, ze.name, ze.uncompressed_size, content->size()));
    // The member's own subfolders are kept: local_path "cfg" and member "a/b.txt" give
    // "cfg/a/b.txt".
    const std::string path = meta.local_path + "/" + ze.name;
    object_pack::ObjectPackInnerFileData data{std::move(*content)};
    if (auto r = restorer_->restore_file(path, std::move(data)); !r)
      return fail(r.error().code(), fmt::format("restore key data file failed! zip={}, chunk={}, file={}, {}",
                                                meta.local_path, cid, path, r.error().to_string()));
  }
  return {};
}

}  // namespace quil_backup::key_data
