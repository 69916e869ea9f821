/*
 * Tests the path rule on plain strings and the blob store on real files in a temporary folder. The
 * fixture creates a store for each test and removes its folder afterwards. Tests reach the store
 * through its interface, and compute file locations separately when they need to inspect, plant or
 * overwrite a file behind its back.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "quil_base/base/encoding.h"
#include "quil_base/crypto/private_key.h"
#include "quil_base/log/log.h"
#include "quil_base/objects/object_impl/device.h"
#include "quil_base/objects/unique_id.h"
#include "quil_noc/blob/file.h"
#include "quil_noc/blob/path_rule.h"
#include "quil_platform/platform.h"
#include "quil_testing/command.h"

namespace blob_store_test {

using namespace quil_noc;
using namespace quil_noc::blob;
using quil_base::ErrorCode;
using quil_base::objects::ObjectId;
namespace fs = std::filesystem;

namespace {

// A real device object: its raw bytes and its id.
NONObjectInfo make_object(std::string_view label) {
  // The key is generated once per process, so ids change from run to run and the tests must
  // compute paths instead of hard-coding them. Objects of one run share the key and take their
  // unique id from the label.
  static const auto key = quil_base::crypto::PrivateKey::generate_secp256k1().public_key();
  auto uid = quil_base::objects::UniqueId::from_bytes_padded(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(label.data()), label.size()));
  auto b = quil_base::objects::object_impl::device_new(std::nullopt, uid, {}, {}, {}, key,
                                                       quil_base::objects::Area{}, 0);
  auto dev = std::move(b).build();
  auto raw = dev.encode_to_vec();
  EXPECT_TRUE(raw);
  auto id = dev.calculate_id();
  EXPECT_TRUE(id);
  return NONObjectInfo::new_info(*id, *raw);
}

// A missing file reads as an empty vector, so comparing it with an object's bytes fails the test
// instead of throwing.
std::vector<uint8_t> read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

class BlobStore : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name together keep test processes that run at the same time out of each
    // other's folders.
    base_ = fs::temp_directory_path() / ("noc_" + std::to_string(quil_platform::current_pid()) + "_" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an interrupted run with the same process id may have left.
    fs::remove_all(base_);
    auto s = create_blob_storage(base_);
    ASSERT_TRUE(s);
    store_ = std::move(*s);
  }
  void TearDown() override { fs::remove_all(base_); }
  // The folder create_blob_storage uses under its base; expected and planted paths are built from
  // it.
  fs::path root() const { return base_ / "objects"; }
  fs::path base_;
  std::unique_ptr<NamedObjectBlobStorage> store_;
};

}  // namespace

// The 43 filler characters plus a tail of 6 or 7 give texts of 49 or 50 characters, the lengths of
// real ids. "7auxprn" meets both rules at once: "prn" gets an underscore, and "aux" before it
// grows to "7aux", so 7 characters are taken.
TEST(PathRule, ReservedWordsAreKeptOutOfFolderNames) {
  const std::string p(43, 'z');
  struct Case {
    std::string tail, first, second;
    size_t taken;
  } cases[] = {
      {"x7k2con", "con_", "7k2", 6}, {"q5aux9bc", "9bc", "5aux", 7}, {"7auxprn", "prn_", "7aux", 7},
      {"4f8e21", "e21", "4f8", 6},   {"anulnul", "nul_", "anul", 7},
  };
  for (const auto& c : cases) {
    const std::string t = p + c.tail;
    auto parts = id_path_parts(t);
    EXPECT_EQ(parts.first, c.first) << c.tail;
    EXPECT_EQ(parts.second, c.second) << c.tail;
    EXPECT_EQ(parts.taken, c.taken) << c.tail;
    EXPECT_EQ(object_relative_path(t), fs::path(c.first) / c.second / t);
  }
  // Both letters appear next to each other here, so replacing one and then the other, which would
  // merge them, could not pass.
  EXPECT_EQ(old_base36_text("apqqpz"), "aqppqz");
}

// Compares the store's path with one computed outside the C++ code, so a mistake shared by the
// encoder and the path rule cannot hide.
TEST_F(BlobStore, PathMatchesAnIndependentBase36AndStoredBytesRoundTrip) {
  auto obj = make_object("one");
  ASSERT_TRUE(store_->put_object(obj));
  // python computes the base36 text of the id bytes and the folders of the path rule.
  const std::string script =
      "import sys\n"
      "b=bytes.fromhex(sys.argv[1]); n=int.from_bytes(b,'big'); a='0123456789abcdefghijklmnopqrstuvwxyz'\n"
      "s=''\n"
      "while n: n,r=divmod(n,36); s=a[r]+s\n"
      "s='0'*(len(b)-len(b.lstrip(b'\\0')))+s\n"
      "w=('con','aux','nul','prn'); f=s[-3:]+('_' if s[-3:] in w else ''); d=s[-7:-3] if s[-6:-3] in w else s[-6:-3]\n"
      "print(f+'/'+d+'/'+s)\n";
  // The script sits in double quotes on the command line, so it uses single quotes throughout. It
  // adds one "0" for each leading zero byte, which the conversion to an integer would lose.
  auto out = quil_testing::command_output(std::string(QUIL_PYTHON) + " -c \"" + script + "\" " +
                                          quil_base::base::hex_encode(obj.object_id.as_slice()));
  ASSERT_TRUE(out);
  // Cuts the output at the line end that print adds.
  const fs::path expected = root() / out->substr(0, out->find('\n'));
  // A second store over the same root gives access to get_full_path, which the interface pointer
  // is not used for; with create_dir false it touches nothing on disk.
  EXPECT_EQ(*FileBlobStorage(root()).get_full_path(obj.object_id, false), expected);
  EXPECT_EQ(read_file(expected), obj.object_raw);
}

TEST_F(BlobStore, PutGetExistsDeleteAndStat) {
  auto obj = make_object("two");
  EXPECT_FALSE(*store_->exists_object(obj.object_id));
  auto none = store_->get_object(obj.object_id);
  // A missing object is a successful call with an empty optional, so the result and its content
  // are checked separately.
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  ASSERT_TRUE(store_->put_object(obj));
  ASSERT_TRUE(store_->put_object(obj));  // replacing succeeds
  EXPECT_TRUE(*store_->exists_object(obj.object_id));
  auto got = store_->get_object(obj.object_id);
  ASSERT_TRUE(got && got->has_value());
  EXPECT_EQ((*got)->object_id, obj.object_id);
  EXPECT_EQ((*got)->object_raw, obj.object_raw);
  ASSERT_NE((*got)->object, nullptr);
  auto st = store_->stat();
  // The file store reports zeros even while an object is stored; it does not count its files.
  EXPECT_EQ(st->count, 0u);
  EXPECT_EQ(st->storage_size, 0u);

  auto del = store_->delete_object(obj.object_id, kDeleteFlagReturnObject);
  ASSERT_TRUE(del);
  EXPECT_EQ(del->delete_count, 1u);
  ASSERT_TRUE(del->object);
  EXPECT_EQ(del->object->object_raw, obj.object_raw);
  // Deleting an absent object succeeds with a count of 0 and no object, even with the return flag
  // set.
  auto again = store_->delete_object(obj.object_id, kDeleteFlagReturnObject);
  EXPECT_EQ(again->delete_count, 0u);
  EXPECT_FALSE(again->object);
}

TEST_F(BlobStore, BytesThatAreNotTheObjectAreNeverStoredOrReturned) {
  auto a = make_object("a");
  auto b = make_object("b");
  // Bytes of another object under a's id are refused as such; bytes that do not decode
  // fail with the decoder's own error, unchanged.
  const std::vector<uint8_t> garbage{1, 2, 3};
  // The decoder's error is captured directly, so the loop below can compare the store's error with
  // it word for word.
  auto decoded = NONObjectInfo::new_from_whole_object_raw(garbage);
  ASSERT_FALSE(decoded);
  const std::pair<std::vector<uint8_t>, quil_base::Error> cases[] = {
      {b.object_raw, quil_base::Error(ErrorCode::InvalidData, "object data id unmatched! object=" +
                                                                  a.object_id.to_string() + ", got=" +
                                                                  b.object_id.to_string())},
      {garbage, decoded.error()},
  };
  for (const auto& [raw, want] : cases) {
    // Pairs a's id with bytes that are not a's, which put_object must refuse by decoding them.
    auto r = store_->put_object(NONObjectInfo::new_info(a.object_id, raw));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), want.code());
    EXPECT_EQ(r.error().msg(), want.msg());
    // A refused put must leave nothing at the object's path.
    EXPECT_FALSE(*store_->exists_object(a.object_id));
  }
  // A file swapped on disk is refused on reading, but can still be deleted.
  ASSERT_TRUE(store_->put_object(a));
  FileBlobStorage fbs(root());
  auto path = *fbs.get_full_path(a.object_id, false);
  // Replaces the content in place with valid bytes of the wrong object. The stream is a temporary,
  // so it is flushed and closed at the end of this statement, before the read below.
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(b.object_raw.data()),
                                              std::streamsize(b.object_raw.size()));
  auto got = store_->get_object(a.object_id);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().code(), ErrorCode::InvalidData);
  auto del = store_->delete_object(a.object_id, kDeleteFlagReturnObject);
  ASSERT_TRUE(del);
  EXPECT_EQ(del->delete_count, 1u);
  // The object was asked for but could not be loaded, so it is missing from the result while the
  // file is gone all the same.
  EXPECT_FALSE(del->object);
  EXPECT_FALSE(fs::exists(path));
}

TEST_F(BlobStore, OldNamedFileMovesOnFirstGet) {
  // Find an object whose text has "p" or "q", so the old name differs.
  NONObjectInfo obj;
  for (int i = 0;; ++i) {
    obj = make_object("old" + std::to_string(i));
    auto t = obj.object_id.to_base36();
    // Without either letter the old and new names are equal, and the test would not show a rename.
    if (t.find_first_of("pq") != std::string::npos) break;
  }
  const std::string old_text = old_base36_text(obj.object_id.to_base36());
  const fs::path old_path = root() / old_folders(old_text) / old_text;
  fs::create_directories(old_path.parent_path());
  std::ofstream(old_path, std::ios::binary).write(reinterpret_cast<const char*>(obj.object_raw.data()),
                                                  std::streamsize(obj.object_raw.size()));
  // Existence and delete do not look at the old location, and must be checked before the get below
  // moves the file.
  EXPECT_FALSE(*store_->exists_object(obj.object_id));
  EXPECT_EQ(store_->delete_object(obj.object_id, 0)->delete_count, 0u);
  // Capturing starts before the get so that the move's log line is counted; exactly one is
  // expected.
  quil_base::log::ScopedCapture cap;
  auto got = store_->get_object(obj.object_id);
  ASSERT_TRUE(got && got->has_value());
  EXPECT_EQ((*got)->object_raw, obj.object_raw);
  EXPECT_FALSE(fs::exists(old_path));
  EXPECT_TRUE(*store_->exists_object(obj.object_id));
  EXPECT_EQ(cap.capture().count("will update blob file for error base36's bug! object="), 1u);
}

// A regular file stands where the base folder should be, so the "objects" folder cannot be created
// under it.
TEST(BlobStoreCreate, FailureIsIoError) {
  const auto file = fs::temp_directory_path() / ("noc_file_" + std::to_string(quil_platform::current_pid()));
  std::ofstream(file) << "x";
  auto s = create_blob_storage(file);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().code(), ErrorCode::IoError);
  EXPECT_TRUE(s.error().msg().starts_with("create noc blob data dir error! dir=" + (file / "objects").string()));
  fs::remove(file);
}

}  // namespace blob_store_test
