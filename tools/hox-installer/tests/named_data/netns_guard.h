#pragma once
// Whether this test process runs in its own network namespace (entered in main).
#include <string>

#include <gtest/gtest.h>

namespace hox_installer::test {

// Empty when main entered a namespace of its own with loopback up; else why not.
std::string& netns_skip_reason();

}  // namespace hox_installer::test

// Skips the case unless the process has its own network namespace.
#define HOX_REQUIRE_OWN_NETNS()                                                        \
  do {                                                                                 \
    if (!::hox_installer::test::netns_skip_reason().empty())                           \
      GTEST_SKIP() << ::hox_installer::test::netns_skip_reason();                      \
  } while (0)
