// Delivery latency of a running relay, for bench/relay.sh: N targets on loopback register
// for a repository, then signed webhooks go to the relay one at a time, at a steady pace,
// and each target notes when each event reached it. Latency is from sending the webhook to
// the target's handler, over every event and target.
// With a number of hanging targets, that many more registrations name a socket whose
// connections the kernel accepts and nobody answers, beside the answering ones; the latency
// is still that of the answering targets.
// Usage: korvo_relay_bench RELAY_PORT SECRET BODY_FILE REPO [targets] [webhooks] [interval_ms]
//        [hanging]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "platform/hmac.h"
#include "platform/http_client.h"
#include "platform/http_server.h"

namespace {

using Clock = std::chrono::steady_clock;

// Shared by the threads of all target servers and by main, which sleeps on cv until enough has
// come in. total is the sum of the sizes of all vectors in byDelivery, kept apart so that the wait
// needs no walk through the map.
struct arrivals {
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, std::vector<Clock::time_point>> byDelivery;  // guarded by mu
  size_t total = 0;                                                  // guarded by mu
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr,
                 "usage: korvo_relay_bench RELAY_PORT SECRET BODY_FILE REPO [targets] [webhooks] "
                 "[interval_ms] [hanging]\n");
    return 2;
  }
  const int relayPort = std::atoi(argv[1]);
  const std::string secret = argv[2];
  std::ifstream in(argv[3], std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string body = ss.str();
  const std::string repo = argv[4];
  const int targets = argc > 5 ? std::atoi(argv[5]) : 50;
  const int webhooks = argc > 6 ? std::atoi(argv[6]) : 400;
  const auto interval = std::chrono::milliseconds(argc > 7 ? std::atoi(argv[7]) : 20);
  const int hanging = argc > 8 ? std::atoi(argv[8]) : 0;
  const std::string relay = fmt::format("http://127.0.0.1:{}", relayPort);
  const korvo::http::Client client(std::chrono::seconds(10));

  arrivals got;
  std::vector<std::unique_ptr<korvo::http::Server>> servers;
  std::vector<std::thread> serving;
  for (int i = 0; i < targets; ++i) {
    auto s = std::make_unique<korvo::http::Server>();
    s->handle("/wakeup", 1 << 20,
              [&got](const korvo::http::ServerRequest& req, korvo::http::ServerResponse&) {
                const auto now = Clock::now();
                std::lock_guard lock(got.mu);
                got.byDelivery[std::string(req.header("X-Korvo-Delivery"))].push_back(now);
                ++got.total;
                got.cv.notify_all();
              });
    if (auto st = s->listen("127.0.0.1", 0); !st) {
      std::fprintf(stderr, "%s\n", st.error().message().c_str());
      return 1;
    }
    korvo::http::Server* raw = s.get();
    serving.emplace_back([raw] { (void)raw->serve(); });
    auto r = client.post(
        relay + "/register", "application/json",
        fmt::format(R"({{"repo":"{}","url":"http://127.0.0.1:{}/wakeup"}})", repo, raw->port()));
    if (!r || r->status != 200) {
      std::fprintf(stderr, "register: %s\n", r ? r->body.c_str() : r.error().message().c_str());
      return 1;
    }
    servers.push_back(std::move(s));
  }

  // Never accepted: connections complete in the kernel's queue and stay unanswered.
  const int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(silent, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(silent, 4096) != 0 ||
      ::getsockname(silent, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::perror("silent socket");
    return 1;
  }
  for (int i = 0; i < hanging; ++i) {
    auto r = client.post(relay + "/register", "application/json",
                         fmt::format(R"({{"repo":"{}","url":"http://127.0.0.1:{}/hang/{}"}})", repo,
                                     ntohs(addr.sin_port), i));
    if (!r || r->status != 200) {
      std::fprintf(stderr, "register: %s\n", r ? r->body.c_str() : r.error().message().c_str());
      return 1;
    }
  }

  const std::string signature = korvo::hmac::sha256Hex(secret, body).value();
  std::map<std::string, Clock::time_point> sent;
  for (int i = 0; i < webhooks; ++i) {
    const std::string id = fmt::format("bench-{}", i);
    korvo::http::Request req{"POST",
                             relay + "/hooks/forge",
                             {{"Content-Type", "application/json"},
                              {"X-Gitea-Event", "issue_comment"},
                              {"X-Gitea-Event-Type", "issue_comment"},
                              {"X-Gitea-Delivery", id},
                              {"X-Gitea-Signature", signature}},
                             body};
    const auto t0 = Clock::now();
    {
      std::lock_guard lock(got.mu);
      sent[id] = t0;
    }
    auto r = client.send(req);
    if (!r || r->status != 200) {
      std::fprintf(stderr, "webhook: %s\n", r ? r->body.c_str() : r.error().message().c_str());
      return 1;
    }
    std::this_thread::sleep_until(t0 + interval);
  }

  const size_t want = static_cast<size_t>(targets) * static_cast<size_t>(webhooks);
  std::vector<double> ms;
  {
    std::unique_lock lock(got.mu);
    got.cv.wait_for(lock, std::chrono::seconds(60), [&] { return got.total >= want; });
    for (const auto& [id, times] : got.byDelivery) {
      auto it = sent.find(id);
      if (it == sent.end()) continue;
      for (Clock::time_point t : times) {
        ms.push_back(std::chrono::duration<double, std::milli>(t - it->second).count());
      }
    }
  }
  for (auto& s : servers) s->close();
  for (std::thread& t : serving) t.join();
  if (ms.empty()) {
    std::fprintf(stderr, "no deliveries arrived\n");
    return 1;
  }
  std::sort(ms.begin(), ms.end());
  auto pct = [&](double p) {
    return ms[std::min(ms.size() - 1, static_cast<size_t>(p * ms.size()))];
  };
  std::printf("deliveries %zu of %zu   p50 %.2f ms   p99 %.2f ms   max %.2f ms\n", ms.size(), want,
              pct(0.50), pct(0.99), ms.back());
  return ms.size() == want ? 0 : 1;
}
