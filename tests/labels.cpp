#include "tests/labels.h"

#include <map>
#include <ostream>
#include <set>

#include <gtest/gtest.h>

namespace korvo::testing {

namespace {

// Filled by static initialisers before main, read after: no lock needed.
std::map<std::string, std::set<std::string>, std::less<>>& registry() {
  static std::map<std::string, std::set<std::string>, std::less<>> labels;
  return labels;
}

bool matchesSomeTest(const std::string& pattern) {
  const ::testing::UnitTest& unit = *::testing::UnitTest::GetInstance();
  const size_t dot = pattern.find('.');
  const std::string suite = pattern.substr(0, dot), name = pattern.substr(dot + 1);
  for (int i = 0; i < unit.total_test_suite_count(); ++i) {
    const ::testing::TestSuite& s = *unit.GetTestSuite(i);
    if (s.name() != suite) continue;
    if (name == "*") return s.total_test_count() > 0;
    for (int j = 0; j < s.total_test_count(); ++j) {
      if (s.GetTestInfo(j)->name() == name) return true;
    }
  }
  return false;
}

}  // namespace

bool addLabel(std::string_view label, std::string pattern) {
  registry()[std::string(label)].insert(std::move(pattern));
  return true;
}

bool printLabelFilter(std::string_view label, std::ostream& out, std::ostream& err) {
  auto it = registry().find(label);
  if (it == registry().end()) {
    err << "no test is labelled " << label << "\n";
    return false;
  }
  bool ok = true;
  std::string filter;
  for (const std::string& pattern : it->second) {
    if (!matchesSomeTest(pattern)) {
      err << "label " << label << ": no test matches " << pattern << "\n";
      ok = false;
    }
    if (!filter.empty()) filter += ':';
    filter += pattern;
  }
  if (ok) out << filter << "\n";
  return ok;
}

}  // namespace korvo::testing
