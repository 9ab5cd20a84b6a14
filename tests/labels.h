// Labels for tests: a line beside a test (or a whole suite) gives it a label, and
// `korvo_tests --labelled=LABEL` prints the gtest filter that runs every test so labelled.
// scripts/test runs its ThreadSanitizer pass over the label `concurrency`: tests whose
// threads race when the code is wrong.
#pragma once

#include <iosfwd>
#include <string>
#include <string_view>

namespace korvo::testing {

// Registers a gtest filter pattern ("Suite.Name" or "Suite.*") under label. Returns true,
// for the static initialisers of the macros below.
bool addLabel(std::string_view label, std::string pattern);

// Prints the patterns of label joined by ':' and a newline to out. Fails (false, a message to
// err) for a label without tests and for a pattern that matches no test of the binary, so a
// renamed test cannot leave its pass silently.
bool printLabelFilter(std::string_view label, std::ostream& out, std::ostream& err);

}  // namespace korvo::testing

#define KORVO_LABEL_CAT2(a, b) a##b
#define KORVO_LABEL_CAT(a, b) KORVO_LABEL_CAT2(a, b)

// KORVO_LABEL_TEST(concurrency, Suite, Name); beside TEST(Suite, Name).
#define KORVO_LABEL_TEST(label, suite, name)                                     \
  [[maybe_unused]] static const bool KORVO_LABEL_CAT(korvoLabel_, __COUNTER__) = \
      ::korvo::testing::addLabel(#label, #suite "." #name)
// KORVO_LABEL_SUITE(concurrency, Suite); every test of the suite.
#define KORVO_LABEL_SUITE(label, suite)                                          \
  [[maybe_unused]] static const bool KORVO_LABEL_CAT(korvoLabel_, __COUNTER__) = \
      ::korvo::testing::addLabel(#label, #suite ".*")
