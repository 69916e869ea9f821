// The application downloader's checks on what the meta chain answers (a DecApp or an
// AppList filed under an id must be that object), the store name of service packages,
// and the durable copy.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app_objects_support.h"
#include "hox_installer/app_repo_downloader.h"
#include "hox_installer/repo_downloader.h"
#include "installer_test_support.h"
#include "quil_client/named_data_client.h"

namespace installer_app_repo_test {

namespace {

namespace fs = std::filesystem;
using hox_installer::test::encode_dec_app;
using quil_base::ErrorCode;
using quil_base::objects::ObjectId;
using quil_base_meta::SavedMetaObject;
using quil_core::app::AppList;
using quil_core::app::DecApp;

ObjectId id_of(uint8_t type_byte, uint8_t fill) {
  std::vector<uint8_t> b(32, fill);
  b[0] = type_byte;
  return ObjectId::from_bytes(std::span<const uint8_t, 32>(b.data(), 32));
}

SavedMetaObject data_record(const ObjectId& id, std::vector<uint8_t> bytes) {
  return SavedMetaObject::make<SavedMetaObject::Data>(quil_base_meta::SavedData{id, std::move(bytes)});
}

TEST(AppRepoDownloaderChecks, DecAppFromMetaMustBeTheAskedApp) {
  const ObjectId owner = id_of(0x08, 3);
  auto app = encode_dec_app(owner, "demo", {{"1.0.0.1", id_of(0x09, 5)}}, {{"latest", "1.0.0.1"}});
  auto other = encode_dec_app(owner, "other", {{"1.0.0.1", id_of(0x09, 6)}}, {});

  auto ok = hox_installer::decode_meta_data_object<DecApp>(data_record(app.id, app.bytes), app.id, "app x");
  ASSERT_TRUE(ok) << ok.error().to_string();
  EXPECT_EQ(*ok->desc.owner, owner);
  EXPECT_EQ(*ok->source_of_version("1.0.0.1"), id_of(0x09, 5));
  EXPECT_EQ(*ok->version_of_tag("latest"), "1.0.0.1");

  struct Case {
    const char* name;
    SavedMetaObject saved;
    ErrorCode code;
    std::string msg;
  };
  std::vector<uint8_t> garbage = {1, 2, 3};
  const Case cases[] = {
      // Another application's DecApp filed under this id: refused, not used.
      {"another app", data_record(app.id, other.bytes), ErrorCode::NotMatch,
       "app x from meta id mismatch! got " + other.id.to_string()},
      {"not a data record", SavedMetaObject::make<SavedMetaObject::Device>(quil_base::objects::Device()),
       ErrorCode::NotMatch, "app x from meta type mismatch!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = hox_installer::decode_meta_data_object<DecApp>(c.saved, app.id, "app x");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), c.code);
    EXPECT_EQ(r.error().msg(), c.msg);
  }
  EXPECT_FALSE(hox_installer::decode_meta_data_object<DecApp>(data_record(app.id, garbage), app.id, "app x"));
}

TEST(AppRepoDownloaderChecks, AppListFromMetaMustBeTheListId) {
  const ObjectId owner = id_of(0x08, 4);
  AppList list = AppList::create(owner, "", "app");
  const ObjectId list_id = *AppList::generate_id(owner, "", "app");
  ASSERT_EQ(*list.calculate_id(), list_id);
  auto bytes = *list.encode_to_vec();
  EXPECT_TRUE(hox_installer::decode_meta_data_object<AppList>(data_record(list_id, bytes), list_id, "app list"));
  AppList services = AppList::create(owner, "", "service");
  auto r = hox_installer::decode_meta_data_object<AppList>(data_record(list_id, *services.encode_to_vec()), list_id,
                                                           "app list");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), ErrorCode::NotMatch);
}

TEST(AppRepoDownloaderSettings, ClientSettings) {
  auto c = hox_installer::AppRepoDownloader::client_config();
  EXPECT_EQ(c.timeout, std::chrono::seconds(600));
  EXPECT_EQ(c.chunk_port, 5310);
  EXPECT_EQ(c.file_port, 5312);
  EXPECT_EQ(c.retry_count, 3);
  EXPECT_EQ(c.conn_strategy, quil_client::ConnStrategy::TcpFirst);
  EXPECT_EQ(hox_installer::kAppMetaTimeout, std::chrono::seconds(120));
}

TEST(RepoDownloaderNames, OnePlainComponent) {
  struct Case {
    const char* fid;
    const char* name;  // nullptr: refused
  };
  const Case cases[] = {{"abc/def", "abc_def"}, {"D/a/b/c.zip", "D_a_b_c.zip"}, {"D", "D"}, {"..", nullptr},
                        {".", nullptr}, {"", nullptr}, {"a\\..\\x", nullptr}, {"C:x", nullptr}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fid);
    auto r = hox_installer::repo_package_file_name(c.fid);
    if (c.name) {
      ASSERT_TRUE(r);
      EXPECT_EQ(*r, c.name);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().code(), ErrorCode::InvalidParam);
      EXPECT_EQ(r.error().msg(), std::string("invalid repo package name! fid=") + c.fid);
    }
  }
}

TEST(RepoDownloaderCopy, WholeOrNothingUnderTheFinalName) {
  hox_installer::test::TempDir tmp;
  const fs::path src = tmp.path() / "src.bin";
  hox_installer::test::write_text(src, std::string(300000, 'p'));
  const fs::path dst = tmp.path() / "store" / "pkg";
  fs::create_directories(dst.parent_path());
  ASSERT_TRUE(hox_installer::copy_file_durable(src, dst));
  EXPECT_EQ(hox_installer::test::read_text(dst), hox_installer::test::read_text(src));
  // A failing copy (the source is a folder) leaves neither the name nor a temporary file.
  auto bad = hox_installer::copy_file_durable(tmp.path(), tmp.path() / "store" / "other");
  ASSERT_FALSE(bad);
  EXPECT_EQ(std::distance(fs::directory_iterator(dst.parent_path()), fs::directory_iterator()), 1);
}

}  // namespace

}  // namespace installer_app_repo_test
