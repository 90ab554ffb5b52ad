// A check shared by the selftests of the echoing fixtures: bulk data sent
// through must come back byte for byte.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "support/net.h"
#include "support/sockets.h"

namespace support {

// Writes data to fd from a second thread and half-closes, while this thread
// reads until the peer closes; what comes back must equal data. The writer
// runs apart from the reader because data far larger than the socket buffers
// would otherwise stall against an echoing peer.
inline void ExpectEchoedIntact(int fd, const std::string& data) {
  std::thread writer([&] {
    EXPECT_TRUE(SendAll(fd, data));
    sock::ShutdownWrite(fd);
  });
  auto back = ReadToEof(fd, std::chrono::seconds(60));
  writer.join();
  ASSERT_TRUE(back.has_value());
  EXPECT_TRUE(*back == data) << "got " << back->size() << " bytes of " << data.size();
}

}  // namespace support
