#include "toolkit/ci_status.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <memory>

#include <fmt/format.h>

#include "platform/gotext.h"
#include "toolkit/client.h"
#include "toolkit/settings.h"

namespace korvo {

namespace {

const char* const kStatusLong =
    R"(Polls a Forgejo Actions run until it reaches a terminal state, then
prints the status and exits 0 (success) or 1 (failure/cancelled/skipped).

The run-index is the user-visible run number shown by 'korvo ci logs'.

Examples:
  korvo ci status 1234                                # block until run 1234 finishes
  korvo ci status 1234 --interval 30s --timeout 30m)";

// The reading of one decimal integer as Go's fmt scanning does it, or the reason it fails.
Result<int64_t> scanInteger(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    const gotext::Rune r = gotext::decodeRune(text.substr(i));
    if (r.rune == '\n') return fail("unexpected newline");
    if (!gotext::isSpace(r.rune)) break;
    i += static_cast<size_t>(r.size);
  }
  // Empty and all-space input stop here, which also keeps text[i] below within range.
  if (i == text.size()) return fail("unexpected EOF");
  const size_t start = i;
  if (text[i] == '+' || text[i] == '-') ++i;
  const size_t digits = i;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
  // No digit was consumed: for "+", digits and i are both 1.
  if (i == digits) return fail("expected integer");
  const std::string_view token = text.substr(start, i - start);
  // from_chars takes a minus but no plus.
  const std::string_view number = token.front() == '+' ? token.substr(1) : token;
  int64_t value = 0;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  // The number has at least one digit and nothing after its digits, so what is left to fail is the
  // range, as with 9223372036854775808, one above INT64_MAX.
  if (ec != std::errc() || end != number.data() + number.size()) {
    return fail(
        fmt::format("strconv.ParseInt: parsing {}: value out of range", gotext::quote(token)));
  }
  return value;
}

// now + d, held at the clock's ends instead of overflowing.
std::chrono::steady_clock::time_point addSaturating(std::chrono::steady_clock::time_point now,
                                                    std::chrono::nanoseconds d) {
  using tp = std::chrono::steady_clock::time_point;
  // Both terms fit in 64 bits, so their 128-bit sum cannot wrap. A timeout too large for the clock
  // gives tp::max(), a deadline that no later reading can exceed.
  const __int128 sum =
      static_cast<__int128>(
          std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count()) +
      d.count();
  if (sum > INT64_MAX) return tp::max();
  if (sum < INT64_MIN) return tp::min();
  return tp(std::chrono::duration_cast<tp::duration>(
      std::chrono::nanoseconds(static_cast<int64_t>(sum))));
}

}  // namespace

bool isTerminalRunStatus(std::string_view status) {
  return std::find(terminalRunStatuses.begin(), terminalRunStatuses.end(), status) !=
         terminalRunStatuses.end();
}

Result<int64_t> parseRunIndex(std::string_view arg) {
  auto n = scanInteger(arg);
  if (!n) {
    return fail(Error::withCause(
        fmt::format("invalid run index {}: {}", gotext::quote(arg), n.error().message()),
        n.error()));
  }
  return n;
}

Status waitForRun(const std::function<Result<workflowRun>(int64_t)>& fetch, int64_t run,
                  std::chrono::nanoseconds timeout, std::chrono::nanoseconds interval,
                  std::ostream& out, Clock& clock) {
  return waitForRun(
      fetch, run, timeout, interval, [&out](const workflowRun& r) { out << r.status << '\n'; },
      clock);
}

Status waitForRun(const std::function<Result<workflowRun>(int64_t)>& fetch, int64_t run,
                  std::chrono::nanoseconds timeout, std::chrono::nanoseconds interval,
                  const std::function<void(const workflowRun&)>& report, Clock& clock) {
  const auto deadline = addSaturating(clock.monotonic(), timeout);
  for (;;) {
    auto r = fetch(run);
    if (!r) return failWrap(fmt::format("fetching run {}", run), r.error());
    if (isTerminalRunStatus(r->status)) {
      report(*r);
      if (r->status == "success") return {};
      return fail(fmt::format("run {}: {}", run, r->status));
    }
    if (clock.monotonic() > deadline) {
      return fail(fmt::format("timed out after {} waiting for run {} (last status: {})",
                              gotext::formatDuration(timeout), run, r->status));
    }
    clock.sleep(interval);
  }
}

void addCiStatusCommand(cli::Command& root, const Environment& env) {
  struct statusFlags {
    std::string host;
    std::string repo;
    std::chrono::nanoseconds interval = std::chrono::seconds(15);
    std::chrono::nanoseconds timeout = std::chrono::hours(1);
    std::shared_ptr<jsonOutput> json;
  };
  auto flags = std::make_shared<statusFlags>();
  flags->host = settings::forgejoHost(env);
  flags->repo = settings::repo(env);
  cli::Command* ci = root.find("ci");
  cli::Command& status =
      (ci ? *ci : root)
          .add("status <run-index>", "Wait for a CI run to finish and exit with its result");
  flags->json = jsonOutput::addFlag(status, ciRunJson().names());
  status.setLong(kStatusLong)
      .setArgs(cli::ArgRule::exactly(1))
      .silenceUsageOnError()
      .stringFlag("host", &flags->host, "Forgejo hostname")
      .stringFlag("repo", &flags->repo, "repo in owner/name form")
      .durationFlag("interval", &flags->interval, "polling interval")
      .durationFlag("timeout", &flags->timeout, "maximum time to wait")
      .setAction([flags](cli::Context& ctx, const cli::Invocation& inv) -> Status {
        if (auto s = flags->json->check(inv); !s) return s;
        auto run = parseRunIndex(inv.args[0]);
        if (!run) return fail(run.error());
        auto stall = settings::httpStall(ctx.env);
        if (!stall) return fail(stall.error());
        auto token = resolveSlotToken(ctx.env, flags->host);
        if (!token) return fail(token.error());
        const forgejoClient client = newForgejoClient(flags->host, flags->repo, *token, *stall);
        auto fetch = [&client](int64_t n) { return runByIndex(client, n); };
        if (!flags->json->on()) {
          return waitForRun(fetch, *run, flags->timeout, flags->interval, ctx.out, ctx.clock);
        }
        // The finished run as JSON; the exit status stays the run's outcome.
        return waitForRun(
            fetch, *run, flags->timeout, flags->interval,
            [&](const workflowRun& r) { flags->json->write(ctx.out, ciRunJson(), r); }, ctx.clock);
      });
}

}  // namespace korvo
