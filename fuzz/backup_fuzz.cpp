// Feeds arbitrary bytes to the backup archive readers. The first byte picks the reader:
// the index JSON (whatever loads must write out and read back equal, and its meta value
// is read as a Uni meta), the pack entry meta record, the pack entry names, and the zip
// pack reader over the bytes as a whole pack file (every entry enumerated, looked up by
// its id and read, under the entry size limit).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "quil_backup/archive/index.h"
#include "quil_backup/object_pack/zip/reader.h"
#include "quil_base/log/log.h"
#include "quil_base/objects/archive_file_meta.h"

namespace {

using namespace quil_backup;

void fuzz_index(std::string_view text) {
  auto idx = archive::ObjectArchiveIndex::from_json_text(text);
  if (!idx) return;
  auto back = archive::ObjectArchiveIndex::from_json_text(idx->to_json().dump());
  if (!back || !(*back == *idx)) std::abort();
  (void)idx->debug_string();
  if (idx->meta) {
    auto meta = archive::ObjectArchiveMeta::from_json(*idx->meta);
    if (meta) {
      auto again = archive::ObjectArchiveMeta::from_json(nlohmann::json::parse(meta->to_json().dump()));
      if (!again || !(*again == *meta)) std::abort();
    }
  }
}

void fuzz_meta(std::span<const uint8_t> bytes) {
  auto m = quil_base::objects::ObjectArchiveFileMeta::raw_decode(bytes);
  (void)m;
}

void fuzz_name(std::string_view name) {
  auto text = object_pack::id_text_of_entry_name(name);
  (void)object_pack::is_relative_name(name);
  if (!text) return;
  auto id = quil_base::objects::ObjectId::from_str(*text);
  if (!id) return;
  // A name made from an id reads back to the same id.
  auto again = object_pack::id_text_of_entry_name(object_pack::entry_name_of(*id));
  if (!again || *again != id->to_base36()) std::abort();
}

void fuzz_zip(std::span<const uint8_t> bytes) {
  object_pack::zip::ZipObjectPackReader r("fuzz.zip", std::make_unique<object_pack::zip::MemorySource>(bytes));
  if (!r.open()) return;
  for (int i = 0; i < 64; ++i) {
    auto e = r.next_data();
    if (e && !*e) break;
    if (e && *e) {
      auto again = r.get_data((*e)->first);
      if (!again) continue;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  quil_base::log::set_max_level(quil_base::log::Level::Off);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::span<const uint8_t> rest(data + 1, size - 1);
  const std::string_view text(reinterpret_cast<const char*>(rest.data()), rest.size());
  switch (data[0] % 4) {
    case 0: fuzz_index(text); break;
    case 1: fuzz_meta(rest); break;
    case 2: fuzz_name(text); break;
    default: fuzz_zip(rest); break;
  }
  return 0;
}
