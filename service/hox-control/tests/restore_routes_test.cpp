// The bind service's restore endpoints over real sockets, driven by curl, with a
// python http.server on loopback as the remote archive.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <cstdio>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

#include "bind_test_support.h"
#include "hox_control/controller.h"
#include "hox_control/restore/routes.h"
#include "quil_testing/eventually.h"
#include "quil_testing/port_helper.h"

namespace restore_routes_test {

using namespace hox_control;
using namespace bind_test;
using ::testing::StartsWith;

namespace {

// /slow: a Content-Length of 100000, 10 bytes, then silence until the test ends.
constexpr const char* kArchiveServer = R"PY(
import http.server, os, sys, threading
port_file = sys.argv[1]
stop = threading.Event()
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, *a): pass
    def do_GET(self):
        if self.path.startswith("/slow"):
            self.send_response(200); self.send_header("Content-Length", "100000"); self.end_headers()
            self.wfile.write(b"x" * 10); self.wfile.flush(); stop.wait(30); self.close_connection = True
        else:
            self.send_response(404); self.send_header("Content-Length", "0"); self.end_headers()
class S(http.server.ThreadingHTTPServer):
    daemon_threads = True
    def handle_error(self, *a): pass
srv = S(("127.0.0.1", 0), H)
open(port_file + ".tmp", "w").write(str(srv.server_address[1])); os.rename(port_file + ".tmp", port_file)
threading.Thread(target=srv.serve_forever, daemon=True).start()
sys.stdin.read(); stop.set()
)PY";


class RestoreRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    write_text(tmp_.path() / "server.py", kArchiveServer);
    const auto port_file = tmp_.path() / "port";
    server_.emplace(std::string(QUIL_PYTHON) + " " + sh_quote((tmp_.path() / "server.py").string()) + " " +
                        sh_quote(port_file.string()),
                    port_file);
    ASSERT_TRUE(server_->running()) << server_->failure();
    archive_ = "http://127.0.0.1:" + std::to_string(server_->port());

    ControllerConfig config;
    config.root = tmp_.path() / "root";
    config.executor = rt_.io().get_executor();
    config.hosts = [] { return quil_base::Result<quil_util::net::SystemHostInfo>(quil_util::net::SystemHostInfo{}); };
    config.token_file = tmp_.path() / "token";
    // The test's archive server listens on loopback.
    config.restore_allow_local_archive_hosts = true;
    controller_ = HoxController::create(std::move(config));
    iface_ = controller_->init(HoxControlParam{0, std::nullopt, 3, ControlAddrType::V4, true});
    ASSERT_TRUE(rt_.await(controller_->start(iface_)).has_value());
    base_ = "http://" + iface_.addrs[0].to_string();
    token_ = "?access_token=" + *iface_.access_token;
  }
  void TearDown() override {
    controller_.reset();
    server_.reset();
  }
  Reply request(const std::string& method, const std::string& path, const std::string& body = {}) {
    return curl_request(tmp_.path(), base_, token_, method, path, body);
  }
  std::string body_for(const std::string& id, const std::string& path, const std::string& extra = "") {
    return R"({"id":")" + id + R"(","remote_archive":")" + archive_ + path + "\"" + extra + "}";
  }
  fs::path temp_dir(const std::string& id) const { return tmp_.path() / "root" / "tmp" / "restore" / id; }

  TempDir tmp_;
  std::optional<quil_testing::PortHelper> server_;
  std::string archive_;
  Runtime rt_;
  std::shared_ptr<HoxController> controller_;
  ControlInterface iface_;
  std::string base_;
  std::string token_;
};

}  // namespace

TEST_F(RestoreRoutes, CreateListStatusAndCancel) {
  Reply tasks = request("GET", "/restore/tasks");
  EXPECT_EQ(tasks.status, 200);
  EXPECT_EQ(tasks.content_type, "application/json");
  EXPECT_EQ(tasks.body, "[]");

  for (const char* bad : {"..", "a/b", "a\\\\b", ""}) {
    Reply r = request("POST", "/restore", body_for("t0", "/slow", std::string(R"(,"isolate":")") + bad + "\""));
    if (std::string(bad).empty()) {
      EXPECT_EQ(r.status, 200) << "an empty isolate means none";
      ASSERT_EQ(request("DELETE", "/restore/t0").status, 200);
      continue;
    }
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(nlohmann::json::parse(r.body)["code"], "2") << r.body;
    Reply bad_id = request("POST", "/restore", body_for(bad, "/slow"));
    EXPECT_EQ(bad_id.status, 400) << bad;
  }
  Reply other_root = request("POST", "/restore", body_for("t0", "/slow", R"(,"quil_root":"/etc")"));
  EXPECT_EQ(other_root.status, 400);
  Reply not_http = request("POST", "/restore", R"({"id":"t0","remote_archive":"file:///etc/passwd"})");
  EXPECT_EQ(not_http.status, 400);
  Reply unreadable = request("POST", "/restore", R"({"id":"t0"})");
  EXPECT_EQ(unreadable.status, 400);
  EXPECT_THAT(unreadable.body, StartsWith("parse restore params error: "));
  EXPECT_FALSE(fs::exists(tmp_.path() / "root" / "tmp" / "restore" / "t0"));

  Reply created = request("POST", "/restore/", body_for("t1", "/slow", R"(,"password":"hunter2")"));
  EXPECT_EQ(created.status, 200);
  EXPECT_EQ(created.body, "");
  Reply second = request("POST", "/restore", body_for("t2", "/slow"));
  EXPECT_EQ(second.status, 409);
  auto err = nlohmann::json::parse(second.body);
  EXPECT_EQ(err["msg"], R"(restore task already exists: ["t1"])");
  EXPECT_EQ(request("GET", "/restore/tasks/").body, R"(["t1"])");

  // The download is under way: its progress shows the file being written.
  nlohmann::json st;
  Reply r;
  (void)quil_testing::eventually([&] {
    r = request("GET", "/restore/t1");
    st = nlohmann::json::parse(r.body, nullptr, false);
    return r.status != 200 || (st["phase"] == "Download" && st["download_progress"]["completed"] == 10);
  });
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.content_type, "application/json");
  EXPECT_EQ(st["phase"], "Download");
  EXPECT_EQ(st["download_progress"]["current"]["total"], 100000);
  EXPECT_TRUE(st["result"].is_null());
  EXPECT_TRUE(st["unpack_progress"].is_null());
  EXPECT_TRUE(st["restore_status"].is_null());
  EXPECT_TRUE(fs::exists(temp_dir("t1") / "archive"));

  const auto t0 = std::chrono::steady_clock::now();
  Reply cancelled = request("DELETE", "/restore/t1");
  EXPECT_EQ(cancelled.status, 200);
  EXPECT_EQ(cancelled.body, "null");
  EXPECT_EQ(cancelled.content_type, "application/json");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(4));
  EXPECT_FALSE(fs::exists(temp_dir("t1")));
  Reply gone = request("GET", "/restore/t1");
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(nlohmann::json::parse(gone.body)["msg"], "backup task not exists! task=t1");
  EXPECT_EQ(request("DELETE", "/restore/t1").status, 404);
  EXPECT_EQ(request("GET", "/restore/tasks").body, "[]");

  // A finished task is listed with its result until it is deleted.
  ASSERT_EQ(request("POST", "/restore", body_for("t3", "/missing.zip")).status, 200);
  (void)quil_testing::eventually([&] {
    st = nlohmann::json::parse(request("GET", "/restore/t3").body);
    return st["phase"] == "Complete";
  });
  EXPECT_EQ(st["phase"], "Complete");
  EXPECT_EQ(st["result"]["Err"]["code"], quil_base::ErrorCode(quil_base::ErrorCode::Failed).to_string());
  EXPECT_EQ(request("POST", "/restore", body_for("t4", "/slow")).status, 409);
  EXPECT_EQ(request("DELETE", "/restore/t3/").status, 200);
}

TEST_F(RestoreRoutes, ConcurrentCreatesLetExactlyOneThrough) {
  for (int round = 0; round < 3; ++round) {
    std::string script;
    for (int i = 0; i < 4; ++i) {
      const auto file = tmp_.path() / ("body" + std::to_string(i) + ".json");
      write_text(file, body_for("c" + std::to_string(round) + "-" + std::to_string(i), "/slow"));
      script += "curl -s -o /dev/null -w '%{http_code}\\n' --noproxy '*' --max-time 20 -X POST --data-binary @" +
                sh_quote(file.string()) + " " + sh_quote(base_ + "/restore" + token_) + " & ";
    }
    std::string out;
    ASSERT_EQ(quil_testing::run(script + "wait", &out), 0);
    EXPECT_EQ(std::count(out.begin(), out.end(), '2'), 1) << out;  // one "200", three "409"
    auto ids = nlohmann::json::parse(request("GET", "/restore/tasks").body);
    ASSERT_EQ(ids.size(), 1u);
    EXPECT_EQ(request("DELETE", "/restore/" + ids[0].get<std::string>()).status, 200);
  }
}

TEST(RestoreParams, ReaderForms) {
  using restore::parse_restore_params;
  auto full = parse_restore_params(
      R"({"id":"a","quil_root":null,"isolate":"i","password":"p","remote_archive":"http://h/x","extra":1})");
  ASSERT_TRUE(full) << full.error().msg();
  EXPECT_EQ(full->id, "a");
  EXPECT_FALSE(full->quil_root);
  EXPECT_EQ(full->isolate, std::optional<std::string>("i"));
  EXPECT_EQ(full->password, std::optional<std::string>("p"));
  auto array = parse_restore_params(R"(["a",null,null,null,"http://h/x"])");
  ASSERT_TRUE(array) << array.error().msg();
  EXPECT_EQ(array->remote_archive, "http://h/x");
  for (const char* bad : {R"({"id":"a"})", R"({"id":"a","id":"b","remote_archive":"x"})",
                          R"({"id":"a","remote_archive":"x"} x)", R"({"id":5,"remote_archive":"x"})",
                          R"({"id":"a","remote_archive":"x","password":1})", R"(["a",null,null,"x"])", "{"}) {
    auto r = parse_restore_params(bad);
    ASSERT_FALSE(r) << bad;
    // The reader's text, kept whole for the 400 reply.
    EXPECT_EQ(r.error().code(), quil_base::ErrorCode::InvalidData) << bad;
    EXPECT_FALSE(r.error().msg().empty()) << bad;
  }
}

}  // namespace restore_routes_test
