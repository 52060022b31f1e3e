/*
 * Checks the system's error texts, first from one thread, then from eight at once that each ask
 * for a different unknown value.
 */
#include "base/errno_text.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <thread>
#include <vector>

namespace base {
namespace {

TEST(ErrnoText, NamesKnownAndUnknownValuesFromAnyThread) {
  EXPECT_EQ(errnoText(ENOENT), "No such file or directory");
  EXPECT_EQ(errnoText(ENOSPC), "No space left on device");
  EXPECT_EQ(errnoText(123456), "Unknown error 123456");
  // Unknown values are the ones a shared buffer would mix up between threads.
  std::vector<std::string> texts(8);
  {
    // Leaving this block joins the threads, so the texts are complete before they are compared.
    // Each thread writes only its own element.
    std::vector<std::jthread> threads;
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([&texts, i] {
        for (int n = 0; n < 1000; ++n) texts[static_cast<std::size_t>(i)] = errnoText(200000 + i);
      });
    }
  }
  for (int i = 0; i < 8; ++i)
    EXPECT_EQ(texts[static_cast<std::size_t>(i)], "Unknown error " + std::to_string(200000 + i));
}

}  // namespace
}  // namespace base
