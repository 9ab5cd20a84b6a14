/*
 * Runs HTTP requests concurrently on one or more threads, each driving its own libcurl multi
 * handle, and reports the outcomes through callbacks. Requests are spread by channel, queued under
 * a lane's mutex and taken up by its loop, which starts them, lets curl move the data and hands
 * over responses or errors. Callbacks run on the lane's thread with the mutex released, so they
 * may start or cancel requests, but a slow one holds up its lane's other transfers. Cancelling
 * only raises a generation count; the loop then drops the work stamped with an older one.
 */
#include "platform/http_multi.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/curl.h"
#include "platform/env.h"
#include "platform/process.h"

namespace korvo::http {

namespace {

// Easy handles kept for later requests beyond those running.
constexpr size_t kSpareHandles = 64;

struct job {
  Request request;
  std::chrono::milliseconds timeout{};
  MultiClient::Done done;
  uint64_t generation = 0;  // of cancelAll() when started
};

// Held by pointer so that its address stays fixed: curl fills transfer while the request runs, and
// finish() reads it back.
struct running {
  job j;
  std::unique_ptr<curl::Easy> easy;
  curl::Transfer transfer;
};

// One thread and its multi handle.
class lane {
 public:
  // A failed load or multiInit() does not throw: multi_ stays null and begin() fails the requests
  // through their callbacks. The thread starts last, once what it reads is set.
  explicit lane(MultiOptions options)
      : options_(options),
        load_(curl::load()),
        caFile_(processEnvironment().get("SSL_CERT_FILE")),
        caDir_(processEnvironment().get("SSL_CERT_DIR")) {
    if (load_.error.empty()) {
      multi_ = load_.api.multiInit();
      if (multi_) {
        load_.api.multiSetopt(multi_, CURLMOPT_MAXCONNECTS,
                              static_cast<long>(options_.maxIdleConnections));
      }
    }
    thread_ = std::thread([this] { loop(); });
  }

  // Raising the generation along with stop_ makes the loop's last pass cancel what is queued or
  // running before join() returns. After that no other thread uses spare_ and multi_.
  ~lane() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
      ++generation_;
    }
    wake();
    thread_.join();
    spare_.clear();
    if (multi_) load_.api.multiCleanup(multi_);
  }

  // Moves the jobs out of the caller's vector; a whole batch costs one lock and one wake-up.
  void start(std::vector<MultiClient::Job>& jobs) {
    {
      std::lock_guard lock(mu_);
      for (MultiClient::Job& j : jobs) {
        incoming_.push_back({std::move(j.request), j.timeout, std::move(j.done), generation_});
      }
    }
    wake();
  }

  // Returns without waiting for the callbacks. A job stamped 3 is cut once the count is 4, while
  // one started afterwards carries 4 and runs.
  void cancelAll() {
    {
      std::lock_guard lock(mu_);
      ++generation_;
    }
    wake();
  }

 private:
  void wake() {
    if (multi_) {
      load_.api.multiWakeup(multi_);
    } else {
      cv_.notify_one();
    }
  }

  static Error canceled(const job& j) {
    return curl::requestError(j.request.method, j.request.url,
                              {ErrorKind::other, "request canceled"});
  }

  void loop() {
    for (;;) {
      std::deque<job> jobs;
      uint64_t generation = 0;
      bool stop = false;
      {
        std::unique_lock lock(mu_);
        // With a multi handle the loop sleeps in multiPoll() instead, so that it also wakes for
        // socket activity.
        if (!multi_) {
          cv_.wait(lock, [&] { return stop_ || !incoming_.empty() || generation_ != seen_; });
        }
        // Taking the whole queue lets the callbacks below run without mu_, which start() and
        // cancelAll() lock.
        jobs.swap(incoming_);
        generation = seen_ = generation_;
        stop = stop_;
      }
      // Cutting first puts easy handles back in spare_ for the jobs begun next.
      cutBefore(generation);
      for (job& j : jobs) {
        if (j.generation < generation) {
          j.done(std::unexpected(canceled(j)));
        } else {
          begin(std::move(j));
        }
      }
      if (stop) return;
      if (!multi_) continue;
      int stillRunning = 0;
      load_.api.multiPerform(multi_, &stillRunning);
      int left = 0;
      while (CURLMsg* msg = load_.api.multiInfoRead(multi_, &left)) {
        // Both values are passed by copy, since msg is no longer valid once finish() removes the
        // handle.
        if (msg->msg == CURLMSG_DONE) finish(msg->easy_handle, msg->data.result);
      }
      {
        // Work that came in since the swap, perhaps from a callback just run, is taken up before
        // any sleep.
        std::lock_guard lock(mu_);
        if (!incoming_.empty() || generation_ != seen_) continue;
      }
      // curl shortens the wait to its own next time-out; start() and cancelAll() end it.
      load_.api.multiPoll(multi_, nullptr, 0, 1000, nullptr);
    }
  }

  // Cuts the transfers started before generation.
  void cutBefore(uint64_t generation) {
    // Collected first, because erasing from running_ inside the loop over it would invalidate the
    // iterator.
    std::vector<CURL*> cut;
    for (const auto& [handle, r] : running_) {
      if (r->j.generation < generation) cut.push_back(handle);
    }
    for (CURL* handle : cut) {
      auto it = running_.find(handle);
      std::unique_ptr<running> r = std::move(it->second);
      running_.erase(it);
      load_.api.multiRemoveHandle(multi_, handle);
      recycle(std::move(r->easy));
      r->j.done(std::unexpected(canceled(r->j)));
    }
  }

  void begin(job&& j) {
    if (!multi_) {
      const std::string why = load_.error.empty() ? "cannot create a libcurl handle" : load_.error;
      j.done(std::unexpected(
          curl::requestError(j.request.method, j.request.url, {ErrorKind::other, why})));
      return;
    }
    auto r = std::make_unique<running>();
    r->j = std::move(j);
    r->transfer.maxBody = options_.maxResponseBody;
    if (!spare_.empty()) {
      r->easy = std::move(spare_.back());
      spare_.pop_back();
    } else {
      r->easy = std::make_unique<curl::Easy>(load_.api);
    }
    const Request& req = r->j.request;
    // A POST, PUT or PATCH without a body is prepared as having an empty one; other methods have a
    // body only if the request sets it.
    const bool hasBody =
        req.body || req.method == "POST" || req.method == "PUT" || req.method == "PATCH";
    const std::string_view body = req.body ? std::string_view(*req.body) : std::string_view();
    Status ready =
        r->easy->get()
            ? r->easy->prepare(req, req.url, req.method, hasBody, body, true, r->j.timeout,
                               std::chrono::milliseconds::zero(), caFile_, caDir_, r->transfer)
            : fail("cannot create a libcurl handle");
    if (ready && load_.api.multiAddHandle(multi_, r->easy->get()) != CURLM_OK) {
      ready = fail("cannot start the transfer");
    }
    // The job never reached running_, so its callback is called here; the easy handle is destroyed
    // with r, not recycled.
    if (!ready) {
      Error e =
          curl::requestError(req.method, req.url, {ErrorKind::other, ready.error().message()});
      MultiClient::Done done = std::move(r->j.done);
      done(std::unexpected(std::move(e)));
      return;
    }
    // Keyed by the raw handle, which is what curl's completion message gives finish() to look up.
    CURL* handle = r->easy->get();
    running_.emplace(handle, std::move(r));
  }

  void finish(CURL* handle, CURLcode rc) {
    auto it = running_.find(handle);
    if (it == running_.end()) return;
    std::unique_ptr<running> r = std::move(it->second);
    running_.erase(it);
    load_.api.multiRemoveHandle(multi_, handle);
    Result<Response> out;
    if (rc == CURLE_OK) {
      // The status is not judged: a 404 that ends with CURLE_OK is delivered as a Response.
      long status = 0;
      load_.api.easyGetinfo(handle, CURLINFO_RESPONSE_CODE, &status);
      out = Response{static_cast<int>(status), std::move(r->transfer.body),
                     std::move(r->transfer.headers)};
    } else {
      curl::failure f =
          curl::describe(load_.api, handle, rc, r->easy->errorBuffer(), r->j.request.url,
                         r->j.timeout, r->j.request.connectTimeout, r->transfer);
      out = std::unexpected(curl::requestError(r->j.request.method, r->j.request.url, f));
    }
    recycle(std::move(r->easy));
    r->j.done(std::move(out));
  }

  // Takes only handles already removed from multi_. If 100 come back to an empty spare_, 64 are
  // kept and 36 destroyed.
  void recycle(std::unique_ptr<curl::Easy> easy) {
    if (spare_.size() < kSpareHandles) spare_.push_back(std::move(easy));
  }

  const MultiOptions options_;
  const curl::Load& load_;
  const std::string caFile_, caDir_;
  CURLM* multi_ = nullptr;

  std::mutex mu_;
  std::condition_variable cv_;  // without libcurl: incoming_, generation_ or stop_ changed
  std::deque<job> incoming_;    // guarded by mu_
  uint64_t generation_ = 0;     // guarded by mu_; one more with each cancelAll()
  uint64_t seen_ = 0;           // guarded by mu_; the generation the loop acted on
  bool stop_ = false;           // guarded by mu_

  // The loop's own.
  std::unordered_map<CURL*, std::unique_ptr<running>> running_;
  std::vector<std::unique_ptr<curl::Easy>> spare_;
  std::thread thread_;
};

}  // namespace

class MultiClient::Impl {
 public:
  // With threads at 0, 16 usable cores give 4 lanes and 2 give 2; an explicit count is not capped.
  // Each lane gets the full options, so maxIdleConnections applies per lane.
  explicit Impl(MultiOptions options) {
    const size_t n = options.threads ? options.threads : std::min<size_t>(proc::usableCores(), 4);
    for (size_t i = 0; i < std::max<size_t>(n, 1); ++i) {
      lanes_.push_back(std::make_unique<lane>(options));
    }
  }
  void start(std::vector<Job> jobs) {
    if (lanes_.size() == 1) {
      lanes_[0]->start(jobs);
      return;
    }
    std::vector<std::vector<Job>> by(lanes_.size());
    // One channel stays on one lane, so its callbacks do not overlap: with 4 lanes, channels 6 and
    // 10 both go to lane 2.
    for (Job& j : jobs) by[j.channel % lanes_.size()].push_back(std::move(j));
    for (size_t i = 0; i < by.size(); ++i) {
      if (!by[i].empty()) lanes_[i]->start(by[i]);
    }
  }
  void cancelAll() {
    for (auto& l : lanes_) l->cancelAll();
  }

 private:
  std::vector<std::unique_ptr<lane>> lanes_;
};

MultiClient::MultiClient(MultiOptions options) : impl_(std::make_unique<Impl>(options)) {}
// Defined where Impl is complete, as unique_ptr needs to delete it; blocks until the lanes'
// threads have ended.
MultiClient::~MultiClient() = default;

void MultiClient::start(Request request, std::chrono::milliseconds timeout, Done done,
                        uint64_t channel) {
  std::vector<Job> one;
  one.push_back({std::move(request), timeout, std::move(done), channel});
  impl_->start(std::move(one));
}

void MultiClient::start(std::vector<Job> jobs) {
  impl_->start(std::move(jobs));
}

void MultiClient::cancelAll() {
  impl_->cancelAll();
}

}  // namespace korvo::http
