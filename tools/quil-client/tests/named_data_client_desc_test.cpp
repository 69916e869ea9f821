// Object desc look-ups, owner resolution and names against the loopback meta service.
#include <gtest/gtest.h>

#include "nd_client_support.h"
#include "quil_base/objects/object_impl/device.h"
#include "quil_testing/files.h"

namespace ndc_test::named_data_client_desc_test {
namespace {

using quil_base::log::Level;

// The ContentEnv is started once for the suite, while root_ and meta_ are built anew for each
// test, so an answer seeded in one test is not there in the next. A test seeds meta_, builds a
// client on it and blocks on one look-up at a time, then compares the result with the client's
// desc cache, its device store or the counters of the fakes.
class DescTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ContentEnv::start(); }
  static void TearDownTestSuite() { ContentEnv::stop(); }

  quil_testing::TempDir root_;
  MetaEnv meta_;
};

// One stranger's device, signed, and its id.
struct Stranger {
  Device device;
  DeviceId id;
};
// The label tells the identities apart: tests that call this with two labels rely on getting two
// ids. The device and its id are all that is returned, so the caller can publish or name this
// device but cannot run it as a peer.
Stranger stranger(std::string_view label) {
  auto me = nd::PeerIdentity::make(std::string(label), {"W4tcp127.0.0.1:9"});
  return Stranger{me.device, me.id};
}

// The rows share one meta_ and their seeds run in table order. A row whose id was used before
// therefore relies on its seed taking the place of the earlier answer: file_id is first served
// properly, then under raw data, then with another file.
TEST_F(DescTest, MetaAnswersTable) {
  const Stranger dev = stranger("dev");
  const Stranger other = stranger("other");
  const People people = make_people({dev.id});
  const ObjectId people_id = people.calculate_id().value();
  const File file = make_file({}, {}, dev.id.object_id());
  const ObjectId file_id = file.calculate_id().value();
  // Same owner as `file` but other content, so it gets another id. Stored under file_id it decodes
  // well and can be refused only by calculating the id again.
  const File other_file = make_file({}, {1}, dev.id.object_id());

  struct Case {
    std::string name;
    std::function<void()> seed;
    // The id passed to get_desc. In the mismatch rows it differs from the id of the object that
    // was stored under it.
    ObjectId ask;
    // The object's type code on success, else the error code and message (Unknown:
    // any error, the decoder's own).
    std::optional<uint16_t> type;
    ErrorCode code = ErrorCode::Ok;
    std::string message;
  };
  // This file is built just for its id and is not put anywhere, so the look-up has nothing to
  // find.
  const ObjectId missing = make_file({}, {9, 9}, dev.id.object_id()).calculate_id().value();
  // The seeds capture the locals above by reference, so they may run only while this test body is
  // active, as they do in the loop below.
  std::vector<Case> cases = {
      {"device", [&] { meta_.put(StandardObject(dev.device)); }, dev.id.object_id(), 1, ErrorCode::Ok, ""},
      {"people", [&] { meta_.put(StandardObject(people)); }, people_id, 2, ErrorCode::Ok, ""},
      {"file", [&] { meta_.put(StandardObject(file)); }, file_id, 8, ErrorCode::Ok, ""},
      {"raw data holding the file", [&] { meta_.put_raw(file_id, file_id, encode(StandardObject(file))); }, file_id,
       8, ErrorCode::Ok, ""},
      {"another device under the id", [&] { meta_.put(StandardObject(other.device), dev.id.object_id()); },
       dev.id.object_id(), std::nullopt, ErrorCode::NotMatch, "object id mismatch"},
      {"another file under the id", [&] { meta_.put(StandardObject(other_file), file_id); }, file_id, std::nullopt,
       ErrorCode::NotMatch, "object id mismatch"},
      {"raw data decoding to another file",
       [&] { meta_.put_raw(file_id, file_id, encode(StandardObject(other_file))); }, file_id, std::nullopt,
       ErrorCode::NotMatch, "object id mismatch"},
      {"raw data not an object", [&] { meta_.put_raw(file_id, file_id, {0xff, 0xff, 0x01}); }, file_id,
       std::nullopt, ErrorCode::Unknown, ""},
      {"nothing stored", [] {}, missing, std::nullopt, ErrorCode::NotFound, ""},
      {"chain error", [&] { meta_.fail_views(7); }, file_id, std::nullopt, ErrorCode::NotFound, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears a failure set by an earlier row. It has to come before the seed, because the chain
    // error row sets its own failure there and would lose it otherwise.
    meta_.fail_views(0);
    c.seed();
    // A new client for each row starts with an empty desc cache and device store. With a shared
    // client an earlier row could answer file_id from the cache, and the size checks for refused
    // answers would count old entries.
    auto client = meta_client(meta_, root_.path());
    auto got = client->block_on(client->get_desc(c.ask));
    if (c.type) {
      ASSERT_TRUE(got.has_value()) << got.error().to_string();
      EXPECT_EQ(got->type_code().to_u16(), *c.type);
      EXPECT_EQ(got->calculate_id().value(), c.ask);
      EXPECT_TRUE(client->desc_cache().contains(c.ask));
      // A device is kept in two places, the desc cache under its object id and the device store
      // under its device id. The other types are checked in the cache alone.
      if (*c.type == 1) {
        EXPECT_TRUE(client->device_store()->lookup(dev.id).has_value());
      }
    } else {
      ASSERT_FALSE(got.has_value());
      // Unknown in the table stands for "any error", so neither code nor message is compared for
      // that row. The check against Ok below is what still holds for it.
      if (c.code != ErrorCode::Unknown) {
        EXPECT_EQ(got.error().code(), c.code) << got.error().to_string();
      }
      EXPECT_NE(got.error().code(), ErrorCode::Ok);
      if (c.code != ErrorCode::Unknown) {
        EXPECT_EQ(got.error().msg(), c.message) << got.error().to_string();
      }
      // Nothing of a refused answer is kept.
      EXPECT_EQ(client->desc_cache().size(), 0u);
      EXPECT_EQ(client->device_store()->size(), 0u);
    }
  }
}

TEST_F(DescTest, SecondLookupComesFromTheCache) {
  const Stranger dev = stranger("cached");
  meta_.put(StandardObject(dev.device));
  auto client = meta_client(meta_, root_.path());
  ASSERT_TRUE(client->block_on(client->get_desc(dev.id.object_id())).has_value());
  // Read after the first look-up, whose own views do not matter here. An unchanged count after the
  // second one shows that the meta service was not asked again.
  const size_t views = meta_.views();
  // The capture starts after the first look-up, so its lines are left out. The single line
  // expected below is then the whole log of a cache hit.
  quil_base::log::ScopedCapture cap(Level::Info);
  auto again = client->block_on(client->get_desc(dev.id.object_id()));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(meta_.views(), views);
  const auto lines = client_lines(cap.capture());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "get desc for id " + dev.id.to_string());
}

TEST_F(DescTest, UnreachableMetaWithoutOwnerIsNotFound) {
  auto cfg = ContentEnv::config(root_.path());
  // Nothing listens on a closed port, so the connection itself fails instead of an answer saying
  // that the id is unknown. Both URLs of the custom target point there, which leaves no second
  // service to fall back on.
  auto u = quil_base::base::Url::parse("http://127.0.0.1:" + std::to_string(closed_port())).value();
  cfg.meta_target = quil_meta_lib::MetaMinerTarget(quil_meta_lib::MetaMinerTarget::Custom{u, u});
  auto client = ContentEnv::client(std::move(cfg), std::nullopt, std::nullopt);
  quil_base::log::ScopedCapture cap(Level::Info);
  const Stranger dev = stranger("nowhere");
  auto got = client->block_on(client->get_desc(dev.id.object_id()));
  ASSERT_FALSE(got.has_value());
  // The connection failure reaches the caller as a plain NotFound with an empty message, the same
  // as for an id nobody has stored. The warning checked below is what tells the two apart.
  EXPECT_EQ(got.error().code(), ErrorCode::NotFound);
  EXPECT_EQ(got.error().msg(), "");
  EXPECT_EQ(cap.capture().count("cannot get file desc " + dev.id.to_string(), Level::Warn), 1u);
}

TEST_F(DescTest, OwnerIsAskedOnlyWhenTheChainHasNothing) {
  auto& holder = ContentEnv::holder();
  // The tests pass the owner as an id, so its device is published here for the client to find
  // under that id.
  meta_.put(StandardObject(holder.device()));
  const File file = make_file({}, {4, 5}, holder.device_id().object_id());
  const ObjectId file_id = file.calculate_id().value();
  // The file is given to the holder and not to meta_, so the first block can get it from the owner
  // alone.
  holder.put_object(file_id, encode(StandardObject(file)));

  // Not on the chain: the owner's hox answers.
  {
    auto client = meta_client(meta_, root_.path());
    quil_base::log::ScopedCapture cap(Level::Info);
    auto got = client->block_on(client->get_desc(file_id, holder.device_id().object_id()));
    ASSERT_TRUE(got.has_value()) << got.error().to_string();
    EXPECT_EQ(got->calculate_id().value(), file_id);
    EXPECT_EQ(cap.capture().count("try get desc from owner " + holder.device_id().to_string()), 1u);
    EXPECT_TRUE(client->desc_cache().contains(file_id));
  }
  // Undecodable raw data on the chain: its error, and the owner is not asked.
  {
    // Now the chain does hold something for the id, though it cannot be decoded. The holder could
    // still serve the file, which makes its unchanged counter a real proof that the owner was not
    // tried.
    meta_.put_raw(file_id, file_id, {0x00, 0x01});
    auto client = meta_client(meta_, root_.path());
    // The holder is shared by the suite and the first block has used it already, so the counter is
    // compared with its value here and not with zero.
    const auto before = holder.counters().get_file;
    auto got = client->block_on(client->get_desc(file_id, holder.device_id().object_id()));
    ASSERT_FALSE(got.has_value());
    EXPECT_NE(got.error().code(), ErrorCode::NotFound);
    EXPECT_EQ(holder.counters().get_file, before);
  }
}

TEST_F(DescTest, ResolveOwnerTable) {
  auto& holder = ContentEnv::holder();
  const Stranger dev = stranger("owned");
  meta_.put(StandardObject(dev.device));
  // Two devices in a fixed order: dev comes first and the holder second. The table expects dev, so
  // a change that picks the last or any other device fails.
  const People with_hox = make_people({dev.id, holder.device_id()}, "with-hox");
  meta_.put(StandardObject(with_hox));
  const People empty = make_people({}, "empty");
  meta_.put(StandardObject(empty));
  const File file = make_file({}, {7}, dev.id.object_id());
  meta_.put(StandardObject(file));

  struct Case {
    std::string name;
    ObjectId owner;
    // The device the owner must resolve to. When empty, the row expects a failure with `code`.
    std::optional<DeviceId> hox;
    ErrorCode code = ErrorCode::Ok;
  };
  std::vector<Case> cases = {
      {"device", dev.id.object_id(), dev.id},
      {"people: first hox", with_hox.calculate_id().value(), dev.id},
      {"people without hox", empty.calculate_id().value(), std::nullopt, ErrorCode::NotFound},
      {"a file", file.calculate_id().value(), std::nullopt, ErrorCode::NotSupport},
      {"unknown", stranger("unknown").id.object_id(), std::nullopt, ErrorCode::NotFound},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new client makes each row look its owner up from the start, without descs cached by the
    // rows before.
    auto client = meta_client(meta_, root_.path());
    auto got = client->block_on(client->resolve_owner(c.owner));
    if (c.hox) {
      ASSERT_TRUE(got.has_value()) << got.error().to_string();
      EXPECT_EQ(*got, *c.hox);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().code(), c.code) << got.error().to_string();
    }
  }
  // A device owner lands in the device store (what the stack dials) at once.
  auto client = meta_client(meta_, root_.path());
  ASSERT_TRUE(client->block_on(client->resolve_owner(dev.id.object_id())).has_value());
  EXPECT_TRUE(client->device_store()->lookup(dev.id).has_value());
}

TEST_F(DescTest, ResolveNameTable) {
  const Stranger dev = stranger("named");
  // All three names point at the same id and differ in the last argument: with 0 and 1 the name
  // resolves, with 2 it is reported as not found.
  meta_.name_to_id("live", dev.id.object_id(), 0);
  meta_.name_to_id("auction", dev.id.object_id(), 1);
  meta_.name_to_id("expired", dev.id.object_id(), 2);
  // This name exists but leads to a text and not to an object id. The caller gets the same
  // NotFound with an empty message as for a name that does not exist.
  meta_.name_to_text("texty", "hello");
  struct Case {
    std::string text;
    bool found;
  };
  const std::vector<Case> cases = {
      {dev.id.to_string(), true}, {"live", true},   {"auction", true},
      {"expired", false},         {"texty", false}, {"nobody", false},
  };
  auto client = meta_client(meta_, root_.path());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = client->block_on(client->resolve_name(c.text));
    if (c.found) {
      ASSERT_TRUE(got.has_value()) << got.error().to_string();
      EXPECT_EQ(*got, dev.id.object_id());
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().code(), ErrorCode::NotFound);
      EXPECT_EQ(got.error().msg(), "");
    }
  }
  // An id text never reaches the chain.
  const size_t before = meta_.service().requests().size();
  ASSERT_TRUE(client->block_on(client->resolve_name(dev.id.to_string())).has_value());
  EXPECT_EQ(meta_.service().requests().size(), before);
}

TEST_F(DescTest, FileByIdNeedsAFile) {
  auto& holder = ContentEnv::holder();
  const Bytes content = random_bytes(3000, 5);
  const ChunkId chunk = holder.put_chunk(content);
  meta_.put(StandardObject(holder.device()));
  const File file = make_file({chunk}, content, holder.device_id().object_id());
  meta_.put(StandardObject(file));
  // The name makes the call go the whole way: "pkg" gives the file id, the id gives the desc, and
  // the desc gives the one chunk of 3000 bytes on the holder.
  meta_.name_to_id("pkg", file.calculate_id().value());
  auto client = meta_client(meta_, root_.path());
  {
    quil_base::log::ScopedCapture cap(Level::Info);
    MemorySink sink;
    auto got = client->block_on(client->get_file_by_id("pkg", sink));
    ASSERT_TRUE(got.has_value()) << got.error().to_string();
    EXPECT_EQ(sink.bytes(), content);
    EXPECT_EQ(cap.capture().count("get file by id pkg"), 1u);
    EXPECT_EQ(cap.capture().count("get file " + file.calculate_id().value().to_string() + " desc success"), 1u);
  }
  // A device is no file.
  MemorySink sink;
  // The text is a valid id and its desc is found, so the call gets past both look-ups and fails on
  // the object's type. The empty sink shows that this happens before any content is written.
  auto got = client->block_on(client->get_file_by_id(holder.device_id().to_string(), sink));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().code(), ErrorCode::NotMatch);
  EXPECT_TRUE(sink.bytes().empty());
}

}  // namespace
}  // namespace ndc_test::named_data_client_desc_test
