#include <filesystem>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "device_test_support.h"
#include "quil_base/log/log.h"
#include "quil_util/device/builtin_devices.h"
#include "quil_util/device/local_device.h"

namespace sn_list_test {

namespace {

namespace fs = std::filesystem;
namespace objects = quil_base::objects;
namespace dev = quil_util::device;
using quil_base::ErrorCode;
using quil_base::base::ReleaseChannel;
using quil_base::log::Level;
using quil_base::log::ScopedCapture;
using quil_util::device_test::TempDir;
using quil_util::device_test::write_bytes;
using quil_util::device_test::write_text;

objects::Device device(std::string_view seed) { return *dev::builtin_device(seed, seed); }
objects::ObjectId id_of(const objects::Device& d) { return *d.calculate_id(); }
std::vector<uint8_t> bytes_of(const objects::Device& d) { return *d.encode_to_vec(); }

std::set<objects::ObjectId> ids(const dev::DeviceList& l) {
  std::set<objects::ObjectId> out;
  for (const auto& d : l) out.insert(id_of(d));
  return out;
}

// A Dir with the given object-map entries and (optionally) a body holding `stored`.
struct DirFixture {
  std::vector<std::pair<std::string, objects::InnerNode>> entries;
  std::optional<std::vector<std::pair<objects::ObjectId, std::vector<uint8_t>>>> stored;
  bool chunk_body = false;
};

std::vector<uint8_t> make_dir(const DirFixture& fixture) {
  objects::NDNObjectList list;
  for (const auto& [name, node] : fixture.entries) {
    list.object_map.emplace(objects::UncheckedInnerPath(name), objects::InnerNodeInfo{objects::Attributes{0}, node});
  }
  objects::DirDescContent desc;
  desc.obj_list = objects::NDNObjectInfo(std::move(list));
  objects::DirBuilder b(std::move(desc), objects::DirBodyContent{});
  b.owner(id_of(device("owner"))).create_time(std::nullopt);
  objects::Dir dir = std::move(b).build();
  if (!fixture.stored && !fixture.chunk_body) {
    dir.body.reset();
    return *dir.encode_to_vec();
  }
  objects::proto::DirBodyContentMessage msg;
  if (fixture.chunk_body) {
    msg.type = objects::proto::DirBodyContentType::Chunk;
    msg.chunk_id = std::vector<uint8_t>(32, 0);
  } else {
    msg.type = objects::proto::DirBodyContentType::ObjList;
    for (const auto& [id, bytes] : *fixture.stored) {
      objects::proto::DirObjListItemMessage item;
      item.obj_id.assign(id.as_bytes().begin(), id.as_bytes().end());
      item.value = bytes;
      msg.obj_list.push_back(std::move(item));
    }
  }
  auto out = dev::encode_dir(dir, msg, dev::kBuiltinObjectTime);
  EXPECT_TRUE(out) << out.error().to_string();
  return *out;
}

TEST(InstallerSnDir, ListEntriesAreTakenOthersIgnored) {
  auto a = device("sn-a"), b = device("sn-b"), c = device("sn-c"), d = device("sn-d");
  DirFixture fixture;
  fixture.entries = {{"list/" + id_of(a).to_string(), id_of(a)},
                  {"/list/" + id_of(b).to_string(), id_of(b)},
                  {"other/" + id_of(c).to_string(), id_of(c)},
                  {"list/", id_of(d)}};
  fixture.stored = {{{id_of(a), bytes_of(a)}, {id_of(b), bytes_of(b)}, {id_of(c), bytes_of(c)}, {id_of(d), bytes_of(d)}}};
  auto got = dev::parse_sn_dir(make_dir(fixture));
  ASSERT_TRUE(got) << got.error().to_string();
  EXPECT_EQ(ids(*got), (std::set{id_of(a), id_of(b), id_of(d)}));
}

TEST(InstallerSnDir, FaultsFailTheWholeParse) {
  auto a = device("sn-a"), b = device("sn-b");
  struct Case {
    const char* name;
    DirFixture fixture;
    ErrorCode code;
    std::string text;
  };
  std::vector<Case> cases = {
      {"stored bytes of another device",
       {{{"list/" + id_of(a).to_string(), id_of(a)}}, {{{id_of(a), bytes_of(b)}}}},
       ErrorCode::InvalidData,
       "sn device id not matched with configed in dir! dir="},
      {"no body", {{{"list/x", id_of(a)}}, std::nullopt}, ErrorCode::InvalidData, "dir body content not exists! id="},
      {"listed id not in body",
       {{{"list/x", id_of(a)}}, {{{id_of(b), bytes_of(b)}}}},
       ErrorCode::NotFound,
       "load sn item from dir body but not found! id="},
      {"stored bytes are no device",
       {{{"list/x", id_of(a)}}, {{{id_of(a), {1, 2, 3}}}}},
       ErrorCode::InvalidData,
       "invalid sn device object: dir="},
      {"node is a chunk",
       {{{"list/x", objects::InnerNode(objects::IndexInParentChunk{1, 2})}}, {{}}},
       ErrorCode::NotSupport,
       "dir desc inner node format for sn config not support! id="},
  };
  DirFixture chunk_body{{{"list/x", id_of(a)}}, std::nullopt, true};
  cases.push_back({"chunk body", chunk_body, ErrorCode::NotSupport, "dir body chunk content format for sn config not support! id="});
  for (const auto& c : cases) {
    ScopedCapture cap;
    auto got = dev::parse_sn_dir(make_dir(c.fixture));
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().code(), c.code) << c.name;
    EXPECT_TRUE(got.error().msg().starts_with(c.text)) << c.name << ": " << got.error().msg();
    EXPECT_EQ(cap.capture().count(c.text, Level::Error), 1u) << c.name;
  }
}

TEST(InstallerSnDir, NoListEntrySucceedsEvenWithoutBody) {
  DirFixture fixture{{{"other/x", id_of(device("x"))}}, std::nullopt};
  auto got = dev::parse_sn_dir(make_dir(fixture));
  ASSERT_TRUE(got) << got.error().to_string();
  EXPECT_TRUE(got->empty());
  EXPECT_FALSE(dev::parse_sn_dir(std::vector<uint8_t>{0, 9, 0}));
}

TEST(InstallerSnDir, BuiltinListsAreFixedPerChannel) {
  struct Case {
    ReleaseChannel channel;
    size_t count;
  };
  for (auto c : {Case{ReleaseChannel::Nightly, 2}, Case{ReleaseChannel::Beta, 3}, Case{ReleaseChannel::Stable, 0}}) {
    auto list = dev::load_builtin_sn_list(c.channel);
    EXPECT_EQ(ids(list).size(), c.count) << c.channel.to_string();
    // The same objects on every call: ids are stable across builds and runs.
    EXPECT_EQ(ids(list), ids(dev::load_builtin_sn_list(c.channel)));
    for (const auto& d : list) {
      const auto* key = &d.desc.public_key;
      EXPECT_TRUE(key->is_rsa());
      EXPECT_EQ(key->rsa_modulus_len(), 128u);
      EXPECT_FALSE(d.signs.desc_signs().has_value());
    }
  }
  auto nightly = ids(dev::load_builtin_sn_list(ReleaseChannel::Nightly));
  for (const auto& id : ids(dev::load_builtin_sn_list(ReleaseChannel::Beta))) EXPECT_EQ(nightly.count(id), 0u);
  // The directory object itself is unsigned and owned by the channel's repository device.
  auto bytes = dev::builtin_sn_dir("beta");
  ASSERT_TRUE(bytes);
  auto dir = objects::Dir::raw_decode(*bytes);
  ASSERT_TRUE(dir);
  EXPECT_EQ(dir->first.desc.owner, id_of(*dev::builtin_repo_device("beta")));
  EXPECT_FALSE(dir->first.desc.create_time.has_value());
}

class InstallerSnLocal : public testing::Test {
 protected:
  fs::path desc() const { return tmp_.path(); }
  TempDir tmp_;
};

TEST_F(InstallerSnLocal, FolderWithGoodCorruptAndOtherFiles) {
  auto good = device("local-sn");
  auto sub = device("local-sub");
  write_bytes(desc() / "sn" / "good.desc", bytes_of(good));
  write_text(desc() / "sn" / "bad.desc", "corrupt");
  write_text(desc() / "sn" / "notes.txt", "text");
  auto extra = bytes_of(sub);
  extra.insert(extra.end(), {9, 9, 9});  // bytes after the object are ignored
  write_bytes(desc() / "sn" / "deeper" / "SUB.DESC", extra);
  ScopedCapture cap;
  auto list = dev::load_local_sn_list(desc());
  EXPECT_EQ(ids(list), (std::set{id_of(good), id_of(sub)}));
  EXPECT_EQ(cap.capture().count("invalid local device object: file=" + (desc() / "sn" / "bad.desc").string(), Level::Error),
            1u);
  EXPECT_EQ(cap.capture().count("not desc file: " + (desc() / "sn" / "notes.txt").string(), Level::Debug), 1u);
}

TEST_F(InstallerSnLocal, FallsBackToBuiltinWhenNothingUsableIsLocal) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> setup;
    bool error_line;
  };
  const std::vector<Case> cases = {
      {"nothing", [](const fs::path&) {}, false},
      {"empty sn folder hides sn.desc",
       [](const fs::path& d) {
         fs::create_directories(d / "sn");
         write_bytes(d / "sn.desc", bytes_of(device("file-sn")));
       },
       false},
      {"corrupt sn.desc", [](const fs::path& d) { write_text(d / "sn.desc", "corrupt"); }, true},
  };
  const auto builtin = ids(dev::load_builtin_sn_list(ReleaseChannel::Beta));
  for (const auto& c : cases) {
    TempDir tmp;
    c.setup(tmp.path());
    ScopedCapture cap;
    dev::SnListSource source(tmp.path(), ReleaseChannel::Beta);
    EXPECT_EQ(ids(source.get()), builtin) << c.name;
    EXPECT_EQ(cap.capture().count("invalid local device object", Level::Error), c.error_line ? 1u : 0u) << c.name;
  }
}

TEST_F(InstallerSnLocal, LocalListIsKeptOnceFound) {
  auto sn = device("file-sn");
  write_bytes(desc() / "sn.desc", bytes_of(sn));
  dev::SnListSource source(desc(), ReleaseChannel::Beta);
  EXPECT_EQ(ids(source.get()), std::set{id_of(sn)});
  fs::remove(desc() / "sn.desc");
  EXPECT_EQ(ids(source.get()), std::set{id_of(sn)});
}

TEST(InstallerBuiltinKey, SeededKeyIsStableDistinctAndValidRsa) {
  auto a1 = dev::seeded_rsa1024_public_key("seed-a");
  auto a2 = dev::seeded_rsa1024_public_key("seed-a");
  auto b = dev::seeded_rsa1024_public_key("seed-b");
  ASSERT_TRUE(a1 && a2 && b);
  EXPECT_TRUE(*a1 == *a2);
  EXPECT_FALSE(*a1 == *b);
  ASSERT_EQ(a1->rsa_modulus_len(), 128u);

  // openssl reads the public key and reports a 1024-bit modulus with exponent 65537.
  if (std::system("command -v openssl >/dev/null 2>&1") != 0) GTEST_SKIP() << "openssl not installed";
  TempDir tmp;
  auto der = a1->rsa_der();
  write_bytes(tmp.path() / "pub.der", std::vector<uint8_t>(der.begin(), der.end()));
  const std::string out = (tmp.path() / "out.txt").string();
  const std::string cmd = "openssl rsa -RSAPublicKey_in -inform DER -in " + (tmp.path() / "pub.der").string() +
                          " -noout -text > " + out + " 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  auto text = quil_util::device_test::read_bytes(out);
  std::string s(text.begin(), text.end());
  EXPECT_NE(s.find("Public-Key: (1024 bit)"), std::string::npos) << s;
  EXPECT_NE(s.find("Exponent: 65537"), std::string::npos) << s;
}

}  // namespace

}  // namespace sn_list_test
