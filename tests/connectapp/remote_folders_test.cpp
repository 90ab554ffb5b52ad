// The file of remembered remote folders on its own: what a missing, damaged
// or unreadable file gives and says, that the next change replaces it with
// a whole one, that nothing is written when nothing changed, and that many
// threads changing folders at once leave the file holding the last folder
// of each profile.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "connectapp/remote_folders.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

class RemoteFoldersFile : public ::testing::Test {
 protected:
  std::unique_ptr<connectapp::RemoteFolders> open() {
    return std::make_unique<connectapp::RemoteFolders>(file.string(), [this](const std::string& line) {
      std::lock_guard<std::mutex> g(mu);
      lines.push_back(line);
    });
  }
  std::vector<std::string> logged() {
    std::lock_guard<std::mutex> g(mu);
    return lines;
  }
  nlohmann::json onDisk() { return nlohmann::json::parse(support::ReadFile(file)); }

  support::TempDir dir;
  fs::path file = dir.path() / "remote-folders.json";
  std::mutex mu;
  std::vector<std::string> lines;
};

TEST_F(RemoteFoldersFile, ReadsWhatItWroteAndSaysWhyItIgnoresAnythingElse) {
  const std::string id = "0123456789abcdef0123456789abcdef";
  const std::string good = R"({"version": 1, "folders": {")" + id + R"(": "/srv/data"}})";
  struct Case {
    std::string name;
    std::function<void()> prepare;
    std::string last;    // what Last(id) answers
    std::string logged;  // part of the one line said about the file; "" for none
  };
  auto put = [](const fs::path& where, const std::string& text) {
    return [where, text] { support::WriteFile(where, text); };
  };
  const fs::path bak = file.string() + ".bak";
  const std::vector<Case> cases = {
      {"missing", [] {}, "", ""},
      {"whole", put(file, good), "/srv/data", ""},
      {"only the copy a cut-short replacement left", put(bak, good), "/srv/data", ""},
      {"empty", put(file, ""), "", "is damaged (not valid JSON)"},
      {"cut off", put(file, good.substr(0, good.size() - 3)), "", "is damaged (not valid JSON)"},
      {"not an object", put(file, "[1, 2]"), "", "is damaged (not a JSON object)"},
      {"no version", put(file, R"({"folders": {}})"), "", "is damaged (no version)"},
      {"a later version", put(file, R"({"version": 2, "folders": {}})"), "", "is damaged (unknown version 2)"},
      {"no folders", put(file, R"({"version": 1})"), "", "is damaged (no folders)"},
      {"a folder that is not a path", put(file, R"({"version": 1, "folders": {")" + id + R"(": 7}})"), "",
       "is not a path"},
      {"bytes that are not UTF-8", put(file, "{\"version\": 1, \"folders\": {\"a\": \"/\xff\"}}"), "",
       "is damaged (not valid JSON)"},
      {"a folder in its place", [&] { fs::create_directory(file); }, "", "could not read " + file.string()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(file);
    fs::remove_all(bak);
    lines.clear();
    c.prepare();
    auto places = open();
    EXPECT_EQ(places->Last(id), c.last);
    std::vector<std::string> said = logged();
    if (c.logged.empty()) {
      EXPECT_TRUE(said.empty()) << said.front();
      continue;
    }
    ASSERT_EQ(said.size(), 1u);
    EXPECT_NE(said[0].find(c.logged), std::string::npos) << said[0];
    EXPECT_NE(said[0].find("servers open in their home folders"), std::string::npos) << said[0];

    // The next change replaces what was there with a whole file; a folder
    // in the file's place is never replaced, and that is said once.
    places->Remember(id, "/srv/new");
    places->Flush();
    if (fs::is_directory(file)) {
      said = logged();
      ASSERT_EQ(said.size(), 2u);
      EXPECT_NE(said[1].find("could not save " + file.string()), std::string::npos) << said[1];
      places->Remember(id, "/srv/newer");
      places->Flush();
      EXPECT_EQ(logged().size(), 2u);
      continue;
    }
    EXPECT_EQ(onDisk(), nlohmann::json::parse(R"({"version": 1, "folders": {")" + id + R"(": "/srv/new"}})"));
    EXPECT_EQ(open()->Last(id), "/srv/new");
  }
}

TEST_F(RemoteFoldersFile, WritesOnlyWhatChangesAndForgetsForGood) {
  auto places = open();
  places->Remember("a", "/one");
  places->Remember("b", "/two");
  places->Flush();
  EXPECT_EQ(onDisk(), nlohmann::json::parse(R"({"version": 1, "folders": {"a": "/one", "b": "/two"}})"));

  // Removed behind the store's back, the file stays away while nothing
  // changes: the same folder again, or forgetting a profile it never had.
  fs::remove(file);
  places->Remember("a", "/one");
  places->Forget("c");
  places->Flush();
  EXPECT_FALSE(fs::exists(file));

  // Forgotten, a profile is not brought back by a listing that ran beside
  // its deletion.
  places->Forget("a");
  places->Remember("a", "/late");
  places->Flush();
  EXPECT_EQ(onDisk(), nlohmann::json::parse(R"({"version": 1, "folders": {"b": "/two"}})"));
  EXPECT_EQ(places->Last("a"), "");
  EXPECT_TRUE(logged().empty());
  // No temporary file is left beside it.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"remote-folders.json"});
}

TEST_F(RemoteFoldersFile, ThreadsChangingFoldersAtOnceLeaveTheLastOfEachOnDisk) {
  auto places = open();
  const std::vector<std::string> ids = {"p0", "p1", "p2", "p3"};
  // Each round the threads change their profiles' folders at the same
  // moment, so that most changes come while another one is being written;
  // every one of them must still reach the file.
  for (int round = 0; round < 100; ++round) {
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (size_t t = 0; t < ids.size(); ++t) {
      threads.emplace_back([&, t] {
        while (!go.load()) std::this_thread::yield();
        places->Remember(ids[t], "/r" + std::to_string(round) + "/t" + std::to_string(t));
        // A reader in between sees a whole folder, or none yet.
        const std::string seen = places->Last(ids[(t + 1) % ids.size()]);
        EXPECT_TRUE(seen.empty() || seen.starts_with("/r")) << seen;
      });
    }
    go.store(true);
    for (std::thread& t : threads) t.join();
    places->Flush();
    nlohmann::json expected = {{"version", 1}, {"folders", nlohmann::json::object()}};
    for (size_t t = 0; t < ids.size(); ++t) {
      expected["folders"][ids[t]] = "/r" + std::to_string(round) + "/t" + std::to_string(t);
    }
    ASSERT_EQ(onDisk(), expected) << "round " << round;
  }
  EXPECT_TRUE(logged().empty()) << logged().front();
}

}  // namespace
