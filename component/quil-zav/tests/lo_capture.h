#pragma once
// A capture on lo for tests that check what crossed the loopback wire: tcpdump writes
// the packets a filter selects as they arrive; scapy (an independent parser) reads them
// back as UDP datagrams with their capture time. Needs root, tcpdump and python3-scapy:
// `LoCapture::unavailable()` says which is missing, for GTEST_SKIP.
//
// The capture also takes the empty datagrams a socket of its own sends to itself: such a
// marker, once in the file, shows that tcpdump has written every packet lo carried
// before it (`sync`, and `stop` before it ends tcpdump). Readers skip them (`read_udp`,
// or `is_marker` for a reader of its own).
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "iface_support.h"

extern char** environ;

namespace iface_test {
using zav_test::Bytes;

class LoCapture {
 public:
  struct Udp {
    double time = 0;  // seconds since the epoch, the capture's clock
    uint16_t sport = 0, dport = 0;
    Bytes payload;
  };

  static std::optional<std::string> unavailable();

  // Starts tcpdump with the pcap `filter` and waits (bounded) until it listens.
  explicit LoCapture(const std::string& user_filter);
  ~LoCapture();
  LoCapture(const LoCapture&) = delete;
  LoCapture& operator=(const LoCapture&) = delete;

  bool ready() const { return ready_; }
  std::string log_text() const;
  // The port of the capture's markers; a datagram to it is a marker.
  uint16_t marker_port() const { return marker_port_; }
  bool is_marker(uint16_t dport) const;
  // Sends a marker and waits (bounded by a limit only a hang reaches) until tcpdump has
  // written it: every packet lo carried before it is in the file too.
  bool sync();
  // Ends the capture once every packet sent before is written.
  void stop();
  // Every UDP datagram of the capture, in capture order, as scapy parses it (its UDP
  // length field must match the payload).
  std::vector<Udp> read_udp() const;
  const std::filesystem::path& dir() const { return dir_; }
  // Waits (bounded) until the capture file holds `bytes` bytes.
  bool wait_for_file(size_t bytes) const;
  // The file bytes of one IPv4 UDP datagram on lo: a 16-byte record head, 14 + 20 + 8
  // header bytes and the payload.
  static size_t record_bytes(size_t payload);

 private:
  // The markers in the file so far: IPv4 UDP records to the marker port (the file is
  // read as tcpdump writes it, a record at its end may be cut).
  size_t markers_in_file() const;
  static int& serial();
  std::filesystem::path dir_;
  pid_t pid_ = -1;
  bool ready_ = false;
  int marker_fd_ = -1;
  uint16_t marker_port_ = 0;
  size_t markers_sent_ = 0;
};

}  // namespace iface_test
