// The helper program of bench/transfer_bench: one upload or download
// through the file manager as the Files screen asks for it (Connect, then
// Upload or Download of one selected file or folder, then Transfers polled
// until the transfer has ended), so the queue, the tree walk and the safe
// copy are all in the measured time, connecting and logging in included.
//
//   zevrin_transfer_bench --port P --user U --key K --mode upload|download
//                         --source PATH --dest FOLDER
//
// Fails unless the transfer ends "completed" with no message. Everything
// stays on 127.0.0.1; the delay line, the memory watcher and the raw
// client come from zevrin_sftp_bench.
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <thread>

#include "files/manager.h"

namespace {

using namespace std::chrono_literals;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "transfer_bench: %s\n", what.c_str());
  std::exit(1);
}

int run(std::map<std::string, std::string> f) {
  sshclient::Config c;
  c.Host = "127.0.0.1";
  c.Port = std::stoi(f.at("--port"));
  c.User = f.at("--user");
  c.AuthMethod = "privatekey";
  c.PrivateKeyPath = f.at("--key");
  c.Timeout = 20s;
  c.HostKeyCheck = [](const std::string&, const std::string&, const sshclient::PublicKey&) { return common::Ok(); };
  auto m = files::Manager::NewManager();
  if (auto home = m->Connect({}, "bench", c); !home) die(home.error().Message());
  const std::string mode = f.at("--mode");
  auto batch = mode == "upload" ? m->Upload({f.at("--source")}, f.at("--dest"))
                                : m->Download({f.at("--source")}, f.at("--dest"));
  if (!batch) die(batch.error().Message());
  // The page polls every few hundred milliseconds; 2 ms keeps the poll out
  // of the measurement.
  for (;;) {
    auto list = m->Transfers();
    if (list.size() != 1) die("the transfer list holds something else");
    const files::transfer::Transfer& t = list[0];
    if (files::transfer::Ended(t.Status)) {
      if (t.Status != files::transfer::State::Completed || !t.Message.empty()) {
        die(std::string(files::transfer::StateText(t.Status)) + ": " + t.Message);
      }
      std::printf("%d files, %lld bytes\n", t.Completed, static_cast<long long>(t.BytesDone));
      break;
    }
    std::this_thread::sleep_for(2ms);
  }
  m->Shutdown();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> f;
  for (int i = 1; i + 1 < argc; i += 2) f[argv[i]] = argv[i + 1];
  try {
    return run(f);
  } catch (const std::exception& e) {  // a missing or malformed flag
    std::fprintf(stderr, "transfer_bench: bad arguments: %s\n", e.what());
    return 2;
  }
}
