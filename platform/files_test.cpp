/*
 * Runs the file helpers against a real file system and compares content, permission bits, exact
 * error messages and the names left in the directory. Each test gets a fresh directory under /tmp
 * and a umask of 022, so expected modes do not depend on the environment. Two tests fork a child,
 * one to have a write cut short by a resource limit and one to hold a lock, and use pipes to pass
 * results and to fix the order of events. Children leave with _exit() so that they never run the
 * parent's test teardown.
 */
#include "platform/files.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include "tests/scoped_env.h"

namespace korvo::files {
namespace {

namespace fs = std::filesystem;

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/korvo-files-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // umask() returns the previous mask, which TearDown() puts back; that also undoes the change a
    // test makes itself.
    oldMask_ = umask(022);
  }
  void TearDown() override {
    umask(oldMask_);
    fs::remove_all(dir_);
  }

  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  static mode_t modeOf(const std::string& p) {
    struct stat st {};
    EXPECT_EQ(stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }
  static void put(const std::string& p, const std::string& text, mode_t mode = 0644) {
    std::ofstream(p, std::ios::binary) << text;
    // The mode is set afterwards because creation is subject to the umask, and because an existing
    // file keeps its old bits when it is rewritten.
    chmod(p.c_str(), mode);
  }
  // Names in the directory, to see that no temporary file is left behind.
  std::set<std::string> names() const {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.insert(e.path().filename());
    return out;
  }

  std::string dir_;
  mode_t oldMask_ = 0;
};

TEST_F(FilesTest, ReadFileGivesContentOrTheSystemError) {
  // The length is passed because the text holds a NUL byte, at which a plain C string would end
  // after "a".
  const std::string bytes("a\0b\xff\n", 5);
  put(path("f"), bytes);
  EXPECT_EQ(readFile(path("f")).value(), bytes);

  auto missing = readFile(path("missing"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "open " + path("missing") + ": no such file or directory");
  EXPECT_EQ(missing.error().sysErrno(), ENOENT);

  // A directory can be opened for reading; it is the first read() that fails, hence "read" and not
  // "open" in the message.
  auto directory = readFile(dir_);
  ASSERT_FALSE(directory.has_value());
  EXPECT_EQ(directory.error().message(), "read " + dir_ + ": is a directory");
  EXPECT_EQ(directory.error().sysErrno(), EISDIR);
}

// A file holding a secret is read only when no other user may open it.
TEST_F(FilesTest, ReadPrivateFileRefusesAFileOthersMayOpen) {
  struct Case {
    mode_t mode;
    bool ok;
  };
  for (const Case& c : std::vector<Case>{{0600, true},
                                         {0400, true},
                                         {0700, true},
                                         {0640, false},
                                         {0620, false},
                                         {0604, false},
                                         {0602, false},
                                         {0644, false}}) {
    // The trace prints the mode in decimal: 0640 shows as 416.
    SCOPED_TRACE(c.mode);
    // The same file serves every case. After 0400 an ordinary user cannot open it for writing, so
    // put() then changes only the mode, which is enough because the text stays the same.
    put(path("token"), "secret\n", c.mode);
    auto text = readPrivateFile(path("token"));
    if (c.ok) {
      EXPECT_EQ(text.value(), "secret\n");
      continue;
    }
    ASSERT_FALSE(text.has_value());
    char mode[8];
    snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(c.mode));
    EXPECT_EQ(text.error().message(), path("token") + " is open to other users (mode " + mode +
                                          "): allow only its owner (chmod 600)");
  }
  auto missing = readPrivateFile(path("missing"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "open " + path("missing") + ": no such file or directory");
}

TEST_F(FilesTest, MkdirAllCreatesMissingParentsOnly) {
  ASSERT_EQ(mkdir(path("existing").c_str(), 0755), 0);
  ASSERT_TRUE(mkdirAll(path("existing/a/b/"), 0700).has_value());
  EXPECT_EQ(modeOf(path("existing")), 0755u);
  EXPECT_EQ(modeOf(path("existing/a")), 0700u);
  EXPECT_EQ(modeOf(path("existing/a/b")), 0700u);
  EXPECT_TRUE(mkdirAll(path("existing/a/b"), 0700).has_value());  // already there
  // The walk meets "x//y/." as a level of its own: mkdir() fails there, lstat() finds a directory,
  // and creation goes on to "z".
  EXPECT_TRUE(mkdirAll(path("x//y/./z"), 0777).has_value());
  EXPECT_EQ(modeOf(path("x/y/z")), 0755u);  // the umask applies

  put(path("file"), "");
  // Both paths end at the same ancestor, so the error names "file" and not the deeper path asked
  // for.
  for (const std::string& p : {path("file"), path("file/sub/deeper")}) {
    auto s = mkdirAll(p, 0700);
    ASSERT_FALSE(s.has_value()) << p;
    EXPECT_EQ(s.error().message(), "mkdir " + path("file") + ": not a directory");
    EXPECT_EQ(s.error().sysErrno(), ENOTDIR);
  }
  chmod(path("existing").c_str(), 0555);
  if (geteuid() != 0) {  // root writes anywhere
    auto denied = mkdirAll(path("existing/c/d"), 0700);
    ASSERT_FALSE(denied.has_value());
    // Levels are made from the top down, so the error names "c", the first that cannot be made,
    // and "d" is not tried.
    EXPECT_EQ(denied.error().message(), "mkdir " + path("existing/c") + ": permission denied");
  }
}

TEST_F(FilesTest, WriteFileAtomicModesAndTemporaryNames) {
  // A new file with a unique temporary name.
  ASSERT_TRUE(writeFileAtomic(path("creds.json"), "{}", {.mode = 0600}).has_value());
  EXPECT_EQ(readFile(path("creds.json")).value(), "{}");
  EXPECT_EQ(modeOf(path("creds.json")), 0600u);

  // A fixed companion; a stale one with other bits is replaced, not reused.
  put(path("state.json.tmp"), "stale stale stale", 0666);
  const WriteOptions companion{.mode = 0666, .tempPath = path("state.json.tmp")};
  ASSERT_TRUE(writeFileAtomic(path("state.json"), "v1", companion).has_value());
  EXPECT_EQ(readFile(path("state.json")).value(), "v1");
  // Had the stale file been truncated and reused, its 0666 would have survived.
  EXPECT_EQ(modeOf(path("state.json")), 0644u);  // 0666 less the umask

  // Keeping the mode of an existing target exactly, even against the umask.
  put(path("kept"), "old", 0640);
  // With this mask open() alone would create the file as 0600, so 0640 below shows that the mode
  // was set explicitly.
  umask(077);
  ASSERT_TRUE(writeFileAtomic(path("kept"), "new", {.keepMode = KeepMode::yes}).has_value());
  EXPECT_EQ(modeOf(path("kept")), 0640u);
  EXPECT_EQ(readFile(path("kept")).value(), "new");

  // The exact set shows that neither the companion nor a ".tmp-" name is left.
  EXPECT_EQ(names(), (std::set<std::string>{"creds.json", "kept", "state.json"}));
}

TEST_F(FilesTest, StagedFileIsRemovedUnlessCommitted) {
  put(path("target"), "old");
  {
    auto staged = stage(path("target"), "new");
    ASSERT_TRUE(staged.has_value());
    // The temporary file is complete before any commit; the two names counted next are the target
    // and this file.
    EXPECT_EQ(readFile(staged->tempPath()).value(), "new");
    EXPECT_EQ(names().size(), 2u);
  }
  // Leaving the scope destroyed the uncommitted StagedFile and its file with it.
  EXPECT_EQ(names(), std::set<std::string>{"target"});
  EXPECT_EQ(readFile(path("target")).value(), "old");
}

// The file has no name in TMPDIR while it lives, so that nothing stays behind however the
// process ends (Ctrl-C in a long ci logs); this process reopens it by path().
TEST_F(FilesTest, ScratchFileIsPrivateInTmpdirAndGoesAway) {
  // The trailing slash makes create() strip it before it builds the name.
  testing::ScopedEnv tmpdir("TMPDIR", dir_ + "/");
  std::string where;
  {
    auto scratch = ScratchFile::create("log");
    ASSERT_TRUE(scratch.has_value()) << scratch.error().message();
    where = scratch->path();
    EXPECT_EQ(names(), std::set<std::string>{});
    // stat() follows the /proc link to the open file, which has no name in the directory any more.
    EXPECT_EQ(modeOf(where), 0600u);
    ASSERT_TRUE(scratch->append("first "));
    ScratchFile moved = std::move(*scratch);  // the moved-from object removes nothing
    ASSERT_TRUE(moved.append("second"));
    // Moving hands over the same descriptor, so the path taken before the move still works, and
    // each read opens it anew from the start.
    EXPECT_EQ(readFile(where).value(), "first second");
    EXPECT_EQ(readFile(moved.path()).value(), "first second");
  }
  // The descriptor is closed, so its /proc entry no longer leads to the data.
  EXPECT_FALSE(readFile(where).has_value());
  EXPECT_EQ(names(), std::set<std::string>{});
  testing::ScopedEnv missing("TMPDIR", dir_ + "/none");
  auto failed = ScratchFile::create("log");
  ASSERT_FALSE(failed.has_value());
  // The message keeps the XXXXXX pattern, since no file name was ever made.
  EXPECT_EQ(failed.error().message(),
            "open " + dir_ + "/none/log-XXXXXX: no such file or directory");
}

TEST_F(FilesTest, FailuresLeaveTheTargetIntact) {
  put(path("target"), "old");
  // The companion path is taken by a directory.
  ASSERT_EQ(mkdir(path("target.tmp").c_str(), 0700), 0);
  auto blocked = writeFileAtomic(path("target"), "new", {.tempPath = path("target.tmp")});
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error().message(), "remove " + path("target.tmp") + ": is a directory");
  EXPECT_EQ(readFile(path("target")).value(), "old");

  // The target is a directory: the rename fails and the temporary file goes.
  ASSERT_EQ(mkdir(path("dirtarget").c_str(), 0700), 0);
  put(path("dirtarget/inside"), "x");
  // A fixed temporary name makes the whole rename message predictable; a random suffix would not.
  auto renamed = writeFileAtomic(path("dirtarget"), "new", {.tempPath = path("dt.tmp")});
  ASSERT_FALSE(renamed.has_value());
  EXPECT_EQ(renamed.error().message(),
            "rename " + path("dt.tmp") + " " + path("dirtarget") + ": is a directory");
  EXPECT_EQ(renamed.error().sysErrno(), EISDIR);

  // No directory to write in.
  auto nodir = writeFileAtomic(path("none/x"), "new", {.tempPath = path("none/x.tmp")});
  ASSERT_FALSE(nodir.has_value());
  EXPECT_EQ(nodir.error().message(), "open " + path("none/x.tmp") + ": no such file or directory");

  // "target.tmp" is the directory made above; "dt.tmp", which did exist for a while, is gone.
  EXPECT_EQ(names(), (std::set<std::string>{"dirtarget", "target", "target.tmp"}));
}

// A write that fails half-way through: the file size limit stops it after 1000 bytes.
TEST_F(FilesTest, WriteCutShortLeavesTheOldContent) {
  const std::string old(100, 'o');
  put(path("target"), old);
  int report[2];
  ASSERT_EQ(pipe(report), 0);
  // The limit is set in a child because an unprivileged process cannot raise a hard limit again,
  // and the parent still has files to write.
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(report[0]);
    signal(SIGXFSZ, SIG_IGN);  // EFBIG instead of death
    const rlimit limit{1000, 1000};
    setrlimit(RLIMIT_FSIZE, &limit);
    // Of the 5000 bytes the first write() takes 1000; writeAll() goes on with the other 4000 and
    // that call fails with EFBIG.
    auto s = writeFileAtomic(path("target"), std::string(5000, 'n'));
    const std::string msg = s ? "succeeded" : s.error().message();
    [[maybe_unused]] ssize_t n = write(report[1], msg.data(), msg.size());
    _exit(0);
  }
  // The parent's copy of the write end must go, or the read loop below would never see the end of
  // the pipe.
  close(report[1]);
  std::string msg;
  char buf[512];
  for (ssize_t n; (n = read(report[0], buf, sizeof buf)) > 0;) msg.append(buf, n);
  close(report[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  // The random suffix lies between these two parts, so only the start and the end of the message
  // are compared.
  EXPECT_TRUE(msg.starts_with("write " + path("target.tmp-"))) << msg;
  EXPECT_TRUE(msg.ends_with(": file too large")) << msg;
  EXPECT_EQ(readFile(path("target")).value(), old);
  // The child's StagedFile removed the partial file inside writeFileAtomic(), before _exit().
  EXPECT_EQ(names(), std::set<std::string>{"target"});
}

TEST_F(FilesTest, FileLockSerialisesProcesses) {
  const std::string lockPath = path("lock"), logPath = path("log");
  // The child reports on "locked" that it holds the lock, then waits on "proceed" until the parent
  // has tried to take it.
  int locked[2], proceed[2];
  ASSERT_EQ(pipe(locked), 0);
  ASSERT_EQ(pipe(proceed), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto lock = FileLock::acquire(lockPath);
    char c = lock ? 'L' : 'E';
    [[maybe_unused]] ssize_t n = write(locked[1], &c, 1);
    if (!lock) _exit(1);
    n = read(proceed[0], &c, 1);
    // Written while holding the lock; the parent may only see it once it holds the lock.
    std::ofstream(logPath) << "child done";
    // The stream above is flushed and closed at the end of its own statement. _exit() runs no
    // destructors, but ending the process closes the lock's descriptor and so releases it.
    _exit(0);
  }
  char c = 0;
  // Without this wait tryAcquire() could run before the child has the lock, and succeed.
  ASSERT_EQ(read(locked[0], &c, 1), 1);
  ASSERT_EQ(c, 'L');
  EXPECT_EQ(modeOf(lockPath), 0600u);

  auto busy = FileLock::tryAcquire(lockPath);
  ASSERT_FALSE(busy.has_value());
  EXPECT_EQ(busy.error().message(), "flock " + lockPath + ": resource temporarily unavailable");
  EXPECT_EQ(busy.error().sysErrno(), EWOULDBLOCK);

  ASSERT_EQ(write(proceed[1], "g", 1), 1);
  auto mine = FileLock::acquire(lockPath);  // waits for the child to let go
  ASSERT_TRUE(mine.has_value()) << mine.error().message();
  EXPECT_EQ(readFile(logPath).value(), "child done");
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  for (int fd : {locked[0], locked[1], proceed[0], proceed[1]}) close(fd);

  // Moving keeps the lock held; destroying the last holder releases it.
  FileLock moved = std::move(*mine);
  // This fails although the same process holds the lock, because tryAcquire() opens the file a
  // second time.
  EXPECT_FALSE(FileLock::tryAcquire(lockPath).has_value());
  { FileLock gone = std::move(moved); }
  EXPECT_TRUE(FileLock::tryAcquire(lockPath).has_value());
}

}  // namespace
}  // namespace korvo::files
