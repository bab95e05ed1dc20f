// The ordering decode pool alone, with a decode function that takes as long as a case asks and a
// sink that records what it is given: order per topic, fairness between topics, the bounds,
// clear() and wait_idle() while a decode is under way, who does the work at a low rate, how many
// workers the listed topics add, and the idle hook.

#include "node/ordered_decode_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

constexpr milliseconds kDeadline{10000};  // for events that come at once on an idle machine

struct FakeTopic {
  std::string name;
};

// A decoded message: its topic and its number.
struct Decoded {
  std::string topic;
  int number = -1;
};

// A message numbered `number`, `size` bytes long.
std::string Message(int number, std::size_t size = 16) {
  std::string bytes = std::to_string(number);
  bytes.resize(std::max(size, bytes.size() + 1), ' ');
  return bytes;
}

using Pool = OrderedDecodePool<FakeTopic, Decoded>;

// The pool's decode function and sink: records each event in one sequence, and lets a case make
// decodes slow or hold them at a gate.
class Recorder {
 public:
  // How long the decode of `number` on `topic` takes; none by default.
  std::function<milliseconds(const std::string& topic, int number)> duration;

  Decoded Decode(FakeTopic& topic, std::string& bytes) {
    const int number = std::stoi(bytes);
    {
      std::unique_lock<std::mutex> lock(mutex_);
      decode_threads_[topic.name].insert(std::this_thread::get_id());
      ++decodes_started_;
      changed_.notify_all();
      changed_.wait(lock, [&] { return !gated_.count({topic.name, number}); });
    }
    if (duration) std::this_thread::sleep_for(duration(topic.name, number));
    return {topic.name, number};
  }

  void Publish(FakeTopic& topic, Decoded&& decoded) {
    EXPECT_EQ(decoded.topic, topic.name);
    std::lock_guard<std::mutex> lock(mutex_);
    published_[topic.name].push_back(decoded.number);
    events_.push_back("publish " + topic.name + " " + std::to_string(decoded.number));
    changed_.notify_all();
  }

  void Idle(FakeTopic& topic) {
    std::lock_guard<std::mutex> lock(mutex_);
    ++idle_calls_[topic.name];
    events_.push_back("idle " + topic.name);
    changed_.notify_all();
  }

  Pool MakePool(QueueBounds bounds, std::size_t decoders, milliseconds idle_after = milliseconds(0),
                std::size_t most_workers = 0) {
    Pool::Idle idle;
    if (idle_after.count() > 0) idle = [this](FakeTopic& topic) { Idle(topic); };
    return Pool(
        bounds, decoders, [this](FakeTopic& t, std::string& b) { return Decode(t, b); },
        [this](FakeTopic& t, Decoded&& d) { Publish(t, std::move(d)); }, idle, idle_after,
        most_workers);
  }

  // Holds the decode of `number` on `topic` until Release.
  void Gate(const std::string& topic, int number) {
    std::lock_guard<std::mutex> lock(mutex_);
    gated_.insert({topic, number});
  }
  void Release(const std::string& topic, int number) {
    std::lock_guard<std::mutex> lock(mutex_);
    gated_.erase({topic, number});
    changed_.notify_all();
  }

  void Note(const std::string& event) {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(event);
    changed_.notify_all();
  }

  // Waits until `done` holds (under the recorder's lock) or `timeout` passes; its last value.
  template <typename F>
  bool WaitUntil(F done, milliseconds timeout = kDeadline) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return done(); });
  }
  bool WaitPublished(const std::string& topic, std::size_t n, milliseconds timeout = kDeadline) {
    return WaitUntil([&] { return published_[topic].size() >= n; }, timeout);
  }

  std::vector<int> Published(const std::string& topic) {
    std::lock_guard<std::mutex> lock(mutex_);
    return published_[topic];
  }
  std::vector<std::string> Events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  void ForgetThreads() {
    std::lock_guard<std::mutex> lock(mutex_);
    decode_threads_.clear();
  }
  std::size_t DecodeThreads(const std::string& topic) {
    std::lock_guard<std::mutex> lock(mutex_);
    return decode_threads_[topic].size();
  }
  int IdleCalls(const std::string& topic) {
    std::lock_guard<std::mutex> lock(mutex_);
    return idle_calls_[topic];
  }

  // Read under the lock by WaitUntil's predicates.
  std::map<std::string, std::vector<int>> published_;
  std::map<std::string, int> idle_calls_;
  int decodes_started_ = 0;

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::set<std::pair<std::string, int>> gated_;
  std::map<std::string, std::set<std::thread::id>> decode_threads_;
  std::vector<std::string> events_;
};

std::vector<int> Range(int from, int to) {
  std::vector<int> numbers;
  for (int k = from; k < to; ++k) numbers.push_back(k);
  return numbers;
}

// Frames decoded side by side by three workers, the even ones slow: each topic's messages reach
// the sink in the order they came, while both topics are fed in turns.
TEST(OrderedDecodePoolTest, EachTopicKeepsItsOrderWhileDecodedSideBySide) {
  Recorder recorder;
  recorder.duration = [](const std::string&, int number) {
    return milliseconds(number % 2 == 0 ? 15 : number % 3);
  };
  Pool pool = recorder.MakePool({}, 3);
  FakeTopic a{"a"}, b{"b"};
  ASSERT_TRUE(pool.add("a", &a));
  ASSERT_TRUE(pool.add("b", &b));
  EXPECT_FALSE(pool.add("a", &a));  // listed once
  constexpr int kCount = 40;
  for (int k = 0; k < kCount; ++k) {
    ASSERT_TRUE(pool.submit("a", Message(k, Pool::kSideBySideBytes)).listed);
    ASSERT_TRUE(pool.submit("b", Message(k, Pool::kSideBySideBytes)).listed);
  }
  ASSERT_TRUE(pool.wait_idle(kDeadline));
  EXPECT_EQ(recorder.Published("a"), Range(0, kCount));
  EXPECT_EQ(recorder.Published("b"), Range(0, kCount));
  EXPECT_GE(pool.peak_decodes(), 2u);  // overtaking was possible: the reorder list was used
  EXPECT_LE(pool.peak_decodes(), 3u);
  pool.clear();
}

// Small messages go in runs by one worker at a time; a message of the side-by-side size is
// decoded beside others only once the topic's first message is out.
TEST(OrderedDecodePoolTest, SmallMessagesAndTheFirstMessageAreHandledByOneWorker) {
  struct Case {
    const char* name;
    std::size_t size;
    bool hold_first;  // the first decode is held while the others are queued
    std::size_t want_peak;
  };
  const Case cases[] = {
      {"small", 16, false, 1},
      {"small, first held", 16, true, 1},
      {"large, first held", Pool::kSideBySideBytes, true, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder recorder;
    recorder.duration = [](const std::string&, int) { return milliseconds(1); };
    Pool pool = recorder.MakePool({}, 2);
    FakeTopic topic{"t"};
    pool.add("t", &topic);
    if (c.hold_first) recorder.Gate("t", 0);
    pool.submit("t", Message(0, c.size));
    if (c.hold_first) {
      ASSERT_TRUE(recorder.WaitUntil([&] { return recorder.decodes_started_ == 1; }));
    }
    for (int k = 1; k < 200; ++k) pool.submit("t", Message(k, c.size));
    if (c.hold_first) {
      // No other worker starts on the topic while its first message is under way.
      EXPECT_FALSE(
          recorder.WaitUntil([&] { return recorder.decodes_started_ > 1; }, milliseconds(200)));
      recorder.Release("t", 0);
    }
    ASSERT_TRUE(pool.wait_idle(kDeadline));
    EXPECT_EQ(recorder.Published("t"), Range(0, 200));
    EXPECT_EQ(pool.peak_decodes(), c.want_peak);
    pool.clear();
  }
}

// A topic that floods every worker it may use leaves one for the others: a message of another
// topic, submitted behind hundreds of slow frames, is published long before they are.
TEST(OrderedDecodePoolTest, AFloodingTopicDoesNotStarveAnother) {
  Recorder recorder;
  recorder.duration = [](const std::string& topic, int) {
    return milliseconds(topic == "camera" ? 10 : 0);
  };
  Pool pool = recorder.MakePool({}, 2);
  FakeTopic camera{"camera"}, small{"small"};
  pool.add("camera", &camera);
  pool.add("small", &small);
  constexpr int kFrames = 300;  // about 1.5 s of decoding on two workers
  for (int k = 0; k < kFrames; ++k) pool.submit("camera", Message(k, Pool::kSideBySideBytes));
  pool.submit("small", Message(0));
  ASSERT_TRUE(recorder.WaitPublished("small", 1));
  EXPECT_LT(recorder.Published("camera").size(), kFrames / 2u);
  ASSERT_TRUE(pool.wait_idle(kDeadline));
  EXPECT_EQ(recorder.Published("camera"), Range(0, kFrames));
  pool.clear();
}

// With the workers stopped, each topic's FIFO keeps its newest messages within its bounds and
// counts the rest; started again, the workers publish exactly those, in order.
TEST(OrderedDecodePoolTest, AFullQueueDropsItsOldestMessagesAndCountsThem) {
  struct Case {
    const char* name;
    QueueBounds bounds;
    std::size_t size;
    std::vector<int> kept;
  };
  const Case cases[] = {
      {"3 messages", {3, 0}, 16, {7, 8, 9}},
      {"100 bytes", {0, 100}, 30, {7, 8, 9}},
      {"one larger than the bytes", {0, 10}, 30, {9}},  // the newest always fits
      {"no bounds", {0, 0}, 16, Range(0, 10)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder recorder;
    Pool pool = recorder.MakePool(c.bounds, 2);
    FakeTopic topic{"t"}, other{"other"};
    pool.add("t", &topic);
    pool.add("other", &other);
    pool.stop();
    std::size_t overflowed = 0;
    for (int k = 0; k < 10; ++k) overflowed += pool.submit("t", Message(k, c.size)).overflowed;
    pool.submit("other", Message(0, c.size));  // another topic's bound is its own
    EXPECT_EQ(overflowed, 10 - c.kept.size());
    EXPECT_EQ(pool.overflowed("t"), 10 - c.kept.size());
    EXPECT_EQ(pool.overflowed("other"), 0u);
    EXPECT_FALSE(pool.submit("unlisted", Message(0)).listed);
    pool.start();
    ASSERT_TRUE(pool.wait_idle(kDeadline));
    EXPECT_EQ(recorder.Published("t"), c.kept);
    EXPECT_EQ(recorder.Published("other"), std::vector<int>{0});
    pool.clear();
  }
}

// clear() while a decode is held: it drops what is queued, returns only after the message under
// way is published, and leaves no topic listed; wait_idle() is false until then.
TEST(OrderedDecodePoolTest, ClearWaitsForTheDecodeUnderWay) {
  Recorder recorder;
  Pool pool = recorder.MakePool({}, 2);
  FakeTopic topic{"t"};
  pool.add("t", &topic);
  recorder.Gate("t", 0);
  pool.submit("t", Message(0));
  ASSERT_TRUE(recorder.WaitUntil([&] { return recorder.decodes_started_ == 1; }));
  for (int k = 1; k < 3; ++k) pool.submit("t", Message(k));
  EXPECT_FALSE(pool.wait_idle(milliseconds(100)));

  std::vector<std::pair<std::string, std::size_t>> gone;
  std::atomic<bool> cleared{false};
  std::thread clearing([&] {
    gone = pool.clear();
    cleared = true;
    recorder.Note("cleared");
  });
  EXPECT_FALSE(recorder.WaitUntil([&] { return cleared.load(); }, milliseconds(200)));
  recorder.Release("t", 0);
  clearing.join();
  EXPECT_EQ(recorder.Events(), (std::vector<std::string>{"publish t 0", "cleared"}));
  EXPECT_EQ(gone, (std::vector<std::pair<std::string, std::size_t>>{{"t", 2}}));
  EXPECT_EQ(pool.size(), 0u);
  EXPECT_FALSE(pool.submit("t", Message(9)).listed);
  EXPECT_TRUE(pool.wait_idle(milliseconds(0)));
}

// remove() unlists one topic: it waits for that topic's decode under way (published), drops its
// queued messages and never hands it to the idle hook afterwards, while the other topics go on
// meanwhile. A held topic's messages wait, decoded by no worker, until release().
TEST(OrderedDecodePoolTest, RemoveTakesOneTopicOutAndAHeldTopicWaitsForRelease) {
  Recorder recorder;
  Pool pool = recorder.MakePool({}, 2, milliseconds(20));
  FakeTopic gone{"gone"}, other{"other"}, held{"held"};
  ASSERT_TRUE(pool.add("gone", &gone));
  ASSERT_TRUE(pool.add("other", &other));
  ASSERT_TRUE(pool.add("held", &held, true));
  for (int k = 0; k < 3; ++k) pool.submit("held", Message(k));
  recorder.Gate("gone", 0);
  pool.submit("gone", Message(0));
  ASSERT_TRUE(recorder.WaitUntil([&] { return recorder.decodes_started_ == 1; }));
  for (int k = 1; k < 3; ++k) pool.submit("gone", Message(k));

  std::atomic<bool> removed{false};
  std::size_t dropped = 0;
  std::thread removing([&] {
    dropped = pool.remove("gone");
    removed = true;
    recorder.Note("removed");
  });
  pool.submit("other", Message(0));
  ASSERT_TRUE(recorder.WaitPublished("other", 1));  // the others go on meanwhile
  EXPECT_FALSE(removed) << "remove() did not wait for the decode under way";
  recorder.Release("gone", 0);
  removing.join();
  EXPECT_EQ(dropped, 2u);
  EXPECT_EQ(recorder.Published("gone"), std::vector<int>{0});
  EXPECT_FALSE(pool.submit("gone", Message(9)).listed);
  EXPECT_TRUE(pool.add("gone", &gone));  // listed anew under the same name
  EXPECT_EQ(pool.remove("gone"), 0u);
  EXPECT_EQ(pool.remove("never listed"), 0u);

  // The other topic goes idle and is handed to the hook; the removed one never is.
  ASSERT_TRUE(recorder.WaitUntil([&] { return recorder.idle_calls_["other"] >= 1; }));
  EXPECT_EQ(recorder.IdleCalls("gone"), 0);
  EXPECT_TRUE(recorder.Published("held").empty());
  pool.release("held");
  ASSERT_TRUE(recorder.WaitPublished("held", 3));
  EXPECT_EQ(recorder.Published("held"), Range(0, 3));
  pool.clear();
}

// Topics that each hold a worker in a long decode (cameras): the pool adds a worker per listed
// topic and one more, up to its bound, so that as many decode at once; the other topics' first
// messages wait for a free one.
TEST(OrderedDecodePoolTest, ListedTopicsAddWorkersUpToTheBound) {
  struct Case {
    const char* name;
    int topics;
    std::size_t decoders_per_topic, most_workers;
    std::size_t workers;  // afterwards, and so the decodes under way at once (one per topic)
  };
  const Case cases[] = {
      {"no bound given: one worker more than a topic may use", 3, 1, 0, 2},
      {"within the bound: one per topic and one more", 3, 1, 8, 4},
      {"the bound holds", 6, 1, 4, 4},
      {"never fewer than a topic may use and one", 1, 3, 8, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder recorder;
    Pool pool = recorder.MakePool({}, c.decoders_per_topic, milliseconds(0), c.most_workers);
    std::vector<FakeTopic> topics(c.topics);
    for (int k = 0; k < c.topics; ++k) {
      topics[k].name = "t" + std::to_string(k);
      pool.add(topics[k].name, &topics[k]);
      recorder.Gate(topics[k].name, 0);
    }
    EXPECT_EQ(pool.workers_count(), c.workers);
    for (const FakeTopic& topic : topics) pool.submit(topic.name, Message(0));
    const int at_once = static_cast<int>(std::min<std::size_t>(c.workers, topics.size()));
    EXPECT_TRUE(recorder.WaitUntil([&] { return recorder.decodes_started_ == at_once; }));
    // No worker is left for the others while the gates hold.
    EXPECT_FALSE(
        recorder.WaitUntil([&] { return recorder.decodes_started_ > at_once; }, milliseconds(100)));
    for (const FakeTopic& topic : topics) recorder.Release(topic.name, 0);
    for (const FakeTopic& topic : topics) EXPECT_TRUE(recorder.WaitPublished(topic.name, 1));
    pool.clear();
  }
}

// At a low rate one worker does all the work: the one that went idle last is woken first.
TEST(OrderedDecodePoolTest, AtALowRateOneWorkerDoesTheWork) {
  Recorder recorder;
  Pool pool = recorder.MakePool({}, 3);
  FakeTopic topic{"t"};
  pool.add("t", &topic);
  for (int k = 0; k < 20; ++k) {
    // The first messages may meet workers that are still starting.
    if (k == 2) recorder.ForgetThreads();
    pool.submit("t", Message(k, Pool::kSideBySideBytes));
    ASSERT_TRUE(recorder.WaitPublished("t", k + 1));
    // Every worker waits again before the next message comes.
    const Clock::time_point deadline = Clock::now() + kDeadline;
    while (pool.waiting_workers() < pool.workers_count() && Clock::now() < deadline) {
      std::this_thread::sleep_for(milliseconds(1));
    }
    ASSERT_EQ(pool.waiting_workers(), pool.workers_count());
  }
  EXPECT_EQ(recorder.DecodeThreads("t"), 1u);
  pool.clear();
}

// A topic with nothing to do for the idle time is handed to the idle hook once, after its last
// message is out; a new message arms it again. A topic that never had a message is not handed.
TEST(OrderedDecodePoolTest, ATopicThatWentIdleIsHandedToTheIdleHookOnce) {
  Recorder recorder;
  Pool pool = recorder.MakePool({}, 2, milliseconds(50));
  FakeTopic topic{"t"}, quiet{"quiet"};
  pool.add("t", &topic);
  pool.add("quiet", &quiet);
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    pool.submit("t", Message(round));
    ASSERT_TRUE(recorder.WaitUntil([&] { return recorder.idle_calls_["t"] == round; }));
    EXPECT_EQ(recorder.Events().back(), "idle t");
    EXPECT_FALSE(
        recorder.WaitUntil([&] { return recorder.idle_calls_["t"] > round; }, milliseconds(200)));
  }
  EXPECT_EQ(recorder.Events(),
            (std::vector<std::string>{"publish t 1", "idle t", "publish t 2", "idle t"}));
  EXPECT_EQ(recorder.IdleCalls("quiet"), 0);
  pool.clear();
}

}  // namespace
