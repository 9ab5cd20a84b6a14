// The webhook relay's registration endpoint as korvo's services and commands meet it: POST
// and DELETE /register are accepted (201 "registered" and 200), and every request is
// recorded. A test scripts other answers with on().
#pragma once

#include <string_view>
#include <vector>

#include "tests/fake_server.h"

namespace korvo::testing {

class FakeRelay : public FakeServer {
 public:
  FakeRelay() {
    on("POST", "/register", FakeResponse(201, "registered", "text/plain"));
    on("DELETE", "/register", FakeResponse(200, "", "text/plain"));
  }

  // The requests made with method so far, in order.
  std::vector<RecordedRequest> requestsTo(std::string_view method) const {
    std::vector<RecordedRequest> out;
    for (RecordedRequest& r : requests()) {
      if (r.method == method) out.push_back(std::move(r));
    }
    return out;
  }
};

}  // namespace korvo::testing
