// The services as a deployment runs them behind korvo-relay: the relay on this machine, a
// slot's `agent wakeup` in a korvo-slot-N directory, and `dispatcher run` in a network
// namespace of its own, so that the address it registers (its LAN address) is not loopback
// and still never leaves this machine. The forge, wherever it listens on this loopback, is
// forwarded into the namespace.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/korvo_process.h"
#include "tests/peer_namespace.h"
#include "tests/temp_dir.h"

namespace korvo::testing {

struct chainOptions {
  std::string repo;                                      // owner/name
  std::string forgeURL;                                  // http(s)://127.0.0.1:PORT
  int forgePort = 0;                                     // forwarded into the namespace
  std::string forgeToken;                                // the dispatcher's
  std::string secret;                                    // the relay's webhook secret
  std::vector<std::pair<std::string, std::string>> env;  // for every process (CA trust...)
  std::vector<std::string> dispatcherFlags;              // further flags of dispatcher run
  std::string relayRetryBase = "100ms";                  // the relay's --retry-base
};

class relayChain {
 public:
  // Starts everything; ok() tells whether it came up, error() why not. skipReason() is set
  // instead when this machine cannot make a network namespace.
  explicit relayChain(chainOptions options);
  ~relayChain();

  bool ok() const { return error_.empty() && skip_.empty(); }
  const std::string& error() const { return error_; }
  const std::string& skipReason() const { return skip_; }

  int relayPort() const { return relayPort_; }
  std::string relayURL() const;  // on loopback, for the forge's hook and for the test
  std::string dispatcherURL() const;
  const std::string& slot() const { return slot_; }
  const std::filesystem::path& slotDir() const { return slotDir_; }

  // The slot's WAKEUP log, and the dispatcher's view of the slot.
  std::string wakeupLog() const;
  nlohmann::json slotState() const;
  // Everything the processes wrote to standard error, for failure messages.
  std::string logs() const;

  // Runs `korvo agent done` in the slot's directory; its exit status.
  int agentDone() const;

  // Kills the dispatcher (SIGKILL: it cannot deregister), and starts it again as before,
  // over the same state file and port; startDispatcher() tells whether it came up.
  void killDispatcher();
  bool startDispatcher();
  // The dispatcher's state file, parsed; null when there is none.
  nlohmann::json dispatcherStateFile() const;

  // Stops every process with SIGTERM and gives each one's exit status, relay last.
  std::vector<int> stop();

 private:
  chainOptions options_;
  std::string error_, skip_;
  TempDir root_;
  std::unique_ptr<PeerNamespace> ns_;
  std::string slot_;
  std::filesystem::path slotDir_, log_;
  int relayPort_ = 0, dispatcherPort_ = 0, slotPort_ = 0;
  std::unique_ptr<KorvoProcess> relay_, listener_, dispatcher_;
  std::string earlierDispatchers_;  // what dispatchers killed before logged
};

}  // namespace korvo::testing
