// Desc and name lookups and the object loader with its cache, against the loopback
// meta service. Objects are seeded in the service by registration (the service stores
// what it parsed from the commit) or directly, tampered ones included.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "meta_service.h"
#include "quil_base/base/clock.h"
#include "quil_base/base/encoding.h"
#include "quil_base/codec/helpers.h"
#include "quil_base/log/log.h"
#include "quil_meta_lib/client.h"
#include "quil_meta_lib/helper.h"
#include "test_objects.h"

namespace lookup_test {

namespace {

using namespace quil_meta_lib;
using quil_base::ErrorCode;
using quil_base::base::hex_encode;
using quil_base::log::Level;
using quil_base::log::ScopedCapture;
using quil_meta_test::make_device;
using quil_meta_test::MetaService;
using quil_meta_test::TestDevice;
using testing::HasSubstr;
using testing::StartsWith;
namespace objects = quil_base::objects;
namespace meta = quil_base_meta;

// Each test gets a fixture of its own, and with it a fresh service process, so nothing seeded or
// switched in one test reaches the next. The service is declared before the client and so outlives
// it.
class Lookup : public testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here keeps the test body from running, so no test talks to a service that
    // did not start.
    ASSERT_TRUE(service_.running());
    client_.emplace(*MetaClient::new_with_url(service_.url()));
  }
  // Seeds `stored` in the service under `id` (its saved form for desc views, its own
  // encoding for raw views).
  void put(const objects::ObjectId& id, const objects::Device& stored) {
    // `id` is not checked against `stored`. The tampered cases rely on that: they file device b
    // under the id of device a.
    auto saved = meta::SavedMetaObject::device(stored).encode_to_vec();
    auto raw = stored.encode_to_vec();
    ASSERT_TRUE(saved && raw);
    service_.admin("put", {{"id", hex_encode(id.as_slice())}, {"saved", hex_encode(*saved)}, {"raw", hex_encode(*raw)}});
  }
  void put_bytes(const objects::ObjectId& id, const std::vector<uint8_t>& saved, const std::vector<uint8_t>& raw) {
    service_.admin("put", {{"id", hex_encode(id.as_slice())}, {"saved", hex_encode(saved)}, {"raw", hex_encode(raw)}});
  }
  // Counts the desc, name and raw object views asked for since the service started. Tests compare
  // two readings, because the log is not emptied between the cases of one test.
  size_t views() {
    size_t n = 0;
    for (const auto& r : service_.requests()) n += r["path"] == "/view";
    return n;
  }
  MetaService service_;
  std::optional<MetaClient> client_;
};

TEST_F(Lookup, DescOfARegisteredDeviceComesBackWhole) {
  const TestDevice dev = make_device();
  ASSERT_TRUE(client_->create_desc(objects::StandardObject(dev.device), meta::SavedMetaObject::device(dev.device), 0,
                                   0, 0, dev.key));
  auto got = client_->get_desc(dev.id);
  ASSERT_TRUE(got) << got.error().to_string();
  // The kind is settled with an ASSERT because the next line dereferences get_if for exactly that
  // kind.
  ASSERT_EQ(got->kind(), meta::SavedMetaObject::Device);
  EXPECT_EQ(*got->get_if<meta::SavedMetaObject::Device>(), dev.device);
  // The view body: "0002" and the id's 64 hex digits.
  const auto reqs = service_.requests();
  // The logged body is itself in hex, hence the two encodings: the inner one makes the 64 digits
  // of the id, the outer one turns the 68 characters of text into 136 digits. The leading "0002"
  // is logged as "30303032".
  EXPECT_EQ(reqs.back()["body"], hex_encode(std::string_view("0002" + hex_encode(dev.id.as_slice()))));
}

TEST_F(Lookup, DescAnswersAreChecked) {
  const TestDevice a = make_device();
  const TestDevice b = make_device();
  auto data_with = [](const objects::ObjectId& id) {
    return *meta::SavedMetaObject::make<meta::SavedMetaObject::Data>(meta::SavedData{id, {1, 2, 3}}).encode_to_vec();
  };
  struct Case {
    const char* name;
    std::function<void()> seed;
    ErrorCode code;
    const char* msg;  // prefix; "" for success
  };
  // The order matters. Objects stay in the service from case to case, so the absent case has to
  // run before the first put under a.id; the later cases overwrite that entry or override the
  // whole answer with a mode.
  const Case cases[] = {
      {"not on the chain", [] {}, ErrorCode::NotFound, "NotFound"},
      {"another device under the id", [&] { put(a.id, b.device); }, ErrorCode::Unmatch,
       "get desc from meta but got unmatch object id! expected="},
      {"data record of the id", [&] { put_bytes(a.id, data_with(a.id), {}); }, ErrorCode::Ok, ""},
      // A data record's own id field names no object: it is not compared.
      {"data record carrying another id", [&] { put_bytes(a.id, data_with(b.id), {}); }, ErrorCode::Ok, ""},
      {"answer of another view kind", [&] { service_.mode("view", {{"mode", "body"}, {"text", "000300"}}); },
       ErrorCode::Unknown, "get desc failed"},
      {"meta error", [&] { service_.mode("view", {{"mode", "error"}, {"code", 9}}); }, ErrorCode::meta_error(9),
       "meta err"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the failure modes only; stored objects remain.
    service_.reset_modes();
    c.seed();
    // Opened after the seeding, so that only log lines from the lookup itself are counted.
    ScopedCapture cap;
    auto r = client_->get_desc(a.id);
    if (c.code == ErrorCode::Ok) {
      ASSERT_TRUE(r) << r.error().to_string();
      EXPECT_EQ(r->kind(), meta::SavedMetaObject::Data);
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), c.code);
    EXPECT_THAT(r.error().msg(), StartsWith(c.msg));
    // The mismatch must be logged once as an error as well as returned; for the other failures
    // this test looks only at the returned error.
    if (c.code == ErrorCode::Unmatch) { EXPECT_EQ(cap.capture().count("unmatch object id", Level::Error), 1u); }
  }
}

TEST_F(Lookup, NamesResolveOnlyToLiveObjectLinks) {
  const TestDevice dev = make_device();
  const std::string id_hex = hex_encode(dev.id.as_slice());
  // "live" and "gone" point at the same id and differ only in state, so a refusal of "gone" can
  // come from nothing but the state.
  service_.admin("name", {{"name", "live"}, {"link", "id"}, {"value", id_hex}, {"state", 1}});
  service_.admin("name", {{"name", "gone"}, {"link", "id"}, {"value", id_hex}, {"state", 2}});
  service_.admin("name", {{"name", "texty"}, {"link", "text"}, {"value", "elsewhere"}, {"state", 0}});
  // A name spelled like an id is never looked up: the id wins.
  service_.admin("name", {{"name", dev.id.to_string()}, {"link", "text"}, {"value", "x"}, {"state", 0}});

  auto entry = client_->get_name("live");
  ASSERT_TRUE(entry) << entry.error().to_string();
  ASSERT_TRUE(entry->has_value());
  EXPECT_EQ(entry->value().state.value(), 1);
  // get_name reports an unknown name as success with an empty value. resolve_name, further down,
  // turns the same absence into a NotFound error.
  auto none = client_->get_name("nobody");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());

  struct Case {
    std::string text;
    std::optional<objects::ObjectId> id;
    bool asks_chain;
  };
  const Case cases[] = {
      {"live", dev.id, true},
      {"gone", std::nullopt, true},
      {"texty", std::nullopt, true},
      {"nobody", std::nullopt, true},
      {dev.id.to_string(), dev.id, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The difference in view counts shows whether the text was taken as an id on the spot (0
    // requests) or looked up as a name (1 request).
    const size_t before = views();
    auto r = resolve_name(*client_, c.text);
    EXPECT_EQ(views() - before, c.asks_chain ? 1u : 0u);
    if (c.id) {
      ASSERT_TRUE(r) << r.error().to_string();
      EXPECT_EQ(*r, *c.id);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().code(), ErrorCode::NotFound);
      // An unknown name, a dead one and a text link give the same bare NotFound, so a caller
      // cannot tell them apart.
      EXPECT_EQ(r.error().msg(), "");
    }
  }

  // Another kind of answer; a name too long to encode is refused before sending.
  service_.mode("view", {{"mode", "body"}, {"text", "000300"}});
  auto other = client_->get_name("live");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().code(), ErrorCode::Unknown);
  EXPECT_EQ(other.error().msg(), "get name info failed");
  // The service still answers with the wrong kind here, so a request that did go out would end in
  // Unknown. OutOfLimit with an unchanged count shows that the name was refused locally; its 65536
  // characters are one more than a 16-bit length can express.
  const size_t before = views();
  auto too_long = client_->get_name(std::string(65536, 'n'));
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().code(), ErrorCode::OutOfLimit);
  EXPECT_EQ(views(), before);
}

// load_object has three outcomes: an object with its raw bytes, success with an empty value when
// the chain lacks it, and an error for the rest. Each case also expects one log line at its own
// level, and for an absent object that line is the only place where the reason shows.
TEST_F(Lookup, LoaderChecksWhatItLoads) {
  const TestDevice a = make_device();
  const TestDevice b = make_device();
  const std::string id = a.id.to_string();
  struct Case {
    const char* name;
    std::function<void()> seed;
    ErrorCode code;  // Ok: loaded; NotFound: absent
    std::string msg;
    Level level;
  };
  const std::vector<Case> cases = {
      {"loaded", [&] { put(a.id, a.device); }, ErrorCode::Ok, "get object from meta success: " + id, Level::Info},
      {"not on the chain", [] {}, ErrorCode::NotFound, "get object from meta chain but not found! obj=" + id + " err=",
       Level::Warn},
      {"tampered", [&] { put(a.id, b.device); }, ErrorCode::Unmatch,
       "get object from meta but got unmatch object id! expected=" + id + ", got=" + b.id.to_string(), Level::Error},
      {"not an object", [&] { put_bytes(a.id, {5}, {0xde, 0xad}); }, ErrorCode::InvalidFormat,
       "invalid object format! obj=" + id + " err=", Level::Error},
      {"meta error", [&] { service_.mode("view", {{"mode", "error"}, {"code", 7}}); }, ErrorCode::meta_error(7),
       "load object from meta chain failed! obj=" + id + " err=", Level::Error},
      {"another view kind", [&] { service_.mode("view", {{"mode", "body"}, {"text", "000100"}}); }, ErrorCode::Unknown,
       "load object from meta chain failed! obj=" + id + " err=err: (", Level::Error},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service_.reset_modes();
    // Replaces what the previous case stored under the same id, which reset_modes leaves in place.
    service_.admin("put", {{"id", hex_encode(a.id.as_slice())}, {"saved", ""}, {"raw", ""}});
    // After the put above the service holds an entry for the id, so absence is played by an error
    // reply with code 1, which the loader must report as not found.
    if (std::string(c.name) == "not on the chain") {
      // Forget the object again: a fresh service state would do the same.
      service_.mode("view", {{"mode", "error"}, {"code", 1}});
    }
    // Runs after the resets, so the object or mode of the case wins over them.
    c.seed();
    ScopedCapture cap;
    auto r = load_object(*client_, a.id);
    // The same text serves twice: as the log line here and, for real errors, as the start of the
    // returned message below.
    EXPECT_EQ(cap.capture().count(c.msg, c.level), 1u) << c.msg;
    if (c.code == ErrorCode::Ok) {
      ASSERT_TRUE(r) << r.error().to_string();
      ASSERT_TRUE(r->has_value());
      // Recomputing the id from the decoded object and comparing the raw bytes checks both halves
      // of the returned pair.
      EXPECT_EQ(*(*r)->first.calculate_id(), a.id);
      EXPECT_EQ((*r)->second, *a.device.encode_to_vec());
    } else if (c.code == ErrorCode::NotFound) {
      ASSERT_TRUE(r) << r.error().to_string();
      EXPECT_FALSE(r->has_value());
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().code(), c.code);
      EXPECT_THAT(r.error().msg(), StartsWith(c.msg));
    }
  }

  // A time-out keeps its code and gets the load-failed text.
  service_.mode("view", {{"mode", "slow"}, {"seconds", 5}});
  // The limit of 200 ms is far below the 5 seconds asked of the service, so the call ends on the
  // client's side.
  auto limited = client_->with_timeout(std::chrono::milliseconds(200));
  auto r = load_object(limited, a.id);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), ErrorCode::Timeout);
  EXPECT_THAT(r.error().msg(), StartsWith("load object from meta chain failed! obj=" + id));
}

TEST_F(Lookup, CacheHitsExpiresEvictsAndClears) {
  // Time moves only through advance(), so the 100 second expiry is tested without waiting, and
  // entries cannot age while the eviction steps run.
  quil_base::base::ScopedManualClock clock;
  const TestDevice a = make_device();
  put(a.id, a.device);
  MetaObjectCache cache(std::chrono::seconds(100), 16);
  const auto bytes = *a.device.encode_to_vec();

  auto get = [&](const objects::ObjectId& id) { return get_object_cached(cache, *client_, id); };
  size_t asked = views();
  // Checks the requests made since the previous call and moves the baseline. Every lookup in
  // between must be accounted for, or its request spills over into the next check.
  auto expect_asked = [&](size_t n) {
    EXPECT_EQ(views() - asked, n);
    asked = views();
  };
  // A hit answers without a request, until the expiry (from insertion) has passed.
  ASSERT_EQ(**get(a.id), bytes);
  expect_asked(1);
  clock->advance(std::chrono::seconds(99));
  ASSERT_EQ(**get(a.id), bytes);
  expect_asked(0);
  // 99 + 1 seconds make exactly 100, which already counts as expired. The hit at 99 seconds did
  // not extend the life of the entry.
  clock->advance(std::chrono::seconds(1));
  ASSERT_EQ(**get(a.id), bytes);
  expect_asked(1);

  // An absence is cached too.
  std::vector<objects::ObjectId> missing;
  // These devices are never stored in the service, so their ids are well formed but absent.
  for (int i = 0; i < 17; ++i) missing.push_back(make_device().id);
  EXPECT_FALSE(get(missing[0])->has_value());
  EXPECT_FALSE(get(missing[0])->has_value());
  expect_asked(1);

  // Copies share the store; with 16 entries the least recently inserted one goes (a
  // hit does not count as use).
  MetaObjectCache shared = cache;
  // Clearing through the copy must empty `cache` too. If it did not, a.id and missing[0] would
  // still be hits and the count below would be 14 instead of 16.
  clear_cache(shared);
  ASSERT_EQ(**get(a.id), bytes);  // entry 1
  for (int i = 0; i < 15; ++i) (void)get(missing[i]);  // entries 2..16
  expect_asked(16);
  ASSERT_EQ(**get(a.id), bytes);  // a peek
  expect_asked(0);
  (void)get(missing[15]);  // the 17th pushes out the first
  expect_asked(1);
  // Loading a.id again puts it back as the newest entry and pushes out missing[0], by now the
  // oldest. missing[2] is therefore still held for the check that follows.
  ASSERT_EQ(**get(a.id), bytes);
  expect_asked(1);
  (void)get(missing[2]);  // still held
  expect_asked(0);

  // Errors are not kept: the next call asks again.
  clear_cache(cache);
  service_.mode("view", {{"mode", "error"}, {"code", 7}});
  EXPECT_FALSE(get(a.id));
  service_.reset_modes();
  ASSERT_EQ(**get(a.id), bytes);
  // One request for the failed call and one for the retry. A cached error would have left the
  // count at 1.
  expect_asked(2);
  // A tampered answer is refused and not cached.
  const TestDevice b = make_device();
  put(b.id, a.device);
  auto tampered = get(b.id);
  ASSERT_FALSE(tampered);
  EXPECT_EQ(tampered.error().code(), ErrorCode::Unmatch);
  put(b.id, b.device);
  // Had the refused answer been kept, this would fail or return the bytes of device a. Success
  // shows that the id was asked for again.
  ASSERT_EQ(**get(b.id), *b.device.encode_to_vec());
}

}  // namespace

}  // namespace lookup_test
