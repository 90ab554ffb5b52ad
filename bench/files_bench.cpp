// The helper program of bench/files_bench: the file manager's listings,
// timed inside one process the way the Files screen calls them.
//
//   remote --port P --user U --key K --dir D   connect once, then ListRemote
//                                              of D; prints the listing's
//                                              seconds (connect included,
//                                              as sftp's login is) and its
//                                              entry count
//   local --dir D                              ListLocal of D; the same
//
// Everything stays on 127.0.0.1.
#include <chrono>
#include <cstdio>
#include <map>
#include <string>

#include "files/manager.h"

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "files_bench: %s\n", what.c_str());
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) die("usage: files_bench remote|local --flag value ...");
  std::map<std::string, std::string> f;
  for (int i = 2; i + 1 < argc; i += 2) f[argv[i]] = argv[i + 1];
  std::string mode = argv[1];
  auto m = files::Manager::NewManager();
  auto start = Clock::now();
  common::Result<files::Listing> l = common::Error("unknown mode " + mode);
  if (mode == "remote") {
    sshclient::Config c;
    c.Host = "127.0.0.1";
    c.Port = std::stoll(f["--port"]);
    c.User = f["--user"];
    c.AuthMethod = "privatekey";
    c.PrivateKeyPath = f["--key"];
    c.HostKeyCheck = [](const std::string&, const std::string&, const sshclient::PublicKey&) { return common::Ok(); };
    auto home = m->Connect({}, "bench", c);
    if (!home) die(home.error().Message());
    l = m->ListRemote(f["--dir"]);
  } else if (mode == "local") {
    l = m->ListLocal(f["--dir"]);
  }
  if (!l) die(l.error().Message());
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("%.4f %zu\n", seconds, l->Entries.size());
  m->Shutdown();
  return 0;
}
