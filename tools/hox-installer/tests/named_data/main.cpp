// The named-data installer tests run in a network namespace of their own, entered here
// before any thread exists: the fixed ports of the named-data peers (1310, 5310 and
// 5312) then belong to this process and its children alone. Without root the cases skip.
#include <string>

#include <gtest/gtest.h>

#include "netns_guard.h"
#include "quil_testing/named_data/own_netns.h"

namespace hox_installer::test {

std::string& netns_skip_reason() {
  static std::string reason;
  return reason;
}

}  // namespace hox_installer::test

int main(int argc, char** argv) {
  // The namespace's LAN address (kLanIp of the cases): the client's endpoints, the
  // holder's stack and its TCP routes all sit on it.
  hox_installer::test::netns_skip_reason() = quil_testing::named_data::enter_own_netns("10.38.0.1/24");
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
