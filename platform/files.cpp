/*
 * Reads whole files, builds directory trees, replaces files atomically and takes advisory locks
 * with plain POSIX calls, turning errno into an Error that names the step and the path. A
 * replacement has two phases: stage() writes and syncs a temporary file and hands back a
 * StagedFile that owns its name, then commit() renames it over the target and syncs the directory.
 * A non-empty temp_ marks that ownership, so moving and committing empty it and the destructor
 * unlinks only what is still owned. Descriptors sit in UniqueFd, so an early return closes them,
 * and closing is also what frees a lock or a scratch file's data.
 */
#include "platform/files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <random>
#include <vector>

#include <fmt/format.h>

namespace korvo::files {

namespace {

// Go's filepath.Dir for the cases here: the directory part, "." when there is none.
std::string dirOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  // For "/x" the slash is at 0, and the substr below would give an empty name instead of the root.
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

Status writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::fromErrno("write", path, errno));
    }
    // write() may take fewer bytes than it was given; the loop goes on with what is left.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// The suffix need not be unique: O_EXCL in stage() turns a collision into another attempt.
std::string randomSuffix() {
  static thread_local std::mt19937_64 rng(std::random_device{}() ^ static_cast<uint64_t>(getpid())
                                                                       << 32);
  return std::to_string(rng() % 1000000000);
}

// Makes a rename durable; file systems that cannot sync a directory are not an error.
void syncDir(const std::string& dir) {
  const UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd) ::fsync(fd.get());
}

// The rest of the open file; st sizes the buffer for a regular file.
Result<std::string> readAll(const UniqueFd& fd, const std::string& path, const struct stat& st) {
  std::string out;
  // Only a hint: the loop below reads to the end of file, so a file that has grown since fstat()
  // is still read whole.
  if (S_ISREG(st.st_mode)) out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n == 0) break;
    if (errno == EINTR) continue;
    return fail(Error::fromErrno("read", path, errno));
  }
  return out;
}

}  // namespace

Result<std::string> readFile(const std::string& path) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return fail(Error::fromErrno("open", path, errno));
  struct stat st {};
  // A failed fstat() costs only the size hint, since a zeroed st_mode is not a regular file.
  if (fstat(fd.get(), &st) != 0) st = {};
  return readAll(fd, path, st);
}

Result<std::string> readPrivateFile(const std::string& path) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return fail(Error::fromErrno("open", path, errno));
  struct stat st {};
  // The mode is taken from the open descriptor, not the path, so the file that is checked is the
  // file that is read.
  if (fstat(fd.get(), &st) != 0) return fail(Error::fromErrno("stat", path, errno));
  // 077 covers the group and other bits: 0640 & 077 is 040 and is refused, 0700 & 077 is 0 and
  // passes.
  if ((st.st_mode & 077) != 0) {
    return fail(
        fmt::format("{} is open to other users (mode {:04o}): allow only its owner "
                    "(chmod 600)",
                    path, st.st_mode & 07777));
  }
  return readAll(fd, path, st);
}

Status mkdirAll(const std::string& dir, mode_t mode) {
  // Walk up to the first existing ancestor, then create downwards (Go's order and errors).
  std::vector<std::string> missing;
  std::string p = dir;
  for (;;) {
    struct stat st {};
    // Every stat() failure counts as missing, so "file/sub" climbs to "file", where stat()
    // succeeds and the error names the real obstacle.
    if (::stat(p.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) break;
      return fail(Error::fromErrno("mkdir", p, ENOTDIR));
    }
    // "/d/a/b/" is kept as it stands, then i drops the trailing slash, j stops after the one
    // before "b", and the next p is "/d/a".
    missing.push_back(p);
    size_t i = p.size();
    while (i > 0 && p[i - 1] == '/') --i;
    size_t j = i;
    while (j > 0 && p[j - 1] != '/') --j;
    // Only the root or the working directory is left above p, and neither has to be made.
    if (j <= 1) break;
    p = p.substr(0, j - 1);
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), mode) == 0) continue;
    const int err = errno;
    struct stat st {};
    // "a/." or a directory made meanwhile by someone else.
    if (::lstat(it->c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    return fail(Error::fromErrno("mkdir", *it, err));
  }
  return {};
}

// exchange() leaves other.temp_ certainly empty, which a plain string move does not promise; a
// name left there would make other's destructor unlink the file this object now owns.
StagedFile::StagedFile(StagedFile&& other) noexcept
    : temp_(std::exchange(other.temp_, {})), target_(std::move(other.target_)) {}

StagedFile& StagedFile::operator=(StagedFile&& other) noexcept {
  if (this != &other) {
    if (!temp_.empty()) ::unlink(temp_.c_str());
    temp_ = std::exchange(other.temp_, {});
    target_ = std::move(other.target_);
  }
  return *this;
}

StagedFile::~StagedFile() {
  if (!temp_.empty()) ::unlink(temp_.c_str());
}

Status StagedFile::commit() {
  if (temp_.empty()) return fail("commit: nothing staged");
  if (::rename(temp_.c_str(), target_.c_str()) != 0) {
    const int err = errno;
    Error e("rename " + temp_ + " " + target_ + ": " + errnoText(err), err);
    ::unlink(temp_.c_str());
    // The name is given up, so the destructor cannot unlink a file that a later stage() has put
    // under the same fixed companion name.
    temp_.clear();
    return fail(std::move(e));
  }
  temp_.clear();
  syncDir(dirOf(target_));
  return {};
}

Result<StagedFile> stage(const std::string& path, std::string_view data,
                         const WriteOptions& options) {
  mode_t mode = options.mode;
  bool exactMode = false;
  if (options.keepMode == KeepMode::yes) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
      // Without an existing target options.mode stays in force and the umask applies to it.
      mode = st.st_mode & 07777;
      exactMode = true;
    }
  }

  std::string temp;
  UniqueFd fd;
  if (!options.tempPath.empty()) {
    temp = options.tempPath;
    // A fresh file rather than a truncated stale one, so that the mode is always ours.
    if (::unlink(temp.c_str()) != 0 && errno != ENOENT) {
      return fail(Error::fromErrno("remove", temp, errno));
    }
    fd.reset(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
    if (!fd) return fail(Error::fromErrno("open", temp, errno));
  } else {
    for (int attempt = 0; !fd; ++attempt) {
      temp = path + ".tmp-" + randomSuffix();
      fd.reset(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
      // Only a name already taken is worth another try, and after 101 attempts that error is
      // returned too.
      if (!fd && (errno != EEXIST || attempt == 100)) {
        return fail(Error::fromErrno("open", temp, errno));
      }
    }
  }
  // From here the temporary file exists; StagedFile removes it on every failure path.
  StagedFile staged(temp, path);
  Status s;
  // open() subtracts the umask: 0640 under umask 077 is created as 0600, and fchmod() brings back
  // 0640.
  if (exactMode && ::fchmod(fd.get(), mode) != 0) {
    s = fail(Error::fromErrno("chmod", temp, errno));
  }
  if (s) s = writeAll(fd.get(), data, temp);
  // The data must reach the disk before commit() renames the file, or a crash could leave the
  // target's name on incomplete content.
  if (s && ::fsync(fd.get()) != 0) s = fail(Error::fromErrno("sync", temp, errno));
  // The descriptor is closed whatever happened before, but an earlier error is the one reported.
  if (const int err = fd.close(); err != 0 && s) s = fail(Error::fromErrno("close", temp, err));
  if (!s) return std::unexpected(s.error());
  return staged;
}

Status writeFileAtomic(const std::string& path, std::string_view data,
                       const WriteOptions& options) {
  auto staged = stage(path, data, options);
  if (!staged) return std::unexpected(staged.error());
  return staged->commit();
}

Result<FileLock> FileLock::lock(const std::string& path, bool wait) {
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!fd) return fail(Error::fromErrno("open", path, errno));
  // flock() locks belong to the open file, and each call opens the path anew, so two FileLock
  // objects exclude each other even within one process.
  while (::flock(fd.get(), LOCK_EX | (wait ? 0 : LOCK_NB)) != 0) {
    if (errno == EINTR) continue;
    return fail(Error::fromErrno("flock", path, errno));
  }
  return FileLock(std::move(fd));
}

Result<FileLock> FileLock::acquire(const std::string& path) {
  return lock(path, true);
}

Result<FileLock> FileLock::tryAcquire(const std::string& path) {
  return lock(path, false);
}

Result<ScratchFile> ScratchFile::create(std::string_view prefix) {
  const char* tmp = std::getenv("TMPDIR");
  std::string dir = tmp && *tmp ? tmp : "/tmp";
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  const std::string pattern = dir + "/" + std::string(prefix) + "-XXXXXX";
  std::string path = pattern;
  // mkstemp creates the file with mode 0600, whatever the umask.
  UniqueFd fd(::mkostemp(path.data(), O_CLOEXEC));
  // The message shows pattern because mkostemp() works on path in place.
  if (!fd) return fail(Error::fromErrno("open", pattern, errno));
  // Its name goes at once: the descriptor keeps the data, and a process that is killed
  // leaves nothing behind.
  if (::unlink(path.c_str()) != 0) return fail(Error::fromErrno("remove", path, errno));
  return ScratchFile(std::move(path), std::move(fd));
}

std::string ScratchFile::path() const {
  // Opening this link yields a separate open file with its own offset, so readers start at 0 and
  // do not move the position at which append() writes.
  return fd_ ? fmt::format("/proc/self/fd/{}", fd_.get()) : std::string();
}

ScratchFile& ScratchFile::operator=(ScratchFile&& other) noexcept {
  if (this != &other) {
    remove();
    name_ = std::move(other.name_);
    fd_ = std::move(other.fd_);
  }
  return *this;
}

ScratchFile::~ScratchFile() {
  remove();
}

void ScratchFile::remove() {
  // The name went in create(), so closing the last descriptor is what frees the data.
  fd_.reset();
}

Status ScratchFile::append(std::string_view data) {
  return writeAll(fd_.get(), data, name_);
}

}  // namespace korvo::files
