// Directory access: entry selection under an inner path, the checked join of entry keys
// under the destination folder, and get_dir against the holder peer.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "named_data_content_support.h"
#include "quil_base/codec/helpers.h"
#include "quil_base/objects/chunk_id.h"
#include "quil_client/dir_entries.h"
#include "quil_client/named_data_client.h"
#include "quil_testing/command.h"
#include "quil_testing/files.h"

namespace named_data_client_dir_test {

namespace {

namespace fs = std::filesystem;
using quil_base::ErrorCode;
using quil_base::objects::ChunkId;
using quil_base::objects::InnerNodeInfo;
using quil_base::objects::ObjectId;
using quil_base::objects::UncheckedInnerPath;
using quil_client::DirEntryMap;

// The number goes into the last byte of the id, where keys_of reads it back. This lets a test tell
// which source entry a selected key came from.
InnerNodeInfo node_n(uint8_t n) {
  ObjectId::Bytes b{};
  b[0] = 0x4a;  // any byte: the selection never looks at the node
  b[31] = n;
  InnerNodeInfo info;
  info.node = ObjectId(b);
  return info;
}

// Entries are numbered by their place in the list, starting at 0. Should two texts compare equal
// as keys, emplace keeps the first, yet the number still moves on, so later entries keep their
// list index. The counter is one byte and wraps after 256 paths.
DirEntryMap map_of(const std::vector<std::string>& paths) {
  DirEntryMap m;
  uint8_t n = 0;
  for (const auto& p : paths) m.emplace(UncheckedInnerPath(p), node_n(n++));
  return m;
}

// Selected key -> index of the source entry.
std::map<std::string, int> keys_of(const DirEntryMap& m) {
  // std::get throws for a node that is not an ObjectId, so this fits maps built with node_n. Two
  // keys with the same text would fall together in the result, which is why the duplicate test
  // counts the entries of the map itself.
  std::map<std::string, int> out;
  for (const auto& [k, v] : m) out[k.unchecked_text()] = std::get<ObjectId>(v.node.value()).as_slice()[31];
  return out;
}

// `want` maps the key an entry gets after selection to its index in `entries`. For instance
// {"sub/b.toml", 1} says that the second entry was selected and that "acl/" was cut from its
// front. `name` becomes part of the test's name, so it has to be unique and made of letters,
// digits and underscores.
struct SelectCase {
  const char* name;
  std::vector<std::string> entries;
  std::string inner;
  std::map<std::string, int> want;
  bool exact;
};

class DirEntriesUnder : public ::testing::TestWithParam<SelectCase> {};

// The flag starts as false because the call leaves a true flag as it is, as FlagIsNeverCleared
// shows. Starting from true would hide a missed exact match.
TEST_P(DirEntriesUnder, SelectsAndKeys) {
  const auto& c = GetParam();
  bool exact = false;
  auto got = quil_client::dir_entries_under(map_of(c.entries), c.inner, exact);
  EXPECT_EQ(keys_of(got), c.want);
  EXPECT_EQ(exact, c.exact);
}

// Matching goes by whole components: "acl" selects "acl/a.toml" but neither "aclx/c.toml" nor
// "acl.zip". Dots and doubled separators are skipped while matching, but after the match just the
// separators are dropped. So "acl/./y" under "/acl/./" gives "./y" with its dot, and "acl///x"
// under "acl" gives "x". An exact match keeps the full entry text and raises the flag.
INSTANTIATE_TEST_SUITE_P(
    Table, DirEntriesUnder,
    ::testing::Values(
        SelectCase{"prefix_is_a_component", {"acl/a.toml", "acl/sub/b.toml", "aclx/c.toml", "acl.zip"}, "acl",
                   {{"a.toml", 0}, {"sub/b.toml", 1}}, false},
        SelectCase{"exact_entry_keeps_its_text", {"acl/a.toml", "acl/b.toml"}, "acl/a.toml", {{"acl/a.toml", 0}}, true},
        SelectCase{"backslash_separates_both_sides", {"acl\\x", "acl/y"}, "acl", {{"x", 0}, {"y", 1}}, false},
        SelectCase{"inner_with_backslash", {"a/b/c"}, "a\\b", {{"c", 0}}, false},
        SelectCase{"dots_and_doubled_separators_dropped", {"./acl//x", "acl/./y"}, "/acl/./", {{"x", 0}, {"./y", 1}},
                   false},
        SelectCase{"case_sensitive", {"ACL/x", "acl/y"}, "acl", {{"y", 1}}, false},
        SelectCase{"nothing_under", {"a/x", "b/y"}, "c", {}, false},
        SelectCase{"empty_inner_keeps_all_unchanged", {"a/x", "/b"}, "", {{"a/x", 0}, {"/b", 1}}, false},
        SelectCase{"deeper_inner_than_entry", {"a"}, "a/b", {}, false},
        SelectCase{"separators_after_inner_dropped", {"acl///x"}, "acl", {{"x", 0}}, false},
        // Keys keep what a peer wrote after the inner path; the join refuses them.
        SelectCase{"dotdot_kept_for_the_join", {"acl/../../x"}, "acl", {{"../../x", 0}}, false}),
    [](const auto& info) { return std::string(info.param.name); });

// Which of two entries with the same key wins depends on the map's order; either one,
// but only one, must come out.
TEST(DirEntriesUnderDup, OneEntryPerKey) {
  bool exact = false;
  // The three spellings all leave "x" once "a" and the separators after it are cut. Two results
  // with that key would end up writing the same file twice.
  auto got = quil_client::dir_entries_under(map_of({"a/x", "a//x", "a\\x"}), "a", exact);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got.begin()->first.unchecked_text(), "x");
}

// The flag is input as well as output: even a call that selects nothing leaves true in place. A
// caller has to set it to false before the call to learn anything from it.
TEST(DirEntriesUnderExact, FlagIsNeverCleared) {
  bool exact = true;
  auto got = quil_client::dir_entries_under(map_of({"a/x"}), "b", exact);
  EXPECT_TRUE(got.empty());
  EXPECT_TRUE(exact);
}

struct JoinCase {
  std::string key;
  std::optional<std::string> want;  // nothing: refused with InvalidParam
};

class DirEntryRelativePath : public ::testing::TestWithParam<JoinCase> {};

// The result is compared in its generic form with forward slashes, so the expected text does not
// depend on the platform's separator. A refusal has one code and one message whatever the reason.
TEST_P(DirEntryRelativePath, ChecksEveryComponent) {
  const auto& c = GetParam();
  auto got = quil_client::dir_entry_relative_path(c.key);
  if (c.want) {
    ASSERT_TRUE(got.has_value()) << got.error().to_string();
    EXPECT_EQ(got->generic_string(), *c.want);
  } else {
    ASSERT_FALSE(got.has_value()) << got->string();
    EXPECT_EQ(got.error().code(), ErrorCode::InvalidParam);
    EXPECT_EQ(got.error().msg(), "path outside dest");
  }
}

// Empty and "." components vanish, so "./a//b/." becomes "a/b", and a key with nothing left, such
// as "./", is refused. A component is refused for being exactly "..", so "a..b" and "..." pass,
// while "a/b/.." fails although it would stay inside. Colons and zero bytes are refused too, as is
// a leading separator of either kind. The keys with a zero byte need the explicit length, since a
// plain literal would end at that byte.
INSTANTIATE_TEST_SUITE_P(
    Table, DirEntryRelativePath,
    ::testing::Values(JoinCase{"a.toml", "a.toml"}, JoinCase{"sub/b.toml", "sub/b.toml"},
                      JoinCase{"sub\\b.toml", "sub/b.toml"}, JoinCase{"./a//b/.", "a/b"},
                      JoinCase{"a..b", "a..b"}, JoinCase{"...", "..."}, JoinCase{"../x", std::nullopt},
                      JoinCase{"/abs", std::nullopt}, JoinCase{"\\abs", std::nullopt},
                      JoinCase{"\\\\server\\share\\x", std::nullopt}, JoinCase{"a\\..\\..\\x", std::nullopt},
                      JoinCase{"a/b/..", std::nullopt}, JoinCase{"C:x", std::nullopt},
                      JoinCase{"C:\\x", std::nullopt}, JoinCase{"a/b:stream", std::nullopt},
                      JoinCase{std::string("a/b\0c", 5), std::nullopt}, JoinCase{std::string("\0", 1), std::nullopt},
                      JoinCase{"", std::nullopt}, JoinCase{".", std::nullopt}, JoinCase{"./", std::nullopt}));

// Everything under a scratch folder: `dest` inside it, `outside` beside it.
class PrepareDirEntryPath : public ::testing::Test {
 protected:
  // The two paths below are built from this folder, and members are initialised in the order they
  // are declared, so it must stay in front of them.
  quil_testing::TempDir tmp_{"ndc_dir_"};
  fs::path dest_ = tmp_.path() / "dest";
  fs::path outside_ = tmp_.path() / "outside";
  void SetUp() override {
    fs::create_directories(dest_);
    fs::create_directories(outside_);
  }
  // What `find` lists under the scratch folder outside `dest`.
  std::string outside_listing() {
    // The -prune part skips dest and all that is in it. An untouched scratch folder therefore
    // gives "." and "./outside", and a file or folder created through a bad key adds a line. The
    // path stands in single quotes, so it must not contain one itself.
    return quil_testing::trimmed_output("cd '" + tmp_.path().string() + "' && find . -path ./dest -prune -o -print | sort");
  }
};

TEST_F(PrepareDirEntryPath, CreatesFoldersInsideDest) {
  auto p = quil_client::prepare_dir_entry_path(dest_, "a\\b/c.txt", false);
  ASSERT_TRUE(p.has_value()) << p.error().to_string();
  // The returned path starts with the resolved form of dest. Comparing with the plain dest_ would
  // fail wherever the temporary folder is itself reached through a symlink.
  EXPECT_EQ(*p, fs::canonical(dest_) / "a" / "b" / "c.txt");
  EXPECT_TRUE(fs::is_directory(dest_ / "a" / "b"));
}

// Both missing levels of dest are created, so a caller need not prepare the destination first.
TEST_F(PrepareDirEntryPath, MissingDestIsCreated) {
  auto p = quil_client::prepare_dir_entry_path(dest_ / "new" / "deeper", "x", false);
  ASSERT_TRUE(p.has_value()) << p.error().to_string();
  EXPECT_TRUE(fs::is_directory(dest_ / "new" / "deeper"));
}

// With the exact flag the destination is the file's own path. The key is ignored, which is why
// "../whatever" does no harm here, just the parent folder is created, and the path comes back as
// it was given.
TEST_F(PrepareDirEntryPath, ExactIsDestItself) {
  auto p = quil_client::prepare_dir_entry_path(dest_ / "sub" / "file.bin", "../whatever", true);
  ASSERT_TRUE(p.has_value()) << p.error().to_string();
  EXPECT_EQ(*p, dest_ / "sub" / "file.bin");
  EXPECT_TRUE(fs::is_directory(dest_ / "sub"));
}

TEST_F(PrepareDirEntryPath, SymlinkedFolderOutIsRefused) {
  // The keys below contain no "..", so a check of the text alone would accept them. They can be
  // refused only by finding out where the folder "link" really leads.
  fs::create_directory_symlink(outside_, dest_ / "link");
  for (std::string key : {"link/x", "link/new/x", "link\\x"}) {
    auto p = quil_client::prepare_dir_entry_path(dest_, key, false);
    ASSERT_FALSE(p.has_value()) << key;
    EXPECT_EQ(p.error().code(), ErrorCode::InvalidParam);
    EXPECT_EQ(p.error().msg(), "path outside dest");
  }
  // For "link/new/x" a folder "new" would have to be made first. The listing shows that it was not
  // created through the link, where it would appear as "./outside/new".
  EXPECT_EQ(outside_listing(), ".\n./outside");
}

// A link is not refused as such; what counts is where it ends. The result names the real folder,
// so "alias/x" comes back as "real/x" under dest.
TEST_F(PrepareDirEntryPath, SymlinkedFolderInsideIsFollowed) {
  fs::create_directories(dest_ / "real");
  fs::create_directory_symlink(dest_ / "real", dest_ / "alias");
  auto p = quil_client::prepare_dir_entry_path(dest_, "alias/x", false);
  ASSERT_TRUE(p.has_value()) << p.error().to_string();
  EXPECT_EQ(*p, fs::canonical(dest_) / "real" / "x");
}

// Here the folder is fine and the last component is the link. Opening it for writing would follow
// the link and overwrite the file outside, so the target's text is read again at the end.
TEST_F(PrepareDirEntryPath, SymlinkAsFileIsRefused) {
  quil_testing::write_text(outside_ / "victim", "keep");
  fs::create_symlink(outside_ / "victim", dest_ / "f");
  auto p = quil_client::prepare_dir_entry_path(dest_, "f", false);
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(p.error().msg(), "path outside dest");
  // The platform's open refuses the link as well, should one appear after the check.
  auto sink = quil_client::FileSink::create(dest_ / "f");
  EXPECT_FALSE(sink.has_value());
  EXPECT_EQ(quil_testing::read_text(outside_ / "victim"), "keep");
}

TEST_F(PrepareDirEntryPath, FileInTheWayOfAFolder) {
  quil_testing::write_text(dest_ / "a", "file");
  auto p = quil_client::prepare_dir_entry_path(dest_, "a/b", false);
  ASSERT_FALSE(p.has_value());
  // Any error will do, since the test asks just that a plain file in the place of a folder is not
  // taken for success.
  EXPECT_NE(p.error().code(), ErrorCode::Ok);
}

TEST_F(PrepareDirEntryPath, HostileKeysLeaveNothingOutside) {
  for (std::string key : {"../x", "/abs", "a\\..\\..\\x", "C:x", "../outside/y", "a/../../x"}) {
    auto p = quil_client::prepare_dir_entry_path(dest_, key, false);
    EXPECT_FALSE(p.has_value()) << key;
  }
  EXPECT_EQ(outside_listing(), ".\n./outside");
  // Nothing may be left inside dest either. "a/../../x" starts with a harmless component, so an
  // empty dest shows that the whole key is checked before the first folder is made.
  EXPECT_TRUE(fs::is_empty(dest_));
}

// ---- get_dir against the holder ----

using ndc_test::Bytes;
using ndc_test::ContentEnv;
using quil_base::log::Level;
using quil_base::log::ScopedCapture;
using quil_base::objects::Dir;
using quil_base::objects::File;
using quil_base::objects::StandardObject;

// Each test collects entries in list_, body_ and contents_ with add_file and add_node, turns them
// into a Dir with publish, and then runs get_dir into dest_. The holder that serves the chunks is
// shared by the suite, while the client, the folders and the entry lists belong to one test.
class GetDirTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ContentEnv::start(); }
  static void TearDownTestSuite() { ContentEnv::stop(); }
  void SetUp() override {
    // The holder outlives the single test, so faults set by an earlier one have to be cleared
    // before this one starts.
    ContentEnv::holder().clear_faults();
    client_ = ContentEnv::client(ContentEnv::config(root_.path()), ContentEnv::holder().device(),
                                 ContentEnv::holder().device());
    // Only `outside` is created. dest_ is left to get_dir, and a test that needs it beforehand
    // makes it on its own.
    fs::create_directories(outside_);
  }

  // A file entry: its content in chunks of at most 3000 bytes on the holder.
  File add_file(const std::string& path, size_t size, uint32_t seed) {
    Bytes content = ndc_test::random_bytes(size, seed);
    std::vector<ChunkId> ids;
    // The last chunk takes what is left: 7000 bytes give chunks of 3000, 3000 and 1000. A size of
    // 0 runs the loop not once and gives a file without chunks.
    for (size_t off = 0; off < size; off += 3000)
      ids.push_back(ContentEnv::holder().put_chunk(
          std::span<const uint8_t>(content).subspan(off, std::min<size_t>(3000, size - off))));
    File f = ndc_test::make_file(ids, content, ContentEnv::holder().device_id().object_id());
    const ObjectId id = f.calculate_id().value();
    // Adding a path again replaces its entry in the list, but the body of the earlier file stays
    // in body_ under its own id.
    list_.object_map.insert_or_assign(UncheckedInnerPath(path), InnerNodeInfo{{}, id});
    // The list holds just the file's id; the encoded File itself travels in the Dir's body under
    // that id. Tests break this link on purpose by clearing or swapping the body.
    body_[id] = quil_base::codec::encode_to_vec(f).value();
    contents_[path] = content;
    return f;
  }
  // Adds an entry without a body or recorded content, for nodes that are not files.
  void add_node(const std::string& path, quil_base::objects::InnerNode node) {
    list_.object_map.insert_or_assign(UncheckedInnerPath(path), InnerNodeInfo{{}, node});
  }

  // The Dir of the entries so far, put in the client's desc cache; its id.
  ObjectId publish(bool with_body = true) {
    // Works on copies of list_ and body_, so entries added after this call are not in the Dir.
    // Call it once all entries are in place.
    quil_base::objects::DirDescContent desc;
    desc.obj_list = quil_base::objects::NDNObjectInfo(list_);
    quil_base::objects::DirBuilder b(std::move(desc), quil_base::objects::DirBodyContent(body_));
    Dir dir = std::move(b).build();
    if (!with_body) dir.body.reset();
    // The id has to be taken before the next line, which moves the Dir away.
    const ObjectId id = dir.calculate_id().value();
    // The cached copy is what get_dir finds for the id, so the tests need not publish the Dir on a
    // meta service.
    client_->desc_cache().put(id, StandardObject(std::move(dir)));
    return id;
  }

  quil_base::Result<quil_client::DirDownload> get_dir(const ObjectId& id, std::optional<std::string> inner,
                                                     const fs::path& dest) {
    // Waits until the whole download has ended, so the checks on files and counters that follow
    // see its final state.
    return client_->block_on(client_->get_dir(id, std::nullopt, std::move(inner), dest));
  }

  std::string file_text(const fs::path& p) { return quil_testing::read_text(p); }
  std::string content_text(const std::string& path) {
    // The key is the path exactly as it was given to add_file, backslashes included. A path that
    // was not added makes at() throw.
    const auto& c = contents_.at(path);
    return std::string(c.begin(), c.end());
  }
  // What `find` lists under the scratch folder outside `dest`.
  std::string outside_listing() {
    // Links are listed but not followed, and dest is skipped whether it exists or not.
    return quil_testing::trimmed_output("cd '" + tmp_.path().string() + "' && find . -path ./dest -prune -o -print | sort");
  }
  // Every file under dest, relative, sorted.
  std::string dest_listing() {
    // A dest that was not created counts as empty, because the cd would fail on it. Only regular
    // files are listed, so folders and the symlink of the hostile key tests do not show up.
    if (!fs::exists(dest_)) return "";
    return quil_testing::trimmed_output("cd '" + dest_.string() + "' && find . -type f | sort");
  }

  // Kept apart from tmp_, so that what the client stores under its own root cannot appear in the
  // listings of the download.
  quil_testing::TempDir root_{"ndc_dir_root_"};
  quil_testing::TempDir tmp_{"ndc_dir_out_"};
  fs::path dest_ = tmp_.path() / "dest";
  fs::path outside_ = tmp_.path() / "outside";
  std::shared_ptr<quil_client::NamedDataClient> client_;
  quil_base::objects::NDNObjectList list_;
  quil_base::objects::DirBodyObjList body_;
  std::map<std::string, Bytes> contents_;
};

TEST_F(GetDirTest, WholeDirIsWrittenAndCountsEveryEntry) {
  add_file("a.txt", 5000, 1);
  add_file("sub/b.bin", 7000, 2);
  add_file("sub\\deeper\\c.bin", 100, 3);
  add_node("x.chunk", ChunkId());
  add_node("y.index", quil_base::objects::IndexInParentChunk{1, 2});
  const ObjectId id = publish();
  ScopedCapture cap(Level::Info);
  auto r = get_dir(id, std::nullopt, dest_);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  // The count covers the entries selected and not the files written: three files and two nodes of
  // other kinds make 5. The two are skipped with one warning each, and the call still succeeds.
  EXPECT_EQ(r->count, 5u);
  EXPECT_EQ(r->dir.calculate_id().value(), id);
  // The third entry was added with backslashes and still lands in nested folders, so both
  // separators work in a real download too.
  EXPECT_EQ(dest_listing(), "./a.txt\n./sub/b.bin\n./sub/deeper/c.bin");
  EXPECT_EQ(file_text(dest_ / "a.txt"), content_text("a.txt"));
  EXPECT_EQ(file_text(dest_ / "sub" / "deeper" / "c.bin"), content_text("sub\\deeper\\c.bin"));
  EXPECT_EQ(cap.capture().count("quil client not support node type", Level::Warn), 2u);
  EXPECT_EQ(cap.capture().count("get dir by id " + id.to_string() + ", inner path none"), 1u);
}

TEST_F(GetDirTest, DownloadsAreSha256EqualToTheirSources) {
  // 10000 bytes are spread over four chunks, the last with 1000 bytes, while the second file is a
  // single byte. Together they cover joining chunks and the smallest file that has content.
  add_file("p/one", 10000, 4);
  add_file("p/two", 1, 5);
  const ObjectId id = publish();
  ASSERT_TRUE(get_dir(id, "p", dest_).has_value());
  for (std::string name : {"one", "two"}) {
    const Bytes& c = contents_.at("p/" + name);
    // The file on disk is hashed by the system's sha256sum, independently of the client's own
    // code. The cut keeps the hash and drops the file name printed after it.
    EXPECT_EQ(quil_testing::trimmed_output("sha256sum '" + (dest_ / name).string() + "' | cut -d' ' -f1"),
              quil_base::crypto::hash_data(c).to_string());
  }
}

struct InnerCase {
  const char* name;
  std::optional<std::string> inner;
  std::string listing;  // files under dest, or "." when dest itself is the file
  uint64_t count;
};

// Brings the GetDirTest helpers together with a table parameter; gtest needs WithParamInterface
// here because the fixture already derives from Test.
class GetDirInner : public GetDirTest, public ::testing::WithParamInterface<InnerCase> {};

TEST_P(GetDirInner, Selects) {
  const auto& c = GetParam();
  add_file("acl/x", 10, 6);
  add_file("acl/sub/y", 20, 7);
  add_file("aclx/z", 30, 8);
  add_file("acl.zip", 40, 9);
  const ObjectId id = publish();
  auto r = get_dir(id, c.inner, dest_);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(r->count, c.count);
  // An exact match makes dest_ the file itself, so the key "acl/x" adds no folder or name below
  // it.
  if (c.listing == ".") {
    EXPECT_TRUE(fs::is_regular_file(dest_));
    EXPECT_EQ(file_text(dest_), content_text("acl/x"));
  } else if (c.listing.empty()) {
    // When nothing is selected, both a missing dest and an empty one are accepted.
    EXPECT_FALSE(fs::exists(dest_) && !fs::is_empty(dest_));
  } else {
    EXPECT_EQ(dest_listing(), c.listing);
  }
}

// "aclx/z" and "acl.zip" are in the Dir for all rows but share just letters with "acl", so the
// count for that prefix is 2 and not 4. A prefix that selects nothing is a success with count 0.
INSTANTIATE_TEST_SUITE_P(Table, GetDirInner,
                         ::testing::Values(InnerCase{"prefix", "acl", "./sub/y\n./x", 2},
                                           InnerCase{"backslashes", "\\acl\\", "./sub/y\n./x", 2},
                                           InnerCase{"nothing", "nope", "", 0},
                                           InnerCase{"exact_file", "acl/x", ".", 1},
                                           InnerCase{"deeper", "acl/sub", "./y", 1}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(GetDirTest, SecondRunTruncatesAndRewrites) {
  add_file("f", 4000, 10);
  const ObjectId id = publish();
  // The old file is longer than the new content, 9000 against 4000 bytes. If the file were not
  // truncated on opening, 5000 old bytes would remain at its end and the comparison would fail.
  quil_testing::write_text(dest_ / "f", std::string(9000, 'z'));
  ASSERT_TRUE(get_dir(id, std::nullopt, dest_).has_value());
  EXPECT_EQ(file_text(dest_ / "f"), content_text("f"));
  // The second run meets the output of the first, so a finished file must not stop a repeated
  // download.
  ASSERT_TRUE(get_dir(id, std::nullopt, dest_).has_value());
  EXPECT_EQ(file_text(dest_ / "f"), content_text("f"));
}

class GetDirHostileKey : public GetDirTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(GetDirHostileKey, NothingOutsideDest) {
  fs::create_directories(dest_);
  // Needed by the two keys that go through "link"; the other keys are refused for their text.
  // dest_ has to exist first, as the link is placed in it.
  fs::create_directory_symlink(outside_, dest_ / "link");
  add_file(GetParam(), 100, 11);
  const ObjectId id = publish();
  auto r = get_dir(id, std::nullopt, dest_);
  ASSERT_FALSE(r.has_value());
  // One bad key fails the whole download with the code and message of the path check; it is not
  // skipped like an entry of an unsupported kind.
  EXPECT_EQ(r.error().code(), ErrorCode::InvalidParam);
  EXPECT_EQ(r.error().msg(), "path outside dest");
  EXPECT_EQ(outside_listing(), ".\n./outside");
  EXPECT_EQ(dest_listing(), "");
}

INSTANTIATE_TEST_SUITE_P(Table, GetDirHostileKey,
                         ::testing::Values("../x", "/abs", "a\\..\\..\\x", "C:x", "link/x", "link/new/x",
                                           "a/../../outside/x"));

TEST_F(GetDirTest, ThirdFileFailingKeepsWhatCameBefore) {
  add_file("1", 5000, 12);
  add_file("2", 5000, 13);
  // 9000 bytes make three chunks. With the middle one removed, the first can still be fetched and
  // written before the download fails.
  File third = add_file("3", 9000, 14);
  add_file("4", 5000, 15);
  // The third file's second chunk is gone.
  ContentEnv::holder().remove_chunk(third.body->content.chunk_list.listed_chunks()->at(1));
  const ObjectId id = publish();
  auto r = get_dir(id, std::nullopt, dest_);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), ErrorCode::HttpError);
  EXPECT_EQ(file_text(dest_ / "1"), content_text("1"));
  EXPECT_EQ(file_text(dest_ / "2"), content_text("2"));
  // The broken file is not deleted: its first 3000 bytes stay on disk. A caller must therefore go
  // by the returned error and not by the file being there.
  EXPECT_EQ(file_text(dest_ / "3"), content_text("3").substr(0, 3000));
  // The download ends at the first failure, so the entry after the broken one is not started,
  // although its chunks are available.
  EXPECT_FALSE(fs::exists(dest_ / "4"));
}

struct DirFaultCase {
  const char* name;
  enum Kind { NotADir, UnknownDir, ObjListInChunk, NoBody, NoBodyNoFiles, ChunkBody, IdMissing, WrongFile } kind;
  // The expected code; when empty, get_dir has to succeed.
  std::optional<ErrorCode> error;
  std::string log;  // an error line, when one is due
};

class GetDirFaults : public GetDirTest, public ::testing::WithParamInterface<DirFaultCase> {};

TEST_P(GetDirFaults, Table) {
  const auto& c = GetParam();
  ObjectId id;
  // All kinds start with one good file entry "a", and the switch then spoils one thing, so the
  // error can be traced to that change.
  File f = add_file("a", 100, 16);
  switch (c.kind) {
    // The File is cached under its own correct id, so the look-up works and the type is what gets
    // refused.
    case DirFaultCase::NotADir:
      id = f.calculate_id().value();
      client_->desc_cache().put(id, StandardObject(f));
      break;
    // This id is not put in the client's cache, and no object was made for it.
    case DirFaultCase::UnknownDir: {
      ObjectId::Bytes b{};
      b[0] = 0x12;
      b[31] = 9;
      id = ObjectId(b);
      break;
    }
    // The list of entries is given as a chunk id instead of being held in the desc. The client
    // reports this as not supported and does not go on to fetch that chunk.
    case DirFaultCase::ObjListInChunk: {
      quil_base::objects::DirDescContent desc;
      desc.obj_list = quil_base::objects::NDNObjectInfo(ChunkId());
      Dir dir = quil_base::objects::DirBuilder(std::move(desc), quil_base::objects::DirBodyContent(body_)).build();
      id = dir.calculate_id().value();
      client_->desc_cache().put(id, StandardObject(std::move(dir)));
      break;
    }
    // Entry "a" is a file and can be read only from the body, so a Dir without one is malformed
    // for it.
    case DirFaultCase::NoBody:
      id = publish(false);
      break;
    // Clearing the list removes "a" and leaves one chunk node, which needs no body. The missing
    // body is then no error, which shows that it is asked for only when a file entry needs it.
    case DirFaultCase::NoBodyNoFiles:
      list_.object_map.clear();
      add_node("c", ChunkId());
      id = publish(false);
      break;
    case DirFaultCase::ChunkBody: {
      quil_base::objects::DirDescContent desc;
      desc.obj_list = quil_base::objects::NDNObjectInfo(list_);
      Dir dir = quil_base::objects::DirBuilder(std::move(desc), quil_base::objects::DirBodyContent(ChunkId())).build();
      id = dir.calculate_id().value();
      client_->desc_cache().put(id, StandardObject(std::move(dir)));
      break;
    }
    // The list still names the id of "a", but the body that should hold it is empty. Unlike
    // NoBody, the body is present, so the error is NotFound and not InvalidFormat.
    case DirFaultCase::IdMissing:
      body_.clear();
      id = publish();
      break;
    case DirFaultCase::WrongFile: {
      // The body names entry a's id but holds another File.
      File other = add_file("b", 50, 17);
      // add_file has put "b" in the list as well. It is taken out again so that "a" is the one
      // entry, and the failure can come from nothing else.
      list_.object_map.erase(UncheckedInnerPath("b"));
      // The bytes decode to a proper File, so the swap shows up only when the id of the decoded
      // file is compared with the id in the list.
      body_[f.calculate_id().value()] = quil_base::codec::encode_to_vec(other).value();
      id = publish();
      break;
    }
  }
  ScopedCapture cap(Level::Info);
  // The holder's counters run on through the suite, so the test compares before and after instead
  // of expecting zero.
  const auto before = ContentEnv::holder().counters();
  auto r = get_dir(id, std::nullopt, dest_);
  if (c.error) {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code(), *c.error) << r.error().to_string();
  } else {
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
  }
  if (!c.log.empty()) {
    // The row may give just a part of the line, as " in dir obj!" does, because the start of that
    // line varies.
    EXPECT_EQ(cap.capture().count(c.log, Level::Error), 1u) << c.log;
  }
  // A refused entry leaves no file behind, and nothing was fetched for it.
  EXPECT_EQ(dest_listing(), "");
  EXPECT_EQ(ContentEnv::holder().counters().get_chunk, before.get_chunk);
}

// The row with {} as its error is the one that must succeed; it still writes no file and fetches
// no chunk, so the checks at the end of the test hold for all rows alike.
INSTANTIATE_TEST_SUITE_P(
    Table, GetDirFaults,
    ::testing::Values(DirFaultCase{"not_a_dir", DirFaultCase::NotADir, ErrorCode::NotMatch, ""},
                      DirFaultCase{"unknown_dir", DirFaultCase::UnknownDir, ErrorCode::NotFound, ""},
                      DirFaultCase{"obj_list_in_chunk", DirFaultCase::ObjListInChunk, ErrorCode::NotSupport,
                                   "Object List in chunk not support"},
                      DirFaultCase{"no_body", DirFaultCase::NoBody, ErrorCode::InvalidFormat, ""},
                      DirFaultCase{"no_body_no_files", DirFaultCase::NoBodyNoFiles, {}, ""},
                      DirFaultCase{"chunk_body", DirFaultCase::ChunkBody, ErrorCode::NotSupport,
                                   "dir chunk body not support!"},
                      DirFaultCase{"id_missing", DirFaultCase::IdMissing, ErrorCode::NotFound, " in dir obj!"},
                      DirFaultCase{"wrong_file", DirFaultCase::WrongFile, ErrorCode::NotMatch, ""}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace

}  // namespace named_data_client_dir_test
