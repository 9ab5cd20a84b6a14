/*
 * Reads, merges and rewrites a JSON file of tokens keyed by identity, and resolves single tokens
 * from the environment and from files. Both loaders go through decodeCredentials and differ in how
 * they open the file. A save reads, merges and writes under two locks, taken in a fixed order, so
 * each save builds on the result of the one before. The resolvers try their sources in order and
 * take the first non-empty value.
 */
#include "toolkit/credentials.h"

#include <cerrno>
#include <mutex>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/files.h"
#include "platform/gotext.h"
#include "platform/json.h"
#include "toolkit/agent.h"

namespace korvo {

namespace {

// Serialises saves between threads; the file lock serialises them between processes.
std::mutex credentialsMu;

// "/a/b.json" gives "/a", "/b.json" gives "/" and a bare "b.json" gives ".", so the result can be
// handed to mkdirAll in each case.
std::string parentDir(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

Result<CredentialsMap> decodeCredentials(std::string_view text) {
  // Content after the first JSON value is ignored, and a file that holds just null is an empty
  // map.
  auto doc = json::parseFirst(text);
  if (!doc) return fail(doc.error());
  CredentialsMap out;
  if (doc->is_null()) return out;
  if (!doc->is_object())
    return fail(fmt::format("cannot unmarshal {} into a map of identities", doc->type_name()));
  for (const auto& [name, entry] : doc->items()) {
    slotCredentials c;
    if (!entry.is_null()) {
      if (!entry.is_object())
        return fail(fmt::format("cannot unmarshal {} into identity {}", entry.type_name(),
                                gotext::quote(name)));
      // Only these four members are taken over, so a later save writes the file without the
      // others. A member of the wrong type fails the whole load rather than this one identity.
      for (auto [key, field] : {std::pair{"forgejo_token", &c.ForgejoToken},
                                {"forgejo_username", &c.ForgejoUsername},
                                {"matrix_token", &c.MatrixToken},
                                {"matrix_mxid", &c.MatrixMXID}}) {
        if (auto s = json::get(entry, key, *field); !s) return fail(s.error());
      }
    }
    // A null entry is kept as an identity with four empty fields; it is written back as {}.
    out[name] = std::move(c);
  }
  return out;
}

}  // namespace

std::string credentialsPath(const Environment& env) {
  if (std::string p = env.get("KORVO_CREDENTIALS_PATH"); !p.empty()) return p;
  std::string home = env.get("HOME");
  return home.empty() ? ".config/korvo/credentials.json" : home + "/.config/korvo/credentials.json";
}

Result<CredentialsMap> loadAllCredentials(const Environment& env) {
  const std::string path = credentialsPath(env);
  auto text = files::readFile(path);
  if (!text) {
    // Only a missing file counts as empty. Were other read errors treated so, the next save would
    // replace the existing entries with its own.
    if (text.error().sysErrno() == ENOENT) return CredentialsMap{};
    return fail(text.error());
  }
  auto creds = decodeCredentials(*text);
  if (!creds) return failWrap("parsing " + path, creds.error());
  return creds;
}

Result<CredentialsMap> loadPrivateCredentials(const Environment& env) {
  const std::string path = credentialsPath(env);
  auto text = files::readPrivateFile(path);
  if (!text) return fail(text.error());
  auto creds = decodeCredentials(*text);
  if (!creds) return failWrap("parsing " + path, creds.error());
  return creds;
}

std::string encodeCredentials(const CredentialsMap& creds) {
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  for (const auto& [name, c] : creds) {
    nlohmann::ordered_json entry = nlohmann::ordered_json::object();
    if (!c.ForgejoToken.empty()) entry["forgejo_token"] = c.ForgejoToken;
    if (!c.ForgejoUsername.empty()) entry["forgejo_username"] = c.ForgejoUsername;
    if (!c.MatrixToken.empty()) entry["matrix_token"] = c.MatrixToken;
    if (!c.MatrixMXID.empty()) entry["matrix_mxid"] = c.MatrixMXID;
    doc[name] = std::move(entry);
  }
  return json::encodeIndented(doc, 2) + "\n";
}

Status saveSlotCredentials(const Environment& env, const std::string& name,
                           const std::string& forgejoToken, const std::string& forgejoUsername,
                           const std::string& matrixToken, const std::string& matrixMXID) {
  // The thread mutex is taken before the file lock, and both are held until the function returns.
  std::lock_guard guard(credentialsMu);
  const std::string path = credentialsPath(env);
  // The directory comes first: the lock file lives in it.
  if (auto s = files::mkdirAll(parentDir(path), 0700); !s) return s;
  // The lock is on a separate file because each save replaces the credentials file by a rename: a
  // lock on that file would stay with the replaced one, and the next process would lock the new
  // one beside it.
  auto lock = files::FileLock::acquire(path + ".lock");
  if (!lock) return fail(lock.error());

  // Read under the lock, so that the merge starts from the last finished save. A file that does
  // not parse ends the save here, before anything is written.
  auto creds = loadAllCredentials(env);
  if (!creds) return fail(creds.error());
  slotCredentials& entry = (*creds)[name];
  // An empty value means "leave as it is", so a field cannot be cleared through this function.
  auto merge = [](std::string& field, const std::string& value) {
    if (!value.empty()) field = value;
  };
  merge(entry.ForgejoToken, forgejoToken);
  merge(entry.ForgejoUsername, forgejoUsername);
  merge(entry.MatrixToken, matrixToken);
  merge(entry.MatrixMXID, matrixMXID);

  files::WriteOptions opts;
  opts.mode = 0600;
  // 0600 applies to a file created here; an existing file keeps the mode it has, such as 0640.
  opts.keepMode = files::KeepMode::yes;
  return files::writeFileAtomic(path, encodeCredentials(*creds), opts);
}

std::optional<slotCredentials> currentSlotCredentials(const Environment& env) {
  auto slot = currentSlotInfo(env);
  if (!slot) return std::nullopt;
  // A file that does not load gives the same answer as a slot without an entry, so
  // resolveMatrixToken goes on to MATRIX_BOT_TOKEN without reporting it.
  auto creds = loadAllCredentials(env);
  if (!creds) return std::nullopt;
  auto it = creds->find(slot->name);
  if (it == creds->end()) return std::nullopt;
  return it->second;
}

Result<std::string> resolveMatrixToken(const Environment& env) {
  if (std::string t = env.get("MATRIX_TOKEN"); !t.empty()) return t;
  if (auto c = currentSlotCredentials(env); c && !c->MatrixToken.empty()) return c->MatrixToken;
  if (std::string t = env.get("MATRIX_BOT_TOKEN"); !t.empty()) return t;
  return fail(
      "no Matrix token found; set MATRIX_TOKEN, run 'korvo matrix provision --save', or set "
      "MATRIX_BOT_TOKEN");
}

Result<std::string> resolveSourcebotToken(const Environment& env) {
  if (std::string t = env.get("SOURCEBOT_TOKEN"); !t.empty()) return t;
  if (std::string home = env.get("HOME"); !home.empty()) {
    if (auto text = files::readFile(home + "/.config/korvo/sourcebot-token")) {
      // Trimmed, because a token file usually ends in a newline; a file of white space alone
      // counts as no token.
      if (std::string t(gotext::trimSpace(*text)); !t.empty()) return t;
    }
  }
  return fail(
      "no Sourcebot token found; set SOURCEBOT_TOKEN or write token to "
      "~/.config/korvo/sourcebot-token");
}

}  // namespace korvo
