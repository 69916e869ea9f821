// The named-data utilities: the memory chunk store (and its checked write), the default
// Interest handler's coding completion and refusals, the source-list download context,
// and the download starters moving a chunk and a file from B's store to A (checked with
// sha256sum and python's hashlib).
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <limits>

#include "ndn_support.h"
#include "quil_base/base/time.h"
#include "quil_base/crypto/hash.h"
#include "quil_base/objects/object_impl/file_dir.h"
#include "quil_testing/command.h"
#include "quil_testing/eventually.h"
#include "quil_testing/files.h"
#include "quil_zav/finder/device_cache.h"
#include "quil_zav/ndn/chunk/cache/cache.h"
#include "quil_zav/ndn/chunk/cache/stream.h"
#include "quil_zav/utils/ndn/context.h"
#include "quil_zav/utils/ndn/download.h"
#include "quil_zav/utils/ndn/event.h"
#include "quil_zav/utils/ndn/mem_store.h"
#include "stack_support.h"
#include "zav_test_util.h"

namespace utils_ndn_test {

namespace {

using namespace ndn_test;
using namespace std::chrono_literals;
using quil_base::Error;
using quil_base::ErrorCode;
using quil_zav::TempSeq;
using quil_zav::ndn::chunk::cache::raw_cache::AsyncReadWithSeek;
using quil_zav::ndn::chunk::cache::raw_cache::SeekFrom;
using quil_testing::eventually;
namespace nc = quil_zav::ndn::channel;
namespace un = quil_zav::utils::ndn;
namespace objects = quil_base::objects;

// Runs `op` to its end on a private io_context.
template <class T>
T run_sync(asio::awaitable<T> op) {
  asio::io_context io;
  auto fut = asio::co_spawn(io, std::move(op), asio::use_future);
  io.run();
  return fut.get();
}

// Hands out `data` in reads of at most `step` bytes; then, if set, fails with `fail`
// once `fail_after` bytes went out; with `endless` it never ends (repeating `data`).
class ScriptReader final : public AsyncReadWithSeek {
 public:
  ScriptReader(Bytes data, size_t step) : data_(std::move(data)), step_(step) {}
  std::optional<Error> fail;
  size_t fail_after = 0;
  bool endless = false;
  uint64_t handed = 0;  // bytes given out
  int reads = 0;

  asio::awaitable<quil_base::Result<size_t>> read(std::span<uint8_t> buf) override {
    ++reads;
    if (fail && handed >= fail_after) co_return std::unexpected(*fail);
    size_t n = 0;
    while (n < buf.size() && n < step_) {
      if (pos_ >= data_.size()) {
        if (!endless || data_.empty()) break;
        pos_ = 0;
      }
      buf[n++] = data_[pos_++];
      if (fail && handed + n >= fail_after) break;
    }
    handed += n;
    co_return n;
  }
  asio::awaitable<quil_base::Result<uint64_t>> seek(SeekFrom) override {
    co_return std::unexpected(Error(ErrorCode::NotSupport, "no seek"));
  }

 private:
  Bytes data_;
  size_t step_;
  size_t pos_ = 0;
};

// Everything a chunk reader yields.
quil_base::Result<Bytes> read_all(AsyncReadWithSeek& r) {
  return run_sync([](AsyncReadWithSeek& r) -> asio::awaitable<quil_base::Result<Bytes>> {
    Bytes out;
    std::vector<uint8_t> buf(4096);
    for (;;) {
      auto op = r.read(buf);
      auto n = co_await std::move(op);
      if (!n) co_return std::unexpected(n.error());
      if (*n == 0) co_return out;
      out.insert(out.end(), buf.begin(), buf.begin() + long(*n));
    }
  }(r));
}

quil_base::Result<Bytes> stored(un::MemChunkStore& store, const ChunkId& id) {
  auto r = run_sync(store.get(id));
  if (!r) return std::unexpected(r.error());
  return read_all(**r);
}

// A chunk id claiming `len` bytes (content hash made up).
ChunkId claimed(uint32_t len) { return ChunkId(quil_base::crypto::hash_data("claimed"), len); }

// ---- MemChunkStore ----

TEST(UtilsNdnMemStore, GetUnknownAddReplaceAndTheOldNameStillWorks) {
  // The chunk layer's name is the same class.
  std::shared_ptr<quil_zav::ndn::chunk::MemChunkStore> store = un::MemChunkStore::create();
  const Bytes first = pattern_bytes(300, 1), second = pattern_bytes(200, 2);
  const ChunkId id = ChunkId::calculate(first).value();

  auto missing = run_sync(store->get(id));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code(), ErrorCode::NotFound);
  EXPECT_EQ(missing.error().msg(), "chunk not exists");
  EXPECT_FALSE(run_sync(store->exists(id)));

  run_sync(store->add(id, std::make_shared<const Bytes>(first)));
  run_sync(store->add(id, std::make_shared<const Bytes>(second)));  // unchecked, replaces
  EXPECT_TRUE(run_sync(store->exists(id)));
  EXPECT_EQ(stored(*store, id).value(), second);
  EXPECT_EQ(store->size(), 1u);
  // A clone is the same store.
  auto clone = store->clone_as_reader();
  EXPECT_TRUE(run_sync(clone->exists(id)));
}

struct WriteCase {
  const char* name;
  Bytes fed;        // what the reader hands out
  Bytes content;    // what the chunk id is computed from (ignored with `claim`)
  size_t step = 4096;
  bool endless = false;
  std::optional<Error> fail{};
  size_t fail_after = 0;
  std::optional<uint32_t> claim{};  // a made-up id of this length instead
  ErrorCode want = ErrorCode::Ok;
};

TEST(UtilsNdnMemStore, WriteChunkStoresOnlyTheExactChunk) {
  const Bytes data = pattern_bytes(5000, 7);
  Bytes longer = data;
  longer.push_back(0x42);
  Bytes flipped = data;
  flipped[2500] ^= 1;
  const Bytes shorter(data.begin(), data.end() - 1);
  const std::vector<WriteCase> cases = {
      {"empty", {}, {}},
      {"exact in 7-byte reads", data, data, 7},
      {"exact in one read", data, data, 1 << 20},
      {"one byte too many", longer, data, 4096, false, {}, 0, {}, ErrorCode::InvalidData},
      {"endless reader", data, data, 999, true, {}, 0, {}, ErrorCode::InvalidData},
      {"same length other content", flipped, data, 4096, false, {}, 0, {}, ErrorCode::InvalidData},
      {"one byte short", shorter, data, 4096, false, {}, 0, {}, ErrorCode::InvalidData},
      {"read error midway", data, data, 100, false, Error(ErrorCode::Timeout, "slow disk"), 300, {}, ErrorCode::Timeout},
      {"read error at once", data, data, 100, false, Error(ErrorCode::ConnectionReset, "gone"), 0, {}, ErrorCode::ConnectionReset},
      // A claimed length near 4 GiB is not reserved up front (ASan would fail the
      // allocation) and a short stream is refused.
      {"claimed 4 GiB, 10 bytes", Bytes(10, 1), {}, 4096, false, {}, 0, 0xF0000000u, ErrorCode::InvalidData},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto store = un::MemChunkStore::create();
    const ChunkId id = c.claim ? claimed(*c.claim) : ChunkId::calculate(c.content).value();
    ScriptReader reader(c.fed, c.step);
    reader.endless = c.endless;
    reader.fail = c.fail;
    reader.fail_after = c.fail_after;
    auto r = run_sync(store->write_chunk(id, reader));
    // Reading never goes more than one byte past the id's length.
    EXPECT_LE(reader.handed, uint64_t(id.len()) + 1);
    if (c.want == ErrorCode::Ok) {
      ASSERT_TRUE(r) << r.error().to_string();
      auto got = stored(*store, id);
      ASSERT_TRUE(got) << got.error().to_string();
      EXPECT_EQ(*got, c.content);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().code(), c.want) << r.error().to_string();
      if (c.fail) {
        EXPECT_EQ(r.error().msg(), c.fail->msg());
      }
      EXPECT_FALSE(run_sync(store->exists(id)));
      EXPECT_EQ(store->size(), 0u);
    }
  }
}

TEST(UtilsNdnMemStore, FailedWriteKeepsTheEarlierEntry) {
  auto store = un::MemChunkStore::create();
  const Bytes data = pattern_bytes(2000, 9);
  const ChunkId id = ChunkId::calculate(data).value();
  store->add_now(id, std::make_shared<const Bytes>(data));
  Bytes bad = data;
  bad[0] ^= 0xFF;
  ScriptReader reader(bad, 512);
  auto r = run_sync(store->write_chunk(id, reader));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), ErrorCode::InvalidData);
  EXPECT_EQ(stored(*store, id).value(), data);
}

// ---- SourceListContext ----

un::DownloadSource source_of(std::string_view label, nc::ChunkCodingDesc desc = nc::ChunkCodingDesc::stream()) {
  return un::DownloadSource{zav_test::shared_device(label), std::move(desc)};
}

std::vector<std::string> ids_of(const std::vector<un::DownloadSource>& s) {
  std::vector<std::string> out;
  for (const auto& x : s) out.push_back(x.target_id().to_string());
  return out;
}

TEST(UtilsNdnContext, SelectSourcesWalksInOrderAndChecksTheLimitAfterEachCopy) {
  const auto a = source_of("src-a"), b = source_of("src-b"), c = source_of("src-c");
  // The raptor source is not covered by a stream coding.
  const auto r = source_of("src-r", nc::ChunkCodingDesc::raptor());
  const std::vector<un::DownloadSource> all = {a, r, b, c};
  un::DownloadSourceFilter any_stream;
  any_stream.include_codec = std::vector<nc::ChunkCodingDesc>{nc::ChunkCodingDesc::stream(0, 10, 1416)};
  un::DownloadSourceFilter not_b = any_stream;
  not_b.exclude_target = std::vector<un::DeviceId>{b.target_id()};
  un::DownloadSourceFilter nothing;  // neither list: nothing passes

  struct Case {
    const char* name;
    const un::DownloadSourceFilter* filter;
    size_t limit;
    std::vector<un::DownloadSource> want;
  };
  const std::vector<Case> cases = {
      {"limit 0 gives one", &any_stream, 0, {a}},
      {"limit 1 gives one", &any_stream, 1, {a}},
      {"limit 2 of three passing", &any_stream, 2, {a, b}},
      {"limit above the count", &any_stream, 10, {a, b, c}},
      {"excluded skipped", &not_b, 2, {a, c}},
      {"filter rejects all", &nothing, 5, {}},
  };
  auto ctx = un::SourceListContext::from_sources("", all);
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    EXPECT_EQ(ids_of(un::SourceListContext::select_sources(all, *cs.filter, cs.limit)), ids_of(cs.want));
    auto [got, stamp] = run_sync(ctx->sources_of(*cs.filter, cs.limit));
    EXPECT_EQ(ids_of(got), ids_of(cs.want));
    EXPECT_EQ(stamp, ctx->update_time());
  }
}

TEST(UtilsNdnContext, FromDescsAndFromIds) {
  const uint64_t before = quil_base::base::time::node_time_now();
  auto ctx = un::SourceListContext::from_descs(
      "", std::vector<quil_base::objects::Device>{zav_test::shared_device("d1").device(),
                                                  zav_test::shared_device("d2").device()});
  ASSERT_TRUE(ctx) << ctx.error().to_string();
  const auto sources = (*ctx)->sources();
  ASSERT_EQ(sources.size(), 2u);
  EXPECT_EQ(sources[0].target_id(), zav_test::device_id("d1"));
  EXPECT_EQ(sources[1].target_id(), zav_test::device_id("d2"));
  for (const auto& s : sources) EXPECT_EQ(s.codec_desc, nc::ChunkCodingDesc::stream());
  EXPECT_GE((*ctx)->update_time(), before);
  EXPECT_EQ(run_sync((*ctx)->update_at()), (*ctx)->update_time());
  EXPECT_EQ((*ctx)->referer(), "");
  EXPECT_EQ((*ctx)->clone_as_context().get(), ctx->get());  // shares, not copies

  auto cache = std::make_shared<quil_zav::finder::DeviceCache>(quil_zav::finder::DeviceCacheConfig{});
  for (const char* l : {"d1", "d2", "d3"}) cache->add_static(zav_test::device_id(l), zav_test::shared_device(l).device());

  auto empty = run_sync(un::SourceListContext::from_ids(cache, "", {}));
  ASSERT_TRUE(empty);
  EXPECT_TRUE((*empty)->sources().empty());

  auto found = run_sync(un::SourceListContext::from_ids(
      cache, "", {zav_test::device_id("d3"), zav_test::device_id("d1")}));
  ASSERT_TRUE(found) << found.error().to_string();
  EXPECT_EQ(ids_of((*found)->sources()),
            (std::vector<std::string>{zav_test::device_id("d3").to_string(), zav_test::device_id("d1").to_string()}));

  auto missing = run_sync(un::SourceListContext::from_ids(
      cache, "", {zav_test::device_id("d1"), zav_test::device_id("not-cached")}));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code(), ErrorCode::NotFound);
  EXPECT_EQ(missing.error().msg(), "device desc not found");
}

// ---- DefaultNdnEventHandler ----

// B holds a 1,000,000-byte chunk; the handler is given A's Interests on B's channel to A.
class UtilsNdnHandler : public ::testing::Test {
 protected:
  void SetUp() override {
    a = NdnNode::open("a");
    b = NdnNode::open("b");
    link = tunnel_test::bring_up_udp(*a.stack, *b.stack);
    ASSERT_TRUE(link);
    data = pattern_bytes(1'000'000, 5);
    id = add_chunk(b, data);
    ch = b.channel_to(a);
    ASSERT_TRUE(ch);
  }
  quil_base::Result<void> interest(const ChunkId& chunk, nc::ChunkCodingDesc desc, uint32_t session) {
    nc::Interest in;
    in.session_id = TempSeq(session);
    in.chunk = chunk;
    in.prefer_type = std::move(desc);
    un::DefaultNdnEventHandler handler;
    return b.stack->spawn(handler.on_interest(b.ndn, in, ch)).get();
  }
  NdnNode a, b;
  std::optional<tunnel_test::UdpLink> link;
  Bytes data;
  ChunkId id;
  std::shared_ptr<nc::Channel> ch;
};

TEST_F(UtilsNdnHandler, CompletesTheStreamCodingAndRefusesWhatItCannotServe) {
  using D = nc::ChunkCodingDesc;
  struct Case {
    const char* name;
    D asked;
    std::optional<D> served;  // the upload session's coding; none: refused
    ErrorCode refused = ErrorCode::Ok;
  };
  // Piece payload 1416: a 1,000,000-byte chunk is 707 pieces (706 full, one of 304).
  const std::vector<Case> cases = {
      {"nothing given", D::stream(), D::stream(0, 707, 1416)},
      {"all three kept", D::stream(3, 100, 1416), D::stream(3, 100, 1416)},
      {"end kept", D::stream(std::nullopt, 10), D::stream(0, 10, 1416)},
      {"negative step kept, end from its size", D::stream(std::nullopt, std::nullopt, -1416), D::stream(0, 707, -1416)},
      {"another piece size", D::stream(0, 10, 2000), std::nullopt, ErrorCode::InvalidParam},
      {"step 0", D::stream(0, 10, 0), std::nullopt, ErrorCode::InvalidParam},
      {"raptor", D::raptor(), std::nullopt, ErrorCode::NotSupport},
      {"unknown", D::unknown(), std::nullopt, ErrorCode::NotSupport},
  };
  uint32_t session = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++session;
    auto r = interest(id, c.asked, session);
    auto up = ch->upload_session(TempSeq(session));
    if (c.served) {
      ASSERT_TRUE(r) << r.error().to_string();
      ASSERT_TRUE(up);
      EXPECT_EQ(up->prefer_type(), *c.served) << up->prefer_type().to_string();
      EXPECT_EQ(up->chunk(), id);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().code(), c.refused) << r.error().to_string();
      EXPECT_FALSE(up);
    }
  }
  // The chunk's cache cuts it into 707 pieces.
  auto cache = b.ndn->chunk_manager()->create_cache(id);
  ASSERT_TRUE(cache);
  EXPECT_EQ(cache->stream()->piece_count(), 707u);
}

TEST_F(UtilsNdnHandler, ChunkTheStoreLacksIsNotFoundAndAllocatesNothing) {
  const std::string before = b.ndn->chunk_manager()->statistic();
  for (uint32_t len : {5000u, 0xF0000000u}) {
    SCOPED_TRACE(len);
    const ChunkId unknown = claimed(len);
    auto r = interest(unknown, nc::ChunkCodingDesc::stream(), 7 + len % 3);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), ErrorCode::NotFound);
    EXPECT_EQ(b.ndn->chunk_manager()->cache_of(unknown), nullptr);
  }
  EXPECT_EQ(b.ndn->chunk_manager()->statistic(), before);
  EXPECT_EQ(ch->upload_session_count(), 0u);

  un::DefaultNdnEventHandler handler;
  nc::PieceData piece;
  auto unmatched = handler.on_unmatched_piece_data(b.ndn, piece, ch);
  ASSERT_FALSE(unmatched);
  EXPECT_EQ(unmatched.error().code(), ErrorCode::Interrupted);
  EXPECT_EQ(unmatched.error().msg(), "no session downloading");
}

// ---- download_chunk / download_file ----

// One folder for the process's files, removed when it ends.
const std::filesystem::path& temp_dir() {
  static const quil_testing::TempDir dir("utils_ndn_");
  return dir.path();
}
void write_file(const std::filesystem::path& p, const Bytes& data) {
  std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
}
std::string sha256sum(const std::filesystem::path& p) {
  auto line = quil_testing::trimmed_output("sha256sum " + p.string());
  return line.substr(0, line.find(' '));
}
std::string python_sha256(const Bytes& data) {
  const auto p = temp_dir() / "expected.bin";
  write_file(p, data);
  return quil_testing::trimmed_output(
      "python3 -c \"import hashlib,sys;print(hashlib.sha256(open(sys.argv[1],'rb').read()).hexdigest())\" " +
      p.string());
}

template <class Reader>
asio::awaitable<quil_base::Result<Bytes>> drain(Reader r) {
  Bytes out;
  std::vector<uint8_t> buf(64 * 1024);
  for (;;) {
    auto op = r.read_some(buf);
    auto n = co_await std::move(op);
    if (!n) co_return std::unexpected(n.error());
    if (*n == 0) co_return out;
    out.insert(out.end(), buf.begin(), buf.begin() + long(*n));
  }
}

objects::File file_of(const std::vector<ChunkId>& chunks, uint64_t len, bool with_body = true,
                      std::optional<objects::ChunkList> list = std::nullopt) {
  objects::FileBodyContent body;
  body.chunk_list = list ? *list : objects::ChunkList(objects::ChunkInList{chunks});
  objects::object_impl::FileBuilder builder(objects::FileDescContent{len, quil_base::crypto::hash_data("f")},
                                            std::move(body));
  auto file = std::move(builder).build();
  if (!with_body) file.body.reset();
  return file;
}

class UtilsNdnDownload : public ::testing::Test {
 protected:
  void SetUp() override {
    NdnOptions o;
    o.start_timer = true;
    a = NdnNode::open("a", o);
    b = NdnNode::open("b", o);
    link = tunnel_test::bring_up_udp(*a.stack, *b.stack);
    ASSERT_TRUE(link);
    context = un::SourceListContext::from_descs("", std::vector<quil_zav::protocol::SharedDevice>{
                                                        b.stack->shared_device()});
  }
  NdnNode a, b;
  std::optional<tunnel_test::UdpLink> link;
  std::shared_ptr<un::SourceListContext> context;
};

TEST_F(UtilsNdnDownload, ChunkFromBArrivesWhole) {
  const Bytes data = pattern_bytes(300'000, 11);
  const ChunkId id = add_chunk(b, data);
  auto got = un::download_chunk(a.ndn, id, std::string("console/chunks"), context);
  ASSERT_TRUE(got) << got.error().to_string();
  auto task = got->task;
  auto read = a.stack->spawn(drain(std::move(got->reader)));
  ASSERT_EQ(read.wait_for(20s), std::future_status::ready);
  auto bytes = read.get();
  ASSERT_TRUE(bytes) << bytes.error().to_string();
  const auto out = temp_dir() / "chunk.bin";
  write_file(out, *bytes);
  EXPECT_EQ(sha256sum(out), python_sha256(data));
  EXPECT_TRUE(eventually([&] { return task->state().is_finished(); })) << task->state().debug_string();
  ASSERT_TRUE(task->group_path());
  EXPECT_NE(task->group_path()->find("console/chunks"), std::string::npos) << *task->group_path();
}

TEST_F(UtilsNdnDownload, FileFromBArrivesWholeInChunkOrder) {
  const Bytes c1 = pattern_bytes(200'000, 21), c2 = pattern_bytes(1, 22), c3 = pattern_bytes(70'000, 23);
  const std::vector<ChunkId> chunks = {add_chunk(b, c1), add_chunk(b, c2), add_chunk(b, c3), add_chunk(b, c1)};
  Bytes whole;
  for (const Bytes* p : {&c1, &c2, &c3, &c1}) whole.insert(whole.end(), p->begin(), p->end());
  const auto file = file_of(chunks, whole.size());
  auto got = un::download_file(a.ndn, file, std::nullopt, context);
  ASSERT_TRUE(got) << got.error().to_string();
  EXPECT_EQ(got->task->name(), file.calculate_id().value().to_string());
  auto task = got->task;
  auto read = a.stack->spawn(drain(std::move(got->reader)));
  ASSERT_EQ(read.wait_for(30s), std::future_status::ready);
  auto bytes = read.get();
  ASSERT_TRUE(bytes) << bytes.error().to_string();
  const auto out = temp_dir() / "file.bin";
  write_file(out, *bytes);
  EXPECT_EQ(sha256sum(out), python_sha256(whole));
  EXPECT_TRUE(eventually([&] { return task->state().is_finished(); })) << task->state().debug_string();
}

TEST_F(UtilsNdnDownload, RefusesFilesItCannotFetchAndBadPaths) {
  const ChunkId x = add_chunk(b, pattern_bytes(100, 31));
  const auto bodiless = file_of({x}, 100, false);
  auto r = un::download_file(a.ndn, bodiless, std::nullopt, context);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), ErrorCode::InvalidFormat);
  EXPECT_EQ(r.error().msg(), "file object should has body: " + bodiless.calculate_id().value().to_string());

  const auto other_id = objects::FileId::try_from(file_of({x}, 100).calculate_id().value()).value();
  const auto in_file = file_of({}, 100, true, objects::ChunkList(objects::ChunkInFile{other_id}));
  r = un::download_file(a.ndn, in_file, std::nullopt, context);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), ErrorCode::NotSupport);
  EXPECT_EQ(r.error().msg(), "file object should has chunk list: " + in_file.calculate_id().value().to_string());

  // Chunks that do not add up to the file's length would hand out another file.
  r = un::download_file(a.ndn, file_of({x}, 101), std::nullopt, context);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), ErrorCode::InvalidData) << r.error().to_string();

  // A filing path the download tree refuses leaves nothing filed.
  const std::string deep = [] {
    std::string p;
    for (int i = 0; i < 300; ++i) p += "g/";
    return p;
  }();
  auto c = un::download_chunk(a.ndn, x, deep, context);
  EXPECT_FALSE(c);
  auto f = un::download_file(a.ndn, file_of({x}, 100), deep, context);
  EXPECT_FALSE(f);

  auto none = un::download_chunk(std::shared_ptr<quil_zav::ndn::NdnStack>{}, x, std::nullopt, context);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().code(), ErrorCode::ErrorState);
}

// Whether a stack's published device carries the ports it bound (a peer can dial it).
inline bool publishes_bound_ports(const quil_base::objects::Device& d) {
  if (!d.body) return false;
  for (const auto& ep : d.body->content.endpoints())
    if (ep.port() == 0) return false;
  return true;
}

// Through opened stacks: B opened with a store of ours, A knowing B; A's context comes
// from its device cache by B's id, and the stack overloads start the downloads.
// B opened with a store of ours, then A knowing B (with A's own parameters).
struct OpenedStacks {
  std::shared_ptr<un::MemChunkStore> store = un::MemChunkStore::create();
  std::optional<quil_zav::stack::StackGuard> gb, ga;
  // Empty once both are open; else why not (a reason to skip starts with "skip: ").
  std::string open(const std::string& tag, quil_zav::stack::StackOpenParams pa = quil_zav::stack::StackOpenParams::make()) {
    auto pb = quil_zav::stack::StackOpenParams::make();
    pb.chunk_store = store;
    auto b = stack_test::open_stack(stack_test::LocalIdentity::make(tag + "b"), std::move(pb));
    if (!b) return b.error().to_string();
    gb.emplace(std::move(*b));
    if (!publishes_bound_ports((*gb)->local_device()))
      return "skip: the opened stack publishes port 0 for its endpoints, so no peer can dial it";
    pa.known_device = std::vector<quil_base::objects::Device>{(*gb)->local_device()};
    auto a = stack_test::open_stack(stack_test::LocalIdentity::make(tag + "a"), std::move(pa));
    if (!a) return a.error().to_string();
    ga.emplace(std::move(*a));
    return {};
  }
};

TEST(UtilsNdnStacks, DownloadsOverOpenedStacksAndRefusalsAfterClose) {
  OpenedStacks t;
  const auto why = t.open("utils-s");
  if (why.starts_with("skip: ")) GTEST_SKIP() << why;
  ASSERT_EQ(why, "");
  const auto a = t.ga->stack();
  const auto b = t.gb->stack();
  const auto& store = t.store;

  const Bytes c1 = pattern_bytes(150'000, 51), c2 = pattern_bytes(3'000, 52);
  const ChunkId id1 = ChunkId::calculate(c1).value(), id2 = ChunkId::calculate(c2).value();
  ScriptReader r1(c1, 10'000), r2(c2, 10'000);
  ASSERT_TRUE(run_sync(store->write_chunk(id1, r1)));
  ASSERT_TRUE(run_sync(store->write_chunk(id2, r2)));

  auto missing = stack_test::run_on(*a, un::SourceListContext::from_ids(a, "", {zav_test::device_id("utils-none")}));
  ASSERT_TRUE(missing);
  ASSERT_FALSE(*missing);
  EXPECT_EQ(missing->error().msg(), "device desc not found");
  auto ctx = stack_test::run_on(*a, un::SourceListContext::from_ids(a, "", {b->local_device_id()}));
  ASSERT_TRUE(ctx && *ctx) << (ctx ? ctx->error().to_string() : "timed out");
  std::shared_ptr<quil_zav::ndn::DownloadContext> context = **ctx;

  auto chunk = un::download_chunk(a, id1, std::nullopt, context);
  ASSERT_TRUE(chunk) << chunk.error().to_string();
  auto got = stack_test::run_on(*a, drain(std::move(chunk->reader)), 20000ms);
  ASSERT_TRUE(got && *got) << (got ? got->error().to_string() : "timed out");
  const auto out = temp_dir() / "stack_chunk.bin";
  write_file(out, **got);
  EXPECT_EQ(sha256sum(out), python_sha256(c1));

  Bytes whole = c2;
  whole.insert(whole.end(), c1.begin(), c1.end());
  auto file = un::download_file(a, file_of({id2, id1}, whole.size()), std::string("files"), context);
  ASSERT_TRUE(file) << file.error().to_string();
  auto fgot = stack_test::run_on(*a, drain(std::move(file->reader)), 20000ms);
  ASSERT_TRUE(fgot && *fgot) << (fgot ? fgot->error().to_string() : "timed out");
  const auto fout = temp_dir() / "stack_file.bin";
  write_file(fout, **fgot);
  EXPECT_EQ(sha256sum(fout), python_sha256(whole));

  a->close();
  auto after = un::download_chunk(a, id2, std::nullopt, context);
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().code(), ErrorCode::ErrorState);
}

// Descriptors of this process open on files of `folder` (an unnamed file reads as
// "<folder>/#<n> (deleted)" or "<folder>/raw-cache-XXXXXX (deleted)").
size_t open_files_in(const std::filesystem::path& folder) {
  size_t n = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    auto target = std::filesystem::read_symlink(e.path(), ec);
    if (!ec && target.string().starts_with(folder.string() + "/")) ++n;
  }
  return n;
}

TEST(UtilsNdnStacks, RawCachePathKeepsTheDownloadedBytesInUnnamedFilesOfThatFolder) {
  const auto folder = temp_dir() / "raw_cache";
  std::filesystem::remove_all(folder);
  OpenedStacks t;
  auto pa = quil_zav::stack::StackOpenParams::make();
  pa.config.raw_cache_path = folder.string();
  const auto why = t.open("utils-r", std::move(pa));
  if (why.starts_with("skip: ")) GTEST_SKIP() << why;
  ASSERT_EQ(why, "");
  const auto a = t.ga->stack();
  const auto& store = t.store;
  // The open made the folder; the chunk manager of A keeps its raw caches there.
  EXPECT_TRUE(std::filesystem::is_directory(folder));
  ASSERT_TRUE(a->ndn());
  EXPECT_EQ(a->ndn()->chunk_manager()->raw_caches()->folder(), folder.string());

  const Bytes data = pattern_bytes(400'000, 61);
  const ChunkId id = ChunkId::calculate(data).value();
  ScriptReader r(data, 10'000);
  ASSERT_TRUE(run_sync(store->write_chunk(id, r)));
  auto ctx = stack_test::run_on(*a, un::SourceListContext::from_ids(a, "", {t.gb->stack()->local_device_id()}));
  ASSERT_TRUE(ctx && *ctx) << (ctx ? ctx->error().to_string() : "timed out");
  {
    auto chunk = un::download_chunk(a, id, std::nullopt, **ctx);
    ASSERT_TRUE(chunk) << chunk.error().to_string();
    // Held here, the cache (and its raw cache) outlives the reader's end.
    std::shared_ptr<quil_zav::ndn::chunk::cache::ChunkCache> cache;
    ASSERT_TRUE(eventually([&] { return (cache = a->ndn()->chunk_manager()->cache_of(id)) != nullptr; }));
    auto got = stack_test::run_on(*a, drain(std::move(chunk->reader)), 20000ms);
    ASSERT_TRUE(got && *got) << (got ? got->error().to_string() : "timed out");
    const auto out = temp_dir() / "raw_cache_chunk.bin";
    write_file(out, **got);
    EXPECT_EQ(sha256sum(out), python_sha256(data));
    // The bytes sit in a file of the folder that has no name there: nothing to clean up.
    EXPECT_EQ(open_files_in(folder), 1u);
    EXPECT_TRUE(std::filesystem::is_empty(folder));
  }
  a->close();
  EXPECT_TRUE(eventually([&] { return open_files_in(folder) == 0; })) << open_files_in(folder) << " still open";
  EXPECT_TRUE(std::filesystem::is_empty(folder));

  // A path that names a file cannot hold raw caches: the open names the field.
  const auto not_folder = temp_dir() / "raw_cache_file";
  write_file(not_folder, Bytes{1});
  auto pc = quil_zav::stack::StackOpenParams::make();
  pc.config.raw_cache_path = not_folder.string();
  auto bad = stack_test::open_stack(stack_test::LocalIdentity::make("utils-rc"), std::move(pc));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code(), ErrorCode::InvalidParam);
  EXPECT_NE(bad.error().msg().find("chunk.raw_cache_path"), std::string::npos) << bad.error().msg();
}

}  // namespace

}  // namespace utils_ndn_test
