// The korvo HTTP server with two small routes, for bench/http_server.sh.
// Usage: korvo_http_bench PORT
#include <cstdio>
#include <cstdlib>

#include "platform/http_server.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: korvo_http_bench PORT\n");
    return 2;
  }
  korvo::http::Server server;
  server.handle("/healthz", 0,
                [](const korvo::http::ServerRequest&, korvo::http::ServerResponse& res) {
                  res.send(200, "text/plain", "korvo-slot-1");
                });
  server.handle("/wakeup", 1 << 20,
                [](const korvo::http::ServerRequest& req, korvo::http::ServerResponse& res) {
                  if (!korvo::http::allowMethod(req, res, "POST")) return;
                  if (req.bodyTruncated) return res.error(413, "body too large");
                  res.send(202, "application/json", R"({"queued":false})");
                });
  if (auto s = server.listen("127.0.0.1", std::atoi(argv[1])); !s) {
    std::fprintf(stderr, "%s\n", s.error().message().c_str());
    return 1;
  }
  auto s = server.serve();
  return s ? 0 : 1;
}
