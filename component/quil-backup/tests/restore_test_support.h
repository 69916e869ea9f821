/*
 * Builds one known archive and later compares a restored root with it. build_standard generates
 * the content, hands a JSON layout to the python builder and keeps the same content in an Archive;
 * after the restore, expect_restored opens the stores afresh from disk and checks them against
 * that record. The expected values therefore come from the input and not from the restore code.
 * The commands run through a shell and need python and the sqlite3 tool.
 */
#pragma once
// Helpers of the restore tests: an archive with objects, chunks and key data (a file
// and a folder) built by the independent python builder, and the checks that a root
// folder holds what the archive restores into it.
#include <sys/stat.h>

#include <set>

#include "backup_test_support.h"
#include "quil_chunk_cache/chunk_cache.h"
#include "quil_noc/blob/blob.h"

namespace restore_test {

using backup_test::build_archive;
using backup_test::bytes;
using backup_test::hex;
using backup_test::make_device;
using backup_test::read_text;
using backup_test::write_text;
namespace fs = std::filesystem;
using backup_test::Bytes;
using backup_test::TestObject;

inline Bytes pattern(size_t n, uint8_t seed) {
  Bytes v(n);
  // Without the xor the bytes would repeat every 256 positions. With seed 3, byte 0 is 3 while
  // byte 256 is 3 ^ 1 = 2. The seed shifts the whole sequence, so equal lengths with different
  // seeds give different chunks.
  for (size_t i = 0; i < n; ++i) v[i] = uint8_t((i * 31 + seed) ^ (i >> 8));
  return v;
}

// A zip (built by python's zipfile) of the given name -> text members.
inline Bytes python_zip(const std::vector<std::pair<std::string, std::string>>& members, const fs::path& scratch) {
  // Starting from an array makes an empty member list [] and not null, which the script could not
  // loop over. Pairs, unlike object keys, keep the given order.
  nlohmann::json j = nlohmann::json::array();
  for (const auto& [n, t] : members) j.push_back({n, t});
  // The file names are fixed, so a later call with the same scratch folder overwrites them. That
  // works because the zip is read into memory before returning, but two calls must not share a
  // folder at the same time.
  const auto layout = scratch / "zip_members.json";
  const auto out = scratch / "members.zip";
  write_text(layout, j.dump());
  // The script and both paths stand in single quotes for the shell, so the paths must not contain
  // one. Names are written to the zip as given, which lets a test create members that point
  // outside their folder.
  const std::string cmd = std::string(QUIL_PYTHON) +
                          " -c 'import json,sys,zipfile\nz=zipfile.ZipFile(sys.argv[2],\"w\",zipfile.ZIP_DEFLATED)\n"
                          "[z.writestr(n,t) for n,t in json.load(open(sys.argv[1]))]\nz.close()' '" +
                          layout.string() + "' '" + out.string() + "'";
  // ASSERT cannot be used in a function that returns a value, so a failed command is recorded and
  // the code goes on.
  EXPECT_EQ(quil_testing::run(cmd), 0);
  auto s = read_text(out);
  return Bytes(s.begin(), s.end());
}

// What went into an archive, kept for comparison after the restore.
struct Archive {
  std::vector<TestObject> objects;
  std::vector<Bytes> chunks;
  std::vector<std::pair<std::string, std::string>> key_files;  // path below the root -> content
  std::set<std::string> key_chunks;                             // base58 ids
  nlohmann::json summary;
};

// Objects over two packs, chunks in one, key data: two files and a folder (zip).
inline Archive build_standard(const fs::path& out, const fs::path& scratch, size_t chunk_count = 3,
                              std::optional<std::string> password = std::nullopt) {
  Archive a;
  for (int i = 0; i < 3; ++i) a.objects.push_back(make_device("restore-obj" + std::to_string(i)));
  // The default three chunks are 1000, 4000 and 7000 bytes long with seeds 1, 2 and 3, so no two
  // share an id.
  for (size_t i = 0; i < chunk_count; ++i) a.chunks.push_back(pattern(1000 + 3000 * i, uint8_t(i + 1)));
  auto entry = [](const TestObject& o) {
    return nlohmann::json{{"id", hex(o.id.as_slice())}, {"data", hex(o.raw)}, {"meta", nullptr}};
  };
  nlohmann::json chunk_entries = nlohmann::json::array();
  for (const auto& c : a.chunks) chunk_entries.push_back({{"data", hex(c)}, {"meta", nullptr}});
  // The entry for the folder itself comes after a file inside it, so unpacking must cope with a
  // folder that already exists.
  const Bytes dir_zip = python_zip({{"a.txt", "alpha"}, {"sub/b.txt", "beta"}, {"sub/", ""}}, scratch);
  // The first two contents are repeated in the layout below, and the last two in the zip above;
  // they must be changed together.
  a.key_files = {{"etc/desc/device.desc", "device-desc-bytes"},
                 {"etc/desc/device.sec", "secret-key-bytes"},
                 {"etc/extra/a.txt", "alpha"},
                 {"etc/extra/sub/b.txt", "beta"}};
  auto dev = make_device("archive-device");
  // One object pack is deflated and the other stored, so a single restore reads both methods.
  nlohmann::json layout = {
      {"id", "archive-r"},
      {"device_id", hex(dev.id.as_slice())},
      {"password", password ? nlohmann::json(*password) : nlohmann::json(nullptr)},
      {"data_folder", "packs"},
      {"object_packs",
       {{{"name", "objects-0.zip"}, {"method", "deflate"}, {"entries", {entry(a.objects[0]), entry(a.objects[1])}}},
        {{"name", "objects-1.zip"}, {"method", "stored"}, {"entries", {entry(a.objects[2])}}}}},
      {"chunk_packs", {{{"name", "chunks-0.zip"}, {"method", "stored"}, {"entries", chunk_entries}}}},
      {"key_data",
       {{{"local_path", "etc/desc/device.desc"}, {"data_type", "File"}, {"data", hex(bytes("device-desc-bytes"))}},
        {{"local_path", "etc/desc/device.sec"}, {"data_type", "File"}, {"data", hex(bytes("secret-key-bytes"))}},
        {{"local_path", "etc/extra"}, {"data_type", "Dir"}, {"data", hex(dir_zip)}}}},
  };
  a.summary = build_archive(layout, out);
  // The ids are taken from the builder's answer, so they do not depend on the chunk id code under
  // test.
  for (const auto& k : a.summary["key_data"]) a.key_chunks.insert(k.get<std::string>());
  return a;
}

// Keeps the permission bits only. A file that cannot be examined gives 0, which fails a comparison
// with 0600.
inline uint32_t mode_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

// The blob store, chunk cache, tracker database and key files under `root` hold the
// archive; the tracker rows are read with the sqlite3 tool.
inline void expect_restored(const Archive& a, const fs::path& root, const fs::path& tracker_root,
                            const std::string& isolate = "") {
  // The blob store takes a finished path, so the isolate level is added here; the chunk cache
  // below takes the isolate as an argument.
  fs::path blob_base = root / "data";
  if (!isolate.empty()) blob_base /= isolate;
  auto blob = quil_noc::blob::create_blob_storage(blob_base / "named-object-cache");
  ASSERT_TRUE(blob);
  for (const auto& o : a.objects) {
    auto got = (*blob)->get_object(o.id);
    ASSERT_TRUE(got) << got.error().to_string();
    ASSERT_TRUE(*got) << "object missing: " << o.id.to_string();
    EXPECT_EQ((*got)->object_raw, o.raw);
    // Decoding shows that the stored bytes really produce this id, not just that they were filed
    // under it.
    auto decoded = quil_noc::NONObjectInfo::new_from_object_raw((*got)->object_raw);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->object_id, o.id);
  }
  auto cache = quil_chunk_cache::create_chunk_cache(root / "data", isolate);
  ASSERT_TRUE(cache);
  // Appending an empty part adds no folder level, so without an isolate this is
  // data/tracker-cache/data.db.
  const fs::path db = tracker_root / "data" / (isolate.empty() ? "" : isolate) / "tracker-cache" / "data.db";
  ASSERT_TRUE(fs::exists(db)) << db;
  auto rows = quil_testing::command_output("sqlite3 -separator '|' '" + db.string() +
                                           "' 'select id,pos,pos_type,direction,flags from tracker order by id'");
  ASSERT_TRUE(rows);
  std::set<std::string> row_set;
  // Splits the output into lines. The last line may lack a newline, in which case it ends at the
  // end of the text; empty lines are skipped.
  for (size_t s = 0, e; s < rows->size(); s = e + 1) {
    e = rows->find('\n', s);
    if (e == std::string::npos) e = rows->size();
    if (e > s) row_set.insert(rows->substr(s, e - s));
  }
  size_t stored = 0;
  for (const auto& c : a.chunks) {
    const auto id = *quil_base::objects::ChunkId::calculate(c);
    auto got = (*cache)->get_chunk(id, quil_chunk_cache::kChunkTypeMem);
    ASSERT_TRUE(got) << id.to_string();
    EXPECT_EQ(std::move(**got).into_vec(), c);
    // The fields follow the column order of the select: id, pos, pos_type, direction, flags.
    EXPECT_TRUE(row_set.contains(id.to_string() + "|ChunkManager|4|3|0")) << id.to_string();
    ++stored;
  }
  // Each chunk's row was found above, so equal counts mean the tracker holds no other row, such as
  // one for a key data chunk.
  EXPECT_EQ(row_set.size(), stored) << *rows;
  for (const auto& k : a.key_chunks) {
    auto id = quil_base::objects::ChunkId::from_str(k);
    ASSERT_TRUE(id);
    EXPECT_FALSE(*(*cache)->exist(*id)) << "key data chunk stored as a chunk";
  }
  for (const auto& [path, content] : a.key_files) {
    EXPECT_EQ(read_text(root / path), content) << path;
    // Files unpacked from the folder must have the same private mode as the single key files.
    EXPECT_EQ(mode_of(root / path), 0600u) << path;
  }
}

}  // namespace restore_test
