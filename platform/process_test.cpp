/*
 * Runs real children through SystemRunner, mostly small shell scripts, and checks what comes back:
 * captured text, exit status, signal, timeout and the exact error wording. A start failure arrives
 * as the error of the result, while a child that ran and failed gives an Outcome whose status()
 * holds the error. The fixture gives each test a fresh directory and checks afterwards that no
 * child is left. Several tests change state of the whole process, such as descriptors, signal
 * dispositions, environment or working directory, and put it back before their assertions on the
 * results. The last two tests cover the fake runner and the open file limit without the fixture.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "tests/fake_runner.h"

namespace korvo::proc {
namespace {

namespace fs = std::filesystem;

class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the six X characters, so the template must be a writable
    // array and not a string literal.
    char tmpl[] = "/tmp/korvo-proc-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    fs::remove_all(dir_);
    // Every child was reaped.
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
    // waitpid gives 0 while a child still runs and a pid for one that ended unreaped; only -1 with
    // ECHILD means there is none. errno has to be read before another call can change it.
    EXPECT_EQ(errno, ECHILD);
  }

  // For runs that must start. A start failure is recorded but gives an empty Outcome, so the test
  // goes on and its later checks may fail as well. How the child ended is left to the caller to
  // check.
  Outcome mustRun(const Spec& spec) {
    auto r = runner_.run(spec);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
    return r ? *r : Outcome{};
  }

  std::string writeFile(const std::string& name, const std::string& text, mode_t mode) {
    const std::string path = dir_ + "/" + name;
    // The temporary stream is flushed and closed at the end of this statement. The mode is then
    // set by chmod, so that the umask has no say in it and an executable script gets its execute
    // bits.
    std::ofstream(path) << text;
    chmod(path.c_str(), mode);
    return path;
  }

  SystemRunner runner_;
  std::string dir_;
};

TEST_F(ProcessTest, CapturesOutputsAndExitStatus) {
  Outcome o = mustRun({.argv = {"sh", "-c", "printf out; printf err >&2; exit 3"}});
  EXPECT_EQ(o.out, "out");
  EXPECT_EQ(o.err, "err");
  EXPECT_EQ(o.exitCode, 3);
  EXPECT_FALSE(o.success());
  EXPECT_EQ(o.status().error().message(), "exit status 3");

  // Both descriptors of the child lead to the same pipe, so the pieces arrive in the order
  // written. Two separate pipes could not promise "abc".
  Outcome merged =
      mustRun({.argv = {"sh", "-c", "printf a; printf b >&2; printf c"}, .err = Err::toStdout});
  EXPECT_EQ(merged.out, "abc");
  EXPECT_EQ(merged.err, "");
  EXPECT_TRUE(merged.status().has_value());

  // No input means /dev/null, not this process's standard input.
  Outcome empty = mustRun({.argv = {"cat"}});
  EXPECT_EQ(empty.out, "");
  EXPECT_TRUE(empty.success());
}

TEST_F(ProcessTest, LargeInputAndOutputsDoNotDeadlock) {
  std::string input(6 << 20, '\0');
  // The pattern repeats every 251 bytes, which divides no power of two, so a block of such a size
  // that is lost, doubled or swapped shows up in the comparison.
  for (size_t i = 0; i < input.size(); ++i) input[i] = static_cast<char>(i * 7 % 251);
  // The child writes 3,000,000 bytes to its error stream before cat reads any input. A runner that
  // first wrote all the input, or drained only one output, would wait on a full pipe while the
  // child waited on another.
  Outcome o = mustRun(
      {.argv = {"sh", "-c", "head -c 3000000 /dev/zero >&2; cat; echo done >&2"}, .input = input});
  // Compared inside EXPECT_TRUE, so that a failure prints the size and not megabytes of binary
  // data.
  EXPECT_TRUE(o.out == input) << o.out.size();
  // The 5 extra bytes are "done" and its newline.
  EXPECT_EQ(o.err.size(), 3000000u + 5);
  EXPECT_TRUE(o.success());

  // A child that leaves its input unread is no failure and raises no SIGPIPE here.
  Outcome ignored = mustRun({.argv = {"true"}, .input = input});
  EXPECT_TRUE(ignored.success());
}

TEST_F(ProcessTest, InputFromAFile) {
  const std::string path = writeFile("input", "from a file\n", 0600);
  Outcome o = mustRun({.argv = {"cat"}, .inputFile = path});
  EXPECT_EQ(o.out, "from a file\n");
  // Given bytes win over the file.
  EXPECT_EQ(mustRun({.argv = {"cat"}, .input = "bytes", .inputFile = path}).out, "bytes");
  // The input file is opened for the run itself, so a missing one is an error of run() and not an
  // exit status of cat.
  auto missing = runner_.run({.argv = {"cat"}, .inputFile = dir_ + "/none"});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "open " + dir_ + "/none: no such file or directory");
}

TEST_F(ProcessTest, StreamedOutputArrivesInPiecesAndCanBeStopped) {
  std::string input(3 << 20, '\0');
  for (size_t i = 0; i < input.size(); ++i) input[i] = static_cast<char>(i * 13 % 253);
  std::string got;
  size_t pieces = 0, largest = 0;
  Outcome o = mustRun({.argv = {"sh", "-c", "cat; printf err >&2"},
                       .out = Out::stream,
                       .input = input,
                       .onOutput = [&](std::string_view piece) {
                         ++pieces;
                         largest = std::max(largest, piece.size());
                         got += piece;
                         return true;
                       }});
  EXPECT_TRUE(got == input) << got.size();
  // Streamed output goes to the sink alone and is not gathered a second time in the Outcome.
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "err");
  EXPECT_TRUE(o.success());
  EXPECT_GT(pieces, 1u);
  // No piece may exceed 64 KiB, so these 3 MiB take at least 3145728 / 65536 = 48 calls of the
  // sink.
  EXPECT_LE(largest, 65536u);

  // A sink that refuses more closes the pipe: an endless writer ends on SIGPIPE.
  Outcome stopped = mustRun(
      {.argv = {"yes"}, .out = Out::stream, .onOutput = [](std::string_view) { return false; }});
  EXPECT_EQ(stopped.status().error().message(), "signal: broken pipe");
}

TEST_F(ProcessTest, DirectoryEnvironmentAndDescriptors) {
  // The same name is set here and in the Spec, to show that the value in the Spec replaces the
  // inherited one.
  setenv("KORVO_PROC_TEST", "parent", 1);
  Outcome o = mustRun({.argv = {"sh", "-c",
                                "pwd; echo \"$KORVO_PROC_TEST\"; echo \"$KORVO_PROC_NEW\"; "
                                "ls /proc/$$/fd"},
                       .input = "",
                       .dir = dir_,
                       .env = {{"KORVO_PROC_TEST", "child"}, {"KORVO_PROC_NEW", "new"}}});
  unsetenv("KORVO_PROC_TEST");
  // The child holds its standard descriptors and whatever this process lets be inherited,
  // but no pipe end of ours. No pipeline in the script: the shell would hold its own pipe
  // ends for a moment while ls looks.
  std::set<std::string> inheritable{"0", "1", "2"};
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    const std::string name = entry.path().filename();
    // Descriptors marked close-on-exec vanish in the child and are not expected there. A negative
    // result means the descriptor is not open.
    const int flags = fcntl(std::stoi(name), F_GETFD);
    if (flags >= 0 && !(flags & FD_CLOEXEC)) inheritable.insert(name);
  }
  std::string want = dir_ + "\nchild\nnew\n";
  // The set orders names as text, the way ls lists them: 10 comes before 2. A set of numbers would
  // give the wrong order here.
  for (const std::string& fd : inheritable) want += fd + "\n";
  EXPECT_EQ(o.out, want);
}

TEST_F(ProcessTest, InheritedStreamsReachThisProcess) {
  const std::string outPath = dir_ + "/out", errPath = dir_ + "/err";
  // Text still buffered by stdio would otherwise be flushed into the files once descriptors 1 and
  // 2 point to them.
  fflush(stdout);
  fflush(stderr);
  const int savedOut = dup(1), savedErr = dup(2);
  const int outFd = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const int errFd = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  dup2(outFd, 1);
  dup2(errFd, 2);
  auto r = runner_.run(
      {.argv = {"sh", "-c", "printf o; printf e >&2"}, .out = Out::inherit, .err = Err::inherit});
  auto discarded = runner_.run(
      {.argv = {"sh", "-c", "printf x; printf y >&2"}, .out = Out::discard, .err = Err::discard});
  // The real streams come back before the first assertion, since a failure message would otherwise
  // land in the files.
  dup2(savedOut, 1);
  dup2(savedErr, 2);
  for (int fd : {savedOut, savedErr, outFd, errFd}) close(fd);
  ASSERT_TRUE(r.has_value());
  ASSERT_TRUE(discarded.has_value());
  EXPECT_EQ(r->out, "");
  std::ifstream outFile(outPath), errFile(errPath);
  // Both runs had the same files as their parent's streams, so an exact "o" also proves that the
  // discarded "x" went nowhere.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(outFile), {}), "o");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(errFile), {}), "e");
}

TEST_F(ProcessTest, StartFailuresUseGoWording) {
  const std::string plain = writeFile("plain", "#!/bin/sh\n", 0644);
  struct Case {
    Spec spec;
    std::string want;
    // The errno expected in the error, or 0 where the failure was found without a failing system
    // call.
    int err;
  };
  // The file "plain" serves twice: without execute bits it cannot be run (EACCES), and as a
  // working directory it is no directory (ENOTDIR).
  const Case cases[] = {
      {{.argv = {"korvo-no-such-program"}},
       R"(exec: "korvo-no-such-program": executable file not found in $PATH)",
       0},
      {{.argv = {"/nonexistent/tool"}},
       "fork/exec /nonexistent/tool: no such file or directory",
       ENOENT},
      {{.argv = {plain}}, "fork/exec " + plain + ": permission denied", EACCES},
      {{.argv = {"true"}, .dir = "/nonexistent"},
       "chdir /nonexistent: no such file or directory",
       ENOENT},
      {{.argv = {"true"}, .dir = plain}, "chdir " + plain + ": not a directory", ENOTDIR},
      {{.argv = {}}, "exec: no command", 0},
  };
  for (const Case& c : cases) {
    auto r = runner_.run(c.spec);
    ASSERT_FALSE(r.has_value()) << c.want;
    EXPECT_EQ(r.error().message(), c.want);
    EXPECT_EQ(r.error().sysErrno(), c.err);
  }
}

TEST_F(ProcessTest, SignalsEndChildrenWhateverThisProcessBlocksOrIgnores) {
  // The child must not inherit a blocked SIGTERM (as a signal watcher may leave it) nor an
  // ignored SIGPIPE.
  sigset_t term, old;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  // A blocked mask and an ignored disposition both survive fork and exec, so the runner must reset
  // them in the child.
  pthread_sigmask(SIG_BLOCK, &term, &old);
  struct sigaction ignore {
  }, oldPipe{};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &oldPipe);

  // SIGKILL can be neither blocked nor ignored, so this run shows the plain case. In the other
  // two, "survived" would be printed if the signal had no effect.
  Outcome killed = mustRun({.argv = {"sh", "-c", "kill -KILL $$"}});
  Outcome termed = mustRun({.argv = {"sh", "-c", "kill -TERM $$; echo survived"}});
  Outcome piped = mustRun({.argv = {"sh", "-c", "kill -PIPE $$; echo survived"}});

  sigaction(SIGPIPE, &oldPipe, nullptr);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);

  EXPECT_EQ(killed.signal, SIGKILL);
  // A child ended by a signal has no exit status, and -1 keeps it apart from 0 to 255.
  EXPECT_EQ(killed.exitCode, -1);
  EXPECT_EQ(killed.status().error().message(), "signal: killed");
  EXPECT_EQ(termed.status().error().message(), "signal: terminated");
  EXPECT_EQ(termed.out, "");
  EXPECT_EQ(piped.status().error().message(), "signal: broken pipe");
}

TEST_F(ProcessTest, AChildPastItsTimeLimitIsKilled) {
  using namespace std::chrono_literals;
  struct Case {
    std::string name;
    Spec spec;
    bool timedOut;
    std::string out;
  };
  // In the first case exec turns the shell into sleep, so no grandchild is left holding the pipe.
  // In the third the pipes reach their end at once while the child lives on, so the limit must
  // also cover the wait that follows.
  const std::vector<Case> cases = {
      {"still writing",
       {.argv = {"sh", "-c", "echo started; exec sleep 60"}, .timeout = 300ms},
       true,
       "started\n"},
      // Without pipes to watch, the wait itself is bounded.
      {"output discarded",
       {.argv = {"sleep", "60"}, .out = Out::discard, .err = Err::discard, .timeout = 300ms},
       true,
       ""},
      {"closed its output and went on",
       {.argv = {"sh", "-c", "exec >&- 2>&-; sleep 60"}, .timeout = 300ms},
       true,
       ""},
      {"done in time", {.argv = {"sh", "-c", "echo fast"}, .timeout = 20s}, false, "fast\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto start = std::chrono::steady_clock::now();
    Outcome o = mustRun(c.spec);
    // The bound lies far above the 300 ms limit, to tolerate a slow machine, and far below the 60
    // s that an unkilled child would sleep.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
    EXPECT_EQ(o.timedOut, c.timedOut);
    EXPECT_EQ(o.out, c.out);
    if (c.timedOut) {
      EXPECT_EQ(o.signal, SIGKILL);
    } else {
      EXPECT_TRUE(o.success());
    }
  }
}

TEST_F(ProcessTest, LookPathFollowsGo) {
  // A directory usually has execute bits too, so the lookup must ask for a regular file and not
  // just for the permission.
  fs::create_directories(dir_ + "/bin/isdir");
  writeFile("bin/tool", "#!/bin/sh\n", 0755);
  writeFile("bin/noexec", "#!/bin/sh\n", 0644);
  const std::string bin = dir_ + "/bin";
  EXPECT_EQ(lookPath("tool", "/nonexistent:" + bin).value(), bin + "/tool");
  // A trailing slash in an entry must not be doubled in the result.
  EXPECT_EQ(lookPath("tool", bin + "/").value(), bin + "/tool");
  for (const char* name : {"noexec", "isdir", "missing"}) {
    EXPECT_EQ(lookPath(name, bin).error().message(),
              "exec: \"" + std::string(name) + "\": executable file not found in $PATH");
  }
  EXPECT_FALSE(lookPath("tool", "").has_value());
  // An empty entry means the current directory, which Go refuses to use.
  const fs::path cwd = fs::current_path();
  // The working directory belongs to the whole process, so it is restored before the assertions,
  // which may leave the test early.
  fs::current_path(bin);
  auto dot = lookPath("tool", ":/nonexistent");
  fs::current_path(cwd);
  ASSERT_FALSE(dot.has_value());
  EXPECT_EQ(dot.error().message(),
            R"(exec: "tool": cannot run executable found relative to current directory)");
}

TEST_F(ProcessTest, RunCheckedFoldsTheExitStatus) {
  auto ok = runChecked(runner_, {.argv = {"echo", "hi"}});
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->out, "hi\n");
  auto bad = runChecked(runner_, {.argv = {"sh", "-c", "exit 2"}});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "exit status 2");
  EXPECT_EQ(describe({"git", "remote", "get-url", "origin"}), "git remote get-url origin");
  // Arguments with a space and empty ones are quoted, so that their bounds stay visible in a
  // message.
  EXPECT_EQ(describe({"sh", "-c", "a b", ""}), R"(sh -c "a b" "")");
}

TEST(FakeRunner, AnswersExpectedCommandsAndFailsOnOthers) {
  fakes::FakeRunner fake;
  fake.expect({"git", "remote", "get-url", "origin"}, "https://forge/o/r.git\n");
  Outcome failing;
  failing.exitCode = 1;
  failing.err = "boom";
  fake.expect({"zstd", "-d"}, failing);
  fake.expectStartFailure({"kubectl"},
                          Error("exec: \"kubectl\": executable file not found in $PATH"));

  EXPECT_EQ(fake.run({.argv = {"git", "remote", "get-url", "origin"}})->out,
            "https://forge/o/r.git\n");
  // The fake honours the Spec's stream choices: "boom" was set as the error text, but an inherited
  // stream leaves nothing in the Outcome.
  auto z = fake.run({.argv = {"zstd", "-d"}, .err = Err::inherit});
  EXPECT_EQ(z->status().error().message(), "exit status 1");
  EXPECT_EQ(z->err, "");  // not captured by the caller
  EXPECT_FALSE(fake.run({.argv = {"kubectl"}}).has_value());
  EXPECT_NONFATAL_FAILURE(fake.run({.argv = {"rm", "-rf", "/"}}), "unexpected command: rm -rf /");
  // git, zstd, kubectl and the unexpected rm: calls that fail are recorded too.
  EXPECT_EQ(fake.calls().size(), 4u);

  fake.expect({"zstd", "-d", "--stdout", "-"}, "log text");
  std::string streamed;
  auto piped = fake.run({.argv = {"zstd", "-d", "--stdout", "-"},
                         .out = Out::stream,
                         .onOutput = [&](std::string_view piece) {
                           streamed += piece;
                           return true;
                         }});
  EXPECT_EQ(streamed, "log text");
  EXPECT_EQ(piped->out, "");

  // An expectation that was never met is reported by the destructor, so the fake has to be
  // destroyed inside the checked block.
  EXPECT_NONFATAL_FAILURE(
      {
        fakes::FakeRunner unused;
        unused.expect({"git", "status"}, "");
      },
      "expected command never ran: git status");
}

TEST(OpenFileLimit, TheSoftLimitIsRaisedToTheHardOne) {
  rlimit before{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
  // The soft limit is set to 32 below, and this keeps the hard limit well above that, so that
  // there is something to raise.
  if (before.rlim_max < 64) GTEST_SKIP() << "hard limit too low to lower";
  rlimit low = before;
  low.rlim_cur = 32;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  EXPECT_EQ(raiseOpenFileLimit(), before.rlim_max);
  rlimit now{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &now), 0);
  EXPECT_EQ(now.rlim_cur, before.rlim_max);
  // The limit holds for the whole process, so later tests get the old one back.
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &before), 0);
}

}  // namespace
}  // namespace korvo::proc
