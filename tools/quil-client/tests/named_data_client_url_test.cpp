// Objects fetched from an owner's hox over HTTP/1: the route each strategy takes, what
// the hox sees, the limits, and answers that must not be kept.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include "nd_client_support.h"
#include "quil_base/base/clock.h"
#include "quil_testing/command.h"
#include "quil_testing/eventually.h"
#include "quil_testing/files.h"
#include "quil_testing/reserved_port.h"

namespace ndc_test::named_data_client_url_test {
namespace {

using quil_base::log::Level;

class UrlTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ContentEnv::start(); }
  static void TearDownTestSuite() { ContentEnv::stop(); }
  void SetUp() override {
    holder().clear_faults();
    holder().clear_seen();
    file_ = make_file({}, random_bytes(40, 3), holder().device_id().object_id());
    file_id_ = file_.calculate_id().value();
    holder().put_object(file_id_, encode(StandardObject(file_)));
  }
  static nd::HolderNode& holder() { return ContentEnv::holder(); }

  // The holder's endpoint of `kind` ("udp" or "tcp") as its stack bound it.
  static quil_base::base::Endpoint bound(bool tcp) {
    const Device device = holder().device();
    for (const auto& ep : device.body->content.endpoints())
      if (ep.is_tcp() == tcp) return ep;
    ADD_FAILURE() << "holder has no such endpoint";
    return {};
  }
  // The holder's device as the chain tells it: its bound UDP endpoint (so the stack
  // reaches it) and `extra` endpoint texts, signed by the holder.
  static Device published(const std::vector<std::string>& extra) {
    std::vector<std::string> eps{"L4udp" + bound(false).addr().to_string()};
    eps.insert(eps.end(), extra.begin(), extra.end());
    return ContentEnv::holder_device_with(eps);
  }

  std::shared_ptr<NamedDataClient> client(ConnStrategy s, std::optional<uint16_t> file_port = std::nullopt) {
    auto cfg = ContentEnv::config(root_.path());
    cfg.meta_target = meta_.target();
    cfg.conn_strategy = s;
    if (file_port) cfg.file_port = *file_port;
    return ContentEnv::client(std::move(cfg), std::nullopt, std::nullopt);
  }

  quil_testing::TempDir root_;
  MetaEnv meta_;
  File file_;
  ObjectId file_id_;
};

TEST_F(UrlTest, RouteByStrategyAndEndpoints) {
  const std::string tcp4 = bound(true).addr().to_string();  // 127.0.0.1:<stack port>
  struct Case {
    std::string name;
    ConnStrategy strategy;
    std::vector<std::string> endpoints;
    char route;  // 'T' plain TCP to file_port, 'S' a stream
    // False where the stack's own stream building is led astray by the endpoint list
    // (an IPv6 TCP endpoint this stack cannot use): only the route choice is checked.
    bool stream_reachable = true;
  };
  const std::vector<Case> cases = {
      {"zav only, public tcp endpoint", ConnStrategy::ZavOnly, {"W4tcp" + tcp4}, 'S'},
      {"unknown strategy value", ConnStrategy(9), {"W4tcp" + tcp4}, 'S'},
      {"tcp first, static wan", ConnStrategy::TcpFirst, {"W4tcp" + tcp4}, 'T'},
      {"tcp first, mapped wan", ConnStrategy::TcpFirst, {"M4tcp" + tcp4}, 'T'},
      {"tcp only, static wan", ConnStrategy::TcpOnly, {"W4tcp" + tcp4}, 'T'},
      {"tcp only, none qualifying", ConnStrategy::TcpOnly, {}, 'S'},
      {"tcp first, lan tcp only", ConnStrategy::TcpFirst, {"L4tcp" + tcp4}, 'S'},
      {"tcp first, default-area tcp only", ConnStrategy::TcpFirst, {"D4tcp" + tcp4}, 'S'},
      {"tcp first, ipv6 tcp only", ConnStrategy::TcpFirst, {"W6tcp[::1]:" + std::to_string(closed_port())}, 'S', false},
      // Endpoints no peer may make this device dial.
      {"tcp first, unspecified address", ConnStrategy::TcpFirst, {"W4tcp0.0.0.0:" + std::to_string(holder().file_port())},
       'S'},
      {"tcp only, multicast address", ConnStrategy::TcpOnly, {"W4tcp224.0.0.1:" + std::to_string(holder().file_port())},
       'S'},
      {"tcp first, public udp only", ConnStrategy::TcpFirst, {"W4udp" + bound(false).addr().to_string()}, 'S'},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Device hox = published(c.endpoints);
    meta_.put(StandardObject(hox));
    holder().clear_seen();
    auto cl = client(c.strategy);
    quil_base::log::ScopedCapture cap(Level::Debug);
    auto got = cl->block_on(cl->get_file_by_url(holder().device_id().object_id(), file_id_));
    const auto lines = client_lines(cap.capture());
    EXPECT_EQ(attempt_routes(lines), std::string(1, c.route));
    if (!c.stream_reachable) {
      for (const auto& r : holder().seen()) EXPECT_NE(r.transport, nd::Transport::Tcp);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().to_string();
    EXPECT_EQ(*got, StandardObject(file_));
    EXPECT_EQ(cl->desc_cache().get(file_id_), StandardObject(file_));
    // ZavOnly never looks the hox device up a second time.
    const size_t device_lookups = count_lines(lines, "get desc for id " + holder().device_id().to_string());
    const bool tcp_strategy = quil_client::effective_strategy(c.strategy) != ConnStrategy::ZavOnly;
    EXPECT_EQ(device_lookups, tcp_strategy ? 2u : 1u);
    // What the hox saw.
    const auto seen = holder().seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[0].query.value_or(""), "fileid=" + file_id_.to_string());
    if (c.route == 'T') {
      EXPECT_EQ(seen[0].transport, nd::Transport::Tcp);
      EXPECT_EQ(seen[0].path, "/get_file");
      // file_port, not the endpoint's own port.
      EXPECT_EQ(seen[0].host, "127.0.0.1:" + std::to_string(holder().file_port()));
      EXPECT_EQ(count_lines(lines, "named data client use tcp conn to 127.0.0.1:" + std::to_string(holder().file_port())),
                1u);
    } else {
      EXPECT_EQ(seen[0].transport, nd::Transport::Stream);
      EXPECT_EQ(seen[0].path, "/file_manager/get_file");
      EXPECT_TRUE(seen[0].host.ends_with(".invalid")) << seen[0].host;
      EXPECT_EQ(count_lines(lines, "get zav connection to " + holder().device_id().to_string() + ":80"), 1u);
    }
  }
}

// nginx as the hox's object service on the TCP route: a server that is not ours serves
// the encoded object at /get_file (the query ignored); its access log shows the request.
TEST_F(UrlTest, NginxAsTheHoxOnTheTcpRoute) {
  if (quil_testing::run("command -v nginx >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "nginx is not installed (apt-get install -y nginx-light)";
  quil_testing::TempDir dir("ndc_nginx_");
  const auto d = dir.path().string();
  const Bytes body = encode(StandardObject(file_));
  {
    std::ofstream(dir.path() / "object.bin", std::ios::binary)
        .write(reinterpret_cast<const char*>(body.data()), std::streamsize(body.size()));
  }
  const quil_testing::ReservedPort reserved;
  ASSERT_NE(reserved.port(), 0) << reserved.failure();
  const uint16_t port = reserved.port();
  std::ofstream(dir.path() / "nginx.conf")
      << "worker_processes 1;\npid " << d << "/nginx.pid;\nerror_log " << d << "/error.log;\n"
      << "events { worker_connections 16; }\n"
      << "http {\n  access_log " << d << "/access.log;\n"
      << "  client_body_temp_path " << d << "/body;\n  proxy_temp_path " << d << "/proxy;\n"
      << "  fastcgi_temp_path " << d << "/fastcgi;\n  uwsgi_temp_path " << d << "/uwsgi;\n"
      << "  scgi_temp_path " << d << "/scgi;\n"
      << "  server {\n    listen 127.0.0.1:" << port << ";\n"
      << "    location = /get_file { default_type application/octet-stream; alias " << d << "/object.bin; }\n"
      << "  }\n}\n";
  std::string out;
  ASSERT_EQ(quil_testing::run("nginx -p " + d + " -c " + d + "/nginx.conf", &out, true), 0) << out;
  struct Stop {
    std::string d;
    ~Stop() { quil_testing::run("nginx -p " + d + " -c " + d + "/nginx.conf -s quit"); }
  } stop{d};
  // Up once it answers.
  const std::string probe = "curl -s -o /dev/null -w '%{http_code}' http://127.0.0.1:" + std::to_string(port) + "/get_file";
  std::string code;
  (void)quil_testing::eventually([&] { return (code = quil_testing::trimmed_output(probe + " 2>/dev/null")) == "200"; });
  ASSERT_EQ(code, "200") << "nginx did not answer";

  meta_.put(StandardObject(published({"W4tcp" + bound(true).addr().to_string()})));
  auto cl = client(ConnStrategy::TcpOnly, port);
  auto got = cl->block_on(cl->get_file_by_url(holder().device_id().object_id(), file_id_));
  ASSERT_TRUE(got.has_value()) << got.error().to_string();
  EXPECT_EQ(*got, StandardObject(file_));
  EXPECT_EQ(cl->desc_cache().get(file_id_), StandardObject(file_));
  const std::string log = quil_testing::trimmed_output("cat " + d + "/access.log");
  EXPECT_NE(log.find("\"GET /get_file?fileid=" + file_id_.to_string() + " HTTP/1.1\" 200 " + std::to_string(body.size())),
            std::string::npos)
      << log;
}

TEST_F(UrlTest, RefusedTcpConnectionTriesNoStream) {
  meta_.put(StandardObject(published({"W4tcp" + bound(true).addr().to_string()})));
  auto cl = client(ConnStrategy::TcpFirst, closed_port());
  const auto before = holder().counters();
  auto got = cl->block_on(cl->get_file_by_url(holder().device_id().object_id(), file_id_));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().code(), ErrorCode::ConnectionRefused) << got.error().to_string();
  EXPECT_TRUE(got.error().msg().starts_with("io_error: ")) << got.error().msg();
  EXPECT_EQ(holder().counters().stream_connections, before.stream_connections);
  EXPECT_EQ(holder().counters().stream_requests, before.stream_requests);
}

TEST_F(UrlTest, BadAnswersAreRefusedAndNothingIsKept) {
  const File other = make_file({}, random_bytes(40, 4), holder().device_id().object_id());
  struct Case {
    std::string name;
    std::function<void()> arrange;
    ErrorCode code;
    std::string message;  // exact, when not empty
  };
  const std::vector<Case> cases = {
      {"404 html page", [] { holder().set_fault(nd::Route::GetFile, nd::Fault::NotFoundHtml); }, ErrorCode::HttpError,
       "http status code: 404"},
      {"500", [] { holder().set_fault(nd::Route::GetFile, nd::Fault::Status500); }, ErrorCode::HttpError,
       "http status code: 500"},
      {"300", [] { holder().set_fault(nd::Route::GetFile, nd::Fault::Status300); }, ErrorCode::HttpError,
       "http status code: 300"},
      {"another file under the id", [&] { holder().put_object(file_id_, encode(StandardObject(other))); },
       ErrorCode::NotMatch, "object id mismatch"},
      {"a device under the id", [&] { holder().put_object(file_id_, encode(StandardObject(holder().device()))); },
       ErrorCode::NotMatch, "object id mismatch"},
      {"empty 204", [] { holder().set_fault(nd::Route::GetFile, nd::Fault::Status204); }, ErrorCode::Ok, ""},
      {"above 16 MiB", [&] { holder().put_object(file_id_, random_bytes((16u << 20) + 1, 8)); }, ErrorCode::OutOfLimit,
       ""},
      {"closed mid body", [] { holder().set_fault(nd::Route::GetFile, nd::Fault::CloseMidBody); }, ErrorCode::Ok, ""},
  };
  for (ConnStrategy strategy : {ConnStrategy::ZavOnly, ConnStrategy::TcpFirst}) {
    meta_.put(StandardObject(published({"W4tcp" + bound(true).addr().to_string()})));
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name + (strategy == ConnStrategy::ZavOnly ? " (stream)" : " (tcp)"));
      holder().clear_faults();
      holder().put_object(file_id_, encode(StandardObject(file_)));
      c.arrange();
      auto cl = client(strategy);
      auto got = cl->block_on(cl->get_file_by_url(holder().device_id().object_id(), file_id_));
      ASSERT_FALSE(got.has_value());
      if (c.code != ErrorCode::Ok) {
        EXPECT_EQ(got.error().code(), c.code) << got.error().to_string();
      }
      if (!c.message.empty()) {
        EXPECT_EQ(got.error().msg(), c.message);
      }
      EXPECT_FALSE(cl->desc_cache().contains(file_id_));
    }
  }
  holder().put_object(file_id_, encode(StandardObject(file_)));
}

TEST_F(UrlTest, OwnerKinds) {
  // A People whose hox list names the holder: its first hox is asked.
  meta_.put(StandardObject(published({})));
  const People people = make_people({holder().device_id()});
  meta_.put(StandardObject(people));
  {
    auto cl = client(ConnStrategy::ZavOnly);
    auto got = cl->block_on(cl->get_file_by_url(people.calculate_id().value(), file_id_));
    ASSERT_TRUE(got.has_value()) << got.error().to_string();
    EXPECT_TRUE(cl->device_store()->lookup(holder().device_id()).has_value());
  }
  // A File as owner: NotSupport, nothing asked.
  const File owner_file = make_file({}, {1}, holder().device_id().object_id());
  meta_.put(StandardObject(owner_file));
  auto cl = client(ConnStrategy::ZavOnly);
  const auto before = holder().counters().get_file;
  auto got = cl->block_on(cl->get_file_by_url(owner_file.calculate_id().value(), file_id_));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().code(), ErrorCode::NotSupport);
  EXPECT_EQ(holder().counters().get_file, before);
}

// One 300 s limit over the head and the body, on the project clock.
TEST_F(UrlTest, OneLimitOverHeadAndBody) {
  meta_.put(StandardObject(published({"W4tcp" + bound(true).addr().to_string()})));
  struct Case {
    std::string name;
    nd::FaultSettings fault;
    std::chrono::seconds advance;
    ErrorCode code;  // Ok: the object arrives
    std::string message;
  };
  // Faults set field by field: g++ 12 -O2 took the body of a designated initialiser that
  // leaves it out for uninitialized.
  auto fault = [](nd::Fault f, std::chrono::nanoseconds nd::FaultSettings::*wait, std::chrono::seconds value) {
    nd::FaultSettings s;
    s.fault = f;
    s.*wait = value;
    return s;
  };
  const std::vector<Case> cases = {
      {"head never in time", fault(nd::Fault::LateHead, &nd::FaultSettings::late_head, std::chrono::seconds(1000)),
       std::chrono::seconds(301), ErrorCode::HttpError, "http_error: http request timeout! dur=300s"},
      {"body stalls past the limit", fault(nd::Fault::StallBody, &nd::FaultSettings::stall, std::chrono::seconds(1000)),
       std::chrono::seconds(301), ErrorCode::Timeout, "future has timed out"},
      {"body stalls within the limit", fault(nd::Fault::StallBody, &nd::FaultSettings::stall, std::chrono::seconds(200)),
       std::chrono::seconds(201), ErrorCode::Ok, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    holder().clear_faults();
    auto cl = client(ConnStrategy::TcpFirst);
    // Looked up before the clock stops, so only the exchange waits on it.
    ASSERT_TRUE(cl->block_on(cl->get_desc(holder().device_id().object_id())).has_value());
    holder().set_fault(nd::Route::GetFile, c.fault);
    quil_base::log::ScopedCapture log(Level::Debug);
    quil_base::base::ScopedManualClock clock;
    const auto asked = holder().counters().get_file;
    auto fut = std::async(std::launch::async,
                          [&] { return cl->block_on(cl->get_file_by_url(holder().device_id().object_id(), file_id_)); });
    (void)quil_testing::eventually([&] { return holder().counters().get_file != asked; });
    ASSERT_GT(holder().counters().get_file, asked);
    // The client's limit and the holder's hold both wait on the clock.
    ASSERT_TRUE(clock->wait_deadline(std::chrono::seconds(300)));
    ASSERT_TRUE(clock->wait_deadline(c.fault.fault == nd::Fault::LateHead ? c.fault.late_head : c.fault.stall));
    if (c.fault.fault == nd::Fault::StallBody) {
      // The head went out before the stall: the clock moves only once the client has it,
      // so the limit ends the body read, not the head's.
      (void)quil_testing::eventually([&] { return log.capture().count("head 200 in, reading the body") != 0; });
      ASSERT_EQ(log.capture().count("head 200 in, reading the body"), 1u);
    }
    ASSERT_EQ(fut.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout) << "answered early";
    ASSERT_TRUE(clock->advance_and_wake(c.advance));
    ASSERT_EQ(fut.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    auto got = fut.get();
    if (c.code == ErrorCode::Ok) {
      ASSERT_TRUE(got.has_value()) << got.error().to_string();
      EXPECT_EQ(*got, StandardObject(file_));
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().code(), c.code) << got.error().to_string();
      EXPECT_EQ(got.error().msg(), c.message);
      EXPECT_FALSE(cl->desc_cache().contains(file_id_));
    }
    // The holder's delayed answer runs out before the real clock comes back.
    ASSERT_TRUE(clock->advance_and_wake(std::chrono::seconds(1000)));
  }
  holder().clear_faults();
}

}  // namespace
}  // namespace ndc_test::named_data_client_url_test
