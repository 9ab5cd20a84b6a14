// Feeds request bodies to the dispatcher's POST /wakeup: whatever the bytes, the answer is
// 200 or 400 "invalid JSON", and an event that parses survives a write and a read unchanged.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/json.h"
#include "toolkit/dispatcher.h"

namespace {

// A forge that accepts every comment.
class NullForge final : public korvo::ForgejoCommenter {
 public:
  korvo::Status PostComment(const std::string&, int64_t, const std::string&) override { return {}; }
  korvo::Result<int64_t> createComment(const std::string&, int64_t, const std::string&) override {
    return 1;
  }
  korvo::Result<Comment> editComment(const std::string&, int64_t, const std::string&) override {
    return Comment::there;
  }
  korvo::Result<std::optional<std::string>> commentBody(const std::string&, int64_t) override {
    return std::string("x");
  }
  std::shared_ptr<korvo::ForgejoCommenter> withToken(const std::string&) const override {
    return std::make_shared<NullForge>();
  }
};

korvo::Logger& quietLogger() {
  static korvo::Logger logger(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  return logger;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);

  // No slots: every request is queued, so nothing leaves the process.
  korvo::DispatcherOptions options;
  options.selfURL = "http://192.0.2.1:18081";
  options.commenter = std::make_shared<NullForge>();
  options.commenterPermission = "none";
  options.logger = &quietLogger();
  korvo::Dispatcher d(options);

  korvo::http::ServerRequest req;
  req.method = "POST";
  req.path = "/wakeup";
  req.body = body.substr(0, 65536);
  req.bodyTruncated = body.size() > 65536;
  korvo::http::ServerResponse res;
  d.HandleWakeup(req, res);
  if (res.status != 200 && !(res.status == 400 && res.body == "invalid JSON\n")) __builtin_trap();

  auto ev = korvo::parseWakeupEvent(req.body);
  if (ev.has_value() != (res.status == 200)) __builtin_trap();
  if (ev) {
    auto again = korvo::parseWakeupEvent(korvo::json::encode(korvo::toJSON(*ev)));
    if (!again || !(*again == *ev)) __builtin_trap();
    if (auto cmd = korvo::parseClaudeCommand(ev->Comment);
        cmd && cmd->intent.find('\n') != std::string::npos) {
      __builtin_trap();
    }
    (void)korvo::parseMatrixCommand(ev->Comment);
  }
  (void)korvo::broadcastPayload(req.body);
  return 0;
}
