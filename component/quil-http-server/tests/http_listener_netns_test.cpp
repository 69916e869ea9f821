// The listener with its shipped settings against strangers who never read their
// answers, between two network namespaces joined by a veth pair, with the socket
// buffers of a small machine (or of a large one). The test process makes the
// namespaces and runs a copy of itself in the server's; that copy serves and drives a
// python flood client in the client's namespace.
#include "quil_http_server/http_listener.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>

#include <unistd.h>

#include "http_test_support.h"
#include "quil_base/log/log.h"
#include "quil_platform/platform.h"

namespace http_listener_netns_test {

using namespace quil_http_server;
using quil_async_h1::Body;
using quil_async_h1::HttpResult;
using quil_async_h1::Response;

namespace {

constexpr const char* kChildEnv = "QUIL_H1_FLOOD_CHILD";
constexpr const char* kServerAddr = "10.77.0.1";
constexpr const char* kToken = "flood-test-token-5c1e";

int run(const std::string& cmd, std::string* out = nullptr) {
  auto r = http_test::run_command(cmd);
  if (out) *out = r.out;
  return r.status;
}

// The bind service's /check as a stranger meets it: without the access token in the
// query a short JSON refusal, with it a short JSON answer.
std::shared_ptr<const HttpServer> check_app() {
  HttpServer app = HttpServer::new_server();
  app.get("/check", [](RouteRequest rr) -> asio::awaitable<HttpResult<Response>> {
    const auto query = rr.request().url().query().value_or("");
    const bool has_token = query == std::string("access_token=") + kToken;
    Response res(has_token ? 200 : 400);
    res.set_body(Body::from_json(has_token ? std::string(R"({"result":0,"msg":"","status":"unbind"})")
                                           : std::string(R"({"code":"InvalidParam","msg":"access token token )"
                                                         R"(query not found! url=/check"})")));
    co_return res;
  });
  return std::make_shared<const HttpServer>(std::move(app));
}

// Two namespaces, the server's and the client's, joined by a veth pair; the client's
// end carries six addresses. Both get the socket buffer limits given.
struct FloodNet {
  std::string server_ns, client_ns, why;
  bool ok = false;

  FloodNet(const std::string& tag, const std::string& wmem, const std::string& rmem) {
    const std::string id = std::to_string(quil_platform::current_pid()) + tag;
    server_ns = "qh1s-" + id;
    client_ns = "qh1c-" + id;
    if (run("ip netns add " + server_ns, &why) != 0 || run("ip netns add " + client_ns, &why) != 0) return;
    std::vector<std::string> cmds = {
        "ip netns exec " + server_ns + " ip link set lo up",
        "ip netns exec " + client_ns + " ip link set lo up",
        "ip link add qh1a netns " + server_ns + " type veth peer name qh1b netns " + client_ns,
        "ip -n " + server_ns + " addr add " + kServerAddr + "/24 dev qh1a",
        "ip -n " + server_ns + " link set qh1a up",
        "ip -n " + client_ns + " link set qh1b up",
    };
    for (int i = 11; i <= 16; ++i) cmds.push_back("ip -n " + client_ns + " addr add 10.77.0." + std::to_string(i) + "/24 dev qh1b");
    for (const auto& ns : {server_ns, client_ns}) {
      cmds.push_back("ip netns exec " + ns + " sysctl -q -w net.ipv4.tcp_wmem='" + wmem + "'");
      cmds.push_back("ip netns exec " + ns + " sysctl -q -w net.ipv4.tcp_rmem='" + rmem + "'");
    }
    for (const auto& c : cmds)
      if (run(c + " 2>&1", &why) != 0) {
        why = c + ": " + why;
        return;
      }
    ok = true;
  }
  ~FloodNet() {
    run("ip netns del " + server_ns);
    run("ip netns del " + client_ns);
  }
};

// Runs the child test `name` of this executable inside the server's namespace; its
// output in `out`.
int run_child(const FloodNet& net, const std::string& name, std::string* out) {
  auto exe = quil_platform::current_exe();
  if (!exe) return -1;
  return run("ip netns exec " + net.server_ns + " env " + kChildEnv + "=" + net.client_ns + ":" + net.server_ns +
                 " " + exe->string() + " --gtest_filter=HttpListenerNetnsChild." + name + " 2>&1",
             out);
}

// The figure lines a child printed, for the parent's own output (all its output when
// QUIL_H1_FLOOD_VERBOSE is set).
void relay_figures(const std::string& out) {
  if (std::getenv("QUIL_H1_FLOOD_VERBOSE")) std::cout << out;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);)
    if (line.starts_with("figure: ")) std::cout << line.substr(8) << "\n";
}

// The python flood client. It keeps `count` connections from the flood addresses
// open (reopening each one the server closes) and sends each one pipelined token-less
// /check heads as fast as the connection takes them, never reading a byte. The real
// requests carry the token. Prints "key value" lines.
constexpr const char* kFloodClient = R"PY(
import errno, select, socket, subprocess, sys, threading, time
host, port, token, server_ns = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
mode, count, sources = sys.argv[5], int(sys.argv[6]), sys.argv[7].split(",")
# "hold": a connection the server closes stays closed; otherwise it is made again at once.
reopen = mode != "hold"
other = "10.77.0.16"
# Bounds only a hang reaches: under a loaded machine (and a sanitized build) the server
# takes a while to answer the hundreds of thousands of pipelined heads that fill its
# connections' buffers. A real request from a flooding address waits behind the whole
# accept queue (about 590 connections): 84-87 s in a sanitized build on two cores, over
# 120 s beside stress-ng on every core.
HANG = 300.0
HEADS = b"GET /check HTTP/1.1\r\nHost: x\r\n\r\n" * 1024

lock = threading.Lock()
stats = {"connected": 0, "reopened": 0, "gone": 0, "sent": 0}
ever = set()  # the slots whose connection has been open at least once
stop = threading.Event()
ep = select.epoll()
socks = {}    # fd -> (socket, slot, connected)

def open_one(slot):
    s = socket.socket()
    # A small receive window, as a flooder would choose: each connection holds replies
    # it does not take after a few dozen of them, not hundreds (which a loaded machine
    # takes minutes to write for a thousand connections).
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.setblocking(False)
    s.bind((sources[slot % len(sources)], 0))
    try:
        s.connect((host, port))
    except BlockingIOError:
        pass
    socks[s.fileno()] = [s, slot, False]
    ep.register(s.fileno(), select.EPOLLOUT | select.EPOLLRDHUP | select.EPOLLET)

def feed(entry):
    s = entry[0]
    while True:
        try:
            n = s.send(HEADS)
        except BlockingIOError:
            return True
        except OSError:
            return False
        with lock:
            stats["sent"] += n

def flood():
    for slot in range(count):
        open_one(slot)
    while not stop.is_set():
        for fd, ev in ep.poll(0.05):
            entry = socks.get(fd)
            if entry is None:
                continue
            s, slot, connected = entry
            err = s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR)
            alive = not (ev & (select.EPOLLERR | select.EPOLLHUP | select.EPOLLRDHUP)) and err == 0
            if not connected and ev & select.EPOLLOUT and err in (0, errno.ECONNRESET, errno.EPIPE):
                # The connection was made (perhaps closed again at once).
                with lock:
                    ever.add(slot)
            if alive and ev & select.EPOLLOUT:
                if not connected:
                    entry[2] = True
                    with lock:
                        stats["connected"] += 1
                alive = feed(entry)
            if not alive:
                ep.unregister(fd)
                del socks[fd]
                if entry[2]:
                    with lock:
                        stats["connected"] -= 1
                s.close()
                with lock:
                    stats["reopened" if reopen else "gone"] += 1
                if reopen:
                    open_one(slot)

def server_side():
    """The server's connections: (send queue, receive queue) of each."""
    out = subprocess.run(["ip", "netns", "exec", server_ns, "ss", "-tnH", "state", "established",
                          "( sport = :%d )" % port], capture_output=True, text=True, check=True).stdout
    rows = []
    for line in out.splitlines():
        cols = line.split()
        if len(cols) >= 2:
            rows.append((int(cols[1]), int(cols[0])))
    return rows

def blocked():
    """The server's connections that hold replies their peers do not take."""
    return sum(1 for send_q, _ in server_side() if send_q > 0)

def accept_queue():
    out = subprocess.run(["ip", "netns", "exec", server_ns, "ss", "-ltnH", "( sport = :%d )" % port],
                         capture_output=True, text=True, check=True).stdout
    return sum(int(l.split()[1]) for l in out.splitlines() if l.strip())

def wait_until(cond, bound=400.0, step=0.05):
    deadline = time.monotonic() + bound
    while not cond():
        if time.monotonic() > deadline:
            return False
        time.sleep(step)
    return True

def real(source, tag):
    start = time.monotonic()
    answer = b""
    try:
        r = socket.socket()
        r.bind((source, 0))
        r.settimeout(HANG)
        r.connect((host, port))
        print("connect_ms_" + tag, int((time.monotonic() - start) * 1000))
        print("queue_" + tag, accept_queue())
        r.sendall(b"GET /check?access_token=%s HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n" % token.encode())
        while True:
            chunk = r.recv(4096)
            if not chunk:
                break
            if not answer:
                print("first_byte_ms_" + tag, int((time.monotonic() - start) * 1000))
            answer += chunk
        r.close()
    except OSError:
        pass
    took = time.monotonic() - start
    print("answered_" + tag, answer.startswith(b"HTTP/1.1 200 OK") and b'"status":"unbind"' in answer)
    print("took_ms_" + tag, int(took * 1000))

t = threading.Thread(target=flood, daemon=True)
t.start()
# The flood stands: every connection has been made (the server may have closed some to
# make room) and the server holds all it serves; held connections hold unread replies.
if mode == "hold":
    stood = wait_until(lambda: len(ever) >= count and blocked() >= min(count, 512))
else:
    stood = wait_until(lambda: len(ever) >= count and len(server_side()) >= min(count, 512))
print("stood", stood)
if mode in ("hold", "reopen"):
    with lock:
        print("reopened_before", stats["reopened"])
    real(sources[0], "flooder")
    real(other, "other")
    print("blocked_after", blocked())
    with lock:
        print("reopened_after", stats["reopened"])
        print("gone", stats["gone"])
        print("sent_mb", stats["sent"] // 1000000)
else:
    # What the server holds for each connection while the flood goes on, sampled until
    # every connection holds replies that its peer does not take (its peer's receive
    # window has closed), and for a while after.
    peak_send, peak_recv, samples = 0, 0, 0
    state = {}
    def sample():
        global peak_send, peak_recv, samples
        rows = server_side()
        samples += 1
        for send_q, recv_q in rows:
            peak_send = max(peak_send, send_q)
            peak_recv = max(peak_recv, recv_q)
        state["stuck"] = sum(1 for send_q, _ in rows if send_q > 0)
        return state["stuck"] >= count
    print("saturated", wait_until(sample, step=0.1))
    print("stuck", state["stuck"])
    end = time.monotonic() + float(sys.argv[8])
    while time.monotonic() < end:
        sample()
        time.sleep(0.1)
    print("samples", samples)
    print("peak_send_q", peak_send)
    print("peak_recv_q", peak_recv)
    with lock:
        print("sent_kb", stats["sent"] // 1000)
stop.set()
t.join()
)PY";

// Runs the flood client in the client's namespace against `port`; its key-value lines.
std::map<std::string, std::string> run_flood_client(const std::string& client_ns, const std::string& server_ns,
                                                    uint16_t port, const std::string& args, std::string* raw) {
  auto dir = std::filesystem::temp_directory_path() / ("h1_netns_flood_" + std::to_string(quil_platform::current_pid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "flood.py") << kFloodClient;
  // 1,100 connections and a few more descriptors than the default limit allows
  auto status = run("ulimit -n 8192; ip netns exec " + client_ns + " python3 " + (dir / "flood.py").string() + " " +
                        kServerAddr + " " + std::to_string(port) + " " + kToken + " " + server_ns + " " + args +
                        " 2>&1",
                    raw);
  std::filesystem::remove_all(dir);
  std::map<std::string, std::string> v;
  if (status != 0) return v;
  std::istringstream lines(*raw);
  for (std::string key, value; lines >> key >> value;) v[key] = value;
  return v;
}

// A number the flood client printed; -1 when it printed none.
int num(const std::map<std::string, std::string>& v, const std::string& key) {
  auto it = v.find(key);
  if (it == v.end() || it->second.empty() || !std::isdigit(static_cast<unsigned char>(it->second[0]))) return -1;
  return std::stoi(it->second);
}

// The namespaces a child was started with ("client:server"), or none outside a child.
std::optional<std::pair<std::string, std::string>> child_namespaces() {
  const char* env = std::getenv(kChildEnv);
  if (!env) return std::nullopt;
  std::string s(env);
  auto colon = s.find(':');
  return std::make_pair(s.substr(0, colon), s.substr(colon + 1));
}

// Serves check_app() with the shipped listener settings on the server's address.
struct ServedListener {
  http_test::Runtime rt;
  HttpTcpListener listener{{asio::ip::make_address(kServerAddr), 0}, check_app()};
  quil_base::Result<void> started = rt.await(listener.start());
  ~ServedListener() { listener.stop(); }
};

}  // namespace

// With the buffers of a small machine (64 KiB at most each way), 1,100 connections from
// five addresses pipeline token-less /check heads and never read. Real requests with
// the token, from a flooding address and from another, are answered while the flood
// goes on: once the server holds its cap of them, each with replies its peer does not
// take (and the rest wait in its queue), and also while the flood makes again at once
// each connection the server closes. Before, the server's writes to the non-reading
// connections waited for ever, those connections counted as busy, and nobody else was
// served.
TEST(HttpListenerNetns, NonReadingFloodLocksOutNobody) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
  FloodNet net("a", "4096 16384 65536", "4096 65536 65536");
  if (!net.ok) GTEST_SKIP() << "cannot make the namespaces: " << net.why;
  std::string out;
  int rc = run_child(net, "NonReadingFlood", &out);
  EXPECT_EQ(rc, 0) << out;
  EXPECT_NE(out.find("[       OK ] HttpListenerNetnsChild.NonReadingFlood"), std::string::npos) << out;
  relay_figures(out);
}

TEST(HttpListenerNetnsChild, NonReadingFlood) {
  auto ns = child_namespaces();
  if (!ns) GTEST_SKIP() << "runs inside the namespace of HttpListenerNetns.NonReadingFloodLocksOutNobody";
  for (const std::string mode : {"hold", "reopen"}) {
    SCOPED_TRACE(mode);
    ServedListener served;
    ASSERT_TRUE(served.started) << served.started.error().to_string();
    const uint16_t port = served.listener.local_addr().port();
    std::string raw;
    auto v = run_flood_client(ns->first, ns->second, port,
                              mode + " 1100 10.77.0.11,10.77.0.12,10.77.0.13,10.77.0.14,10.77.0.15", &raw);
    ASSERT_FALSE(v.empty()) << raw;
    if (std::getenv("QUIL_H1_FLOOD_VERBOSE")) std::cout << raw;
    ASSERT_EQ(v["stood"], "True") << raw;
    EXPECT_EQ(v["answered_flooder"], "True") << raw;
    EXPECT_EQ(v["answered_other"], "True") << raw;
    // The real request from a flooding address came while the flood held the server at
    // its cap: connections waited in the queue behind it. (How many connections with
    // unread replies the server still holds afterwards is a count of real sockets in
    // real time: a faster server fills and closes more of them in the same seconds.)
    EXPECT_GE(num(v, "queue_flooder"), 1) << raw;
    std::cout << "figure: non-reading flood (1,100 connections from 5 addresses, 64 KiB buffers, " << mode
              << "): flooding-address request answered after " << v["first_byte_ms_flooder"]
              << " ms (closed after " << v["took_ms_flooder"] << " ms; " << v["queue_flooder"]
              << " connections queued when it came), other-address request after " << v["first_byte_ms_other"]
              << " ms (closed after " << v["took_ms_other"] << " ms; " << v["queue_other"] << " queued); "
              << v["blocked_after"] << " connections with unread replies held after; the flood reopened "
              << v["reopened_after"] << " connections the server closed (" << v["reopened_before"]
              << " before the real requests), " << v["gone"] << " closed for good, " << v["sent_mb"]
              << " MB of heads sent\n";
  }
}

// With a large machine's buffers (send buffers up to 4 MiB, receive buffers up to 6 MiB),
// what the server holds for a connection whose peer pipelines requests and never reads
// stays small: once the peer's receive window has closed, its unsent replies stop at a
// small bound, and it reads no further requests meanwhile. Before, each such
// connection held megabytes of replies.
TEST(HttpListenerNetns, NonReadingConnectionsHoldLittleMemory) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
  FloodNet net("m", "4096 16384 4194304", "4096 131072 6291456");
  if (!net.ok) GTEST_SKIP() << "cannot make the namespaces: " << net.why;
  std::string out;
  int rc = run_child(net, "NonReadingMemory", &out);
  EXPECT_EQ(rc, 0) << out;
  EXPECT_NE(out.find("[       OK ] HttpListenerNetnsChild.NonReadingMemory"), std::string::npos) << out;
  relay_figures(out);
}

TEST(HttpListenerNetnsChild, NonReadingMemory) {
  auto ns = child_namespaces();
  if (!ns) GTEST_SKIP() << "runs inside the namespace of HttpListenerNetns.NonReadingConnectionsHoldLittleMemory";
  ServedListener served;
  ASSERT_TRUE(served.started) << served.started.error().to_string();
  const uint16_t port = served.listener.local_addr().port();
  std::string raw;
  auto v = run_flood_client(ns->first, ns->second, port, "memory 100 10.77.0.11 3", &raw);
  ASSERT_FALSE(v.empty()) << raw;
  if (std::getenv("QUIL_H1_FLOOD_VERBOSE")) std::cout << raw;
  ASSERT_EQ(v["stood"], "True") << raw;
  // Every connection came to hold replies its peer did not take.
  EXPECT_EQ(v["saturated"], "True") << raw;
  EXPECT_GT(num(v, "samples"), 0) << raw;
  // The unsent replies stop at the listener's bound (16 KiB), plus what is in flight
  // while the peer's receive window is open (that peer's buffer is 128 KiB at first);
  // before, the queue grew towards the 4 MiB limit (0.9 MB each after 5 s).
  EXPECT_LE(num(v, "peak_send_q"), 192 * 1024) << raw;
  // What the peer sends meanwhile waits in the receive buffer, which does not grow for
  // a connection the server has stopped reading.
  EXPECT_LE(num(v, "peak_recv_q"), 256 * 1024) << raw;
  std::cout << "figure: non-reading connections (100 from one address, 4 MiB / 6 MiB buffers): " << v["stuck"]
            << " holding unread replies; peak send queue " << v["peak_send_q"] << " bytes, peak receive queue " << v["peak_recv_q"] << " bytes per connection, "
            << v["sent_kb"] << " kB of heads sent\n";
}

}  // namespace http_listener_netns_test
