// `korvo agent done` and `korvo agent opened-pr`: a slot's notices to the dispatcher.
#include <memory>
#include <ostream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/gotext.h"
#include "platform/http_client.h"
#include "platform/json.h"
#include "toolkit/agent.h"
#include "toolkit/settings.h"
#include "toolkit/wire.h"

namespace korvo {

namespace {

// Carries a slot's notices to the dispatcher as JSON POSTs. Each command's action settles the slot
// name, from its flag or else from the working directory, takes the shared secret from the
// environment, and goes through postNotice, which signs, sends and judges the answer. postNotice
// also reports whether an error arose before any answer came, because opened-pr words such errors
// differently from a refusal by the dispatcher.
struct notifyFlags {
  std::string slot;
  std::string dispatcherURL = settings::localDispatcherURL();
};

// A name given by flag is used as it stands, without a check of its form. An empty one counts as
// not given.
Result<std::string> slotName(const notifyFlags& f, const Environment& env) {
  if (!f.slot.empty()) return f.slot;
  auto info = currentSlotInfo(env);
  if (!info) return failWrap("--slot not set and could not auto-detect from path", info.error());
  return info->name;
}

// POSTs a notice to the dispatcher, signed when the secret is on, with no time limit:
// transport (and signing) errors as they come, a status of 300 or more as
// "HTTP <status>: <body>".
Status postNotice(const std::string& url, const nlohmann::ordered_json& notice,
                  const wire::SharedSecret& secret, bool* transportFailed) {
  // Encoded once, because the signature covers these bytes: the string that is signed must be the
  // string that is sent.
  const std::string body = json::encode(notice);
  auto signature = secret.sign("POST", url, body);
  if (!signature) {
    *transportFailed = true;
    return fail(signature.error());
  }
  const http::Client client;
  auto res = client.post(url, "application/json", body, *signature);
  if (!res) {
    *transportFailed = true;
    return fail(res.error());
  }
  // transportFailed is left untouched here, so callers must start it as false. An unfollowed
  // redirect, such as 302, counts as an error too.
  if (res->status >= 300)
    return fail(Error::status(res->status, fmt::format("HTTP {}: {}", res->status, res->body)));
  return {};
}

// The long helps; "{url}" stands for the default dispatcher URL.
constexpr const char* kDoneLong =
    R"HELP(Signal the dispatcher that this slot has finished its assigned work. The
dispatcher marks the slot free, making it available for the next assignment (and
hands it the oldest queued request, if any).

The slot name is found from the worktree path (korvo-slot-N); --slot overrides it.
An agent calls this when it has finished its assigned work.

Examples:
  korvo agent done
  korvo agent done --dispatcher-url {url})HELP";

constexpr const char* kOpenedPRLong =
    R"HELP(Tell the dispatcher which pull request this slot just opened. The dispatcher
records the number, so that follow-up "/claude" comments on that pull request are
routed back to this slot rather than to an arbitrary free slot.

Call it right after creating the pull request with tea or `korvo pr create`.
The slot name is found from the worktree path (korvo-slot-N); --slot overrides it.

Examples:
  korvo agent opened-pr 180
  korvo agent opened-pr 180 --dispatcher-url {url})HELP";

}  // namespace

Status notifyDispatcherDone(const std::string& dispatcherURL, const std::string& slot,
                            const wire::SharedSecret& secret) {
  bool transportFailed = false;
  // The path is simply appended, so a base URL ending in a slash would give "//slot/free". The
  // flag goes unread, since both kinds of error are returned alike.
  return postNotice(dispatcherURL + "/slot/free", nlohmann::ordered_json{{"slot", slot}}, secret,
                    &transportFailed);
}

// Works in two steps: it collects the longest prefix that looks like an integer into tok, then has
// parseInt turn that into a value. So "180abc" gives 180, "0x1F" gives 31 and "010" gives 8.
std::optional<int64_t> scanInteger(std::string_view text) {
  text = gotext::trimSpace(text);
  size_t i = 0;
  // The token a scanner accepts: sign, base prefix, then digits of the base and underscores.
  std::string tok;
  auto peek = [&](std::string_view set) {
    return i < text.size() && set.find(text[i]) != std::string_view::npos;
  };
  // Takes at most one character, and moves on only when it matches.
  auto accept = [&](std::string_view set) {
    if (!peek(set)) return false;
    tok += text[i++];
    return true;
  };
  accept("+-");
  std::string_view digits = "0123456789_";
  bool haveDigits = false;
  // A leading zero is already a digit, so "0" alone is a number. It also narrows the digits that
  // may follow: "08" stops before the 8 and gives 0.
  if (accept("0")) {
    haveDigits = true;
    if (accept("bB")) {
      digits = "01_";
    } else if (accept("oO")) {
      digits = "01234567_";
    } else if (accept("xX")) {
      digits = "0123456789aAbBcCdDeEfF_";
    } else {
      digits = "01234567_";
    }
  }
  // When no zero was read, this call also consumes the first digit, so the condition has a side
  // effect. Text such as "abc" or a lone "-" ends here.
  if (!haveDigits && !accept(digits)) return std::nullopt;
  while (accept(digits)) {
  }

  // tok still has its sign and base prefix, from which the base is read.
  auto value = gotext::parseInt(tok);
  if (!value) return std::nullopt;
  return *value;
}

void addNotifyCommands(cli::Command& agent) {
  // The flags are bound by address and filled in after this function returns. The copy of the
  // pointer held by the action keeps them alive until then.
  auto done = std::make_shared<notifyFlags>();
  agent.add("done", "Signal the dispatcher that this slot has finished its assigned work")
      .setLong(fmt::format(fmt::runtime(kDoneLong), fmt::arg("url", done->dispatcherURL)))
      .stringFlag("slot", &done->slot, "slot name (default: auto-detected from worktree path)")
      .stringFlag("dispatcher-url", &done->dispatcherURL, "dispatcher base URL")
      .setAction([done](cli::Context& ctx, const cli::Invocation&) -> Status {
        auto slot = slotName(*done, ctx.env);
        if (!slot) return fail(slot.error());
        if (auto st = notifyDispatcherDone(done->dispatcherURL, *slot,
                                           wire::SharedSecret::fromEnvironment(ctx.env));
            !st) {
          return failWrap("notifying dispatcher", st.error());
        }
        // Reached only when the dispatcher answered with a status below 300.
        ctx.out << fmt::format("slot {} marked free\n", *slot);
        return {};
      });

  auto opened = std::make_shared<notifyFlags>();
  agent.add("opened-pr <pr>", "Tell the dispatcher which PR this slot just opened")
      .setLong(fmt::format(fmt::runtime(kOpenedPRLong), fmt::arg("url", opened->dispatcherURL)))
      .setArgs(cli::ArgRule::exactly(1))
      .stringFlag("slot", &opened->slot, "slot name (default: auto-detected from worktree path)")
      .stringFlag("dispatcher-url", &opened->dispatcherURL, "dispatcher base URL")
      .setAction([opened](cli::Context& ctx, const cli::Invocation& inv) -> Status {
        auto slot = slotName(*opened, ctx.env);
        if (!slot) return fail(slot.error());
        std::optional<int64_t> pr = scanInteger(inv.args[0]);
        // Zero can be scanned but is refused here, as is "08", which scans as 0. The message
        // quotes the argument as typed.
        if (!pr || *pr < 1) {
          return fail(
              fmt::format("pr must be a positive integer, got {}", gotext::quote(inv.args[0])));
        }
        bool transportFailed = false;
        auto st = postNotice(opened->dispatcherURL + "/slot/opened-pr",
                             nlohmann::ordered_json{{"pr", *pr}, {"slot", *slot}},
                             wire::SharedSecret::fromEnvironment(ctx.env), &transportFailed);
        // A refusal by the dispatcher keeps its bare "HTTP <status>: <body>" text, whereas done
        // puts its context before both kinds of error.
        if (!st) {
          // Only a transport failure is put in the dispatcher's context.
          return transportFailed ? failWrap("notifying dispatcher", st.error()) : st;
        }
        ctx.out << fmt::format("slot {} recorded opened PR #{}\n", *slot, *pr);
        return {};
      });
}

}  // namespace korvo
