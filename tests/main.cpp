// The test binary's entry point: gtest's, plus `--labelled=LABEL`, which prints the filter of
// the tests with that label (see tests/labels.h) instead of running tests.
#include <iostream>
#include <string_view>

#include <gtest/gtest.h>

#include "tests/labels.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg.starts_with("--labelled=")) {
      return korvo::testing::printLabelFilter(arg.substr(11), std::cout, std::cerr) ? 0 : 2;
    }
  }
  return RUN_ALL_TESTS();
}
