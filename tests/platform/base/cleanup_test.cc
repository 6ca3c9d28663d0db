#include "Varnel/platform/base/cleanup.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace varnel {
namespace {

// The three ways out of a scope: a normal end, an exception, and a cancelled cleanup.
TEST(Cleanup, RunsOnEveryWayOutUnlessCancelled) {
  int runs = 0;
  {
    Cleanup count([&] { ++runs; });
  }
  EXPECT_EQ(runs, 1);
  EXPECT_THROW(
      {
        Cleanup count([&] { ++runs; });
        throw std::runtime_error("step failed");
      },
      std::runtime_error);
  EXPECT_EQ(runs, 2);
  {
    Cleanup count([&] { ++runs; });
    std::move(count).cancel();
  }
  EXPECT_EQ(runs, 2);
}

}  // namespace
}  // namespace varnel
