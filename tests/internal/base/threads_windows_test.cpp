// thread_local objects on Windows: each thread's are destroyed at its end
// while their storage is still theirs.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace kelvo {
namespace {

std::atomic<int> destroyed{0}, damaged{0};

struct Held {
  static constexpr int kMark = 0x55aa55aa;
  std::unique_ptr<int> owned = std::make_unique<int>(kMark);
  int mark = kMark;
  ~Held() {
    ++destroyed;
    if (mark != kMark || !owned || *owned != kMark) ++damaged;
  }
};

Held& held() {
  thread_local Held h;
  return h;
}

TEST(ThreadLocal, DestroyedWhileTheirStorageStands) {
  for (int round = 0; round < 5; ++round) {
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([] {
        held().mark = Held::kMark;
        std::vector<std::unique_ptr<char[]>> churn;
        for (int j = 0; j < 64; ++j) churn.push_back(std::make_unique<char[]>(48));
      });
    }
    for (auto& t : threads) t.join();
    // Blocks freed at the threads' ends are handed out again.
    std::vector<std::unique_ptr<char[]>> churn;
    for (int j = 0; j < 1024; ++j) churn.push_back(std::make_unique<char[]>(48));
  }
  EXPECT_EQ(destroyed, 40);
  EXPECT_EQ(damaged, 0);
}

}  // namespace
}  // namespace kelvo
