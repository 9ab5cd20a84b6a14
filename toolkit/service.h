// The one lifecycle of korvo's long-running services (`dispatcher run`, `agent wakeup` and
// korvo-relay): start, registration with the relay and its refresh, serving, and the stop on
// SIGINT and SIGTERM. Each service describes its steps; run() keeps their order.
//
// The order: the stop signals are held first (a signal during the start ends in a clean stop
// once serving begins); the service prepares (state, secrets), binds its port, installs its
// handlers and only then registers with the relay, so a port held by another process ends
// the start with no registration left behind. Periodic tasks (the 12-hourly refresh, the
// relay's sweep a minute) run through every(). The first SIGINT or SIGTERM stops the server
// (ServiceStop: no new connections; the dispatcher cuts requests off, the listener and the
// relay wait up to 5 s for them); then the tasks are joined, since a refresh in flight would
// undo the deregistration; then the registration is removed and the service exits 0. Any
// further signal ends it at once with status 1. A service whose serving fails without a
// signal deregisters as well. The relay's SIGHUP (its secrets read again) reaches its hook
// through the same watcher until the stop begins. Every relay call of a service goes through
// its Registration's one call, with a limit of 10 seconds (kRelayCallLimit).
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "platform/error.h"

namespace korvo::service {

// Calls fn at start + interval, start + 2 * interval, and so on (start: when every() is
// called) until stop is requested, which ends a wait at once. A call that runs past one or
// more of those times skips them: calls never follow each other to catch up. interval > 0.
void every(std::stop_token stop, std::chrono::nanoseconds interval,
           const std::function<void()>& fn);

// What a service registers with the relay: one request, its refresh and its removal.
struct Registration {
  // The one relay request. "POST" registers and refreshes, "DELETE" removes.
  std::function<Status(const std::string& method)> call;
  std::chrono::nanoseconds refreshEvery = std::chrono::hours(12);
  // Each outcome, for the service's log. A failed registration is not reported: it ends the
  // start with "registering with relay: <error>".
  enum class Step { registered, refreshed, deregistered };
  std::function<void(Step, const Status&)> report;
};

// Whether the relay holds the registration once step ended as s: after the registration and
// after a refresh that succeeded, not after a failed refresh or the deregistration.
bool holdsRegistration(Registration::Step step, const Status& s);

// A task that runs every interval from the registration until serving has ended.
struct Periodic {
  std::chrono::nanoseconds interval;
  std::function<void()> fn;
};

// The steps of one service. bind, serve and stop are required; the rest may be empty.
struct Description {
  // First, with the stop signals already held: from here on a signal ends in a clean stop
  // (acted on once serving begins). An error ends the run.
  std::function<Status()> prepare;
  // Binds the port. Before any registration, so that a port that another process holds
  // leaves no registration behind. An error ends the run.
  std::function<Status()> bind;
  // Installs the request handlers; before registering, so that the relay's first delivery
  // finds them.
  std::function<void()> install;
  std::optional<Registration> registration;
  std::vector<Periodic> tasks;
  // After the registration and the tasks have started: what else runs beside the server.
  std::function<void()> start;
  // Once the stop signals are acted on, just before serving: the ready lines.
  std::function<void()> ready;
  // Serves until stop (or a failure).
  std::function<Status()> serve;
  // The first SIGINT or SIGTERM, on a thread of its own: ends serve().
  std::function<void()> stop;
  // A signal after the first (or one during the end): the last line before the process
  // ends at once.
  std::function<void()> abandon;
  // With it, SIGHUP is watched and runs it (on the signal thread) until the stop begins.
  std::function<void()> hangup;
  // Serving has ended: ends what start began. Before the tasks are joined.
  std::function<void()> stopped;
  // Last, after the deregistration, with what serve() gave.
  std::function<void(const Status& served)> finish;
  // How the process ends at once after abandon; _exit(1) when empty.
  std::function<void()> exit;
};

// Runs the service: signals held, prepare, bind, install, register, tasks and start, then
// serving until the first signal (or a failure of serve). At the end: stopped, the tasks
// joined (a refresh in flight would undo the deregistration), the deregistration (also when
// serving failed: no registration outlives the service), finish. Gives the error of a step
// that ended the start, the error of serve() when no signal stopped it, or success.
Status run(const Description& service);

}  // namespace korvo::service
