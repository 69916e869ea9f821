#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "backup_test_support.h"
#include "quil_backup/archive/loader.h"
#include "quil_backup/data/local_loader.h"

namespace archive_loader_test {

using namespace backup_test;
using namespace quil_backup::archive;
using quil_backup::data::LocalDataLoader;
using quil_base::ErrorCode;
using quil_base::objects::ChunkId;
using quil_base::objects::ObjectId;

namespace {

struct Fixture {
  std::vector<TestObject> objects;
  std::vector<Bytes> chunks;
  nlohmann::json layout;
};

Bytes pattern(size_t n, uint8_t seed) {
  Bytes v(n);
  for (size_t i = 0; i < n; ++i) v[i] = uint8_t(i * 31 + seed);
  return v;
}

// Three objects over two packs (deflate and bzip2), three chunks (stored), key data.
Fixture make_fixture(std::optional<std::string> password) {
  Fixture f;
  for (int i = 0; i < 3; ++i) f.objects.push_back(make_device("obj" + std::to_string(i)));
  f.chunks = {pattern(1000, 1), pattern(70000, 2), Bytes{}};
  auto dev = make_device("archive-device");
  auto entry = [](const TestObject& o, nlohmann::json meta) {
    return nlohmann::json{{"id", hex(o.id.as_slice())}, {"data", hex(o.raw)}, {"meta", meta}};
  };
  f.layout = {
      {"id", "archive-1"},
      {"device_id", hex(dev.id.as_slice())},
      {"password", password ? nlohmann::json(*password) : nlohmann::json(nullptr)},
      {"data_folder", "packs"},
      {"object_packs",
       {{{"name", "objects-0.zip"},
         {"method", "deflate"},
         {"entries", {entry(f.objects[0], {{"f1", 5}, {"f2", 1ull << 40}, {"f6", ""}}), entry(f.objects[1], nullptr)}}},
        {{"name", "objects-1.zip"}, {"method", "bzip2"}, {"entries", {entry(f.objects[2], {{"f5", 1}, {"f6", "x"}})}}}}},
      {"chunk_packs",
       {{{"name", "chunks-0.zip"},
         {"method", "stored"},
         {"entries",
          {{{"data", hex(f.chunks[0])}, {"meta", {{"f3", 9}}}},
           {{"data", hex(f.chunks[1])}, {"meta", nullptr}},
           {{"data", hex(f.chunks[2])}, {"meta", nullptr}}}}}}},
      {"key_data", {{{"local_path", "etc/desc/device.desc"}, {"data_type", "File"}, {"data", hex(bytes("key!"))}}}},
  };
  return f;
}

std::vector<ObjectArchiveInnerFile> drain(ObjectArchiveLoader& l, bool chunks) {
  std::vector<ObjectArchiveInnerFile> out;
  for (;;) {
    auto r = chunks ? l.next_chunk() : l.next_object();
    EXPECT_TRUE(r) << r.error().to_string();
    if (!r || !*r) return out;
    out.push_back(std::move(**r));
  }
}

void edit_index(const fs::path& root, const std::function<void(nlohmann::json&)>& fn) {
  auto j = nlohmann::json::parse(read_text(root / "index"));
  fn(j);
  write_text(root / "index", j.dump());
}

}  // namespace

class ArchiveLoaderTest : public ::testing::TestWithParam<bool> {};

TEST_P(ArchiveLoaderTest, OpensVerifiesAndEnumeratesAnIndependentlyBuiltArchive) {
  const bool encrypted = GetParam();
  const std::optional<std::string> pw = encrypted ? std::optional<std::string>("pässword") : std::nullopt;
  const auto dir = fresh_dir("loader");
  auto f = make_fixture(pw);
  auto summary = build_archive(f.layout, dir / "a");
  auto loader = ObjectArchiveLoader::load(dir / "a", pw);
  ASSERT_TRUE(loader) << loader.error().to_string();
  EXPECT_EQ(loader->index().crypto, encrypted ? ObjectArchiveCryptoMode::AES : ObjectArchiveCryptoMode::None);

  auto v = loader->verify();
  ASSERT_TRUE(v);
  EXPECT_TRUE(v->valid);
  EXPECT_EQ(v->objects.files.size(), 2u);
  EXPECT_EQ(v->chunks.files.size(), 1u);

  auto objects = drain(*loader, false);
  ASSERT_EQ(objects.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(objects[i].id, f.objects[i].id);
    EXPECT_EQ(*objects[i].buffer(), f.objects[i].raw);
  }
  ASSERT_TRUE(objects[0].meta);
  EXPECT_EQ(objects[0].meta->object_id, f.objects[0].id);
  EXPECT_EQ(objects[0].meta->u32_value, 5u);
  EXPECT_EQ(objects[0].meta->first_u64, 1ull << 40);
  EXPECT_EQ(objects[0].meta->text, std::optional<std::string>(""));
  EXPECT_FALSE(objects[1].meta);
  EXPECT_EQ(objects[2].meta->kind, quil_base::objects::ArchiveFileMetaKind::Kind1);
  EXPECT_EQ(objects[2].meta->text, std::optional<std::string>("x"));

  auto chunks = drain(*loader, true);
  ASSERT_EQ(chunks.size(), 4u);  // three chunks and the key data
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(chunks[i].chunk_id().to_string(), summary["chunks"][i].get<std::string>());
    EXPECT_EQ(*chunks[i].buffer(), f.chunks[i]);
  }
  EXPECT_EQ(chunks[0].meta->second_u64, 9u);
  EXPECT_FALSE(loader->next_chunk().value());  // stays at the end

  // Lookups by id, a missing chunk, and a rewind.
  auto one = loader->get_object(f.objects[2].id);
  ASSERT_TRUE(one && *one);
  EXPECT_EQ(*(*one)->buffer(), f.objects[2].raw);
  auto key_chunk = ChunkId::from_str(summary["key_data"][0].get<std::string>()).value();
  auto kd = loader->get_chunk(key_chunk);
  ASSERT_TRUE(kd && *kd);
  EXPECT_EQ(*(*kd)->buffer(), bytes("key!"));
  auto none = loader->get_chunk(ChunkId::calculate(bytes("not there")).value());
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  loader->reset_objects();
  EXPECT_EQ((*loader->next_object())->id, f.objects[0].id);

  auto meta = ObjectArchiveMeta::from_json(*loader->index().meta);
  ASSERT_TRUE(meta) << meta.error();
  EXPECT_EQ(meta->object.meta.data.objects.count, 3u);
  EXPECT_EQ(meta->key_data[0].local_path, "etc/desc/device.desc");
  fs::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(PlainAndAes, ArchiveLoaderTest, ::testing::Bool());

TEST(ArchiveLoader, PasswordRules) {
  const auto dir = fresh_dir("password");
  build_archive(make_fixture("right").layout, dir / "aes");
  build_archive(make_fixture(std::nullopt).layout, dir / "plain");
  struct Case {
    std::string name, folder;
    std::optional<std::string> pw;
    ErrorCode code;
    std::string prefix;
  } cases[] = {
      {"wrong password", "aes", "wrong", ErrorCode::Unmatch, "decrypt device_id"},
      {"no password", "aes", std::nullopt, ErrorCode::InvalidParam, "password required! crypto mode=AES"},
  };
  for (const auto& c : cases) {
    auto r = ObjectArchiveLoader::load(dir / c.folder, c.pw);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().code(), c.code) << c.name;
    EXPECT_TRUE(r.error().msg().starts_with(c.prefix)) << c.name << ": " << r.error().msg();
  }
  // A plain archive plays no part in a password: an app that always sends one restores
  // it all the same.
  for (std::optional<std::string> pw : {std::optional<std::string>("right"), std::optional<std::string>("anything"),
                                        std::optional<std::string>()}) {
    auto plain = ObjectArchiveLoader::load(dir / "plain", pw);
    ASSERT_TRUE(plain) << pw.value_or("<none>") << ": " << plain.error().to_string();
    auto first = plain->next_object();
    ASSERT_TRUE(first) << first.error().to_string();
    EXPECT_TRUE(first->has_value());
  }
  edit_index(dir / "aes", [](nlohmann::json& j) { j.erase("en_device_id"); });
  auto no_en = ObjectArchiveLoader::load(dir / "aes", "right");
  ASSERT_FALSE(no_en);
  EXPECT_EQ(no_en.error().code(), ErrorCode::InvalidData);
  EXPECT_EQ(no_en.error().msg(), "password required but en_device_id field is none!");
  fs::remove_all(dir);
}

TEST(ArchiveLoader, DamagedOrUnsafeArchivesAreRefused) {
  const auto dir = fresh_dir("damaged");
  const auto layout = make_fixture(std::nullopt).layout;
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> damage;
    ErrorCode code;
    std::string fragment;
  } cases[] = {
      {"flipped byte",
       [](const fs::path& root) {
         auto p = root / "packs" / "objects-0.zip";
         auto s = read_text(p);
         s[s.size() / 2] = char(s[s.size() / 2] ^ 0x01);
         write_text(p, s);
       },
       ErrorCode::Unmatch, "mismatched pack file hash, expected="},
      {"truncated pack",
       [](const fs::path& root) { fs::resize_file(root / "packs" / "chunks-0.zip", 100); },
       ErrorCode::Unmatch, "mismatched pack file length, expected="},
      {"missing pack", [](const fs::path& root) { fs::remove(root / "packs" / "objects-1.zip"); },
       ErrorCode::NotFound, "object pack file not exists or invalid file! file="},
      {"parent pack name",
       [](const fs::path& root) { edit_index(root, [](nlohmann::json& j) { j["object_files"][0]["name"] = "../x"; }); },
       ErrorCode::InvalidData, "invalid pack file name in archive index! name=../x"},
      {"absolute pack name",
       [](const fs::path& root) { edit_index(root, [](nlohmann::json& j) { j["chunk_files"][0]["name"] = "/etc/passwd"; }); },
       ErrorCode::InvalidData, "invalid pack file name in archive index! name=/etc/passwd"},
      {"backslash pack name",
       [](const fs::path& root) { edit_index(root, [](nlohmann::json& j) { j["chunk_files"][0]["name"] = "a\\b"; }); },
       ErrorCode::InvalidData, "invalid pack file name"},
      {"escaping data folder",
       [](const fs::path& root) { edit_index(root, [](nlohmann::json& j) { j["data_folder"] = "packs/../.."; }); },
       ErrorCode::InvalidData, "invalid data folder in archive index! data_folder=packs/../.."},
  };
  for (const auto& c : cases) {
    const auto root = dir / ("a_" + std::to_string(&c - cases));
    build_archive(layout, root);
    c.damage(root);
    auto r = ObjectArchiveLoader::load(root, std::nullopt);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().code(), c.code) << c.name;
    EXPECT_NE(r.error().msg().find(c.fragment), std::string::npos) << c.name << ": " << r.error().msg();
  }
  fs::remove_all(dir);
}

TEST(ArchiveLoader, EntriesThatAreNotTheirIdsAreErrorsAndTheNextEntryFollows) {
  const auto dir = fresh_dir("mismatch");
  auto a = make_device("a"), b = make_device("b"), c = make_device("c");
  auto dev = make_device("archive-device");
  nlohmann::json layout = {
      {"device_id", hex(dev.id.as_slice())},
      {"object_packs",
       {{{"name", "o.zip"},
         {"entries",
          {{{"id", hex(a.id.as_slice())}, {"data", hex(b.raw)}},
           {{"id", hex(b.id.as_slice())}, {"data", hex(b.raw)}, {"meta", {{"f1", 1}}}},
           {{"id", hex(c.id.as_slice())}, {"data", hex(c.raw)}}}}}}},
  };
  build_archive(layout, dir / "a");
  auto loader = ObjectArchiveLoader::load(dir / "a", std::nullopt);
  ASSERT_TRUE(loader) << loader.error().to_string();
  auto first = loader->next_object();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().code(), ErrorCode::InvalidData);
  EXPECT_TRUE(first.error().msg().starts_with("object data id unmatched! object=" + a.id.to_string()));
  EXPECT_EQ((*loader->next_object())->id, b.id);
  EXPECT_EQ((*loader->next_object())->id, c.id);
  EXPECT_FALSE(loader->get_object(a.id));
  fs::remove_all(dir);
}

TEST(LocalDataLoader, SharedBehindOneLock) {
  const auto dir = fresh_dir("local");
  auto f = make_fixture(std::nullopt);
  build_archive(f.layout, dir / "a");
  auto dl = LocalDataLoader::new_loader(dir / "a", std::nullopt);
  ASSERT_TRUE(dl) << dl.error().to_string();
  auto loader = *dl;
  ASSERT_TRUE(loader->meta());

  // Two threads enumerating at once never get the same object.
  std::vector<ObjectId> got[2];
  std::thread t[2];
  for (int i = 0; i < 2; ++i)
    t[i] = std::thread([&, i] {
      for (;;) {
        auto r = loader->next_object();
        if (!r || !*r) return;
        got[i].push_back((*r)->id);
      }
    });
  for (auto& th : t) th.join();
  std::set<ObjectId> all(got[0].begin(), got[0].end());
  all.insert(got[1].begin(), got[1].end());
  EXPECT_EQ(got[0].size() + got[1].size(), 3u);
  EXPECT_EQ(all.size(), 3u);

  // A lookup does not move the enumeration.
  loader->reset_objects();
  ASSERT_TRUE(loader->next_object());
  ASSERT_TRUE(loader->get_chunk(ChunkId::calculate(f.chunks[1]).value()).value());
  EXPECT_EQ((*loader->next_object())->id, f.objects[1].id);

  // Pack files changed after opening show in a later verification.
  write_text(dir / "a" / "packs" / "chunks-0.zip", "changed");
  auto v = loader->verify();
  ASSERT_TRUE(v);
  EXPECT_FALSE(v->valid);
  EXPECT_FALSE(v->chunks.files[0].second);

  fs::remove_all(dir / "a");
  build_archive(f.layout, dir / "a");
  edit_index(dir / "a", [](nlohmann::json& j) { j.erase("meta"); });
  auto no_meta = LocalDataLoader::new_loader(dir / "a", std::nullopt);
  ASSERT_TRUE(no_meta);
  auto m = (*no_meta)->meta();
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().code(), ErrorCode::NotFound);
  EXPECT_TRUE(m.error().msg().starts_with("load meta info from index but not exists! index=ObjectArchiveIndex { id: \"archive-1\""));
  EXPECT_EQ((*no_meta)->index().id, "archive-1");
  fs::remove_all(dir);
}

}  // namespace archive_loader_test
