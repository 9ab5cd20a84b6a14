/*
 * Exercises Logger against a temporary file and a frozen clock, so the expected text can be
 * spelled out byte for byte. The fixture opens the file and lends its descriptor to the logger;
 * each test logs, then reads the file back by path, first for the line format and then for lines
 * written by eight threads at once.
 */
#include "platform/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/labels.h"

namespace korvo {
namespace {

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkstemp replaces the X's in place, so it needs a writable array, and path_ can be copied
    // only after the call.
    char tmpl[] = "/tmp/korvo-log-XXXXXX";
    fd_ = mkstemp(tmpl);
    ASSERT_GE(fd_, 0);
    path_ = tmpl;
  }
  void TearDown() override {
    close(fd_);
    unlink(path_.c_str());
  }
  std::string contents() const {
    std::ifstream in(path_);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // 2023-11-14T23:13:20+01:00
  static gotext::Time fixedClock() { return gotext::Time{1700000000, 999000000, 3600}; }

  int fd_ = -1;
  std::string path_;
};

// 1700000000 s is 22:13:20 UTC, and the 3600 s offset makes it 23:13:20; the 999 ms are dropped,
// not rounded up.
TEST_F(LogTest, WritesGoStyleLines) {
  Logger log(fd_, fixedClock);
  log.print("dispatcher: started");
  log.print("already ended\n");
  log.print("");
  log.logf("dispatcher: slot {} marked free after {}", "korvo-slot-2", 3);
  log.print("two\nlines");
  EXPECT_EQ(contents(),
            "2023/11/14 23:13:20 dispatcher: started\n"
            "2023/11/14 23:13:20 already ended\n"
            "2023/11/14 23:13:20 \n"
            "2023/11/14 23:13:20 dispatcher: slot korvo-slot-2 marked free after 3\n"
            "2023/11/14 23:13:20 two\nlines\n");
}

KORVO_LABEL_TEST(concurrency, LogTest, ConcurrentLinesNeverInterleave);
TEST_F(LogTest, ConcurrentLinesNeverInterleave) {
  Logger log(fd_, fixedClock);
  constexpr int kThreads = 8, kLines = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&log, t] {
      // Longer than PIPE_BUF, so only whole-line writes keep lines intact.
      const std::string body(5000, static_cast<char>('a' + t));
      for (int i = 0; i < kLines; ++i) log.logf("{} {}", i, body);
    });
  }
  for (std::thread& t : threads) t.join();

  std::istringstream in(contents());
  std::map<char, int> perThread;
  std::string line;
  const std::string prefix = "2023/11/14 23:13:20 ";
  while (std::getline(in, line)) {
    ASSERT_TRUE(line.starts_with(prefix)) << line.substr(0, 40);
    // The search starts after the 20-character prefix, so it finds the space behind the index: for
    // "17 aaa…" that is position 22, and the body starts at 23.
    const std::string body = line.substr(line.find(' ', prefix.size()) + 1);
    ASSERT_EQ(body, std::string(5000, body[0]));
    ++perThread[body[0]];
  }
  ASSERT_EQ(perThread.size(), static_cast<size_t>(kThreads));
  for (const auto& [c, n] : perThread) EXPECT_EQ(n, kLines) << c;
}

}  // namespace
}  // namespace korvo
