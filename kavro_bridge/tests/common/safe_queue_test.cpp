#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "message.h"
#include "safe_queue.h"

namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

Message Make(const std::string& name, std::vector<uint8_t> data = {}) { return Message(name, data); }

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

}  // namespace
