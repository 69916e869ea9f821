#pragma once
// The states of one chunk fetch (NamedDataClient::get_chunk) and the rules that move
// between them, apart from the I/O, so that the route choice can be read and tested.
//
//   Local ---------------------------> Check(local) --ok--> Write --> Done
//     | not there / bad answer             | mismatch
//     v                                    v
//   Attempt(i, route) --fail--> Attempt(i+1) ... --(i = N)--> Failed(last error)
//     | bytes
//     v
//   Check(remote) --mismatch--> Failed(Unmatch)
//     | ok
//     v
//   Write --> StoreLocal --> Done
//
// An attempt's route is Tcp{endpoint} when use_tcp is set and the holder names a
// static public IPv4 TCP endpoint that the stack's endpoint policy lets it dial, else a
// pooled stream (TcpOnly without such an endpoint ends the fetch with NotSupport).
// Holder lookup, stream acquisition, a mismatch and a writer failure end the fetch at
// once; only a failed request, a failed or oversized body read and a body slower than
// the client's `timeout` lead to the next attempt.
//
// A list (get_chunks) runs each chunk in two halves: Local..Attempt up to Check, then
// Check..Done. The first halves of the next two chunks run side by side and beside the
// second half of chunk i (over package streams, which compete on one UDP tunnel, only
// the next chunk's), so the link stays busy while a chunk is hashed, while the next
// request waits for its answer and while a chunk is written; chunk i + 1 is checked
// and written only after chunk i was, and not at all when chunk i failed. A chunk is
// hashed on arrival, or, when the caller keeps the digest of the whole file (get_file),
// by its check, in one pass for the chunk's id and the file's digest.
// Over the Tcp route each fetch on its way has a connection of its own, kept between
// the exchanges of a list (the holder may close it: the request then goes once more on
// a new connection), and a local chunk manager that refused a connection is asked by
// no chunk of that list started afterwards, nor offered copies.

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "quil_base/base/endpoint.h"
#include "quil_base/base/error.h"
#include "quil_base/crypto/hash.h"

namespace quil_client {

enum class ConnStrategy : uint8_t;

namespace chunk_fetch {

struct TcpRoute {
  quil_base::base::Endpoint endpoint;
};
struct StreamRoute {};
using Route = std::variant<TcpRoute, StreamRoute>;

// Ask this machine's chunk manager.
struct Local {};
// Remote attempt `i` (from 0) of N.
struct Attempt {
  uint32_t i = 0;
};
// Bytes to compare with the chunk id; `local` says where they came from; `hash` is
// their SHA-256, taken while they arrived (`hashed`), or still to be taken by the
// check (together with the digest of the whole file, see get_chunks).
struct Check {
  std::vector<uint8_t> bytes;
  bool local = false;
  quil_base::crypto::HashValue hash;
  bool hashed = true;
};
struct Write {
  std::vector<uint8_t> bytes;
  bool local = false;
};
// Offer a fetched chunk to this machine's chunk manager.
struct StoreLocal {
  std::vector<uint8_t> bytes;
};
struct Done {};
struct Failed {
  quil_base::Error error;
};
using State = std::variant<Local, Attempt, Check, Write, StoreLocal, Done, Failed>;

// "Local", "Attempt(1)", "Check(remote)", ... for logs and tests.
std::string state_name(const State& s);

// Whether remote attempts start with use_tcp set (TcpFirst, TcpOnly).
bool starts_with_tcp(ConnStrategy s);
// The number of failed TcpFirst attempts after which the rest go over streams:
// ceil(n / 2), kept within 0..255.
uint32_t tcp_attempt_limit(uint32_t n);
// use_tcp after attempt `i` (from 0) of `n` failed, given it was `use_tcp` before:
// TcpFirst clears it once more than tcp_attempt_limit(n) attempts were made.
bool use_tcp_after_failure(ConnStrategy s, bool use_tcp, uint32_t i, uint32_t n);

}  // namespace chunk_fetch
}  // namespace quil_client
