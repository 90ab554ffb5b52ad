// The Windows agent fixture's named pipe reaches the Linux ssh-agent behind
// the fixture host, both ways and for several clients at once.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "support/agent.h"
#include "support/keys.h"
#include "support/temp_dir.h"

namespace support {
namespace {

// SSH_AGENTC_REQUEST_IDENTITIES and the count of keys in the answer
// (SSH_AGENT_IDENTITIES_ANSWER), over one pipe connection.
int identitiesThroughPipe(const std::filesystem::path& pipe) {
  HANDLE h = CreateFileW(pipe.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    ADD_FAILURE() << "open " << pipe << ": " << GetLastError();
    return -1;
  }
  const char request[] = {0, 0, 0, 1, 11};
  DWORD n = 0;
  EXPECT_TRUE(::WriteFile(h, request, sizeof request, &n, nullptr));
  std::string got;
  char buf[4096];
  auto wanted = [&] {
    return got.size() < 4 ? size_t{4} : 4 + (size_t{static_cast<unsigned char>(got[2])} << 8 | static_cast<unsigned char>(got[3]));
  };
  while (got.size() < wanted()) {
    if (!::ReadFile(h, buf, sizeof buf, &n, nullptr) || n == 0) break;
    got.append(buf, n);
  }
  CloseHandle(h);
  if (got.size() < 9 || got[4] != 12) {
    ADD_FAILURE() << "no identities answer (" << got.size() << " bytes)";
    return -1;
  }
  return static_cast<unsigned char>(got[8]);
}

TEST(AgentPipe, RelaysTheAgentToEveryClient) {
  auto agent = Agent::Start();
  ASSERT_NE(agent, nullptr);
  EXPECT_EQ(agent->socket().string().rfind("\\\\.\\pipe\\", 0), 0u) << agent->socket();
  EXPECT_EQ(identitiesThroughPipe(agent->socket()), 0);

  TempDir dir;
  ASSERT_TRUE(agent->Add(MakeKey(dir.path(), {"ed25519"})));
  ASSERT_TRUE(agent->Add(MakeKey(dir.path(), {"ecdsa"})));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(identitiesThroughPipe(agent->socket()), 2) << "client " << i;
}

}  // namespace
}  // namespace support
