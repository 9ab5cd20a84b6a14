/*
 * Starts a relay, a slot's listener and a dispatcher as separate processes, then lets a test drive
 * and observe them over HTTP, log files and standard error. The constructor starts them in that
 * order and waits for a line on each one's standard error, because the other two are given the
 * relay's address. A failed step sets error_ or skip_ and ends the start, so callers check ok()
 * first. Ports and root_ stay fixed afterwards, which lets a restarted dispatcher reuse its port
 * and state file.
 */
#include "tests/relay_chain.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>

#include <fmt/format.h>

#include "platform/files.h"
#include "platform/http_client.h"
#include "platform/process.h"
#include "tests/korvo_cli.h"

namespace korvo::testing {

using namespace std::chrono_literals;

relayChain::relayChain(chainOptions options) : options_(std::move(options)) {
  if (geteuid() != 0) {
    skip_ = "needs root for a network namespace";
    return;
  }
  ns_ = std::make_unique<PeerNamespace>();
  if (!ns_->ready()) {
    skip_ = "no network namespace: " + ns_->error();
    return;
  }
  if (auto s = ns_->forwardLoopbackPort(options_.forgePort); !s) {
    error_ = s.error().message();
    return;
  }
  auto env = options_.env;
  if (std::none_of(env.begin(), env.end(), [](const auto& kv) { return kv.first == "HOME"; })) {
    env.emplace_back("HOME", root_.path().string());
  }

  // The relay on every interface: the forge calls it on loopback, the dispatcher from its
  // namespace.
  relayPort_ = freePort();
  // A copy, so that the webhook secret goes to the relay and not to the listener, which gets plain
  // env.
  auto relayEnv = env;
  relayEnv.emplace_back("KORVO_RELAY_SECRET", options_.secret);
  relay_ = std::make_unique<KorvoProcess>(
      Executable{relayBinary()},
      std::vector<std::string>{"--listen", fmt::format("0.0.0.0:{}", relayPort_), "--store",
                               (root_.path() / "registrations.json").string(), "--retry-base",
                               options_.relayRetryBase},
      root_.path().string(), relayEnv);
  if (!relay_->waitForStderr("registrations loaded")) {
    error_ = "the relay did not start:\n" + relay_->err();
    return;
  }

  const int n = freeSlotNumber();
  slot_ = fmt::format("korvo-slot-{}", n);
  // n = 2 gives korvo-slot-2 and port 20000. The listener is told the port only inside --url, and
  // the wait below fails if it reports another one.
  slotPort_ = 19998 + n;
  slotDir_ = root_.path() / "work" / slot_;
  std::filesystem::create_directories(slotDir_);
  log_ = "/tmp/wakeup-" + slot_ + ".log";
  // The log lies outside root_ and its name can repeat between runs, so lines left by an earlier
  // run would show up in wakeupLog().
  std::filesystem::remove(log_);
  // Every event of the repository reaches the slot through the relay; only dispatch messages
  // become WAKEUP lines.
  listener_ = std::make_unique<KorvoProcess>(
      std::vector<std::string>{"agent", "wakeup", "--all", "--events", "dispatch", "--repo",
                               options_.repo, "--relay", relayURL(), "--url",
                               fmt::format("http://127.0.0.1:{}/wakeup", slotPort_)},
      slotDir_.string(), env);
  if (!listener_->waitForStderr(fmt::format("wakeup listener ready on :{}", slotPort_))) {
    error_ = "the listener did not start:\n" + listener_->err();
    return;
  }

  dispatcherPort_ = freePort();
  if (!startDispatcher()) error_ = "the dispatcher did not start:\n" + dispatcher_->err();
}

bool relayChain::startDispatcher() {
  auto env = options_.env;
  if (std::none_of(env.begin(), env.end(), [](const auto& kv) { return kv.first == "HOME"; })) {
    env.emplace_back("HOME", root_.path().string());
  }
  auto ip = proc::lookPath("ip", "/usr/sbin:/usr/bin:/sbin:/bin");
  if (!ip) {
    error_ = ip.error().message();
    return false;
  }
  std::vector<std::string> args = ns_->execPrefix();
  // The program is passed separately as the Executable, so the prefix's first element must not
  // appear again among the arguments.
  args.erase(args.begin());
  args.insert(args.end(),
              {korvoBinary(), "dispatcher", "run", "--port", std::to_string(dispatcherPort_),
               "--repo", options_.repo, "--slot",
               fmt::format("{}=http://{}:{}", slot_, ns_->localAddress(), slotPort_), "--relay",
               fmt::format("http://{}:{}", ns_->localAddress(), relayPort_), "--forgejo-url",
               options_.forgeURL, "--forgejo-token", options_.forgeToken, "--state-file",
               (root_.path() / "dispatcher-state.json").string()});
  args.insert(args.end(), options_.dispatcherFlags.begin(), options_.dispatcherFlags.end());
  dispatcher_ = std::make_unique<KorvoProcess>(Executable{*ip}, args, root_.path().string(), env);
  return dispatcher_->waitForStderr(fmt::format("dispatcher: listening on :{}", dispatcherPort_));
}

void relayChain::killDispatcher() {
  if (!dispatcher_) return;
  dispatcher_->signal(SIGKILL);
  (void)dispatcher_->wait();
  // Saved before the reset, so that logs() still shows what this dispatcher wrote after a new one
  // takes its place.
  earlierDispatchers_ += dispatcher_->err();
  dispatcher_.reset();
}

nlohmann::json relayChain::dispatcherStateFile() const {
  auto text = files::readFile((root_.path() / "dispatcher-state.json").string());
  if (!text) return nullptr;
  // Parsing without exceptions turns broken text, such as a half-written file, into a discarded
  // value, returned below as null so that a polling caller can simply try again.
  nlohmann::json doc = nlohmann::json::parse(*text, nullptr, false);
  return doc.is_discarded() ? nlohmann::json() : doc;
}

relayChain::~relayChain() {
  dispatcher_.reset();
  listener_.reset();
  relay_.reset();
  if (!log_.empty()) {
    std::error_code ec;
    std::filesystem::remove(log_, ec);
  }
}

std::string relayChain::relayURL() const {
  return fmt::format("http://127.0.0.1:{}", relayPort_);
}

std::string relayChain::dispatcherURL() const {
  return fmt::format("http://{}:{}", ns_ ? ns_->peerAddress() : "", dispatcherPort_);
}

std::string relayChain::wakeupLog() const {
  return files::readFile(log_.string()).value_or("");
}

nlohmann::json relayChain::slotState() const {
  auto r = http::Client(10s).get(dispatcherURL() + "/slots");
  if (!r || r->status != 200) return nullptr;
  nlohmann::json doc = nlohmann::json::parse(r->body, nullptr, false);
  if (!doc.is_object()) return nullptr;
  // A slot missing from the answer gives null, because operator[] on a non-const object inserts
  // the absent key.
  return doc["slots"][slot_];
}

std::string relayChain::logs() const {
  std::string out;
  if (relay_) out += "--- relay\n" + relay_->err();
  if (dispatcher_ || !earlierDispatchers_.empty()) {
    out += "--- dispatcher\n" + earlierDispatchers_ + (dispatcher_ ? dispatcher_->err() : "");
  }
  if (listener_) out += "--- listener\n" + listener_->err();
  return out;
}

int relayChain::agentDone() const {
  auto env = options_.env;
  if (std::none_of(env.begin(), env.end(), [](const auto& kv) { return kv.first == "HOME"; })) {
    env.emplace_back("HOME", root_.path().string());
  }
  KorvoResult r = runKorvo({.args = {"agent", "done", "--dispatcher-url", dispatcherURL()},
                            .env = env,
                            .dir = slotDir_.string()});
  return r.status;
}

std::vector<int> relayChain::stop() {
  std::vector<int> out;
  // The relay goes last, after the other two have been waited for, so that it is still there to
  // take their deregistrations. A null process adds no entry, so the result can hold fewer than
  // three.
  for (KorvoProcess* p : {dispatcher_.get(), listener_.get(), relay_.get()}) {
    if (!p) continue;
    p->signal(SIGTERM);
    out.push_back(p->wait().value_or(-2));
  }
  return out;
}

}  // namespace korvo::testing
