#include "safe_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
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

// Bounds drop the oldest elements, never the one pushed, and hand each dropped one over; a queue
// split by name serves the names in turn and a name's bound drops only that name's oldest.
TEST(SafeQueueTest, BoundsDropTheOldestAndReportEach) {
  struct Push {
    std::string name;
    size_t size;  // of the data; its first byte is the push's index
  };
  struct Case {
    const char* name;
    bool lanes;          // SetLanes (bounds per name) rather than SetBounds
    QueueBounds bounds;  // of the one FIFO, or of each name's
    size_t total_bytes;  // of all names together (lanes only)
    std::vector<Push> pushes;
    std::vector<int> popped;  // indexes of the pushes, in the order they come out
  };
  // One name per push, as the one-FIFO cases have always been written.
  const auto each_own = [](std::vector<size_t> sizes) {
    std::vector<Push> pushes;
    for (size_t i = 0; i < sizes.size(); ++i) pushes.push_back({"/" + std::to_string(i), sizes[i]});
    return pushes;
  };
  const std::vector<Case> cases = {
      {"unbounded", false, {0, 0}, 0, each_own({10, 10, 10, 10}), {0, 1, 2, 3}},
      {"by count", false, {2, 0}, 0, each_own({10, 10, 10, 10}), {2, 3}},
      {"by bytes (name included)", false, {0, 25}, 0, each_own({10, 10, 10, 10}), {2, 3}},
      {"one element over the byte bound stays", false, {0, 25}, 0, each_own({10, 100}), {1}},
      {"the tighter bound wins", false, {3, 1000}, 0, each_own({400, 400, 400}), {1, 2}},
      {"one FIFO: a flooding name evicts another's",
       false,
       {2, 0},
       0,
       {{"/a", 1}, {"/b", 1}, {"/b", 1}, {"/b", 1}, {"/b", 1}, {"/a", 1}},
       {4, 5}},
      {"lanes: a flooding name drops only its own oldest",
       true,
       {2, 0},
       0,
       {{"/a", 1}, {"/b", 1}, {"/b", 1}, {"/b", 1}, {"/b", 1}, {"/a", 1}},
       {0, 3, 5, 4}},
      {"lanes are served in turn",
       true,
       {0, 0},
       0,
       {{"/a", 1}, {"/a", 1}, {"/a", 1}, {"/b", 1}, {"/b", 1}, {"/c", 1}},
       {0, 3, 5, 1, 4, 2}},
      {"lanes: a byte bound per name",
       true,
       {0, 25},
       0,
       {{"/a", 10}, {"/b", 10}, {"/b", 10}, {"/b", 10}, {"/a", 10}},
       {0, 2, 4, 3}},
      {"lanes: past the total the name holding most bytes loses its oldest",
       true,
       {0, 0},
       60,
       {{"/a", 10}, {"/b", 30}, {"/b", 30}, {"/a", 10}},
       {0, 2, 3}},
      {"lanes: a message alone past the total evicts no other name",
       true,
       {0, 0},
       20,
       {{"/a", 10}, {"/b", 100}},
       {0, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SafeQueue<Message> queue;
    std::vector<int> dropped;
    const auto on_drop = [&](const Message& m) { dropped.push_back(m.data[0]); };
    if (c.lanes) {
      queue.SetLanes(c.bounds, c.total_bytes, on_drop);
    } else {
      queue.SetBounds(c.bounds.messages, c.bounds.bytes, on_drop);
    }
    for (size_t i = 0; i < c.pushes.size(); ++i) {
      std::vector<uint8_t> data(c.pushes[i].size);
      data[0] = static_cast<uint8_t>(i);
      queue.Push(Make(c.pushes[i].name, data));
    }
    EXPECT_EQ(queue.Size(), c.popped.size());
    std::vector<int> popped;
    Message m;
    size_t bytes = queue.Bytes();
    while (queue.TryPop(milliseconds(0), &m)) {
      bytes -= m.name.size() + m.data.size();
      popped.push_back(m.data[0]);
      EXPECT_EQ(m.name, c.pushes[m.data[0]].name);
    }
    EXPECT_EQ(popped, c.popped);
    EXPECT_EQ(bytes, 0u) << "the byte count follows every push and pop";
    EXPECT_EQ(queue.Size(), 0u);
    // Every push not popped was dropped, oldest first, and counted.
    std::vector<int> gone;
    for (size_t i = 0; i < c.pushes.size(); ++i) {
      if (std::find(c.popped.begin(), c.popped.end(), int(i)) == c.popped.end()) {
        gone.push_back(int(i));
      }
    }
    EXPECT_EQ(dropped, gone);
    EXPECT_EQ(queue.Dropped(), dropped.size());
  }
}

// A split queue: a name whose lane empties and fills again joins the turn at its end, and
// Clear leaves nothing behind in any lane.
TEST(SafeQueueTest, LanesEmptiedAndClearedStartAfresh) {
  SafeQueue<Message> queue;
  queue.SetLanes({0, 0}, 0);
  queue.Push(Make("/a", {1}));
  queue.Push(Make("/b", {2}));
  Message m;
  ASSERT_TRUE(queue.TryPop(milliseconds(0), &m));
  EXPECT_EQ(m.name, "/a");
  queue.Push(Make("/a", {3}));  // /a comes back behind /b
  ASSERT_TRUE(queue.TryPop(milliseconds(0), &m));
  EXPECT_EQ(m.name, "/b");
  ASSERT_TRUE(queue.TryPop(milliseconds(0), &m));
  EXPECT_EQ(m.data, std::vector<uint8_t>{3});
  queue.Push(Make("/a", {4}));
  queue.Push(Make("/c", {5, 5}));
  queue.Clear();
  EXPECT_EQ(queue.Size(), 0u);
  EXPECT_EQ(queue.Bytes(), 0u);
  EXPECT_FALSE(queue.TryPop(milliseconds(0), &m));
  queue.Push(Make("/c", {6}));
  ASSERT_TRUE(queue.TryPop(milliseconds(0), &m));
  EXPECT_EQ(m.data, std::vector<uint8_t>{6});
  EXPECT_EQ(queue.Dropped(), 0u);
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
