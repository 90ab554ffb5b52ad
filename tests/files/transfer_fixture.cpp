/*
 * Builds server command lines, polls the manager's transfer list and reads copied trees back from
 * disk. The batch waits go through WaitUntil, which hands a new transfer list to a predicate on
 * each round. A timeout there records a test failure but doesn't stop the test, so callers still
 * get a result. The tree helpers share one walk and return plain values a test can compare.
 */
#include "transfer_fixture.h"

#include "support/eventually.h"
#include "support/files.h"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <thread>

namespace filestest {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string FakeTree(const std::string& scenario) {
  return std::string("/usr/bin/python3 ") + ZEVRIN_TREE_FAKE_SERVER + " " + scenario;
}

std::string Shim(const std::string& options) {
  // Options go in unquoted, so one string can carry several; the "--" ends them and starts the
  // real server's command.
  return std::string("/usr/bin/python3 ") + ZEVRIN_SFTP_SHIM + " " + options + " -- " + kSftpServer;
}

const fs::path& TransferTest::Control() {
  if (!control_) {
    control_ = std::make_unique<support::TempDir>();
    support::SetMode(control_->path(), 0777);
  }
  return control_->path();
}

fs::path TransferTest::Local(const std::string& name) {
  // Each call adds its own temporary folder, so asking twice for the same name gives two separate,
  // empty folders.
  locals.push_back(std::make_unique<support::TempDir>());
  fs::path p = locals.back()->path() / name;
  fs::create_directories(p);
  return p;
}

std::vector<files::transfer::Transfer> TransferTest::Batch(const std::string& batch) {
  std::vector<files::transfer::Transfer> out;
  for (auto& t : manager->Transfers()) {
    if (t.BatchID == batch) out.push_back(t);
  }
  return out;
}

bool TransferTest::WaitUntil(const std::function<bool(const std::vector<files::transfer::Transfer>&)>& pred) {
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred(manager->Transfers())) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

std::vector<files::transfer::Transfer> TransferTest::WaitEnded(const std::string& batch) {
  bool ok = WaitUntil([&](const std::vector<files::transfer::Transfer>& all) {
    bool any = false;
    for (const auto& t : all) {
      if (t.BatchID != batch) continue;
      // A batch with no transfers in the list counts as not ended, so an unknown id runs into the
      // timeout.
      any = true;
      if (t.Status == State::Queued || t.Status == State::Running) return false;
    }
    return any;
  });
  EXPECT_TRUE(ok) << "batch " << batch << " did not end";
  return Batch(batch);
}

files::transfer::Transfer TransferTest::WaitQuestion(const std::string& batch) {
  files::transfer::Transfer asking;
  bool ok = WaitUntil([&](const std::vector<files::transfer::Transfer>& all) {
    for (const auto& t : all) {
      if (t.BatchID == batch && !t.ConflictPath.empty()) {
        // Copied from the list that satisfied the wait, since a second lookup could find the
        // question already gone. After a timeout it stays default-constructed.
        asking = t;
        return true;
      }
    }
    return false;
  });
  EXPECT_TRUE(ok) << "no question in batch " << batch;
  return asking;
}

bool Eventually(const std::function<bool()>& check, std::chrono::milliseconds limit) {
  return support::Eventually(check, limit);
}

std::string Slurp(const fs::path& p) {
  // A file that can't be opened reads as "", the same as an empty one.
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::pair<std::string, std::string>> Tree(const fs::path& start) {
  std::vector<std::pair<std::string, std::string>> out;
  const fs::path root = support::LongPath(start);
  for (const support::TreeEntry& e : support::WalkTree(start)) {
    if (e.kind == 'l') {
      out.emplace_back(e.rel, "<link>");
    } else if (e.kind == 'd') {
      out.emplace_back(e.rel, "<dir>");
    } else {
      out.emplace_back(e.rel, Slurp(root / fs::path(e.rel).make_preferred()));
    }
  }
  // Sorted by relative name, so expected lists don't depend on the walk's order.
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> Leftovers(const fs::path& start) {
  std::vector<std::string> out;
  for (const support::TreeEntry& e : support::WalkTree(start)) {
    const std::string name = fs::path(e.rel).filename().string();
    if (name.starts_with(".zevrin-") && name.ends_with(".partial")) out.push_back((start / e.rel).string());
  }
  return out;
}

int CountOf(const fs::path& countFile, const std::string& type) {
  std::ifstream in(countFile);
  int n = 0;
  // The whole line must match: "OPEN" doesn't count an "OPENDIR" line.
  for (std::string line; std::getline(in, line);) n += line == type ? 1 : 0;
  return n;
}

}  // namespace filestest
