#pragma once
// What the zav benches share: a device of a fixed bench key (for ids and SynTunnels), the
// merged 1400-byte SessionData the codec and interface benches move, the reference of
// the datagram benches (two plain Asio UDP sockets on loopback, sent to in bursts), and
// the references of the establishment and throughput benches (TCP + TLS 1.3 on
// loopback, the kernel's UDP counters, shell commands for iperf3 and openssl).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "quil_base/base/endpoint.h"
#include "quil_base/crypto/private_key.h"
#include "quil_base/objects/object_impl/device.h"
#include "quil_zav/protocol/package.h"

namespace zav_bench {

// Datagrams per burst: a burst is sent, then the receiver's count awaited.
inline constexpr size_t kBurst = 32;

// A device told apart by `tag`, all under one key made once.
inline quil_zav::protocol::SharedDevice bench_device(uint8_t tag) {
  static const auto key = quil_base::crypto::PrivateKey::generate_secp256k1().public_key();
  const uint8_t label[1] = {tag};
  auto ep = quil_base::base::Endpoint::from_str("L4udp192.168.1.2:8050").value();
  auto dev = quil_base::objects::object_impl::device_new(std::nullopt,
                                                         quil_base::objects::UniqueId::from_bytes_padded(label), {ep},
                                                         {}, {}, key, quil_base::objects::Area{}, 0)
                 .build();
  return quil_zav::protocol::SharedDevice::make(std::move(dev)).value();
}

// An acknowledging SessionData with 1400 payload bytes, as a stream sends them.
inline quil_zav::protocol::SessionData session_data() {
  quil_zav::protocol::SessionData sd;
  sd.stream_pos = 1 << 20;
  sd.ack_stream_pos = 1 << 19;
  sd.session_id = quil_zav::IncreaseId(3);
  sd.send_time = 5;
  sd.flags = quil_zav::protocol::SessionData::kAck;
  sd.payload.data.assign(1400, 0x5a);
  return sd;
}

// Waits until `received` reaches `expected`; a burst short after 50 ms counts its
// missing datagrams as lost and lowers the expectation.
inline void await_count(const std::atomic<uint64_t>& received, uint64_t& expected, uint64_t& lost) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
  while (received.load(std::memory_order_acquire) < expected) {
    if (std::chrono::steady_clock::now() > limit) {
      const auto got = received.load();
      if (got < expected) {
        lost += expected - got;
        expected = got;
      }
      return;
    }
    std::this_thread::yield();
  }
}

// Two plain Asio sockets on loopback: a receiving thread counts datagrams (of more than
// one byte), the caller sends bursts.
struct PlainPair {
  using udp = asio::ip::udp;
  asio::io_context io;
  udp::socket rx{io, udp::endpoint(asio::ip::address_v4::loopback(), 0)};
  udp::socket tx{io, udp::endpoint(asio::ip::address_v4::loopback(), 0)};
  udp::endpoint to = rx.local_endpoint();
  std::atomic<uint64_t> received{0};
  std::atomic<bool> stop{false};
  std::thread thread;
  uint64_t expected = 0, lost = 0;

  // `rx_buffer` > 0: the receive buffer asked for, in bytes.
  explicit PlainPair(int rx_buffer = 0) {
    if (rx_buffer > 0) rx.set_option(udp::socket::receive_buffer_size(rx_buffer));
    thread = std::thread([this] {
      std::vector<uint8_t> buf(65536);
      udp::endpoint from;
      while (!stop.load()) {
        std::error_code ec;
        const size_t n = rx.receive_from(asio::buffer(buf), from, 0, ec);
        if (!ec && n > 1) received.fetch_add(1, std::memory_order_release);
      }
    });
  }
  ~PlainPair() {
    stop.store(true);
    const uint8_t wake[1] = {0};
    tx.send_to(asio::buffer(wake), to);
    thread.join();
  }
  PlainPair(const PlainPair&) = delete;
  PlainPair& operator=(const PlainPair&) = delete;

  void burst(const std::vector<uint8_t>& dgram) {
    for (size_t i = 0; i < kBurst; ++i) {
      std::error_code ec;
      tx.send_to(asio::buffer(dgram), to, 0, ec);
      if (!ec) ++expected;
    }
    await_count(received, expected, lost);
  }
};

// Datagrams per second of both sides, from the paired per-burst medians.
inline void report_dgram_rates(benchmark::State& state) {
  const double ours_ns = state.counters["ours_ns"], anchor_ns = state.counters["anchor_ns"];
  if (ours_ns > 0) state.counters["ours_dgram_per_s"] = double(kBurst) * 1e9 / ours_ns;
  if (anchor_ns > 0) state.counters["anchor_dgram_per_s"] = double(kBurst) * 1e9 / anchor_ns;
}


// ---- shared by the establishment and throughput benches ----

using BenchClock = std::chrono::steady_clock;

inline double ms_since(BenchClock::time_point t) {
  return std::chrono::duration<double, std::milli>(BenchClock::now() - t).count();
}

// Polls `pred` (yielding) for at most `limit`.
template <class Pred>
bool wait_until(Pred pred, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
  const auto end = BenchClock::now() + limit;
  while (BenchClock::now() < end) {
    if (pred()) return true;
    std::this_thread::yield();
  }
  return pred();
}

// The standard output of a shell command (the benches' own fixed command lines only).
inline std::string run_command(const std::string& cmd) {
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[512];
    while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

// Udp RcvbufErrors of /proc/net/snmp (a header line of names, then a line of values);
// -1 where the file or the field is missing.
inline int64_t udp_rcvbuf_errors() {
  std::ifstream f("/proc/net/snmp");
  std::string line, names;
  while (std::getline(f, line)) {
    if (line.rfind("Udp: ", 0) != 0) continue;
    if (names.empty()) {
      names = line;
      continue;
    }
    std::istringstream n(names), v(line);
    std::string name, value;
    while (n >> name && v >> value)
      if (name == "RcvbufErrors") return std::stoll(value);
    return -1;
  }
  return -1;
}

// The columns of the /proc/net/udp line of the socket bound to `port`, empty when there
// is none.
inline std::vector<std::string> udp_socket_columns(uint16_t port) {
  std::ifstream f("/proc/net/udp");
  std::string line;
  std::getline(f, line);  // header
  while (std::getline(f, line)) {
    std::istringstream in(line);
    std::vector<std::string> cols;
    for (std::string c; in >> c;) cols.push_back(c);
    if (cols.size() < 13) continue;
    const auto colon = cols[1].find(':');
    if (colon == std::string::npos) continue;
    if (std::stoul(cols[1].substr(colon + 1), nullptr, 16) == port) return cols;
  }
  return {};
}

// The drops of the IPv4 UDP socket bound to local `port`, from /proc/net/udp (its last
// column; the receive-buffer overflows of that socket alone); -1 where not found.
inline int64_t udp_socket_drops(uint16_t port) {
  const auto cols = udp_socket_columns(port);
  return cols.empty() ? -1 : std::stoll(cols.back());
}

// Bytes queued in the receive buffer of the UDP socket bound to `port`, -1 when there is
// none.
inline int64_t udp_rx_queue(uint16_t port) {
  const auto cols = udp_socket_columns(port);
  if (cols.empty()) return -1;
  const auto q = cols[4].find(':');
  return q == std::string::npos ? -1 : std::stoll(cols[4].substr(q + 1), nullptr, 16);
}

// A loopback TCP port nobody listens on now (bound, read, released).
inline int free_tcp_port() {
  asio::io_context io;
  asio::ip::tcp::acceptor acc(io, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  return acc.local_endpoint().port();
}

// `iperf3 -s <args>` on 127.0.0.1:`port` in the background, once it listens (within a
// bound only a hang reaches; a loaded machine takes its time to start it): its pid, or
// 0 when it never listened (it is then stopped; the anchor has failed).
inline int start_iperf3_server(int port, const std::string& args = "") {
  const std::string p = std::to_string(port);
  const int pid = std::atoi(
      run_command("iperf3 -s " + args + " -B 127.0.0.1 -p " + p + " >/dev/null 2>&1 & echo $!").c_str());
  if (pid <= 0) return 0;
  const std::string probe = "ss -Hltn 'sport = :" + p + "' 2>/dev/null";
  if (wait_until([&] { return !run_command(probe).empty(); }, std::chrono::milliseconds(20000))) return pid;
  ::kill(pid, SIGTERM);
  return 0;
}

// ---- the TLS anchor: an in-process TLS 1.3 server and client over loopback TCP, an
// RSA-2048 certificate made here; `handshake` times a TCP connect plus a full handshake
// until both ends finished ----

struct Tls {
  SSL_CTX* server = nullptr;
  SSL_CTX* client = nullptr;
  EVP_PKEY* pkey = nullptr;
  X509* cert = nullptr;
  int listen_fd = -1;
  uint16_t port = 0;
  std::atomic<int> accepted{0};
  std::atomic<bool> stop{false};
  std::thread thread;

  Tls() {
    pkey = EVP_RSA_gen(2048);
    cert = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
    X509_set_pubkey(cert, pkey);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1,
                               0);
    X509_set_issuer_name(cert, name);
    X509_sign(cert, pkey, EVP_sha256());
    server = SSL_CTX_new(TLS_server_method());
    SSL_CTX_set_min_proto_version(server, TLS1_3_VERSION);
    SSL_CTX_use_certificate(server, cert);
    SSL_CTX_use_PrivateKey(server, pkey);
    SSL_CTX_set_num_tickets(server, 0);
    SSL_CTX_set_session_cache_mode(server, SSL_SESS_CACHE_OFF);
    client = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_min_proto_version(client, TLS1_3_VERSION);
    SSL_CTX_set_verify(client, SSL_VERIFY_NONE, nullptr);

    listen_fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listen_fd, 64);
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    thread = std::thread([this] {
      while (!stop.load()) {
        int fd = ::accept(listen_fd, nullptr, nullptr);
        if (fd < 0) continue;
        if (stop.load()) {
          ::close(fd);
          break;
        }
        SSL* ssl = SSL_new(server);
        SSL_set_fd(ssl, fd);
        if (SSL_accept(ssl) == 1) accepted.fetch_add(1, std::memory_order_release);
        SSL_free(ssl);
        ::close(fd);
      }
    });
  }
  ~Tls() {
    stop.store(true);
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr = loopback();
    ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::close(fd);
    thread.join();
    ::close(listen_fd);
    SSL_CTX_free(server);
    SSL_CTX_free(client);
    X509_free(cert);
    EVP_PKEY_free(pkey);
  }
  sockaddr_in loopback() const {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    return addr;
  }
  // TCP connect + full handshake until both ends finished; milliseconds.
  double handshake() {
    const int before = accepted.load();
    const auto t0 = BenchClock::now();
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr = loopback();
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("connect");
    SSL* ssl = SSL_new(client);
    SSL_set_fd(ssl, fd);
    if (SSL_connect(ssl) != 1) throw std::runtime_error("SSL_connect");
    if (!wait_until([&] { return accepted.load(std::memory_order_acquire) > before; }))
      throw std::runtime_error("server handshake");
    const double ms = ms_since(t0);
    if (std::string(SSL_get_version(ssl)) != "TLSv1.3") throw std::runtime_error("not TLS 1.3");
    SSL_free(ssl);
    ::close(fd);
    return ms;
  }
  void write_pem(const std::string& cert_path, const std::string& key_path) const {
    FILE* c = std::fopen(cert_path.c_str(), "w");
    PEM_write_X509(c, cert);
    std::fclose(c);
    FILE* k = std::fopen(key_path.c_str(), "w");
    PEM_write_PrivateKey(k, pkey, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(k);
  }
};

inline Tls& tls() {
  static Tls t;
  return t;
}

}  // namespace zav_bench
