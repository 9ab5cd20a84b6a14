#include "toolkit/keycloak.h"

#include <memory>

#include <fmt/format.h>

#include "platform/process.h"

namespace korvo {

std::string shellQuote(std::string_view value) {
  // An empty value must still count as a word: with nothing after -r, the tool would take the next
  // -s as the realm.
  if (value.empty()) return "''";
  std::string out = "'";
  for (char c : value) {
    if (c == '\'') {
      // Nothing can be escaped within single quotes, so this closes the quoted run, adds an
      // escaped quote outside it and opens a new run.
      out += R"('\'')";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

namespace {

constexpr const char* kTool = "/opt/bitnami/keycloak/bin/kcadm.sh";
// Both calls must name the same file, because the login stores its session there and the creation
// reads it back.
constexpr const char* kToolConfig = "/tmp/kcadm.config";

struct keycloakAddUserFlags {
  std::string email;
  std::string firstName;
  std::string lastName;
  std::string realm = "kube";
  std::string ns = "authentication";
  std::string workload = "statefulset/keycloak";
};

// The line bash runs inside the pod. The administrator password stays in the pod: the
// variable is expanded there, in double quotes so that it stays one word.
std::string addUserShellLine(const keycloakAddUserFlags& f) {
  const std::string login = fmt::format(
      "{} config credentials --config {} --server http://localhost:8080 --realm master --user "
      "keycloak --password \"$KEYCLOAK_ADMIN_PASSWORD\"",
      kTool, kToolConfig);
  const std::string email = shellQuote(f.email);
  const std::string create = fmt::format(
      "{} create users --config {} -r {} -s email={} -s username={} -s enabled=true -s "
      "emailVerified=true -s firstName={} -s lastName={}",
      kTool, kToolConfig, shellQuote(f.realm), email, email, shellQuote(f.firstName),
      shellQuote(f.lastName));
  // A failed login skips the creation, and its exit status becomes that of the whole line.
  return login + " && " + create;
}

Status runKeycloakAddUser(const keycloakAddUserFlags& f, cli::Context& ctx, proc::Runner& runner) {
  if (f.email.empty()) return fail("--email is required");
  proc::Spec spec;
  // Namespace and workload stay unquoted because they are separate argv words that no shell
  // parses; added quotes would become part of the names.
  spec.argv = {"kubectl", "-n", f.ns, "exec", f.workload, "--", "bash", "-c", addUserShellLine(f)};
  // The tools' own messages reach the terminal as they come.
  spec.out = proc::Out::inherit;
  spec.err = proc::Err::inherit;
  // The child writes straight to the inherited stream, so text still buffered here would otherwise
  // show up after its output.
  ctx.out.flush();
  auto outcome = runner.run(spec);
  // Covers a kubectl that could not be run at all; the next check covers one that ran and exited
  // with a failure status.
  if (!outcome) return failWrap("kubectl exec failed", outcome.error());
  if (auto s = outcome->status(); !s) return failWrap("kubectl exec failed", s.error());
  ctx.out << fmt::format("user {} created in realm {}\n", f.email, f.realm);
  return {};
}

constexpr const char* kAddUserLong =
    R"(Create a Keycloak user with the given email address so that the person can log in
via Google SSO.

The user is created with emailVerified=true and no password, so it can only
authenticate through Google. The command runs kcadm.sh inside the Keycloak pod via
kubectl exec, logging in with the admin password the pod holds, so no local
credentials or port forwarding are needed.

Examples:
  korvo keycloak add-user --email jane@example.com
  korvo keycloak add-user --email jane@example.com --first-name Jane --last-name Doe)";

}  // namespace

void addKeycloakCommands(cli::Command& root) {
  cli::Command& keycloak = root.add("keycloak", "Keycloak administration utilities");
  auto f = std::make_shared<keycloakAddUserFlags>();
  keycloak
      .add("add-user", "Pre-register a Google account in Keycloak so it can log in via Google SSO")
      .setLong(kAddUserLong)
      .stringFlag("email", &f->email, "Google account email address (required)")
      .stringFlag("first-name", &f->firstName, "First name (optional)")
      .stringFlag("last-name", &f->lastName, "Last name (optional)")
      .stringFlag("realm", &f->realm, "Keycloak realm to add the user to")
      .stringFlag("namespace", &f->ns, "Kubernetes namespace of the Keycloak pod")
      .stringFlag("workload", &f->workload,
                  "Workload to exec into (e.g. statefulset/keycloak, pod/keycloak-0)")
      .setAction([f](cli::Context& ctx, const cli::Invocation&) {
        return runKeycloakAddUser(*f, ctx, ctx.processes);
      });
}

}  // namespace korvo
