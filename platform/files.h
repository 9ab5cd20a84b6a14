// Files with permission modes: whole reads, directory trees, atomic replacement and
// advisory locks. Errors carry the system's wording and errno (Error::sysErrno()).
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <utility>

#include "platform/error.h"
#include "platform/fd.h"

namespace korvo::files {

// The whole file. Errors as Go's os.ReadFile words them: "open /x: no such file or
// directory", "read /tmp: is a directory".
Result<std::string> readFile(const std::string& path);
// readFile for a file that holds a secret: refused, before anything is read, when others
// than its owner may read or write it, as ssh refuses such a key:
// "/x/token is open to other users (mode 0644): allow only its owner (chmod 600)".
Result<std::string> readPrivateFile(const std::string& path);

// Go's os.MkdirAll: creates dir and every missing parent with mode (subject to the umask);
// existing directories are left as they are. "mkdir /etc/passwd: not a directory".
Status mkdirAll(const std::string& dir, mode_t mode);

enum class KeepMode { no, yes };

struct WriteOptions {
  // Permission bits of a newly created file, subject to the umask.
  mode_t mode = 0600;
  // The temporary file: a fixed companion such as path + ".tmp" (a stale one is removed
  // first), or empty for a unique name beside the target.
  std::string tempPath = {};
  // With yes, an existing target's permission bits carry over exactly to the new file.
  KeepMode keepMode = KeepMode::no;
};

// A complete, synced temporary file waiting to replace its target. Destroying it without a
// successful commit() removes the temporary file; nothing commits in a destructor.
class StagedFile {
 public:
  StagedFile(StagedFile&& other) noexcept;
  StagedFile& operator=(StagedFile&& other) noexcept;
  ~StagedFile();

  // Renames the temporary file over the target and syncs the directory. On failure
  // ("rename /d/x.tmp /d/x: ...") the temporary file is removed and the target is untouched.
  Status commit();

  const std::string& tempPath() const { return temp_; }
  const std::string& target() const { return target_; }

 private:
  friend Result<StagedFile> stage(const std::string&, std::string_view, const WriteOptions&);
  StagedFile(std::string temp, std::string target)
      : temp_(std::move(temp)), target_(std::move(target)) {}
  std::string temp_;  // empty once committed or moved from
  std::string target_;
};

// Writes data to a temporary file in path's directory and flushes it to disk (fsync).
// Errors name the step and the file: "open /d/x.tmp: permission denied", "write /d/x.tmp:
// no space left on device", "sync ...", "close ...", "remove ..." (a stale companion);
// the temporary file is gone after a failure.
Result<StagedFile> stage(const std::string& path, std::string_view data,
                         const WriteOptions& options = {});

// stage() then commit(): path holds either its old content or data, never a mix.
Status writeFileAtomic(const std::string& path, std::string_view data,
                       const WriteOptions& options = {});

// An exclusive advisory lock (flock) on a lock file, created with mode 0600 when absent,
// held until the object is destroyed. Locks of other processes, and of other FileLock
// objects of this process, exclude each other.
class FileLock {
 public:
  // Waits for the lock. Errors: "open /x/lock: ...", "flock /x/lock: ...".
  static Result<FileLock> acquire(const std::string& path);
  // Fails at once with "flock <path>: resource temporarily unavailable" (EWOULDBLOCK) when
  // the lock is held elsewhere.
  static Result<FileLock> tryAcquire(const std::string& path);

 private:
  // Closing the only descriptor of the open file releases the lock.
  explicit FileLock(UniqueFd fd) : fd_(std::move(fd)) {}
  static Result<FileLock> lock(const std::string& path, bool wait);
  UniqueFd fd_;
};

// A private temporary file (mode 0600) in $TMPDIR, else /tmp, gone when the object is
// destroyed: room for data too large to hold in memory. Its name is removed as soon as it is
// made, so that nothing is left behind however the process ends. Errors: "open
// /tmp/x-XXXXXX: ...", "write /tmp/x-Ab12Cd: no space left on device".
class ScratchFile {
 public:
  static Result<ScratchFile> create(std::string_view prefix);

  ScratchFile(ScratchFile&&) noexcept = default;
  ScratchFile& operator=(ScratchFile&& other) noexcept;
  ScratchFile(const ScratchFile&) = delete;
  ScratchFile& operator=(const ScratchFile&) = delete;
  ~ScratchFile();

  // Appends data at the end.
  Status append(std::string_view data);
  // A path by which this process (not a child) opens the file anew, from its start:
  // "/proc/self/fd/N".
  std::string path() const;

 private:
  ScratchFile(std::string name, UniqueFd fd) : name_(std::move(name)), fd_(std::move(fd)) {}
  void remove();
  std::string name_;  // the name it had, for messages
  UniqueFd fd_;
};

}  // namespace korvo::files
