// Independent readers and writers of the content messages: protoc --decode_raw and
// python3-protobuf (with a .proto written from the field tables under tests/data)
// read what we encode, and we decode what python writes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "core_test_util.h"
#include "quil_core/app/app_list.h"
#include "quil_core/app/dec_app.h"
#include "quil_core/codec/protos/core_objects.h"
#include "quil_core/nft/nft_list.h"
#include "quil_testing/command.h"

namespace app_messages_oracle_test {

using namespace quil_core;
using namespace core_test;
using ::testing::HasSubstr;

namespace {

// Runs protoc and python as shell commands around one scratch directory, which holds both the
// message file for protoc and the python module generated from the .proto.
class MessageOracle : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip here leaves dir_ empty, and gtest still calls TearDown, where removing an empty path
    // does nothing.
    if (quil_testing::run("protoc --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "protoc is not installed";
    // Process id and test name keep parallel runs and tests out of each other's files.
    dir_ = std::filesystem::temp_directory_path() /
           ("core_oracle_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    // The error_code overload keeps a failed removal from throwing out of TearDown.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  std::string decode_raw(const Bytes& b) {
    const auto file = dir_ / "msg.bin";
    {
      // The file must be closed before protoc starts, since fwrite may still hold the bytes in its
      // buffer.
      std::FILE* f = std::fopen(file.c_str(), "wb");
      std::fwrite(b.data(), 1, b.size(), f);
      std::fclose(f);
    }
    std::string out;
    EXPECT_EQ(quil_testing::run("protoc --decode_raw < " + file.string(), &out), 0);
    return out;
  }

  // Must succeed before python() is used, because it puts the generated module into dir_. A
  // missing protobuf package just returns false, while a failing protoc run also records a test
  // failure, which the caller's skip does not hide.
  bool python_ready() {
    if (quil_testing::run(std::string(QUIL_PYTHON) + " -c 'import google.protobuf' 2>/dev/null") != 0) return false;
    std::string out;
    const int st = quil_testing::run(
        "protoc --python_out=" + dir_.string() + " -I " + QUIL_TEST_DATA_DIR + " core_objects.proto", &out, true);
    EXPECT_EQ(st, 0) << out;
    return st == 0;
  }

  // The argument stands in single quotes for the shell, so JSON passes unchanged but must not
  // contain a single quote itself. Trailing newlines are cut so that hex output compares directly.
  std::string python(const std::string& mode, const std::string& msg, const std::string& arg) {
    std::string out;
    const int st = quil_testing::run(std::string(QUIL_PYTHON) + " " + QUIL_TEST_DATA_DIR + "/core_proto_interop.py " +
                                         dir_.string() + " " + mode + " " + msg + " '" + arg + "'",
                                     &out, true);
    EXPECT_EQ(st, 0) << out;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

  std::filesystem::path dir_;
};

// The apps are set in the order 3, 1, 2, so insertion order differs from id order.
app::AppList sample_list() {
  app::AppList l = app::AppList::create(id_of(0x11, 1), "nightly", "service");
  for (uint8_t i : {uint8_t(3), uint8_t(1), uint8_t(2)}) {
    auto app = app::DecAppId::try_from(id_of(0x80, i)).value();
    EXPECT_TRUE(l.set_app_status(app::AppStatus::make(id_of(0x11, 1), app, "1.0." + std::to_string(i), i != 2)));
  }
  return l;
}

TEST_F(MessageOracle, DecodeRawReadsOurMessages) {
  EXPECT_EQ(decode_raw(encode_exact(app::AppStatusContent{"1.0.0", 1})), "1: \"1.0.0\"\n2: 1\n");
  EXPECT_EQ(decode_raw(encode_exact(app::AppListDescContent{"nightly", "service"})), "1: \"nightly\"\n2: \"service\"\n");
  const auto listing = decode_raw(encode_exact(sample_list().list_body().value()->content));
  size_t items = 0;
  // Nested fields are printed indented, so "1 {" at the start of a line is a top-level item. The
  // first item has no newline before it and needs the check after the loop: three items count as 2
  // + 1.
  for (size_t pos = 0; (pos = listing.find("\n1 {", pos)) != std::string::npos; ++pos) ++items;
  if (listing.rfind("1 {", 0) == 0) ++items;
  EXPECT_EQ(items, 3u) << listing;
}

TEST_F(MessageOracle, PythonReadsOurListAndStatus) {
  if (!python_ready()) GTEST_SKIP() << "python3-protobuf is not installed";
  app::AppList l = sample_list();
  const auto& content = l.list_body().value()->content;
  auto read = nlohmann::json::parse(python("read", "AppListContent", to_hex(encode_exact(content))));
  ASSERT_EQ(read["source"].size(), 3u);
  size_t i = 0;
  // Comparing by position checks the order too: the item python reads at i must be the i-th entry
  // here.
  for (const auto& [id, status] : content.source) {
    EXPECT_EQ(read["source"][i]["app_id"], to_hex(bytes_of(id)));
    EXPECT_EQ(read["source"][i]["app_status"], to_hex(*status.encode_to_vec()));
    ++i;
  }
  auto status = nlohmann::json::parse(python("read", "AppStatusContent", to_hex(encode_exact(app::AppStatusContent{"2.0", 1}))));
  EXPECT_EQ(status, nlohmann::json::parse(R"({"version":"2.0","status":1})"));

  quil_base::objects::FileDesc f(quil_base::objects::FileDescContent{5, quil_base::crypto::hash_data("f")});
  auto nft = nlohmann::json::parse(python("read", "NftListDescContent", to_hex(encode_exact(nft::NftListDescContent{{f, f}}))));
  ASSERT_EQ(nft["nft_list"].size(), 2u);
  EXPECT_EQ(nft["nft_list"][1]["desc"], to_hex(*f.encode_to_vec()));
}

TEST_F(MessageOracle, WeDecodePythonsMessages) {
  if (!python_ready()) GTEST_SKIP() << "python3-protobuf is not installed";
  const std::string dir = to_hex(bytes_of(id_of(0x64, 7)));
  const Bytes dec_app = hx(python("write", "DecAppContent",
                                  R"({"source":[{"key":"1.0.0.9","value":")" + dir +
                                      R"("}],"source_desc":[{"key":"a","value":"b"}],"icon":"",)"
                                      R"("tags":[{"key":"latest","value":"1.0.0.9"}]})"));
  auto c = app::DecAppContent::raw_decode(dec_app);
  ASSERT_TRUE(c) << c.error().to_string();
  // An empty rest means that our own encoding of the content is as long as python's, with the two
  // bytes of the present but empty icon counted.
  EXPECT_TRUE(c->second.empty());
  EXPECT_EQ(c->first.source.at("1.0.0.9"), id_of(0x64, 7));
  EXPECT_EQ(c->first.tags.at("latest"), "1.0.0.9");
  EXPECT_EQ(c->first.source_desc.at("a"), "b");
  ASSERT_TRUE(c->first.icon);
  EXPECT_FALSE(c->first.desc);

  auto status = app::AppStatusContent::raw_decode(hx(python("write", "AppStatusContent", R"({"version":"x","status":300})")));
  ASSERT_TRUE(status);
  // The content keeps the low 8 bits of the status: 300 - 256 = 44.
  EXPECT_EQ(status->first.status, 44);

  // Both writers leave out the empty id, so the bytes agree exactly.
  const Bytes ours = encode_exact(app::AppListDescContent{"", "app"});
  EXPECT_EQ(to_hex(ours), python("write", "AppListDescContent", R"({"category":"app"})"));
}

}  // namespace

}  // namespace app_messages_oracle_test
