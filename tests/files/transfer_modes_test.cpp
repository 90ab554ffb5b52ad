// Permission bits through a real sshd, both ways, with OpenSSH's
// sftp-server as shipped and with SETSTAT and FSETSTAT refused (as managed
// and S3-backed servers do): a new file takes the source's bits, which the
// creating side's umask narrows; a replaced file keeps its own bits; a
// refused SETSTAT is a log line and never fails the upload.
#include <filesystem>

#include "support/files.h"
#include "transfer_fixture.h"

namespace filestest {
namespace {

namespace fs = std::filesystem;

class ModesBothServers : public ServerParamTest {
 protected:
  // Ends the batch's conflict questions with "replace_all" and waits.
  std::vector<files::transfer::Transfer> ReplaceAll(const std::string& batch) {
    EXPECT_TRUE(manager->Resolve(WaitQuestion(batch).ID, "replace_all"));
    return WaitEnded(batch);
  }
};

TEST_P(ModesBothServers, UploadsTakeTheSourceBitsOrKeepTheReplacedFilesBits) {
  SKIP_WITHOUT_POSIX_FILES();
  const fs::path src = Local("src");
  struct Case {
    const char* name;
    unsigned local;
    unsigned old;   // 0: nothing there yet
    unsigned want;  // on either server: bits no umask narrows
  } cases[] = {
      {"new-private", 0600, 0, 0600},
      {"new-group", 0640, 0, 0640},
      {"replaced-private", 0644, 0600, 0600},
      {"replaced-readonly", 0600, 0400, 0400},
  };
  MkdirShared("up");
  std::vector<std::string> paths;
  for (const auto& c : cases) {
    support::WriteFile(src / c.name, std::string("new ") + c.name);
    support::SetMode(src / c.name, c.local);
    paths.push_back((src / c.name).string());
    if (c.old != 0) {
      WriteShared(std::string("up/") + c.name, "old");
      support::SetMode(Share() / "up" / c.name, c.old);
    }
  }
  auto batch = manager->Upload(paths, Remote(Share() / "up"));
  ASSERT_TRUE(batch);
  for (const auto& t : ReplaceAll(*batch)) EXPECT_EQ(t.Status, State::Completed) << t.Name << ": " << t.Message;
  for (const auto& c : cases) {
    EXPECT_EQ(Slurp(Share() / "up" / c.name), std::string("new ") + c.name);
    EXPECT_EQ(support::ModeOf(Share() / "up" / c.name), c.want) << c.name;
  }
  EXPECT_EQ(log->Has("permissions not set"), refusing());
  EXPECT_TRUE(Leftovers(Share()).empty());
}

TEST_P(ModesBothServers, DownloadsTakeTheSourceBitsOrKeepTheReplacedFilesBits) {
  SKIP_WITHOUT_POSIX_FILES();
  const unsigned umask = support::CurrentUmask();
  struct Case {
    const char* name;
    unsigned remote;
    unsigned old;  // 0: nothing there yet
    unsigned want;
  } cases[] = {
      {"new-private", 0600, 0, 0600 & ~umask},
      {"new-wide", 0666, 0, 0666 & ~umask},
      {"replaced-private", 0644, 0600, 0600},
      // Kept exactly, though the umask would narrow a new file's.
      {"replaced-wide", 0600, 0666, 0666},
  };
  const fs::path back = Local("back");
  std::vector<std::string> paths;
  for (const auto& c : cases) {
    WriteShared(c.name, std::string("new ") + c.name);
    support::SetMode(Share() / c.name, c.remote);
    paths.push_back(Remote(Share() / c.name));
    if (c.old != 0) {
      support::WriteFile(back / c.name, "old");
      support::SetMode(back / c.name, c.old);
    }
  }
  auto batch = manager->Download(paths, back.string());
  ASSERT_TRUE(batch);
  for (const auto& t : ReplaceAll(*batch)) EXPECT_EQ(t.Status, State::Completed) << t.Name << ": " << t.Message;
  for (const auto& c : cases) {
    EXPECT_EQ(Slurp(back / c.name), std::string("new ") + c.name);
    EXPECT_EQ(support::ModeOf(back / c.name), c.want) << c.name;
  }
  EXPECT_TRUE(Leftovers(back).empty());
}

INSTANTIATE_TEST_SUITE_P(Servers, ModesBothServers, ::testing::Values(kSftpServer, kRefusingSetstat),
                         [](const auto& p) { return p.index == 0 ? "Shipped" : "RefusingSetstat"; });

}  // namespace
}  // namespace filestest
