/*
 * Starts child processes with posix_spawn, moves their input and output through pipes, and turns
 * their end into an Outcome. SystemRunner::run finds the program, opens the descriptors, spawns
 * the child, closes its own copies of the child's ends and hands the rest to pump, which serves
 * all pipes from one poll loop. After that it closes the pipes, kills a child that ran past its
 * deadline, and reaps it. The order matters: end of file arrives only once this process has let go
 * of the write ends, and an I/O error is returned only after the child has been waited for.
 * Smaller helpers format commands and query process limits.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>

#include "platform/fd.h"
#include "platform/gotext.h"

extern char** environ;

namespace korvo::proc {

namespace {

// Go's names of the signals, as its exec errors print them.
std::string signalName(int sig) {
  switch (sig) {
    case SIGHUP:
      return "hangup";
    case SIGINT:
      return "interrupt";
    case SIGQUIT:
      return "quit";
    case SIGILL:
      return "illegal instruction";
    case SIGTRAP:
      return "trace/breakpoint trap";
    case SIGABRT:
      return "aborted";
    case SIGBUS:
      return "bus error";
    case SIGFPE:
      return "floating point exception";
    case SIGKILL:
      return "killed";
    case SIGUSR1:
      return "user defined signal 1";
    case SIGSEGV:
      return "segmentation fault";
    case SIGUSR2:
      return "user defined signal 2";
    case SIGPIPE:
      return "broken pipe";
    case SIGALRM:
      return "alarm clock";
    case SIGTERM:
      return "terminated";
    case SIGXCPU:
      return "CPU time limit exceeded";
    case SIGXFSZ:
      return "file size limit exceeded";
    case SIGSYS:
      return "bad system call";
    default:
      // Signals without a name above keep their number, for example "signal 40".
      return "signal " + std::to_string(sig);
  }
}

// Moves fd above the standard descriptors so that the child's dup2 calls cannot clobber it
// when this process runs with 0, 1 or 2 closed.
int aboveStdio(int fd) {
  if (fd > 2) return fd;
  const int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  // close() may change errno, and the caller reports the error of fcntl. The low descriptor is
  // closed even when the move failed, so the caller owns only the returned one, or nothing on -1.
  const int saved = errno;
  ::close(fd);
  errno = saved;
  return moved;
}

struct Pipe {
  UniqueFd read, write;
};

Result<Pipe> makePipe() {
  int p[2];
  // O_CLOEXEC is set at creation, so a child spawned by another thread at the same moment cannot
  // inherit these ends and hold the pipe open.
  if (pipe2(p, O_CLOEXEC) != 0) return fail(Error::fromErrno("pipe", "", errno));
  Pipe pipe{UniqueFd(aboveStdio(p[0])), UniqueFd(aboveStdio(p[1]))};
  if (!pipe.read || !pipe.write) return fail(Error::fromErrno("pipe", "", errno));
  return pipe;
}

void setNonBlocking(int fd) {
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// write() that reports EPIPE instead of raising SIGPIPE, without touching the process's
// disposition: the signal is blocked for this thread and a pending one it caused consumed.
ssize_t writeNoSigpipe(int fd, const char* data, size_t size) {
  sigset_t pipeSet, old, pending;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
  sigpending(&pending);
  // A SIGPIPE that was pending before the write belongs to someone else and must stay pending, so
  // it is noted before writing.
  const bool wasPending = sigismember(&pending, SIGPIPE);
  const ssize_t n = ::write(fd, data, size);
  const int saved = errno;
  if (n < 0 && saved == EPIPE && !wasPending) {
    // A zero timeout only collects a signal that is already there and does not wait for one. It
    // must be taken before the old mask returns, or unblocking would deliver it.
    const struct timespec zero {};
    while (sigtimedwait(&pipeSet, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  // The mask calls and sigtimedwait may have changed errno, and pump decides by the value left by
  // write.
  errno = saved;
  return n;
}

std::vector<std::string> childEnvironment(const Spec& spec) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  for (const auto& [key, value] : spec.env) {
    const std::string prefix = key + "=";
    // The prefix includes the equals sign, so setting PATH leaves PATH_INFO alone. Erasing before
    // appending also means that the last of several entries for one key in spec.env wins.
    std::erase_if(env, [&](const std::string& v) { return v.starts_with(prefix); });
    env.push_back(prefix + value);
  }
  return env;
}

// Builds the null-terminated array that posix_spawn expects. The pointers lead into words, which
// must outlive the result and stay unchanged while it is used.
std::vector<char*> pointers(std::vector<std::string>& words) {
  std::vector<char*> out;
  out.reserve(words.size() + 1);
  for (std::string& w : words) out.push_back(w.data());
  out.push_back(nullptr);
  return out;
}

// Releases the spawn attribute objects on every path.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  // Copying would destroy the same spawn objects twice.
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

using Clock = std::chrono::steady_clock;

// Milliseconds left until the deadline for poll(), rounded up; -1 without a deadline.
int pollTimeout(const std::optional<Clock::time_point>& deadline) {
  if (!deadline) return -1;
  // Rounding up keeps 0 for a deadline that has been reached: 0.2 ms left gives 1, so pump does
  // not expire early or spin on zero timeouts.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
  // The upper bound of 1 << 30 ms, about 12 days, keeps the value inside int; pump simply asks
  // again when such a wait ends.
  return static_cast<int>(std::clamp<int64_t>(left.count(), 0, 1 << 30));
}

// Feeds the input and drains the outputs together, so that a child blocked on a full pipe
// can never wait for us while we wait for it. With a sink, the output goes there piece by piece
// instead of into outText. Stops early, setting expired, at the deadline.
Status pump(UniqueFd& in, std::string_view input, UniqueFd& out, std::string& outText,
            const std::function<bool(std::string_view)>* sink, UniqueFd& err, std::string& errText,
            const std::optional<Clock::time_point>& deadline, bool& expired) {
  size_t written = 0;
  // With nothing to write, closing at once gives the child end of file on its standard input.
  if (in && input.empty()) in.reset();
  char buf[65536];
  Status status;
  while (in || out || err) {
    pollfd fds[3];
    nfds_t n = 0;
    // Closed descriptors are left out of fds, so positions shift from round to round; -1 marks a
    // stream that is not being polled.
    int inIdx = -1, outIdx = -1, errIdx = -1;
    if (in) inIdx = static_cast<int>(n), fds[n++] = {in.get(), POLLOUT, 0};
    if (out) outIdx = static_cast<int>(n), fds[n++] = {out.get(), POLLIN, 0};
    if (err) errIdx = static_cast<int>(n), fds[n++] = {err.get(), POLLIN, 0};
    const int timeoutMs = pollTimeout(deadline);
    // Reaching the deadline is not an I/O error: the status stays as it was, and the output
    // gathered so far is kept.
    if (timeoutMs == 0) {
      expired = true;
      return status;
    }
    const int ready = poll(fds, n, timeoutMs);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return fail(Error::fromErrno("poll", "", errno));
    }
    // The wait ran out; the next round measures the deadline again and decides.
    if (ready == 0) continue;
    // Any event counts, including POLLERR when the child has closed its end; the write then
    // reports EPIPE and the pipe is closed.
    if (inIdx >= 0 && fds[inIdx].revents != 0) {
      // A pipe may take only part of the input, so each write resumes at the count already
      // written.
      const ssize_t w = writeNoSigpipe(in.get(), input.data() + written, input.size() - written);
      if (w > 0) written += static_cast<size_t>(w);
      // A child that exits without reading all its input is not an error (as in Go).
      if ((w < 0 && errno != EAGAIN && errno != EINTR) || written == input.size()) in.reset();
    }
    const auto drain = [&](int idx, UniqueFd& fd, std::string& text,
                           const std::function<bool(std::string_view)>* to) {
      if (idx < 0 || fds[idx].revents == 0) return;
      // Reads until the pipe is empty. This relies on run having made the descriptor non-blocking:
      // otherwise the read after the last piece would block and the other pipes would starve.
      for (;;) {
        const ssize_t r = ::read(fd.get(), buf, sizeof buf);
        if (r > 0 && to) {
          // The view points into buf, which the next read overwrites, so a sink must copy what it
          // wants to keep. An unset sink discards the data but still drains the pipe.
          if (*to && !(*to)(std::string_view(buf, static_cast<size_t>(r)))) {
            fd.reset();
            return;
          }
          continue;
        }
        if (r > 0) {
          text.append(buf, static_cast<size_t>(r));
          continue;
        }
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 && errno == EAGAIN) return;
        // The first read error is kept while the loop goes on serving the other pipes; it is
        // returned once they have closed.
        if (r < 0 && status) status = fail(Error::fromErrno("read", "|0", errno));
        // Reached at end of file or on a lasting error; either way the descriptor leaves the poll
        // set.
        fd.reset();
        return;
      }
    };
    drain(outIdx, out, outText, sink);
    drain(errIdx, err, errText, nullptr);
  }
  return status;
}

}  // namespace

Status Outcome::status() const {
  if (success()) return {};
  std::string msg =
      signal != 0 ? "signal: " + signalName(signal) : "exit status " + std::to_string(exitCode);
  if (coreDumped) msg += " (core dumped)";
  return fail(std::move(msg));
}

Result<std::string> lookPath(std::string_view name, std::string_view pathEnv) {
  const auto error = [&](std::string_view what) {
    return fail("exec: " + gotext::quote(name) + ": " + std::string(what));
  };
  if (name.empty()) return error("executable file not found in $PATH");
  size_t start = 0;
  // An empty PATH searches nothing, but an empty entry means the current directory. The <= lets a
  // trailing colon count: for "/bin:" start becomes 5, equal to the size, and yields one last
  // empty entry.
  while (!pathEnv.empty() && start <= pathEnv.size()) {
    size_t end = pathEnv.find(':', start);
    if (end == std::string_view::npos) end = pathEnv.size();
    const std::string_view dir = pathEnv.substr(start, end - start);
    start = end + 1;
    std::string path(dir.empty() ? std::string_view(".") : dir);
    if (path.back() != '/') path += '/';
    path += name;
    struct stat st {};
    // The regular file test keeps out directories, whose execute bit only means they may be
    // entered. AT_EACCESS checks with the effective user, the one that exec uses.
    if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0) {
      // A match through a relative entry ends the search with an error instead of falling through
      // to a later directory.
      if (path[0] != '/') return error("cannot run executable found relative to current directory");
      return path;
    }
  }
  return error("executable file not found in $PATH");
}

Result<Outcome> SystemRunner::run(const Spec& spec) {
  if (spec.argv.empty() || spec.argv[0].empty()) return fail("exec: no command");
  std::string path = spec.argv[0];
  // A name with a slash is used as given. If it is relative it is resolved in the child after the
  // change to spec.dir, not against this process's directory.
  if (path.find('/') == std::string::npos) {
    const char* pathEnv = getenv("PATH");
    auto found = lookPath(path, pathEnv ? pathEnv : "");
    if (!found) return std::unexpected(found.error());
    path = std::move(*found);
  }
  if (!spec.dir.empty()) {
    // Checked here because a failed chdir in the child is indistinguishable from a missing
    // program; the wording is Go's.
    struct stat st {};
    if (stat(spec.dir.c_str(), &st) != 0) return fail(Error::fromErrno("chdir", spec.dir, errno));
    if (!S_ISDIR(st.st_mode)) return fail(Error::fromErrno("chdir", spec.dir, ENOTDIR));
  }

  Pipe inPipe, outPipe, errPipe;
  UniqueFd inFile;
  // input takes precedence: inputFile is looked at only when input is not set. An input that is
  // set but empty still gets a pipe, which pump closes at once.
  if (spec.input) {
    auto p = makePipe();
    if (!p) return std::unexpected(p.error());
    inPipe = std::move(*p);
  } else if (!spec.inputFile.empty()) {
    const int fd = ::open(spec.inputFile.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(Error::fromErrno("open", spec.inputFile, errno));
    inFile = UniqueFd(aboveStdio(fd));
    if (!inFile) return fail(Error::fromErrno("open", spec.inputFile, errno));
  }
  if (spec.out == Out::capture || spec.out == Out::stream) {
    auto p = makePipe();
    if (!p) return std::unexpected(p.error());
    outPipe = std::move(*p);
  }
  if (spec.err == Err::capture) {
    auto p = makePipe();
    if (!p) return std::unexpected(p.error());
    errPipe = std::move(*p);
  }

  SpawnSetup setup;
  posix_spawn_file_actions_t* fa = &setup.actions;
  // The pipe ends carry O_CLOEXEC; dup2 gives the child its copies without the flag.
  if (spec.input) {
    posix_spawn_file_actions_adddup2(fa, inPipe.read.get(), 0);
  } else if (inFile) {
    posix_spawn_file_actions_adddup2(fa, inFile.get(), 0);
  } else {
    // Standard input is never inherited, so a child cannot consume this process's input.
    posix_spawn_file_actions_addopen(fa, 0, "/dev/null", O_RDONLY, 0);
  }
  if (spec.out == Out::capture || spec.out == Out::stream) {
    posix_spawn_file_actions_adddup2(fa, outPipe.write.get(), 1);
  } else if (spec.out == Out::discard) {
    posix_spawn_file_actions_addopen(fa, 1, "/dev/null", O_WRONLY, 0);
  }
  switch (spec.err) {
    case Err::capture:
      posix_spawn_file_actions_adddup2(fa, errPipe.write.get(), 2);
      break;
    case Err::toStdout:
      // File actions run in the order they were added, so descriptor 1 already has its final
      // target when it is copied to 2.
      posix_spawn_file_actions_adddup2(fa, 1, 2);
      break;
    case Err::discard:
      posix_spawn_file_actions_addopen(fa, 2, "/dev/null", O_WRONLY, 0);
      break;
    case Err::inherit:
      break;
  }
  if (!spec.dir.empty()) posix_spawn_file_actions_addchdir_np(fa, spec.dir.c_str());

  // The child starts with no blocked signals and default handlers, whatever this process
  // (its signal watcher, an ignored SIGPIPE) has set up.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&setup.attr, &none);
  // An exec resets handlers by itself but keeps ignored signals ignored, so defaults have to be
  // requested.
  posix_spawnattr_setsigdefault(&setup.attr, &all);
  posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  // posix_spawn takes arrays of non-const char pointers, so the words are copied; both copies must
  // live until it returns.
  std::vector<std::string> argvWords = spec.argv;
  std::vector<std::string> envWords = childEnvironment(spec);
  std::vector<char*> argv = pointers(argvWords);
  std::vector<char*> envp = pointers(envWords);

  pid_t pid = 0;
  const int rc = posix_spawn(&pid, path.c_str(), fa, &setup.attr, argv.data(), envp.data());
  // posix_spawn returns the error number itself and does not report through errno.
  if (rc != 0) return fail(Error::fromErrno("fork/exec", path, rc));

  // While this process held a write end, the matching read end would never see end of file.
  // Holding the read end of the input pipe would hide that the child has stopped reading.
  inPipe.read.reset();
  outPipe.write.reset();
  errPipe.write.reset();
  for (UniqueFd* fd : {&inPipe.write, &outPipe.read, &errPipe.read}) {
    // Only this process's ends change: the two ends of a pipe have separate status flags, so the
    // child still sees ordinary blocking descriptors.
    if (*fd) setNonBlocking(fd->get());
  }

  std::optional<Clock::time_point> deadline;
  // The clock starts after the spawn, so lookup and setup do not count against the timeout.
  if (spec.timeout > std::chrono::milliseconds::zero()) deadline = Clock::now() + spec.timeout;
  Outcome outcome;
  Status io = pump(inPipe.write, spec.input ? std::string_view(*spec.input) : std::string_view(),
                   outPipe.read, outcome.out, spec.out == Out::stream ? &spec.onOutput : nullptr,
                   errPipe.read, outcome.err, deadline, outcome.timedOut);
  // Whatever happened above, the child is reaped.
  inPipe.write.reset();
  // If pump stopped early, a child still writing now meets a closed pipe instead of blocking
  // forever on a full one, which would hang the wait below.
  outPipe.read.reset();
  errPipe.read.reset();
  int st = 0;
  bool reaped = false;
  // The outputs may close before the child ends, or there were none to watch.
  while (deadline && !outcome.timedOut && !reaped) {
    const pid_t r = waitpid(pid, &st, WNOHANG);
    if (r == pid) {
      reaped = true;
    } else if (r < 0 && errno != EINTR) {
      return fail(Error::fromErrno("wait", "", errno));
    } else if (Clock::now() >= *deadline) {
      outcome.timedOut = true;
    } else {
      // waitpid has no timeout of its own, so the child is checked every 5 ms until it ends or the
      // deadline passes.
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  // Only an unreaped child may be signalled: until it is waited for its pid stays reserved, but
  // afterwards the system may give that number to another process.
  if (outcome.timedOut && !reaped) ::kill(pid, SIGKILL);
  // Waits without limit for a child that has no deadline or has just been killed, and is skipped
  // when the loop above already collected the status.
  while (!reaped && waitpid(pid, &st, 0) < 0) {
    if (errno != EINTR) return fail(Error::fromErrno("wait", "", errno));
  }
  // Held back until here so that a failed poll or read does not leave a zombie behind.
  if (!io) return std::unexpected(io.error());
  if (WIFSIGNALED(st)) {
    outcome.exitCode = -1;
    outcome.signal = WTERMSIG(st);
    outcome.coreDumped = WCOREDUMP(st);
  } else {
    outcome.exitCode = WEXITSTATUS(st);
  }
  return outcome;
}

Result<Outcome> runChecked(Runner& runner, const Spec& spec) {
  auto r = runner.run(spec);
  // Fails in two ways, not started or not successful. In the second case the Outcome is dropped
  // with its captured output, so callers who need the error text should use run(). A timeout shows
  // up as "signal: killed".
  if (!r) return r;
  if (auto s = r->status(); !s) return std::unexpected(s.error());
  return r;
}

std::string describe(const std::vector<std::string>& argv) {
  std::string out;
  for (const std::string& word : argv) {
    if (!out.empty()) out += ' ';
    // An empty word counts as not plain, since unquoted it would vanish from the line.
    const bool plain = !word.empty() && word.find_first_not_of(
                                            "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                            "0123456789@%+=:,./_-") == std::string::npos;
    out += plain ? word : gotext::quote(word);
  }
  return out;
}

size_t raiseOpenFileLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return 0;
  if (lim.rlim_cur < lim.rlim_max) {
    rlimit raised = lim;
    raised.rlim_cur = lim.rlim_max;
    // If raising fails, lim keeps the old soft limit, which is still the right answer; 0 means
    // that the limit could not be read.
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
  }
  return static_cast<size_t>(lim.rlim_cur);
}

size_t usableCores() {
  cpu_set_t cpus;
  // Falls back to one core when the mask cannot be read, so a caller can use the result as a
  // thread count or divisor.
  return sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? std::max(CPU_COUNT(&cpus), 1) : 1;
}

}  // namespace korvo::proc
