#pragma once
// Shared by the congestion-control tests: test names from a table row's `name`.
#include <cctype>
#include <string>

namespace cc_test {

// For INSTANTIATE_TEST_SUITE_P: the row's name with every non-alphanumeric as '_'.
struct CaseName {
  template <class Info>
  std::string operator()(const Info& info) const {
    std::string n = info.param.name;
    for (auto& ch : n)
      if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
    return n;
  }
};

}  // namespace cc_test
