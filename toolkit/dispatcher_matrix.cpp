// The dispatcher's embedded Matrix sync loop (step 13 of `dispatcher run`).
#include "toolkit/credentials.h"
#include "toolkit/dispatcher.h"
#include "toolkit/matrix_sync.h"

namespace korvo {

// The first source that is not empty wins: flag, environment, then the korvo-dispatcher
// credentials entry. Credentials that cannot be loaded count as no token, not as an error.
// fromCredentials is set on every path, so its earlier value does not matter.
std::string resolveMatrixSyncToken(const std::string& flag, const Environment& env,
                                   bool& fromCredentials) {
  fromCredentials = false;
  if (!flag.empty()) return flag;
  if (std::string t = env.get("MATRIX_SYNC_TOKEN"); !t.empty()) return t;
  auto creds = loadAllCredentials(env);
  if (!creds) return "";
  auto entry = creds->find("korvo-dispatcher");
  if (entry == creds->end() || entry->second.MatrixToken.empty()) return "";
  fromCredentials = true;
  return entry->second.MatrixToken;
}

// The callbacks hold references to the dispatcher and its logger, so both must outlive the
// returned task.
std::unique_ptr<matrixSyncTask> startDispatcherMatrixSync(Dispatcher& dispatcher,
                                                          const DispatcherMatrixSettings& settings,
                                                          const Environment& env) {
  Logger& log = dispatcher.logger();
  bool fromCredentials = false;
  std::string token = resolveMatrixSyncToken(settings.syncTokenFlag, env, fromCredentials);
  if (fromCredentials) {
    log.print(
        "dispatcher: matrix sync token auto-discovered from credentials.json "
        "(korvo-dispatcher)");
  }
  // Without a token there is no sync: the caller gets null and must allow for it.
  if (token.empty()) return nullptr;

  matrixSyncTask::Callbacks callbacks;
  callbacks.onMessage = [&dispatcher](const std::string& room, const std::string& sender,
                                      const std::string& body) {
    dispatcher.matrixCallback(room, sender, body);
  };
  callbacks.logf = [&log](std::string_view line) { log.print(line); };
  callbacks.onSyncError = [&dispatcher] { dispatcher.metrics().matrixSyncErrors.inc(); };
  // The end of the loop is only logged; the dispatcher goes on without Matrix sync.
  callbacks.onExit = [&log](const Error& err) {
    log.logf("dispatcher: matrix sync exited: {}", err.message());
  };
  auto task = std::make_unique<matrixSyncTask>(matrixSyncClient(settings.homeserver, token), "",
                                               /*watchAll=*/true, settings.allowSenders,
                                               std::move(callbacks));
  // The loop already runs once the task is built, so its exit line can reach the log before this
  // one.
  log.logf("dispatcher: matrix sync started homeserver={}", settings.homeserver);
  return task;
}

}  // namespace korvo
