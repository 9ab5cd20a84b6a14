// The korvo HTTP server with two small routes, for bench/http_server.sh.
// Usage: korvo_http_bench PORT [MAX-CONNECTIONS]
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>

#include "platform/http_server.h"

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: korvo_http_bench PORT [MAX-CONNECTIONS]\n");
    return 2;
  }
  korvo::http::ServerOptions options;
  if (argc == 3) {
    options.maxConnections = std::strtoul(argv[2], nullptr, 10);
    // The idle-connection load comes from one address.
    options.maxConnectionsPerPeer = options.maxConnections;
    // Room for that many descriptors, as far as the hard limit allows.
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
  }
  korvo::http::Server server(options);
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
