#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <map>

#include "daemon_test_support.h"
#include "hox_daemon/config/device_config.h"
#include "hox_daemon/config_repo/meta.h"
#include "hox_daemon/config_repo/meta_chain.h"
#include "quil_core/app/app_list.h"
#include "quil_core/app/dec_app.h"
#include "hox_daemon/util/async_util.h"
#include "quil_base/base/clock.h"
#include "quil_base/log/log.h"
#include "quil_base/objects/object_id.h"
#include "quil_base/async/timer.h"

namespace daemon_meta_repo_test {

namespace {

using namespace hox_daemon::config_repo;
using hox_daemon::config::ServiceState;
using hox_daemon::config::SystemConfig;
using hox_daemon::util::block_on;
using quil_base::ErrorCode;
using quil_base::Result;
using testing::HasSubstr;
using testing::StartsWith;
using namespace std::chrono_literals;

std::string oid(uint8_t fill) {
  quil_base::objects::ObjectId::Bytes b{};
  b.fill(fill);
  return quil_base::objects::ObjectId(b).to_string();
}

const std::string kTarget = "x86_64-unknown-linux-gnu";

class FakeService : public ServiceObject {
 public:
  FakeService(std::string id, std::string name, std::map<std::string, std::string> source)
      : id_(std::move(id)), name_(std::move(name)), source_(std::move(source)) {}
  std::string id_text() const override { return id_; }
  std::string name() const override { return name_; }
  Result<std::pair<std::string, std::string>> find_version(std::string_view req,
                                                           const std::optional<std::string>& pre) const override {
    asked.emplace_back(std::string(req), pre);
    if (source_.empty()) return quil_base::err(ErrorCode::NotFound, "no match");
    return std::make_pair(source_.rbegin()->first, source_.rbegin()->first);
  }
  Result<std::string> source_of_version(std::string_view version) const override {
    auto it = source_.find(std::string(version));
    if (it == source_.end()) return quil_base::err(ErrorCode::NotFound, "");
    return it->second;
  }
  mutable std::vector<std::pair<std::string, std::optional<std::string>>> asked;

 private:
  std::string id_, name_;
  std::map<std::string, std::string> source_;
};

// A meta chain held in memory.
class FakeChain : public MetaSource {
 public:
  std::optional<ServiceList> list;
  std::map<std::string, std::shared_ptr<FakeService>> services;
  std::map<std::string, ServiceDir> dirs;
  std::optional<quil_base::Error> list_error;
  int list_reads = 0, service_reads = 0, clears = 0;

  Result<std::pair<std::string, std::string>> service_list_id(const SystemConfig& c) override {
    if (c.config_desc != "quil_repo") return quil_base::err(ErrorCode::NotFound, "no desc file");
    return std::make_pair(oid(1), oid(2));
  }
  asio::awaitable<Result<std::optional<ServiceList>>> load_service_list(const std::string& id) override {
    ++list_reads;
    EXPECT_EQ(id, oid(2));
    if (list_error) co_return std::unexpected(*list_error);
    co_return list;
  }
  asio::awaitable<Result<std::optional<std::shared_ptr<const ServiceObject>>>> get_service(const std::string& id) override {
    ++service_reads;
    auto it = services.find(id);
    if (it == services.end()) co_return std::optional<std::shared_ptr<const ServiceObject>>();
    co_return std::optional<std::shared_ptr<const ServiceObject>>(it->second);
  }
  asio::awaitable<Result<std::optional<ServiceDir>>> get_dir(const std::string& id) override {
    auto it = dirs.find(id);
    if (it == dirs.end()) co_return std::optional<ServiceDir>();
    co_return it->second;
  }
  asio::awaitable<void> clear_service_cache() override {
    ++clears;
    co_return;
  }

  void add(uint8_t sid, const std::string& name, const std::string& version, uint8_t dir, std::set<std::string> paths,
           bool status = true) {
    services[oid(sid)] = std::make_shared<FakeService>(oid(sid), name, std::map<std::string, std::string>{{version, oid(dir)}});
    dirs[oid(dir)] = ServiceDir{false, std::move(paths)};
    if (!list) list = ServiceList{1, {1, 2, 3}, {}};
    list->entries.push_back({oid(sid), version, status});
  }
};

struct MetaFixture : testing::Test {
  std::shared_ptr<FakeChain> chain = std::make_shared<FakeChain>();
  std::shared_ptr<SystemConfig> config = std::make_shared<SystemConfig>();
  std::vector<std::chrono::milliseconds> slept;
  int64_t drawn = 10;
  DeviceConfigMetaRepo repo{chain, settings()};

  MetaRepoSettings settings() {
    MetaRepoSettings s;
    s.config = [this] { return std::shared_ptr<const SystemConfig>(std::make_shared<SystemConfig>(*config)); };
    s.sleep = [this](std::chrono::milliseconds d) -> asio::awaitable<void> {
      slept.push_back(d);
      co_return;
    };
    s.draw = [this](int64_t lo, int64_t hi) {
      EXPECT_EQ(lo, 10);
      EXPECT_EQ(hi, 59);
      return drawn;
    };
    return s;
  }
  void SetUp() override { config->target = kTarget; }
  Result<std::string> fetch() { return block_on(repo.fetch()); }
};

TEST_F(MetaFixture, BuildsTheSortedServiceList) {
  chain->add(10, "zeta", "1.0.0", 20, {kTarget + ".zip"});
  chain->add(11, "alpha", "2.0.0", 21, {kTarget, kTarget + ".zip"}, false);
  auto text = fetch();
  ASSERT_TRUE(text) << text.error().msg();
  auto expected = hox_daemon::config::write_device_config({
      {oid(11), "alpha", oid(21) + "/" + kTarget, "2.0.0", true, ServiceState::Stop},
      {oid(10), "zeta", oid(20) + "/" + kTarget + ".zip", "1.0.0", true, ServiceState::Run},
  });
  EXPECT_EQ(*text, *expected);
  // It reads back as a service list through the file's own rules.
  auto back = hox_daemon::config::DeviceConfig::parse_text(*text, "meta");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->size(), 2u);
  EXPECT_EQ(chain->clears, 0);
}

TEST_F(MetaFixture, UnchangedListAndConfigReuseTheText) {
  quil_base::log::ScopedCapture cap;
  chain->add(10, "svc", "1.0.0", 20, {kTarget + ".zip"});
  auto first = fetch();
  ASSERT_TRUE(first);
  int reads = chain->service_reads;
  auto second = fetch();
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(chain->service_reads, reads);
  EXPECT_EQ(cap.capture().count("load device_config from meta: config="), 1u);
  EXPECT_EQ(cap.capture().count("service list changed!"), 0u);

  // Another target rebuilds, but the list is the same: no cache is dropped.
  config->target = "aarch64-unknown-linux-gnu";
  chain->dirs[oid(20)].inner_paths.insert("aarch64-unknown-linux-gnu");
  auto third = fetch();
  ASSERT_TRUE(third);
  EXPECT_THAT(*third, HasSubstr(oid(20) + "/aarch64-unknown-linux-gnu\""));
  EXPECT_EQ(chain->clears, 0);

  // A list with another update time drops the service cache, without the bytes warning.
  chain->list->update_time = 2;
  ASSERT_TRUE(fetch());
  EXPECT_EQ(chain->clears, 1);
  EXPECT_EQ(cap.capture().count("service list raw data is not the same!"), 0u);
  // Same time, other bytes: both encodings are shown.
  chain->list->raw = {0xab};
  ASSERT_TRUE(fetch());
  EXPECT_EQ(chain->clears, 2);
  EXPECT_EQ(cap.capture().count("service list raw data is not the same! left=010203, right=ab"), 1u);
}

TEST_F(MetaFixture, SpecificVersionsAreRebuiltAndChecked) {
  chain->add(10, "svc", "1.0.720", 20, {kTarget + ".zip"});
  config->service_version.specific = "^1";
  config->preview = true;
  ASSERT_TRUE(fetch());
  int reads = chain->service_reads;
  ASSERT_TRUE(fetch());
  EXPECT_GT(chain->service_reads, reads);  // never reused with a requirement
  auto& asked = chain->services[oid(10)]->asked;
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ(asked[0].first, "^1");
  EXPECT_EQ(asked[0].second, std::optional<std::string>("preview"));

  config->preview = false;
  chain->services[oid(10)] = std::make_shared<FakeService>(oid(10), "svc", std::map<std::string, std::string>{});
  auto none = fetch();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().code(), ErrorCode::NotFound);
  EXPECT_THAT(none.error().msg(), HasSubstr("configed version=^1, preview=None"));
}

TEST_F(MetaFixture, ResolutionFailuresFailTheWholeFetch) {
  struct Case {
    std::function<void(FakeChain&)> setup;
    ErrorCode code;
    std::string message;
  };
  const Case cases[] = {
      {[](FakeChain& c) { c.dirs[oid(20)].inner_paths = {"other.zip"}; }, ErrorCode::NotFound,
       "target fid not found in service dir! dir=" + oid(20) + ", target=" + kTarget + ".zip"},
      {[](FakeChain& c) { c.dirs[oid(20)].chunk_mode = true; }, ErrorCode::NotFound, "chunk mode not support! dir=" + oid(20)},
      {[](FakeChain& c) { c.dirs.clear(); }, ErrorCode::NotFound, "load service dir from meta chain but not found! id="},
      {[](FakeChain& c) { c.services.clear(); }, ErrorCode::NotFound, "load service object from meta chain but not found! id="},
      {[](FakeChain& c) { c.list->entries[0].version = "9.9.9"; }, ErrorCode::NotFound,
       "get version from service object failed! id=" + oid(10) + ", version=9.9.9"},
      {[](FakeChain& c) { c.list.reset(); }, ErrorCode::NotFound,
       "load service list object from meta chain but not found! id=" + oid(2)},
  };
  for (const auto& c : cases) {
    *chain = FakeChain();
    chain->add(10, "svc", "1.0.0", 20, {kTarget + ".zip"});
    c.setup(*chain);
    auto r = fetch();
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().code(), c.code);
    EXPECT_THAT(r.error().msg(), StartsWith(c.message));
  }
  config->config_desc = "device";
  auto r = fetch();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().msg(), "no desc file");
}

TEST_F(MetaFixture, AdjacentDuplicateNamesCollapseAndBadIdsAreDropped) {
  chain->add(10, "same", "1.0.0", 20, {kTarget + ".zip"});
  chain->add(11, "other", "1.0.0", 21, {kTarget + ".zip"});
  chain->add(12, "same", "1.0.0", 22, {kTarget + ".zip"});
  chain->add(13, "twin", "1.0.0", 23, {kTarget + ".zip"});
  chain->add(14, "twin", "1.0.0", 24, {kTarget + ".zip"});
  chain->list->entries.push_back({"not-an-id", "1.0.0", true});
  chain->services["not-an-id"] = std::make_shared<FakeService>("not-an-id", "bad", std::map<std::string, std::string>{{"1.0.0", oid(21)}});
  quil_base::log::ScopedCapture cap;
  auto text = fetch();
  ASSERT_TRUE(text) << text.error().msg();
  auto list = hox_daemon::config::DeviceConfig::parse_text(*text, "meta");
  ASSERT_TRUE(list);
  std::vector<std::string> names;
  for (auto& e : *list) names.push_back(e.name + "=" + e.id);
  // Equal names take the later service's id. The two "twin" entries were neighbours in
  // resolution order and collapse; the two "same" ones were not, and both stay, put
  // together by the sort.
  EXPECT_EQ(names, (std::vector<std::string>{"other=" + oid(11), "same=" + oid(12), "same=" + oid(12), "twin=" + oid(14)}));
  EXPECT_EQ(cap.capture().count("invalid service id! id=not-an-id, name=bad"), 1u);
}

TEST_F(MetaFixture, EveryConnectionFailureIsFollowedByAPause) {
  chain->add(10, "svc", "1.0.0", 20, {kTarget + ".zip"});
  chain->list_error = quil_base::Error(ErrorCode::HttpError, "connect failed");
  using ms = std::chrono::milliseconds;
  // Four attempts whatever the drawn wait, each failure followed by a doubled pause.
  for (int64_t w : {10, 59}) {
    SCOPED_TRACE(w);
    slept.clear();
    chain->list_reads = 0;
    drawn = w;
    auto r = fetch();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), ErrorCode::HttpError);
    EXPECT_EQ(chain->list_reads, 4);
    EXPECT_EQ(slept, (std::vector<ms>{ms(w * 1000), ms(w * 2000), ms(w * 4000), ms(w * 8000)}));
  }

  slept.clear();
  chain->list_reads = 0;
  chain->list_error = quil_base::Error(ErrorCode::Timeout, "slow");
  ASSERT_EQ(fetch().error().code(), ErrorCode::Timeout);
  EXPECT_EQ(chain->list_reads, 1);
  EXPECT_TRUE(slept.empty());
}

// A meta chain whose first read hangs for `stall` (on the project clock) and then fails
// to connect; the reads after it are answered at once.
class StalledChain : public FakeChain {
 public:
  std::chrono::seconds stall{25};
  asio::awaitable<Result<std::optional<ServiceList>>> load_service_list(const std::string& id) override {
    if (stalled_++ == 0) {
      auto slept = quil_base::async::sleep_for(stall);
      co_await std::move(slept);
      co_return std::unexpected(quil_base::Error(ErrorCode::HttpError, "connect failed"));
    }
    co_return co_await FakeChain::load_service_list(id);
  }

 private:
  int stalled_ = 0;
};

// Neither a stalled meta chain nor the pause after a failed connection is silent: each
// wait says every 10 s what is awaited, since when and what comes after it; a wait that
// ends adds no further line.
TEST_F(MetaFixture, LongWaitsReportEveryTenSeconds) {
  quil_base::base::ScopedManualClock clock;
  auto stalled = std::make_shared<StalledChain>();
  stalled->add(10, "svc", "1.0.0", 20, {kTarget + ".zip"});
  drawn = 25;
  auto s = settings();
  s.sleep = [](std::chrono::milliseconds d) -> asio::awaitable<void> {
    auto slept = quil_base::async::sleep_for(d);
    co_await std::move(slept);
  };
  DeviceConfigMetaRepo slow(stalled, s);
  quil_base::log::ScopedCapture cap;
  auto fetch = std::async(std::launch::async, [&] { return block_on(slow.fetch()); });
  // However the test ends, the fetch runs out: the clock moves on until it has.
  struct RunOut {
    quil_base::base::ManualClock& clock;
    std::future<Result<std::string>>& fetch;
    ~RunOut() {
      while (fetch.valid() && fetch.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready)
        clock.advance(60s);
    }
  } run_out{*clock, fetch};
  struct Wait {
    std::string line;  // up to the seconds waited
    std::string next;  // what the line says comes after the wait
  };
  const Wait waits[] = {
      {"still waiting for the meta chain's service list (attempt 1 of 4): ", ", a failed connection is retried"},
      {"still waiting for the meta chain after a failed connection: ", ", next retry (1 of 3) at "},
  };
  for (const auto& w : waits) {
    SCOPED_TRACE(w.line);
    // Each wait lasts 25 s, its reporter wakes every 10 s.
    ASSERT_TRUE(clock->wait_deadline(25s));
    ASSERT_TRUE(clock->wait_deadline(10s));
    for (int n = 1; n <= 2; ++n) {
      ASSERT_TRUE(clock->advance_and_wake(10s));
      ASSERT_TRUE(quil_testing::eventually([&] { return cap.capture().count(w.line) == size_t(n); })) << n;
      if (n == 1) {
        ASSERT_TRUE(clock->wait_deadline(10s));
      }
    }
    std::vector<std::string> lines;
    for (const auto& e : cap.capture().entries())
      if (e.message.starts_with(w.line)) lines.push_back(e.message);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_THAT(lines[0], StartsWith(w.line + "10s since "));
    EXPECT_THAT(lines[0], HasSubstr(w.next));
    EXPECT_THAT(lines[1], StartsWith(w.line + "20s since "));
    ASSERT_TRUE(clock->advance_and_wake(5s));  // the wait ends
  }
  auto r = fetch.get();
  ASSERT_TRUE(r) << r.error().to_string();
  for (const auto& w : waits) EXPECT_EQ(cap.capture().count(w.line), 2u) << w.line;
  EXPECT_EQ(cap.capture().count("still waiting for "), 4u);
}

// The meta-chain decoders on objects made by our own codec.
TEST(MetaChainDecode, ServiceListEntriesAndRawBytes) {
  quil_base::objects::ObjectId::Bytes b{};
  b.fill(0x11);
  const quil_base::objects::ObjectId owner(b);
  auto list = quil_core::app::AppList::create(owner, "nightly", "service");
  std::map<std::string, std::pair<std::string, bool>> want;
  for (int i = 0; i < 3; ++i) {
    auto app_id = quil_core::app::DecApp::generate_id(owner, "svc" + std::to_string(i));
    ASSERT_TRUE(app_id);
    auto typed = quil_core::app::DecAppId::try_from(*app_id);
    ASSERT_TRUE(typed);
    ASSERT_TRUE(list.set_app_status(quil_core::app::AppStatus::make(owner, *typed, "1.0." + std::to_string(i), i != 1)));
    want[app_id->to_string()] = {"1.0." + std::to_string(i), i != 1};
  }
  auto bytes = list.encode_to_vec();
  ASSERT_TRUE(bytes);
  auto decoded = decode_service_list("L", *bytes);
  ASSERT_TRUE(decoded) << decoded.error().msg();
  EXPECT_EQ(decoded->raw, *bytes);
  EXPECT_EQ(decoded->update_time, list.body->update_time);
  std::map<std::string, std::pair<std::string, bool>> got;
  for (const auto& e : decoded->entries) got[e.app_id] = {e.version, e.status};
  EXPECT_EQ(got, want);

  auto bad = decode_service_list("L", {1, 2, 3});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code(), ErrorCode::InvalidFormat);
  EXPECT_THAT(bad.error().msg(), StartsWith("decode service list object failed! id=L, "));
  EXPECT_THAT(decode_service("S", {9}).error().msg(), StartsWith("decode service object failed! id=S, "));
  EXPECT_THAT(decode_service_dir("D", {9}).error().msg(), StartsWith("decode service dir failed! id=D, "));
}

}  // namespace

}  // namespace daemon_meta_repo_test
