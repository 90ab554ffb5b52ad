#include "common/error.h"

#include <gtest/gtest.h>

#include "common/result.h"

namespace {

struct BusyPort {
  std::string address;
};

TEST(Error, WrapKeepsTypedCauseFindable) {
  common::Error inner = common::Error::Typed(BusyPort{"127.0.0.1:18090"}, "local port 127.0.0.1:18090 is already in use");
  common::Error outer = common::Wrap(common::Wrap(inner, "start tunnel"), "connect");
  EXPECT_EQ(outer.Message(), "connect: start tunnel: local port 127.0.0.1:18090 is already in use");
  ASSERT_NE(outer.Find<BusyPort>(), nullptr);
  EXPECT_EQ(outer.Find<BusyPort>()->address, "127.0.0.1:18090");
  EXPECT_EQ(outer.Own<BusyPort>(), nullptr);
  EXPECT_FALSE(outer.Is<common::ErrnoError>());
}

TEST(Error, ErrnoAndCancellation) {
  common::Error e = common::ErrnoErr(ENOENT, "open \"x\"");
  EXPECT_EQ(e.Message(), "open \"x\": No such file or directory");
  EXPECT_EQ(e.Find<common::ErrnoError>()->code, ENOENT);
  EXPECT_TRUE(common::IsCancellation(common::Wrap(common::Cancelled(), "dial")));
  EXPECT_TRUE(common::IsCancellation(common::DeadlineExceeded()));
  EXPECT_FALSE(common::IsCancellation(e));
}

TEST(Result, ValueAndError) {
  common::Result<int> good = 7;
  ASSERT_TRUE(good);
  EXPECT_EQ(*good, 7);
  common::Result<int> bad = common::Error("nope");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "nope");
  common::Status s = common::Ok();
  EXPECT_TRUE(s.ok());
}

}  // namespace
