/*
 * Derives a slot's name and port from a directory path and assembles the `agent` command group.
 * currentSlotInfo chooses the working directory, and slotInfoFromPath climbs from it until a
 * directory name yields a usable number, which it adds to kSlotPortBase. The climb is purely
 * lexical; only workingDirectory asks the file system. Whether the result is a real TCP port is
 * checked separately by checkSlotPort, which slot-info calls before it prints.
 */
#include "toolkit/agent.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <memory>
#include <optional>
#include <ostream>
#include <vector>

#include <fmt/format.h>

#include "platform/url.h"

namespace korvo {

namespace {

constexpr std::string_view kSlotPrefix = "korvo-slot-";

// Go's filepath.Base: the last element, trailing slashes ignored; "/" for the root.
std::string_view baseName(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p == "/") return p;
  size_t slash = p.rfind('/');
  return slash == std::string_view::npos ? p : p.substr(slash + 1);
}

// Lexical cleaning of an absolute or relative path: no "//", ".", or resolvable "..".
std::string cleanPath(std::string_view p) {
  const bool rooted = !p.empty() && p[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view part = p.substr(i, j - i);
    if (part.empty() || part == ".") {
    } else if (part == "..") {
      // ".." removes the element before it. With none left, a rooted path drops it and a relative
      // one keeps it: "/a/../../b" gives "/b", "a/../../b" gives "../b".
      if (!parts.empty() && parts.back() != "..")
        parts.pop_back();
      else if (!rooted)
        parts.push_back(part);
    } else {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

// Go's filepath.Dir: everything but the last element, cleaned.
std::string dirName(std::string_view p) {
  size_t slash = p.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // The slash is kept so that the parent of "/a" is "/" and not an empty path. A trailing slash
  // only loses itself: "/a/b/" gives "/a/b".
  return cleanPath(p.substr(0, slash + 1));
}

// The slot number of a directory name: "korvo-slot-" exactly, then a decimal number read
// like a scanner reads %d (leading blanks and a sign accepted, trailing text ignored).
std::optional<int64_t> slotNumber(std::string_view name) {
  if (!name.starts_with(kSlotPrefix)) return std::nullopt;
  std::string_view rest = name.substr(kSlotPrefix.size());
  size_t i = 0;
  while (i < rest.size() && rest[i] != '\n' && std::isspace(static_cast<unsigned char>(rest[i])))
    ++i;
  bool negative = false;
  if (i < rest.size() && (rest[i] == '+' || rest[i] == '-')) negative = rest[i++] == '-';
  size_t start = i;
  __int128 value = 0;
  while (i < rest.size() && std::isdigit(static_cast<unsigned char>(rest[i]))) {
    value = value * 10 + (rest[i] - '0');
    // Checked at each digit, so a long run of digits cannot overflow the 128-bit value. One above
    // INT64_MAX is let through because it is valid after a minus sign; the check below refuses it
    // without one.
    if (value > static_cast<__int128>(INT64_MAX) + 1) return std::nullopt;
    ++i;
  }
  if (i == start) return std::nullopt;
  if (negative) value = -value;
  if (value > INT64_MAX || value < INT64_MIN) return std::nullopt;
  return static_cast<int64_t>(value);
}

Result<std::string> workingDirectory(const Environment& env) {
  std::string pwd = env.get("PWD");
  if (!pwd.empty() && pwd[0] == '/') {
    struct stat a, b;
    // PWD may be out of date, so it counts only when it has the same device and inode as ".". It
    // is then returned as written, keeping symbolic link names that getcwd would resolve.
    if (::stat(pwd.c_str(), &a) == 0 && ::stat(".", &b) == 0 && a.st_dev == b.st_dev &&
        a.st_ino == b.st_ino)
      return pwd;
  }
  std::string buf(PATH_MAX, '\0');
  if (!::getcwd(buf.data(), buf.size())) {
    return failWrap("getting working directory", Error::fromErrno("getwd", "", errno));
  }
  // Cuts the buffer at the terminating NUL; otherwise the path would carry the padding up to
  // PATH_MAX.
  buf.resize(std::char_traits<char>::length(buf.c_str()));
  return buf;
}

constexpr const char* kSlotInfoLong =
    R"HELP(Print the slot name and wakeup listener port for the current worktree.

Agent slots are git worktrees named korvo-slot-N. The slot name is the worktree
directory's own name (the nearest enclosing korvo-slot-N directory counts), and the
slot's wakeup listener port follows from N alone: port = 19998 + N, so slot 1 = 19999,
slot 2 = 20000, slot 3 = 20001, and so on.

It prints two lines, both valid shell assignments:

  slot=korvo-slot-3
  port=20001

At the start of an agent session:

  eval "$(korvo agent slot-info)"
  curl -s http://127.0.0.1:$port/pending   # events that arrived while no session ran
  korvo agent wakeup --all &               # start the wakeup listener in the background)HELP";

}  // namespace

Result<SlotInfo> slotInfoFromPath(std::string_view path) {
  std::string p(path);
  for (;;) {
    // The upper bound keeps the addition from overflowing. A name that fails, such as
    // korvo-slot-0, does not stop the search. From "/w/korvo-slot-2/src", "src" has no number,
    // then the parent gives 2 and port 2 + 19998 = 20000.
    if (auto n = slotNumber(baseName(p)); n && *n >= 1 && *n <= INT64_MAX - kSlotPortBase) {
      return SlotInfo{std::string(baseName(p)), *n + kSlotPortBase};
    }
    std::string parent = dirName(p);
    // "/" and "." are their own parents, so the climb ends there for rooted and relative paths
    // alike.
    if (parent == p) break;
    p = std::move(parent);
  }
  return fail(fmt::format("not inside a korvo-slot-N worktree (current path: {})", path));
}

Status checkSlotPort(const SlotInfo& slot) {
  if (auto st = checkPort("port", slot.port); !st) return failWrap("slot " + slot.name, st.error());
  return {};
}

Result<SlotInfo> currentSlotInfo(const Environment& env) {
  auto dir = workingDirectory(env);
  if (!dir) return fail(dir.error());
  return slotInfoFromPath(*dir);
}

void addAgentCommands(cli::Command& root, const Environment& env) {
  cli::Command& agent =
      root.add("agent", "Agent session utilities (relay registration, wakeup listener)");
  addWakeupCommand(agent, env);
  addRegisterCommands(agent, env);

  agent.add("slot-info", "Print the slot name and wakeup listener port for the current worktree")
      .setLong(kSlotInfoLong)
      .setAction([](cli::Context& ctx, const cli::Invocation&) -> Status {
        auto info = currentSlotInfo(ctx.env);
        if (!info) return fail(info.error());
        // Checked before any output, so a shell that evaluates the result gets both assignments or
        // none.
        if (auto st = checkSlotPort(*info); !st) return st;
        ctx.out << "slot=" << info->name << "\nport=" << info->port << "\n";
        return {};
      });
  addNotifyCommands(agent);
  addRelayCallCommand(agent);
}

}  // namespace korvo
