// From a forge webhook to the event record the services read: which header family names
// the event, and which events become records.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/http_server.h"
#include "toolkit/dispatcher_event.h"

namespace korvo::relay {

// The record as delivered: the services' event record plus "comment_id", the forge's id of
// an "issue_comment" event's comment, which the dispatcher's reconciliation reads, and
// "workflow", the workflow file name of an "action_run" event, which the listener's
// workflow filter reads. Readers that know neither ignore them.
struct relayEvent {
  wakeupEvent record;
  int64_t CommentID = 0;
  std::string Workflow;

  bool operator==(const relayEvent&) const = default;
};

// Compact JSON: the record's members in their order, empty ones left out, then
// "comment_id" when not 0 and "workflow" when not empty.
std::string encodeEvent(const relayEvent& ev);

struct forgeHeaders {
  std::string event;     // X-*-Event of the first family present
  std::string type;      // X-*-Event-Type of the same family; the event when missing
  std::string delivery;  // X-Forgejo-Delivery, else X-Gitea-Delivery; may be empty
};

// The first of the X-Forgejo-, X-Gitea- and X-Gogs- families whose event header is present.
forgeHeaders readForgeHeaders(std::span<const http::HeaderView> headers);

struct translation {
  enum class Kind { record, ignored, invalid };
  Kind kind = Kind::ignored;
  relayEvent event;    // for record
  std::string reason;  // for invalid: what is missing
  std::string repo;    // for ignored: the payload's repository, when it names one
};

// The record for a verified webhook's event, type and raw body, which is read only for the
// members the event needs (and checked whole). A body that is not JSON is the error, with
// the JSON reader's message. Event types the services do not act on, and comment edits and
// deletions, are ignored; a body that is not an object, or a translated event without a
// repository, is invalid. Never throws.
Result<translation> translateWebhook(std::string_view event, std::string_view type,
                                     std::string_view body);

}  // namespace korvo::relay
