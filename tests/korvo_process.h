// The built korvo executable as a background service: started with a clean environment, its
// standard output and error captured in files, signalled and reaped by its process id.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tests/temp_dir.h"

namespace korvo::testing {

// An executable of this build other than korvo, such as relayBinary().
struct Executable {
  std::string path;
};

class KorvoProcess {
 public:
  // Starts build/korvo with args in dir. The environment holds only PATH (the system
  // directories), PWD (dir) and env.
  KorvoProcess(std::vector<std::string> args, std::string dir,
               std::vector<std::pair<std::string, std::string>> env = {});
  // The same for another executable.
  KorvoProcess(Executable exe, std::vector<std::string> args, std::string dir,
               std::vector<std::pair<std::string, std::string>> env = {});
  // Kills the process (SIGKILL) when it still runs, and reaps it.
  ~KorvoProcess();
  KorvoProcess(const KorvoProcess&) = delete;
  KorvoProcess& operator=(const KorvoProcess&) = delete;

  pid_t pid() const { return pid_; }
  bool started() const { return pid_ > 0; }

  // Waits until standard error holds text; false when the process ended without it or the
  // time ran out.
  bool waitForStderr(std::string_view text,
                     std::chrono::milliseconds timeout = std::chrono::seconds(30));
  std::string out() const;
  std::string err() const;

  void signal(int sig) const;
  // Waits for the process to end and reaps it: its exit status, -1 when a signal ended it,
  // nullopt on time-out.
  std::optional<int> wait(std::chrono::milliseconds timeout = std::chrono::seconds(30));

 private:
  TempDir files_;
  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = 0;
};

// A slot number N whose listener port, 19998 + N, is free right now; picked at random, so
// that parallel runs rarely meet. A test must still cope with the port being taken later.
int freeSlotNumber();
// Whether a TCP port on all interfaces can be bound right now.
bool portIsFree(int port);
// A loopback port that was free a moment ago.
int freePort();

}  // namespace korvo::testing
