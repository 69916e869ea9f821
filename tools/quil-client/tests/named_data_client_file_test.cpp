// File download: a File's chunks from its owner's hox, in list order, into a writer;
// checked against the File's length and hash.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

#include "named_data_content_support.h"
#include "quil_testing/command.h"

namespace ndc_test::named_data_client_file_test {
namespace {

namespace fs = std::filesystem;
using quil_base::log::Level;
using quil_base::log::ScopedCapture;
using quil_base::objects::ChunkInBundle;
using quil_base::objects::ChunkInFile;
using quil_base::objects::ChunkInList;

class FileTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ContentEnv::start(); }
  static void TearDownTestSuite() { ContentEnv::stop(); }
  void SetUp() override {
    ContentEnv::holder().clear_faults();
    client_ = ContentEnv::client(ContentEnv::config(root_.path()), holder().device(), holder().device());
  }
  nd::HolderNode& holder() { return ContentEnv::holder(); }
  ObjectId owner() { return holder().device_id().object_id(); }

  // `n` chunks of `size` bytes (distinct content) put on the holder; `content` gets
  // their bytes in order.
  std::vector<ChunkId> put_chunks(size_t n, size_t size, uint32_t seed, Bytes& content) {
    std::vector<ChunkId> ids;
    for (size_t i = 0; i < n; ++i) {
      Bytes part = random_bytes(size, seed + uint32_t(i));
      ids.push_back(holder().put_chunk(part));
      content.insert(content.end(), part.begin(), part.end());
    }
    return ids;
  }

  Result<void> download(File file, const fs::path& to) {
    auto sink = quil_client::FileSink::create(to);
    if (!sink) return std::unexpected(sink.error());
    auto r = client_->block_on(client_->get_file(std::move(file), **sink));
    EXPECT_TRUE(client_->block_on((*sink)->close()).has_value());
    return r;
  }

  // The chunk ids the holder was asked for since `from` (in order).
  std::vector<ChunkId> asked_since(size_t from) {
    std::vector<ChunkId> out;
    const auto seen = holder().seen();
    for (size_t i = from; i < seen.size(); ++i) {
      if (seen[i].path.find("get_chunk") == std::string::npos || seen[i].body.size() != 105) continue;
      ChunkId::Bytes b;
      std::memcpy(b.data(), seen[i].body.data() + 64, 32);
      out.push_back(ChunkId(b));
    }
    return out;
  }

  quil_testing::TempDir root_{"ndc_file_"};
  quil_testing::TempDir out_{"ndc_file_out_"};
  std::shared_ptr<NamedDataClient> client_;
};

std::string sha256sum(const fs::path& p) { return quil_testing::trimmed_output("sha256sum '" + p.string() + "' | cut -d' ' -f1"); }

void write_bytes(const fs::path& p, const Bytes& b) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}

TEST_F(FileTest, DownloadIsSha256EqualToItsSource) {
  Bytes content;
  auto ids = put_chunks(5, 300000, 100, content);
  write_bytes(out_.path() / "source", content);
  ASSERT_TRUE(download(make_file(ids, content, owner()), out_.path() / "got").has_value());
  EXPECT_EQ(sha256sum(out_.path() / "got"), sha256sum(out_.path() / "source"));
  EXPECT_EQ(sha256sum(out_.path() / "got"), quil_base::crypto::hash_data(content).to_string());
}

// A file sink made over a path that holds a file already cuts what was there (and only
// a file with bytes needs cutting): whatever stood at the path before (nothing, an
// empty file, a longer or a shorter one, a whole earlier copy of the same download),
// the file then holds exactly the download. And a download that fails over a whole
// earlier copy leaves the file short, holding only the chunks before the bad one: it
// never still looks whole.
TEST_F(FileTest, SinkOverAnExistingFileHoldsOnlyTheDownload) {
  Bytes content;
  auto ids = put_chunks(3, 262147, 1100, content);
  const File file = make_file(ids, content, owner());
  write_bytes(out_.path() / "source", content);
  struct Case {
    const char* name;
    std::optional<Bytes> before;  // the path's file before the sink, none: no file
  };
  const Case cases[] = {
      {"no file", std::nullopt},
      {"empty file", Bytes{}},
      {"longer file", random_bytes(content.size() + 3 * 4096 + 5, 1190)},
      {"shorter file", random_bytes(10, 1191)},
      {"whole earlier copy", content},
  };
  for (const auto& c : cases) {
    const fs::path got = out_.path() / "over";
    std::error_code gone;
    fs::remove(got, gone);
    if (c.before) write_bytes(got, *c.before);
    auto r = download(file, got);
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().to_string();
    EXPECT_EQ(fs::file_size(got), content.size()) << c.name;
    EXPECT_EQ(sha256sum(got), sha256sum(out_.path() / "source")) << c.name;
  }
  // Over a whole copy just written, a download that fails leaves only the chunks
  // before the bad one: the second chunk answered with other bytes of its length, or
  // every chunk's body cut short (the first chunk then fails, after its retries).
  const fs::path got = out_.path() / "over";
  write_bytes(out_.path() / "first", Bytes(content.begin(), content.begin() + 262147));
  write_bytes(out_.path() / "none", Bytes{});
  struct Failing {
    const char* name;
    std::function<void()> fault, undo;
    const char* msg;  // the error's text; null: any
    const char* left;  // the file the download must leave, in out_
  };
  const Failing failing[] = {
      {"second chunk's bytes wrong", [&] { holder().put_chunk_as(ids[1], random_bytes(262147, 1192)); },
       [&] { holder().put_chunk_as(ids[1], Bytes(content.begin() + 262147, content.begin() + 2 * 262147)); },
       "chunkid dismatch", "first"},
      {"every body cut short", [&] { holder().set_fault(nd::Route::GetChunk, nd::Fault::CloseMidBody); },
       [&] { holder().clear_faults(); }, nullptr, "none"},
  };
  for (const auto& f : failing) {
    ASSERT_TRUE(download(file, got).has_value()) << f.name;
    f.fault();
    auto r = download(file, got);
    f.undo();
    ASSERT_FALSE(r.has_value()) << f.name;
    if (f.msg) {
      EXPECT_EQ(r.error().msg(), f.msg) << f.name;
    }
    EXPECT_EQ(fs::file_size(got), fs::file_size(out_.path() / f.left)) << f.name;
    EXPECT_EQ(quil_testing::run("cmp '" + got.string() + "' '" + (out_.path() / f.left).string() + "'"), 0) << f.name;
  }
}

// Chunks of a list are read into the buffers of earlier chunks: long chunks, then
// short ones into their buffers, then long ones again. Each lands whole and alone (no
// tail of an earlier, longer chunk), whatever the order of lengths.
TEST_F(FileTest, ChunksOfMixedLengthsInReusedBuffers) {
  Bytes content;
  std::vector<ChunkId> ids;
  uint32_t seed = 300;
  for (size_t size : {400000u, 390000u, 1000u, 17u, 1u, 250000u, 410000u, 5000u}) {
    auto more = put_chunks(1, size, seed++, content);
    ids.push_back(more.front());
  }
  write_bytes(out_.path() / "source", content);
  ASSERT_TRUE(download(make_file(ids, content, owner()), out_.path() / "got").has_value());
  EXPECT_EQ(sha256sum(out_.path() / "got"), sha256sum(out_.path() / "source"));
}

// The chunks' checks also take the file's digest: a local copy that fails its check
// (other bytes under the chunk's id, here the second of three, and of a length that
// leaves the digest mid-block) must not count towards it. The holder's copy replaces
// it and the file checks out whole.
TEST_F(FileTest, LocalCopyFailingItsCheckLeavesTheFileDigestAlone) {
  Bytes content;
  auto ids = put_chunks(3, 100003, 600, content);
  ContentEnv::local().put_chunk_as(ids[1], random_bytes(100003, 699));
  write_bytes(out_.path() / "source", content);
  const size_t seen_before = holder().seen().size();
  auto r = download(make_file(ids, content, owner()), out_.path() / "got");
  ContentEnv::local().remove_chunk(ids[1]);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(sha256sum(out_.path() / "got"), sha256sum(out_.path() / "source"));
  EXPECT_EQ(asked_since(seen_before).size(), 3u);
}

// Chunks that each match their ids but not the File's hash (the length adds up): the
// file's digest is compared before the last chunk is written, so the file on disk
// never looks whole. Every chunk is still fetched and checked.
TEST_F(FileTest, FileNotMatchingItsHashIsNeverWrittenWhole) {
  for (size_t n : {1u, 3u}) {
    Bytes content;
    auto ids = put_chunks(n, 50000, 700 + uint32_t(n), content);
    File file = make_file(ids, content, owner());
    Bytes other = content;
    other.back() ^= 1;
    file.desc.desc_content.hash = quil_base::crypto::hash_data(other);
    const size_t seen_before = holder().seen().size();
    const fs::path got = out_.path() / ("got_" + std::to_string(n));
    auto r = download(file, got);
    ASSERT_FALSE(r.has_value()) << n << " chunks";
    EXPECT_EQ(r.error().code(), ErrorCode::Unmatch);
    EXPECT_EQ(r.error().msg(), "file hash mismatch");
    EXPECT_EQ(fs::file_size(got), (n - 1) * 50000u) << n << " chunks";
    EXPECT_EQ(asked_since(seen_before).size(), n);
  }
}

TEST_F(FileTest, ThirdOfFiveFailingKeepsTheFirstTwo) {
  Bytes content;
  auto ids = put_chunks(5, 100000, 200, content);
  holder().remove_chunk(ids[2]);
  const File file = make_file(ids, content, owner());
  write_bytes(out_.path() / "first_two", Bytes(content.begin(), content.begin() + 200000));
  const size_t seen_before = holder().seen().size();
  auto r = download(file, out_.path() / "got");
  ASSERT_FALSE(r.has_value());
  // The third chunk's error: three attempts answered 404.
  EXPECT_EQ(r.error().code(), ErrorCode::HttpError);
  EXPECT_EQ(r.error().msg(), "http status code: 404");
  EXPECT_EQ(fs::file_size(out_.path() / "got"), 200000u);
  EXPECT_EQ(quil_testing::run("cmp '" + (out_.path() / "got").string() + "' '" + (out_.path() / "first_two").string() + "'"),
            0);
  // The third chunk's three attempts, the fourth fetched ahead beside them (fetches go
  // out side by side, so in no fixed order); the fifth is never asked for.
  auto asked = asked_since(seen_before);
  std::sort(asked.begin(), asked.end());
  auto expected = std::vector<ChunkId>{ids[0], ids[1], ids[2], ids[2], ids[2], ids[3]};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(asked, expected);
}

// Chunks of several read pieces each, fetched one at a time (streams) and side by side
// (the TCP route, where a chunk read ahead takes over the file's digest halfway through
// its read): a good file lands whole and checks out; a chunk the holder answers with
// other bytes of its length, first, in the middle or last, fails the download with
// "chunkid dismatch", and the file holds exactly the chunks before it (never all of
// its bytes).
TEST_F(FileTest, CorruptChunkFailsTheDownloadAndTheFileStaysShort) {
  constexpr size_t kChunks = 4, kSize = 700001;
  uint32_t seed = 800;
  for (const auto strategy : {quil_client::ConnStrategy::ZavOnly, quil_client::ConnStrategy::TcpOnly}) {
    auto config = ContentEnv::config(root_.path());
    config.conn_strategy = strategy;
    auto client = ContentEnv::client(std::move(config), holder().device(), holder().device());
    for (const std::optional<size_t> bad : {std::optional<size_t>{}, std::optional<size_t>{0}, std::optional<size_t>{2},
                                             std::optional<size_t>{kChunks - 1}}) {
      const std::string what = (strategy == quil_client::ConnStrategy::TcpOnly ? "tcp" : "stream") +
                               std::string(", corrupt chunk ") + (bad ? std::to_string(*bad) : "none");
      Bytes content;
      auto ids = put_chunks(kChunks, kSize, seed, content);
      seed += kChunks;
      if (bad) holder().put_chunk_as(ids[*bad], random_bytes(kSize, seed++));
      const fs::path got = out_.path() / "got", prefix = out_.path() / "prefix";
      auto sink = quil_client::FileSink::create(got);
      ASSERT_TRUE(sink.has_value());
      auto r = client->block_on(client->get_file(make_file(ids, content, owner()), **sink));
      ASSERT_TRUE(client->block_on((*sink)->close()).has_value());
      if (!bad) {
        ASSERT_TRUE(r.has_value()) << what << ": " << r.error().to_string();
        write_bytes(prefix, content);
        EXPECT_EQ(sha256sum(got), sha256sum(prefix)) << what;
        continue;
      }
      ASSERT_FALSE(r.has_value()) << what;
      EXPECT_EQ(r.error().code(), ErrorCode::Unmatch) << what;
      EXPECT_EQ(r.error().msg(), "chunkid dismatch") << what;
      EXPECT_EQ(fs::file_size(got), *bad * kSize) << what;
      write_bytes(prefix, Bytes(content.begin(), content.begin() + std::ptrdiff_t(*bad * kSize)));
      EXPECT_EQ(quil_testing::run("cmp '" + got.string() + "' '" + prefix.string() + "'"), 0) << what;
    }
  }
}

// A durable sink (AsWritten) writes whole blocks past the page cache and the rest
// through it: writes of whole blocks from unaligned memory, a tail that leaves the
// offset off a block boundary, writes after it; then a download into such a sink. The
// file holds exactly the bytes, in order, after its sync.
TEST_F(FileTest, DurableSinkHoldsExactlyItsWrites) {
  using WriteBack = quil_client::FileSink::WriteBack;
  const fs::path got = out_.path() / "durable", source = out_.path() / "durable_source";
  {
    auto sink = quil_client::FileSink::create(got, WriteBack::AsWritten);
    ASSERT_TRUE(sink.has_value());
    Bytes all;
    uint32_t seed = 900;
    for (size_t size : {size_t(3 * 4096), size_t(4) << 20, size_t(5000), size_t(8192), size_t(1)}) {
      Bytes part = random_bytes(size, seed++);
      ASSERT_TRUE(client_->block_on((*sink)->write_all(part)).has_value()) << size;
      all.insert(all.end(), part.begin(), part.end());
    }
    ASSERT_TRUE(client_->block_on((*sink)->flush()).has_value());
    ASSERT_TRUE(client_->block_on((*sink)->close()).has_value());
    write_bytes(source, all);
    EXPECT_EQ(sha256sum(got), sha256sum(source));
  }
  Bytes content;
  auto ids = put_chunks(3, size_t(1) << 20, 950, content);
  ids.push_back(put_chunks(1, 777, 960, content).front());
  auto sink = quil_client::FileSink::create(got, WriteBack::AsWritten);
  ASSERT_TRUE(sink.has_value());
  auto r = client_->block_on(client_->get_file(make_file(ids, content, owner()), **sink));
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  ASSERT_TRUE(client_->block_on((*sink)->flush()).has_value());
  ASSERT_TRUE(client_->block_on((*sink)->close()).has_value());
  write_bytes(source, content);
  EXPECT_EQ(sha256sum(got), sha256sum(source));
}

TEST_F(FileTest, ListAndBundleWriteAndLogTheSame) {
  Bytes content;
  auto ids = put_chunks(3, 5000, 300, content);
  File list = make_file(ids, content, owner());
  File bundle = list;
  bundle.body->content.chunk_list = ChunkInBundle{quil_base::objects::ChunkBundle{ids}};
  std::vector<std::string> logs;
  std::vector<Bytes> written;
  for (File* f : {&list, &bundle}) {
    ScopedCapture cap(Level::Info);
    MemorySink sink;
    ASSERT_TRUE(client_->block_on(client_->get_file(*f, sink)).has_value());
    written.push_back(sink.bytes());
    for (const auto& l : client_lines(cap.capture()))
      if (l.starts_with("now get chunks for file ")) logs.push_back(l);
  }
  EXPECT_EQ(written[0], content);
  EXPECT_EQ(written[1], content);
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_EQ(logs[0], "now get chunks for file " + list.calculate_id()->to_string() + ":");
  EXPECT_EQ(logs[0], logs[1]);  // the id comes from the desc alone
}

TEST_F(FileTest, RepeatedChunkIsWrittenTwice) {
  Bytes part = random_bytes(777, 400);
  const ChunkId id = holder().put_chunk(part);
  Bytes content = part;
  content.insert(content.end(), part.begin(), part.end());
  MemorySink sink;
  ASSERT_TRUE(client_->block_on(client_->get_file(make_file({id, id}, content, owner()), sink)).has_value());
  EXPECT_EQ(sink.bytes(), content);
}

struct FileCase {
  const char* name;
  // What is done to a good two-chunk File before the call.
  enum Change { EmptyList, ChunkInFileList, WrongLen, WrongHash, NoOwner, NoBody, UnknownOwner, ChunkInFileUnknownOwner } change;
  std::optional<ErrorCode> error;
  std::string message;
  // Chunk requests the holder sees and bytes the writer gets.
  size_t requests;
  bool writes;
};

class FileCases : public FileTest, public ::testing::WithParamInterface<FileCase> {};

TEST_P(FileCases, Table) {
  const auto& c = GetParam();
  Bytes content;
  auto ids = put_chunks(2, 4096, 500, content);
  File file = make_file(ids, content, owner());
  ObjectId stranger;  // in no cache and on no meta chain
  {
    ObjectId::Bytes b{};
    b[0] = 0x10;
    b[31] = 0x77;
    stranger = ObjectId(b);
  }
  switch (c.change) {
    case FileCase::EmptyList:
      file = make_file({}, {}, owner());
      break;
    case FileCase::ChunkInFileList:
      file.body->content.chunk_list = ChunkInFile{quil_base::objects::FileId::try_from(file.calculate_id().value()).value()};
      break;
    case FileCase::WrongLen:
      file.desc.desc_content.len += 1;
      break;
    case FileCase::WrongHash:
      file.desc.desc_content.hash = quil_base::crypto::hash_data(std::string_view("other"));
      break;
    case FileCase::NoOwner:
      file.desc.owner.reset();
      break;
    case FileCase::NoBody:
      file.body.reset();
      break;
    case FileCase::UnknownOwner:
      file.desc.owner = stranger;
      break;
    case FileCase::ChunkInFileUnknownOwner:
      file.desc.owner = stranger;
      file.body->content.chunk_list = ChunkInFile{quil_base::objects::FileId::try_from(file.calculate_id().value()).value()};
      break;
  }
  const auto before = holder().counters();
  ScopedCapture cap(Level::Info);
  MemorySink sink;
  auto r = client_->block_on(client_->get_file(file, sink));
  if (c.error) {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code(), *c.error) << r.error().to_string();
    EXPECT_EQ(r.error().msg(), c.message);
  } else {
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
  }
  EXPECT_EQ(holder().counters().get_chunk - before.get_chunk, c.requests);
  EXPECT_EQ(sink.bytes().empty(), !c.writes);
  if (c.change == FileCase::ChunkInFileList) {
    EXPECT_EQ(cap.capture().count("chunk in file not supported", Level::Warn), 1u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, FileCases,
    ::testing::Values(FileCase{"empty_list", FileCase::EmptyList, {}, "", 0, false},
                      FileCase{"chunk_in_file", FileCase::ChunkInFileList, ErrorCode::UnSupport, "ChunkInFile", 0, false},
                      // The chunk ids already say the list cannot make up the File.
                      FileCase{"wrong_len", FileCase::WrongLen, ErrorCode::Unmatch, "file hash mismatch", 0, false},
                      FileCase{"wrong_hash", FileCase::WrongHash, ErrorCode::Unmatch, "file hash mismatch", 2, true},
                      FileCase{"no_owner", FileCase::NoOwner, ErrorCode::InvalidParam, "file without owner", 0, false},
                      FileCase{"no_body", FileCase::NoBody, ErrorCode::InvalidParam, "file without body", 0, false},
                      FileCase{"unknown_owner", FileCase::UnknownOwner, ErrorCode::NotFound, "", 0, false},
                      FileCase{"chunk_in_file_unknown_owner", FileCase::ChunkInFileUnknownOwner, ErrorCode::NotFound, "",
                               0, false}),
    [](const auto& info) { return std::string(info.param.name); });

// A writer that takes `ok` writes, then fails every one.
class ShortSink final : public quil_client::ByteSink {
 public:
  explicit ShortSink(int ok) : ok_(ok) {}
  asio::awaitable<Result<void>> write_all(std::span<const uint8_t> data) override {
    if (ok_-- <= 0) co_return quil_base::err(quil_base::Error::from_errno(28));  // ENOSPC
    bytes.insert(bytes.end(), data.begin(), data.end());
    co_return Result<void>{};
  }
  asio::awaitable<Result<void>> flush() override { co_return Result<void>{}; }
  Bytes bytes;

 private:
  int ok_;
};

// Writes go on while the next chunks are fetched; a failed write still ends the download
// with the writer's error, at most one chunk later, and nothing after it is written.
TEST_F(FileTest, WriterFailureStopsTheDownload) {
  Bytes content;
  auto ids = put_chunks(8, 20000, 700, content);
  const size_t seen_before = holder().seen().size();
  ShortSink sink(1);
  auto r = client_->block_on(client_->get_file(make_file(ids, content, owner()), sink));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), quil_base::Error::from_errno(28).code());
  EXPECT_EQ(sink.bytes, Bytes(content.begin(), content.begin() + 20000));
  // The second write fails behind the call and shows at the third chunk's write; the
  // two chunks after it were on their way meanwhile. Nothing later is asked for.
  EXPECT_LE(asked_since(seen_before).size(), 5u);
}

TEST_F(FileTest, OwnerDeviceGoesIntoTheDeviceStore) {
  Bytes content;
  auto ids = put_chunks(1, 100, 600, content);
  // A fresh client that knows the holder only through its desc cache.
  auto client = ContentEnv::client(ContentEnv::config(root_.path()), holder().device(), std::nullopt);
  ASSERT_FALSE(client->device_store()->lookup(holder().device_id()).has_value());
  MemorySink sink;
  ASSERT_TRUE(client->block_on(client->get_file(make_file(ids, content, owner()), sink)).has_value());
  EXPECT_EQ(sink.bytes(), content);
  EXPECT_TRUE(client->device_store()->lookup(holder().device_id()).has_value());
}

}  // namespace
}  // namespace ndc_test::named_data_client_file_test
