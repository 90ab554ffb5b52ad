// The resolver of last resort, where no ssh program is installed: libssh's
// own reader of the configuration file. It evaluates a few Match criteria of
// its own choosing and no Match exec, so callers say that Match blocks were
// not evaluated as OpenSSH would.
#include <libssh/libssh.h>

#include <array>
#include <memory>

#include "common/text.h"
#include "profiles/ssh_config_resolve.h"

namespace profiles {
namespace {

using Session = std::unique_ptr<ssh_session_struct, decltype(&ssh_free)>;

std::string option(ssh_session s, ssh_options_e which) {
  char* value = nullptr;
  if (ssh_options_get(s, which, &value) != SSH_OK || value == nullptr) return "";
  std::string out(value);
  ssh_string_free_char(value);
  return out;
}

// The key files libssh puts in every new session (its ssh_new), written as
// it keeps them; a first entry among these means the file named none.
constexpr std::array<std::string_view, 4> kLibsshDefaultKeys = {"%d/id_ed25519", "%d/id_ecdsa", "%d/id_rsa",
                                                                 "%d/id_dsa"};

// libssh 0.10 turns "ProxyJump first,rest" into the ProxyCommand
// "ssh [-l user] [-p port] [-J rest] -W '[%h]:%p' first"; this reads that
// back, and answers "" for any other command.
std::string proxyJumpFrom(std::string_view command) {
  std::vector<std::string> words;
  for (size_t i = 0; i < command.size();) {
    size_t sp = command.find(' ', i);
    if (sp == std::string_view::npos) sp = command.size();
    if (sp > i) words.emplace_back(command.substr(i, sp - i));
    i = sp + 1;
  }
  if (words.size() < 4 || words.front() != "ssh") return "";
  std::string user, port, rest, host;
  bool forward = false;
  for (size_t i = 1; i < words.size(); ++i) {
    const std::string& w = words[i];
    const bool hasValue = i + 1 < words.size();
    if (w == "-l" && hasValue) user = words[++i];
    else if (w == "-p" && hasValue) port = words[++i];
    else if (w == "-J" && hasValue) rest = words[++i];
    else if (w == "-W" && hasValue) forward = words[++i] == "'[%h]:%p'";
    else if (i + 1 == words.size() && !w.starts_with('-')) host = w;
    else return "";
  }
  if (!forward || host.empty()) return "";
  std::string first = (user.empty() ? "" : user + "@") + host + (port.empty() ? "" : ":" + port);
  return rest.empty() ? first : first + "," + rest;
}

}  // namespace

common::Result<ResolvedHost> HostResolver::resolveWithLibssh(std::string_view host, std::string_view user,
                                                             std::int64_t port) {
  Session s(ssh_new(), ssh_free);
  if (!s) return common::Error("libssh could not make a session");
  const std::string name(host);
  if (ssh_options_set(s.get(), SSH_OPTIONS_HOST, name.c_str()) != SSH_OK) {
    return common::Error("the host name " + common::Quote(host) + " is not valid");
  }
  if (ssh_options_parse_config(s.get(), where.Path.c_str()) != SSH_OK) {
    return common::Error(std::string("libssh could not read the configuration: ") + ssh_get_error(s.get()));
  }
  if (!user.empty()) ssh_options_set(s.get(), SSH_OPTIONS_USER, std::string(user).c_str());
  if (port != 0) {
    const unsigned int p = static_cast<unsigned int>(port);
    ssh_options_set(s.get(), SSH_OPTIONS_PORT, &p);
  }
  ResolvedHost out;
  out.HostName = option(s.get(), SSH_OPTIONS_HOST);
  out.User = option(s.get(), SSH_OPTIONS_USER);
  if (out.User.empty()) out.User = LocalUserName();
  unsigned int p = 0;
  out.Port = ssh_options_get_port(s.get(), &p) == SSH_OK && p != 0 ? p : 22;
  // IdentityFile lines are put in front of the list one by one, so the
  // first key libssh answers is the last one the file names.
  std::string key = option(s.get(), SSH_OPTIONS_IDENTITY);
  bool builtIn = false;
  for (std::string_view d : kLibsshDefaultKeys) builtIn = builtIn || key == d;
  if (!key.empty() && !builtIn) out.IdentityFile = ExpandKeyPath(key, out, host, where.HomeDir);
  const std::string command = option(s.get(), SSH_OPTIONS_PROXYCOMMAND);
  out.ProxyJump = proxyJumpFrom(command);
  if (out.ProxyJump.empty()) out.ProxyCommand = command;
  if (common::EqualFold(out.ProxyCommand, "none")) out.ProxyCommand.clear();
  return out;
}

}  // namespace profiles
