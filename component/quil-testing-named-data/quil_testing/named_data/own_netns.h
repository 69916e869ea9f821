#pragma once
// A network namespace of the calling process's own, for tests and benches that need
// fixed ports (the named-data peers' 1310, 5310 and 5312) to themselves. Call it first
// thing in main, before any thread exists: threads made later live in the namespace.
#include <string>

namespace quil_testing::named_data {

// Enters a new network namespace (needs root), sets loopback up and, when `lan_address`
// (IPv4 with its prefix, "10.38.0.1/24") is given, adds a veth pair whose first end
// carries it: the named-data client binds the machine's LAN addresses, which leave
// loopback out. Empty on success, else why not (the process stays where it was when
// the unshare itself failed).
std::string enter_own_netns(const std::string& lan_address = {});

}  // namespace quil_testing::named_data
