// The dispatcher's /status.html in a real headless browser: what it renders for two busy
// slots and a queue, read back through the browser's DOM, and an intent holding markup that
// must show as text and never run.
#include <unistd.h>

#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/env.h"
#include "platform/files.h"
#include "platform/process.h"
#include "tests/dispatcher_fixture.h"
#include "tests/temp_dir.h"
#include "toolkit/dispatcher.h"

namespace korvo {
namespace {

using namespace std::chrono_literals;
using testing::FakeSlot;

// KORVO_CHROMIUM, else chromium (or chromium-browser) on PATH; "" when there is none.
std::string findChromium() {
  const Environment& env = processEnvironment();
  if (std::string set = env.get("KORVO_CHROMIUM"); !set.empty()) return set;
  for (const char* name : {"chromium", "chromium-browser"}) {
    if (auto p = proc::lookPath(name, env.get("PATH"))) return *p;
  }
  return "";
}

// One headless run of the browser over url with a fresh profile; what it printed.
proc::Outcome browse(const std::string& chromium, const std::filesystem::path& profile,
                     std::vector<std::string> what, const std::string& url) {
  std::vector<std::string> argv = {chromium,
                                   "--headless",
                                   "--disable-gpu",
                                   "--disable-quic",
                                   "--no-first-run",
                                   "--disable-background-networking",
                                   "--disable-component-update",
                                   "--disable-sync",
                                   "--no-proxy-server",
                                   "--user-data-dir=" + profile.string()};
  // Chromium refuses to start as root with its sandbox; nobody else goes without it.
  if (::geteuid() == 0) argv.push_back("--no-sandbox");
  argv.insert(argv.end(), what.begin(), what.end());
  argv.push_back(url);
  proc::SystemRunner runner;
  auto ran = runner.run({argv, proc::Out::capture, proc::Err::capture, {}, {}, {}, {}, 60s});
  EXPECT_TRUE(ran) << ran.error().message();
  return ran ? *ran : proc::Outcome{};
}

// The width and height in a PNG's header; {0, 0} when it is no PNG.
std::pair<uint32_t, uint32_t> pngSize(const std::string& bytes) {
  if (bytes.size() < 24 || bytes.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0) return {0, 0};
  auto be32 = [&](size_t at) {
    uint32_t v = 0;
    for (size_t i = 0; i < 4; ++i) v = v << 8 | static_cast<unsigned char>(bytes[at + i]);
    return v;
  };
  return {be32(16), be32(20)};
}

class StatusPageBrowser : public testing::DispatcherTest {
 protected:
  void SetUp() override {
    chromium_ = findChromium();
    if (chromium_.empty()) {
      if (!processEnvironment().get("KORVO_TEST_BROWSER_REQUIRED").empty()) {
        FAIL() << "no chromium on PATH (scripts/setup installs it)";
      }
      GTEST_SKIP() << "no chromium on PATH; scripts/setup installs it";
    }
  }
  void TearDown() override {
    server_.close();
    if (thread_.joinable()) thread_.join();
  }
  void serve(std::vector<SlotConfig> slots) {
    DispatcherOptions o;
    o.selfURL = "http://192.0.2.10:18081";
    o.slots = std::move(slots);
    o.commenter = forge;
    o.permissions = forge;
    o.commenterPermission = "none";
    o.logger = &log.logger();
    o.forgeURL = "https://forge.test";
    d_ = NewDispatcher(std::move(o));
    d_->Router(server_);
    ASSERT_TRUE(server_.listen("127.0.0.1", 0));
    thread_ = std::thread([this] { (void)server_.serve(); });
  }
  std::string url() const { return fmt::format("http://127.0.0.1:{}/status.html", server_.port()); }

  std::string chromium_;
  std::unique_ptr<Dispatcher> d_;
  http::Server server_;
  std::thread thread_;
};

TEST_F(StatusPageBrowser, TwoBusySlotsAndAQueueRenderAndMarkupStaysText) {
  FakeSlot s1("korvo-slot-1"), s2("korvo-slot-2");
  serve({s1.config(), s2.config()});
  d_->handleEvent(comment(11, "/claude fix the login retry"));
  d_->handleEvent(comment(12, "/claude speed up the build"));
  const std::string hostile =
      "<script>document.title='pwned'</script><img src=x onerror=\"document.title='pwned'\">";
  wakeupEvent evil = comment(13, "/claude " + hostile);
  evil.User = "<b>mallory</b>";
  d_->handleEvent(evil);
  d_->handleEvent(comment(14, "/claude and then the docs"));
  ASSERT_EQ(d_->status().totals.busy, 2);
  ASSERT_EQ(d_->status().totals.queued, 2u);

  TempDir tmp;
  const std::filesystem::path shot = tmp.path() / "status.png";
  proc::Outcome pic = browse(chromium_, tmp.path() / "profile-shot",
                             {"--window-size=1280,900", "--screenshot=" + shot.string()}, url());
  ASSERT_TRUE(pic.success()) << pic.err;
  auto png = files::readFile(shot.string());
  ASSERT_TRUE(png) << pic.err;
  EXPECT_EQ(pngSize(*png), (std::pair<uint32_t, uint32_t>{1280, 900}));
  // Kept for a person to look at when asked.
  if (std::string keep = processEnvironment().get("KORVO_TEST_SCREENSHOT"); !keep.empty()) {
    std::ofstream(keep, std::ios::binary) << *png;
  }

  proc::Outcome dom = browse(chromium_, tmp.path() / "profile-dom", {"--dump-dom"}, url());
  ASSERT_TRUE(dom.success()) << dom.err;
  const std::string& page = dom.out;
  // The scripts did not run: the title is the page's own, and the DOM has no script or
  // image element, only their text.
  EXPECT_NE(page.find("<title>korvo dispatcher</title>"), std::string::npos) << page;
  EXPECT_EQ(page.find("pwned</title>"), std::string::npos);
  EXPECT_EQ(page.find("<script"), std::string::npos) << page;
  EXPECT_EQ(page.find("<img"), std::string::npos) << page;
  EXPECT_EQ(page.find("<b>"), std::string::npos) << page;
  EXPECT_NE(page.find("&lt;script&gt;document.title='pwned'&lt;/script&gt;&lt;img src=x "
                      "onerror=\"document.title='pwned'\"&gt;"),
            std::string::npos)
      << page;
  EXPECT_NE(page.find("&lt;b&gt;mallory&lt;/b&gt;"), std::string::npos) << page;
  // Both busy slots with their issues linked to the forge, and the queue in order.
  for (auto [slot, issue] : {std::pair{"korvo-slot-1", 11}, std::pair{"korvo-slot-2", 12}}) {
    EXPECT_NE(page.find(fmt::format("<tr><td>{}</td><td class=\"busy\">busy</td><td><a "
                                    "href=\"https://forge.test/o/r/issues/{}\">o/r#{}</a></td>",
                                    slot, issue, issue)),
              std::string::npos)
        << page;
  }
  const size_t first = page.find("<a href=\"https://forge.test/o/r/issues/13\">o/r#13</a>");
  const size_t second = page.find("<a href=\"https://forge.test/o/r/issues/14\">o/r#14</a>");
  EXPECT_NE(first, std::string::npos) << page;
  EXPECT_NE(second, std::string::npos) << page;
  EXPECT_LT(first, second);
  EXPECT_NE(page.find("2 slots: 0 free, 2 busy, 0 unreachable, 0 long-running; 2 queued."),
            std::string::npos)
      << page;
  EXPECT_NE(page.find("<meta http-equiv=\"refresh\" content=\"5\">"), std::string::npos);
}

}  // namespace
}  // namespace korvo
