#include "safe_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "message.h"

namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

Message Make(const std::string& name, std::vector<uint8_t> data = {}) {
  return Message(name, data);
}

TEST(SafeQueueTest, ElementsComeOutInTheOrderTheyWentIn) {
  SafeQueue<Message> queue;
  for (int i = 0; i < 100; ++i) {
    queue.Push(Make("/t" + std::to_string(i), {static_cast<uint8_t>(i)}));
  }
  for (int i = 0; i < 100; ++i) {
    Message m = queue.TryPop(milliseconds(0));
    ASSERT_TRUE(m.IsValid());
    EXPECT_EQ(m.name, "/t" + std::to_string(i));
    EXPECT_EQ(m.data, std::vector<uint8_t>{static_cast<uint8_t>(i)});
  }
  EXPECT_FALSE(queue.TryPop(milliseconds(0)).IsValid());
}

TEST(SafeQueueTest, TryPopReturnsAtOnceWhenAnElementWaits) {
  SafeQueue<Message> queue;
  queue.Push(Make("/ready"));
  const auto start = Clock::now();
  Message m = queue.TryPop(milliseconds(60000));
  // Far below the timeout: a pop that waited would take a minute.
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(30));
  EXPECT_EQ(m.name, "/ready");
}

TEST(SafeQueueTest, PushWakesAWaitingConsumerBeforeItsTimeout) {
  SafeQueue<Message> queue;
  std::promise<void> waiting;
  auto consumer = std::async(std::launch::async, [&] {
    waiting.set_value();
    return queue.TryPop(milliseconds(60000));
  });
  waiting.get_future().wait();
  queue.Push(Make("/late", {1, 2, 3}));
  ASSERT_EQ(consumer.wait_for(std::chrono::seconds(30)), std::future_status::ready)
      << "consumer was not woken by Push";
  Message m = consumer.get();
  EXPECT_EQ(m.name, "/late");
  EXPECT_EQ(m.data, (std::vector<uint8_t>{1, 2, 3}));
}

TEST(SafeQueueTest, TimeoutGivesTheEmptyMessageAfterAboutTheTimeout) {
  SafeQueue<Message> queue;
  const auto start = Clock::now();
  Message m = queue.TryPop(milliseconds(150));
  EXPECT_GE(Clock::now() - start, milliseconds(150));
  EXPECT_FALSE(m.IsValid());
  EXPECT_TRUE(m.name.empty());
  EXPECT_TRUE(m.data.empty());
}

TEST(SafeQueueTest, ClearEmptiesTheQueue) {
  SafeQueue<Message> queue;
  queue.Push(Make("/a"));
  queue.Push(Make("/b"));
  queue.Clear();
  const auto start = Clock::now();
  EXPECT_FALSE(queue.TryPop(milliseconds(100)).IsValid());
  EXPECT_GE(Clock::now() - start, milliseconds(100));
  queue.Push(Make("/c"));
  EXPECT_EQ(queue.TryPop(milliseconds(0)).name, "/c");
}

TEST(SafeQueueTest, InvalidElementsTravelButAreNotValid) {
  SafeQueue<Message> queue;
  queue.Push(Make("", {9}));
  Message m = queue.TryPop(milliseconds(0));
  EXPECT_FALSE(m.IsValid());
  EXPECT_EQ(m.data, std::vector<uint8_t>{9});
}

TEST(SafeQueueTest, ReportingPopTellsAnEmptyElementFromNothing) {
  SafeQueue<Message> queue;
  Message out = Make("/stale", {7});
  EXPECT_FALSE(queue.TryPop(milliseconds(10), &out));
  EXPECT_EQ(out.name, "/stale") << "a pop that took nothing must leave the target alone";
  queue.Push(Message());
  ASSERT_TRUE(queue.TryPop(milliseconds(0), &out));
  EXPECT_FALSE(out.IsValid());
  EXPECT_TRUE(out.data.empty());
}

TEST(SafeQueueTest, OneProducerOneConsumerLoseNothing) {
  SafeQueue<Message> queue;
  constexpr int kCount = 20000;
  std::thread producer([&] {
    for (int i = 0; i < kCount; ++i) {
      queue.Push(Make("/n", {static_cast<uint8_t>(i & 0xff), static_cast<uint8_t>(i >> 8)}));
    }
  });
  int received = 0;
  while (received < kCount) {
    Message m = queue.TryPop(milliseconds(5000));
    ASSERT_TRUE(m.IsValid()) << "lost messages after " << received;
    const int value = m.data[0] | (m.data[1] << 8);
    ASSERT_EQ(value, received & 0xffff);
    ++received;
  }
  producer.join();
}

// Bounds drop the oldest elements, never the one pushed, and hand each dropped one over.
TEST(SafeQueueTest, BoundsDropTheOldestAndReportEach) {
  struct Case {
    const char* name;
    size_t max_elements, max_bytes;
    std::vector<size_t> sizes;  // data sizes pushed, named /0, /1, ...
    std::vector<int> kept;      // indexes left, oldest first
  };
  const std::vector<Case> cases = {
      {"unbounded", 0, 0, {10, 10, 10, 10}, {0, 1, 2, 3}},
      {"by count", 2, 0, {10, 10, 10, 10}, {2, 3}},
      {"by bytes (name included)", 0, 25, {10, 10, 10, 10}, {2, 3}},
      {"one element over the byte bound stays", 0, 25, {10, 100}, {1}},
      {"the tighter bound wins", 3, 1000, {400, 400, 400}, {1, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SafeQueue<Message> queue;
    std::vector<std::string> dropped;
    queue.SetBounds(c.max_elements, c.max_bytes,
                    [&](const Message& m) { dropped.push_back(m.name); });
    for (size_t i = 0; i < c.sizes.size(); ++i) {
      queue.Push(Make("/" + std::to_string(i), std::vector<uint8_t>(c.sizes[i])));
    }
    std::vector<int> kept;
    Message m;
    size_t bytes = queue.Bytes();
    while (queue.TryPop(milliseconds(0), &m)) {
      bytes -= m.name.size() + m.data.size();
      kept.push_back(std::stoi(m.name.substr(1)));
    }
    EXPECT_EQ(kept, c.kept);
    EXPECT_EQ(bytes, 0u) << "the byte count follows every push and pop";
    EXPECT_EQ(dropped.size(), c.sizes.size() - c.kept.size());
    EXPECT_EQ(queue.Dropped(), dropped.size());
    for (size_t i = 0; i < dropped.size(); ++i) EXPECT_EQ(dropped[i], "/" + std::to_string(i));
  }
}

// A waiting pop gives up as soon as its condition holds and Wake is called, long before its
// timeout; without the condition, Wake changes nothing.
TEST(SafeQueueTest, WakeEndsAWaitWhoseGiveUpConditionHolds) {
  SafeQueue<Message> queue;
  std::atomic<bool> give_up{false};
  std::promise<void> waiting;
  auto consumer = std::async(std::launch::async, [&] {
    waiting.set_value();
    Message out;
    const auto start = Clock::now();
    const bool took = queue.TryPop(milliseconds(60000), &out, [&] { return give_up.load(); });
    return std::make_pair(took, Clock::now() - start);
  });
  waiting.get_future().wait();
  queue.Wake();  // condition false: keeps waiting
  give_up = true;
  queue.Wake();
  const auto [took, waited] = consumer.get();
  EXPECT_FALSE(took);
  EXPECT_LT(waited, std::chrono::seconds(30));
  // Elements are still there for a later pop once the condition is gone.
  queue.Push(Make("/after"));
  EXPECT_EQ(queue.TryPop(milliseconds(0)).name, "/after");
}

}  // namespace
