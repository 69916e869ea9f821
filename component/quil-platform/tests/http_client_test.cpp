#include "quil_platform/http_client.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "quil_platform/platform.h"
#include "quil_testing/port_helper.h"

namespace http_client_test {

namespace fs = std::filesystem;
using namespace quil_platform::http;

namespace {

// A loopback HTTP(S) server in Python's standard library: an implementation that is
// not ours. It answers by path and records every request it served.
constexpr const char* kServer = R"PY(
import http.server, json, os, ssl, sys, threading, time
port_file, cert, key, log_file = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4]

class H(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, *a): pass
    def reply(self, status, body, headers=()):
        body = body.encode() if isinstance(body, str) else body
        self.send_response(status)
        for k, v in headers: self.send_header(k, v)
        if status not in (204, 304): self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD": self.wfile.write(body)
    def handle_any(self):
        n = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(n) if n else b""
        with open(log_file, "a") as f:
            f.write(json.dumps({"method": self.command, "path": self.path,
                                "peer_port": self.client_address[1],
                                "headers": [[k, v] for k, v in self.headers.items()],
                                "body": body.decode("latin-1")}) + "\n")
        p = self.path
        if p.startswith("/status/"):
            code = int(p.split("/")[2])
            self.reply(code, "" if code in (204, 304) else "status %d" % code, [("X-Code", str(code))])
        elif p.startswith("/redirect"):
            self.reply(302, "", [("Location", p.split("to=", 1)[1])])
        elif p == "/slow":
            time.sleep(3); self.reply(200, "late")
        elif p == "/big":
            self.reply(200, "x" * (1 << 20))
        elif p == "/close":
            self.close_connection = True; self.wfile.flush(); self.connection.close()
        else:
            self.reply(200, json.dumps({"method": self.command, "path": p,
                                        "body": body.decode("latin-1")}),
                       [("Content-Type", "application/json"), ("X-Multi", "a"), ("x-multi", "b")])
    do_GET = do_POST = do_PUT = do_DELETE = do_HEAD = handle_any

class Server(http.server.ThreadingHTTPServer):
    def handle_error(self, request, client_address): pass   # dropped connections are expected

srv = Server(("127.0.0.1", 0), H)
srv.daemon_threads = True
if cert != "-":
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER); ctx.load_cert_chain(cert, key)
    srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
with open(port_file + ".tmp", "w") as f: f.write(str(srv.server_address[1]))
os.rename(port_file + ".tmp", port_file)
threading.Thread(target=srv.serve_forever, daemon=True).start()
sys.stdin.read()   # runs until the test closes our stdin
)PY";

fs::path scratch_dir(const std::string& name) {
  fs::path d = fs::temp_directory_path() /
               ("quil_http_" + name + "_" + std::to_string(quil_platform::current_pid()));
  fs::remove_all(d);
  fs::create_directories(d);
  return d;
}

int run(const std::string& cmd) {
  int rc = std::system(cmd.c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

class LoopbackServer {
 public:
  // cert/key empty: plain HTTP.
  LoopbackServer(const fs::path& dir, const std::string& name, const fs::path& cert = {}, const fs::path& key = {})
      : dir_(dir),
        log_(dir / (name + ".log")),
        helper_(command(dir, name, cert, key, log_), dir / (name + ".port")) {
    if (!helper_.running()) ADD_FAILURE() << helper_.failure();
  }
  int port() const { return helper_.port(); }
  std::string url(const std::string& scheme, const std::string& path) const {
    return scheme + "://127.0.0.1:" + std::to_string(port()) + path;
  }
  // One JSON line per request served.
  std::vector<std::string> requests() const {
    std::vector<std::string> out;
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

 private:
  // Writes the server script once per folder; the server's command line.
  static std::string command(const fs::path& dir, const std::string& name, const fs::path& cert, const fs::path& key,
                             const fs::path& log) {
    fs::path script = dir / "server.py";
    if (!fs::exists(script)) std::ofstream(script) << kServer;
    return std::string(QUIL_PYTHON) + " " + script.string() + " " + (dir / (name + ".port")).string() + " " +
           (cert.empty() ? "-" : cert.string()) + " " + (key.empty() ? "-" : key.string()) + " " + log.string();
  }

  fs::path dir_, log_;
  quil_testing::PortHelper helper_;
};

ClientConfig test_config() {
  ClientConfig c;
  c.use_environment_proxy = false;
  return c;
}

bool have_python() { return fs::exists(QUIL_PYTHON); }

}  // namespace

TEST(HttpClient, PlainExchangesCarryMethodHeadersBodyAndStatus) {
  if (!have_python()) GTEST_SKIP() << "needs " << QUIL_PYTHON;
  fs::path dir = scratch_dir("plain");
  LoopbackServer srv(dir, "plain");
  ASSERT_NE(srv.port(), 0);
  Client client(test_config());

  Request post{.method = "POST", .url = srv.url("http", "/echo?q=1"),
               .headers = {{"Content-Type", "application/json"}, {"X-Empty", ""}}, .body = R"({"a":"b\n"})"};
  auto r = client.send(post);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, R"({"method": "POST", "path": "/echo?q=1", "body": "{\"a\":\"b\\n\"}"})");
  EXPECT_EQ(r->header("content-type"), "application/json");
  EXPECT_EQ(r->header("X-MULTI"), "a");  // the first of repeated fields
  auto served = srv.requests();
  ASSERT_EQ(served.size(), 1u);
  EXPECT_NE(served[0].find(R"(["Content-Type", "application/json"])"), std::string::npos) << served[0];
  EXPECT_NE(served[0].find(R"(["X-Empty", ""])"), std::string::npos) << served[0];
  // No 100-continue round trip is asked for unless the caller sets Expect.
  EXPECT_EQ(served[0].find("Expect"), std::string::npos) << served[0];

  // Every status is a response, not an error, and its head is the final one.
  for (int code : {201, 204, 404, 500}) {
    auto s = client.send(Request{.url = srv.url("http", "/status/" + std::to_string(code))});
    ASSERT_TRUE(s) << code << " " << s.error().to_string();
    EXPECT_EQ(s->status, code);
    EXPECT_EQ(s->header("X-Code"), std::to_string(code));
    EXPECT_EQ(s->body, code == 204 ? "" : "status " + std::to_string(code));
  }

  for (const char* m : {"PUT", "DELETE"}) {
    auto s = client.send(Request{.method = m, .url = srv.url("http", "/m"), .body = "x"});
    ASSERT_TRUE(s);
    EXPECT_NE(s->body.find(std::string("\"method\": \"") + m + "\""), std::string::npos) << s->body;
  }
  auto head = client.send(Request{.method = "HEAD", .url = srv.url("http", "/status/200")});
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->body, "");
  fs::remove_all(dir);
}

TEST(HttpClient, ConnectionsAreKeptAliveAcrossRequests) {
  if (!have_python()) GTEST_SKIP() << "needs " << QUIL_PYTHON;
  fs::path dir = scratch_dir("keepalive");
  LoopbackServer srv(dir, "ka");
  ASSERT_NE(srv.port(), 0);
  Client client(test_config());
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(client.send(Request{.url = srv.url("http", "/k")}));
  auto served = srv.requests();
  ASSERT_EQ(served.size(), 3u);
  auto peer = [](const std::string& line) { return line.substr(line.find("\"peer_port\"")); };
  auto port_of = [&](const std::string& line) { return std::stoi(peer(line).substr(13)); };
  EXPECT_EQ(port_of(served[0]), port_of(served[1]));
  EXPECT_EQ(port_of(served[1]), port_of(served[2]));
  fs::remove_all(dir);
}

TEST(HttpClient, TransportFailuresAreErrorsOfTheirKind) {
  if (!have_python()) GTEST_SKIP() << "needs " << QUIL_PYTHON;
  fs::path dir = scratch_dir("fail");
  LoopbackServer srv(dir, "fail");
  ASSERT_NE(srv.port(), 0);
  ClientConfig cfg = test_config();
  cfg.max_body_bytes = 1000;
  Client client(cfg);

  // A port nobody listens on: take one from the server, then stop using it.
  int dead_port = 0;
  {
    LoopbackServer gone(dir, "gone");
    dead_port = gone.port();
  }
  struct Case {
    Request request;
    HttpErrorKind kind;
  };
  std::vector<Case> cases;
  cases.push_back({Request{.url = "http://127.0.0.1:" + std::to_string(dead_port) + "/"}, HttpErrorKind::Connect});
  cases.push_back({Request{.url = srv.url("http", "/slow"), .timeout = std::chrono::milliseconds(300)},
                   HttpErrorKind::Timeout});
  cases.push_back({Request{.url = srv.url("http", "/close")}, HttpErrorKind::Receive});
  cases.push_back({Request{.url = srv.url("http", "/big")}, HttpErrorKind::TooLarge});
  cases.push_back({Request{.url = "127.0.0.1/x"}, HttpErrorKind::InvalidUrl});  // no scheme: not guessed
  cases.push_back({Request{.url = "ftp://127.0.0.1/x"}, HttpErrorKind::UnsupportedScheme});
  cases.push_back({Request{.url = "file:///etc/passwd"}, HttpErrorKind::UnsupportedScheme});
  cases.push_back({Request{.url = srv.url("http", "/"), .headers = {{"X-A", "b\r\nX-Injected: 1"}}},
                   HttpErrorKind::Other});
  cases.push_back({Request{.method = "GET /x", .url = srv.url("http", "/")}, HttpErrorKind::Other});
  for (const auto& c : cases) {
    auto r = client.send(c.request);
    ASSERT_FALSE(r) << c.request.url;
    EXPECT_EQ(r.error().kind, c.kind) << c.request.url << ": " << r.error().to_string();
  }
  // Neither the injected header nor the bad method reached the server.
  for (const auto& line : srv.requests()) EXPECT_EQ(line.find("Injected"), std::string::npos) << line;

  // A body sink receives the body in pieces and can stop the exchange.
  size_t got = 0;
  auto sunk = client.send(Request{.url = srv.url("http", "/big"), .body_sink = [&](std::string_view p) {
                                    got += p.size();
                                    return true;
                                  }});
  ASSERT_TRUE(sunk);
  EXPECT_EQ(got, size_t(1) << 20);
  EXPECT_TRUE(sunk->body.empty());
  auto stopped = client.send(Request{.url = srv.url("http", "/big"), .body_sink = [](std::string_view) { return false; }});
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().kind, HttpErrorKind::Aborted);
  fs::remove_all(dir);
}

TEST(HttpClient, RedirectsAreFollowedOnlyWhenAskedAndNeverFromHttpsToHttp) {
  if (!have_python()) GTEST_SKIP() << "needs " << QUIL_PYTHON;
  if (run("command -v openssl >/dev/null") != 0) GTEST_SKIP() << "needs openssl";
  fs::path dir = scratch_dir("redirect");
  ASSERT_EQ(run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 -subj /CN=localhost "
                "-addext subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout " + (dir / "key.pem").string() + " -out " +
                (dir / "cert.pem").string() + " 2>/dev/null"),
            0);
  LoopbackServer plain(dir, "plain");
  LoopbackServer tls(dir, "tls", dir / "cert.pem", dir / "key.pem");
  ASSERT_NE(plain.port(), 0);
  ASSERT_NE(tls.port(), 0);
  ClientConfig cfg = test_config();
  cfg.ca_bundle = dir / "cert.pem";
  Client client(cfg);

  std::string to_plain = plain.url("http", "/landed");
  auto not_followed = client.send(Request{.url = plain.url("http", "/redirect?to=" + to_plain)});
  ASSERT_TRUE(not_followed);
  EXPECT_EQ(not_followed->status, 302);
  EXPECT_EQ(not_followed->header("location"), to_plain);

  auto followed = client.send(Request{.url = plain.url("http", "/redirect?to=" + to_plain), .max_redirects = 3});
  ASSERT_TRUE(followed) << followed.error().to_string();
  EXPECT_EQ(followed->status, 200);
  EXPECT_NE(followed->body.find("/landed"), std::string::npos);

  std::string to_tls = tls.url("https", "/secure");
  auto up = client.send(Request{.url = plain.url("http", "/redirect?to=" + to_tls), .max_redirects = 3});
  ASSERT_TRUE(up) << up.error().to_string();
  EXPECT_NE(up->body.find("/secure"), std::string::npos);

  size_t plain_before = plain.requests().size();
  auto down = client.send(Request{.url = tls.url("https", "/redirect?to=" + plain.url("http", "/leak")), .max_redirects = 3});
  ASSERT_FALSE(down) << down->status;
  EXPECT_EQ(plain.requests().size(), plain_before);  // nothing went out in the clear
  fs::remove_all(dir);
}

TEST(HttpClient, HttpsVerifiesTheCertificateAndTheHostName) {
  if (!have_python()) GTEST_SKIP() << "needs " << QUIL_PYTHON;
  if (run("command -v openssl >/dev/null") != 0) GTEST_SKIP() << "needs openssl";
  fs::path dir = scratch_dir("tls");
  auto make_cert = [&](const std::string& name, const std::string& san) {
    return run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 -subj /CN=" + name +
               " -addext subjectAltName=" + san + " -keyout " + (dir / (name + ".key")).string() + " -out " +
               (dir / (name + ".pem")).string() + " 2>/dev/null");
  };
  ASSERT_EQ(make_cert("good", "DNS:localhost,IP:127.0.0.1"), 0);
  ASSERT_EQ(make_cert("other", "DNS:other.example"), 0);
  LoopbackServer good(dir, "good", dir / "good.pem", dir / "good.key");
  LoopbackServer other(dir, "other", dir / "other.pem", dir / "other.key");
  LoopbackServer plain(dir, "plain");
  ASSERT_NE(good.port(), 0);
  ASSERT_NE(other.port(), 0);

  ClientConfig trusting = test_config();
  trusting.ca_bundle = dir / "good.pem";
  auto ok = Client(trusting).send(Request{.url = good.url("https", "/s")});
  ASSERT_TRUE(ok) << ok.error().to_string();
  EXPECT_EQ(ok->status, 200);

  // The system's roots do not know the test CA.
  auto unknown = Client(test_config()).send(Request{.url = good.url("https", "/s")});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind, HttpErrorKind::Tls) << unknown.error().to_string();

  // A trusted certificate for another name is refused.
  ClientConfig trust_other = test_config();
  trust_other.ca_bundle = dir / "other.pem";
  auto wrong_name = Client(trust_other).send(Request{.url = other.url("https", "/s")});
  ASSERT_FALSE(wrong_name);
  EXPECT_EQ(wrong_name.error().kind, HttpErrorKind::Tls) << wrong_name.error().to_string();

  // An https URL to a server that speaks plain HTTP fails; it is not retried in the clear.
  auto cleartext = Client(trusting).send(Request{.url = plain.url("https", "/s")});
  ASSERT_FALSE(cleartext);
  EXPECT_EQ(plain.requests().size(), 0u);
  fs::remove_all(dir);
}

TEST(HttpClient, PerHostLimitQueuesRequestsInsteadOfFailingThem) {
  if (!have_python()) GTEST_SKIP() << "needs " << QUIL_PYTHON;
  fs::path dir = scratch_dir("limit");
  LoopbackServer srv(dir, "limit");
  ASSERT_NE(srv.port(), 0);
  ClientConfig cfg = test_config();
  cfg.max_connections_per_host = 1;
  Client client(cfg);
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&] {
      if (auto r = client.send(Request{.url = srv.url("http", "/p")}); r && r->status == 200) ++ok;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 4);
  // One slot: every request used the same kept-alive connection.
  auto served = srv.requests();
  ASSERT_EQ(served.size(), 4u);
  auto port_text = [](const std::string& l) { return l.substr(l.find("\"peer_port\""), 20); };
  for (const auto& l : served) EXPECT_EQ(port_text(l), port_text(served[0]));
  fs::remove_all(dir);
}

TEST(HttpUrl, ResolutionMatchesPythonsUrljoin) {
  struct Case {
    const char* base;
    const char* ref;
  };
  const Case cases[] = {
      {"http://h.example/a/b/", "0123abcd"},
      {"http://h.example/a/b", "0123abcd"},
      {"http://h.example/a/b?x=1#f", "0123abcd"},
      {"http://h.example", "0123abcd"},
      {"https://u:p@H.Example:8443/beta/", "hash"},
      {"http://h.example/a/b/", "../c"},
      {"http://h.example/a/b/", "/root"},
  };
  for (const auto& c : cases) {
    auto ours = resolve_reference(c.base, c.ref);
    ASSERT_TRUE(ours) << c.base << " " << ours.error().to_string();
    if (!have_python()) continue;
    std::string cmd = std::string(QUIL_PYTHON) +
                      " -c 'import sys,urllib.parse as u; print(u.urljoin(sys.argv[1], sys.argv[2]))' '" + c.base +
                      "' '" + c.ref + "'";
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char buf[512] = {0};
    std::string theirs = fgets(buf, sizeof buf, p) ? buf : "";
    pclose(p);
    if (!theirs.empty() && theirs.back() == '\n') theirs.pop_back();
    // Host names compare without case: ours come out in lower case, python keeps them.
    std::string normalised = theirs;
    if (size_t at = normalised.find("H.Example"); at != std::string::npos) normalised.replace(at, 9, "h.example");
    EXPECT_EQ(*ours, normalised) << c.base << " + " << c.ref;
  }
  EXPECT_FALSE(resolve_reference("mailto:x@y", "a"));
  EXPECT_FALSE(resolve_reference("not a url", "a"));
}

TEST(HttpUrl, RedactionKeepsHostAndPathOnly) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"https://oapi.example/robot/send?access_token=0123456789abcdef", "https://oapi.example/robot/send"},
      {"http://user:secret@h.example:8080/beta/?k=v#frag", "http://h.example:8080/beta/"},
      {"HTTP://H.EXAMPLE", "http://h.example/"},
      {"no url at all", "<invalid url>"},
  };
  for (const auto& c : cases) EXPECT_EQ(redacted_url(c.in), c.out) << c.in;
  EXPECT_EQ(url_host("https://u:p@Robot.Example:1/x?y"), "robot.example");
  EXPECT_FALSE(url_host("relative/path"));
  EXPECT_TRUE(check_url("http://127.0.0.1:1/"));
  EXPECT_FALSE(check_url("ws://127.0.0.1/"));
}

}  // namespace http_client_test
