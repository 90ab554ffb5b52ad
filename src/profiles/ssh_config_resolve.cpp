/*
 * Finds out what OpenSSH makes of a host by running "ssh -G" and reading the settings it prints.
 * HostResolver::Resolve turns away unusable names and then goes to ssh or libssh according to
 * Kind(). The ssh path fills a ResolvedHost from settingLines and compares its key files with
 * those of defaultIdentities, to tell a key the user named from a built-in one. That default list
 * is asked for once and kept in the resolver without a lock, so a resolver serves one caller at a
 * time. ParseProxyJump and ExpandKeyPath interpret the values that need more than copying.
 */
#include "profiles/ssh_config_resolve.h"

#include <cstdlib>

#include "common/fs_path.h"
#include "common/text.h"
#include "platform/paths.h"
#include "platform/process.h"

namespace profiles {
namespace {

// A numeric port, or 0 when text is none in 1..65535.
std::int64_t portNumber(std::string_view text) {
  // Five digits at most keep v at 99999 or less, so it cannot overflow. "65536" passes this test
  // and becomes 0 at the end.
  if (text.empty() || text.size() > 5) return 0;
  std::int64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    v = v * 10 + (c - '0');
  }
  return v >= 1 && v <= 65535 ? v : 0;
}

// The message of a failed ssh run: its error output without blank lines,
// or its exit code when it said nothing.
std::string sshMessage(const platform::ProgramOutput& run) {
  std::string text(common::TrimSpace(run.err));
  if (text.empty()) return "ssh ended with exit code " + std::to_string(run.exitCode);
  return common::ReplaceAll(text, "\r\n", "\n");
}

// The "keyword value" lines `ssh -G` prints, one setting each, keywords in
// lower case; a keyword such as identityfile may come several times.
std::vector<std::pair<std::string_view, std::string>> settingLines(std::string_view text) {
  // The keywords are views into text, which must outlive the result; the values are copies that
  // callers may move from.
  std::vector<std::pair<std::string_view, std::string>> out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = common::TrimSpace(text.substr(0, nl));
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    size_t sp = line.find(' ');
    // Splitting at the first space keeps later ones in the value, as in a key path with blanks. A
    // line without a space is dropped.
    if (sp != std::string_view::npos) out.emplace_back(line.substr(0, sp), common::TrimSpace(line.substr(sp + 1)));
  }
  return out;
}

}  // namespace

std::string_view ResolverName(ResolverKind kind) { return kind == ResolverKind::OpenSSH ? "ssh" : "libssh"; }

// Hops come back in the order written, the first being the one reached first. An empty value or
// "none" is no error and gives an empty list.
common::Result<std::vector<JumpHop>> ParseProxyJump(std::string_view value) {
  std::vector<JumpHop> hops;
  value = common::TrimSpace(value);
  if (value.empty() || common::EqualFold(value, "none")) return hops;
  while (true) {
    size_t comma = value.find(',');
    std::string_view hop = common::TrimSpace(value.substr(0, comma));
    // Taken before anything is stripped, so that errors show the hop as it was written.
    const std::string quoted = common::Quote(hop);
    if (hop.starts_with("ssh://")) hop.remove_prefix(6);
    JumpHop h;
    // The last "@" divides user from host, so "a@b@gw" gives the user "a@b" and the host "gw".
    if (size_t at = hop.rfind('@'); at != std::string_view::npos) {
      h.User = std::string(hop.substr(0, at));
      hop.remove_prefix(at + 1);
    }
    // "[::1]:2222" or "host:2222"; a bare IPv6 address has more than one ":".
    std::string_view host = hop;
    std::string_view port;
    if (hop.starts_with('[')) {
      size_t close = hop.find(']');
      if (close == std::string_view::npos) return common::Error("the jump host " + quoted + " is not valid");
      // For "[::1]:2222" the host is "::1" and after is ":2222", which gives the port "2222".
      host = hop.substr(1, close - 1);
      std::string_view after = hop.substr(close + 1);
      if (!after.empty()) {
        if (!after.starts_with(':')) return common::Error("the jump host " + quoted + " is not valid");
        port = after.substr(1);
      }
    } else if (size_t colon = hop.find(':'); colon != std::string_view::npos && hop.find(':', colon + 1) == std::string_view::npos) {
      host = hop.substr(0, colon);
      port = hop.substr(colon + 1);
    }
    // A hop without a port, or one ending in a bare ":", leaves h.Port at its default.
    if (!port.empty()) {
      h.Port = portNumber(port);
      if (h.Port == 0) return common::Error("the jump host " + quoted + " has no valid port");
    }
    // Also catches the empty hop in "a,,b" or after a trailing comma. A leading "-" is refused
    // because ssh would read such a host as an option.
    if (host.empty() || host.front() == '-') return common::Error("the jump host " + quoted + " is not valid");
    h.Host = std::string(host);
    hops.push_back(std::move(h));
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return hops;
}

ConfigLocation DefaultConfigLocation() {
  ConfigLocation where;
  where.HomeDir = platform::HomeDir();
  if (!where.HomeDir.empty()) {
    where.SSHDir = common::Utf8FromPath(common::PathFromUtf8(where.HomeDir) / ".ssh");
    where.Path = common::Utf8FromPath(common::PathFromUtf8(where.SSHDir) / "config");
  }
  // Only Path is replaced. SSHDir stays the folder in the home directory, so relative Includes are
  // still looked up there, and Explicit makes resolveWithSSH name the file with -F.
  if (const char* other = std::getenv("ZEVRIN_SSH_CONFIG"); other != nullptr && *other != '\0') {
    where.Path = other;
    where.Explicit = true;
  }
  return where;
}

// The first variable that is set and not empty wins; the result is "" when there is none.
std::string LocalUserName() {
  for (const char* name : {"USER", "LOGNAME", "USERNAME"}) {
    if (const char* v = std::getenv(name); v != nullptr && *v != '\0') return v;
  }
  return "";
}

// host must already hold its final HostName, User and Port. With the home "/home/ann", the host
// name "db1" and the user "ann", "%d/.ssh/%h_%r" becomes "/home/ann/.ssh/db1_ann". %n gives the
// name as it was asked for, %h the one it resolved to.
std::string ExpandKeyPath(std::string_view path, const ResolvedHost& host, std::string_view original,
                          const std::string& homeDir) {
  std::string out;
  if (path == "~" || path.starts_with("~/") || path.starts_with("~\\")) {
    out = homeDir;
    // Only the "~" goes; the slash after it stays and joins homeDir to the rest.
    path.remove_prefix(1);
  }
  for (size_t i = 0; i < path.size(); ++i) {
    // A "%" at the very end has no letter to go with it and is kept as it is.
    if (path[i] != '%' || i + 1 == path.size()) {
      out += path[i];
      continue;
    }
    const char t = path[++i];
    switch (t) {
      case '%': out += '%'; break;
      case 'd': out += homeDir; break;
      case 'u': out += LocalUserName(); break;
      case 'h': out += host.HostName; break;
      case 'r': out += host.User; break;
      case 'p': out += std::to_string(host.Port); break;
      case 'n': out += original; break;
      // Unknown tokens stay as written instead of failing the host.
      default:
        out += '%';
        out += t;
    }
  }
  return out;
}

HostResolver::HostResolver(ConfigLocation w, std::string program) : where(std::move(w)), sshProgram(std::move(program)) {}

common::Result<ResolvedHost> HostResolver::Resolve(std::string_view host, std::string_view user, std::int64_t port) {
  if (host.empty() || host.front() == '-') return common::Error("the host name " + common::Quote(host) + " is not valid");
  if (Kind() == ResolverKind::OpenSSH) return resolveWithSSH(host, user, port);
  return resolveWithLibssh(host, user, port);
}

// Only a successful answer is kept; after a failure the next call asks ssh again.
common::Result<std::vector<std::string>> HostResolver::defaultIdentities() {
  if (defaults) return *defaults;
  // With no configuration at all ("-F none") ssh lists exactly its built-in
  // key files; a host whose list is that one names no key of its own. The
  // list depends on the ssh version, so it is asked rather than written here.
  auto run = platform::RunProgram(sshProgram, {"-T", "-F", "none", "-G", "zevrin-default-keys"}, kResolveLimit);
  if (!run) return common::Wrap(std::move(run).error(), "ask ssh for its default keys");
  if (run->exitCode != 0) return common::Error("ask ssh for its default keys: " + sshMessage(*run));
  std::vector<std::string> list;
  for (auto& [key, value] : settingLines(run->out)) {
    if (key == "identityfile") list.push_back(std::move(value));
  }
  defaults = list;
  return list;
}

common::Result<ResolvedHost> HostResolver::resolveWithSSH(std::string_view host, std::string_view user,
                                                          std::int64_t port) {
  // -G makes ssh print the settings for the host and exit without connecting.
  std::vector<std::string> args{"-T", "-G"};
  // Without -F, ssh reads its usual files, the system-wide one included; with it, only the named
  // file.
  if (where.Explicit) args.insert(args.end(), {"-F", where.Path});
  if (!user.empty()) args.insert(args.end(), {"-l", std::string(user)});
  if (port != 0) args.insert(args.end(), {"-p", std::to_string(port)});
  args.emplace_back(host);
  auto run = platform::RunProgram(sshProgram, args, kResolveLimit);
  // A timeout gets a message of its own; other failures to run ssh are passed on as they are.
  if (!run && run.error().Is<common::DeadlineExceededError>()) {
    return common::Error("ssh did not resolve it within " + std::to_string(kResolveLimit.count()) + " seconds");
  }
  if (!run) return std::move(run).error();
  if (run->exitCode != 0) return common::Error(sshMessage(*run));

  ResolvedHost out;
  std::vector<std::string> identities;
  for (auto& [key, value] : settingLines(run->out)) {
    if (key == "hostname") out.HostName = std::move(value);
    else if (key == "port") out.Port = portNumber(value);
    else if (key == "user") out.User = std::move(value);
    else if (key == "identityfile") identities.push_back(std::move(value));
    else if (key == "proxyjump") out.ProxyJump = std::move(value);
    else if (key == "proxycommand") out.ProxyCommand = std::move(value);
  }
  if (common::EqualFold(out.ProxyCommand, "none")) out.ProxyCommand.clear();
  if (common::EqualFold(out.ProxyJump, "none")) out.ProxyJump.clear();
  // Fails the host when ssh cannot list its defaults, since a key of the user's could not be told
  // from a built-in one.
  auto builtIn = defaultIdentities();
  if (!builtIn) return std::move(builtIn).error();
  // The lists are compared whole and in order. Only the first key is taken, as a profile holds
  // one, and it is expanded after the loop because its tokens need the host name, user and port,
  // which ssh may print in any order.
  if (!identities.empty() && identities != *builtIn) {
    out.IdentityFile = ExpandKeyPath(identities.front(), out, host, where.HomeDir);
  }
  return out;
}

}  // namespace profiles
