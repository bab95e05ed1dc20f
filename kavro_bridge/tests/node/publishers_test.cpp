// The publishers against a real rcl subscription in this process: per-topic order (also when
// one topic's messages are decoded side by side), drop-oldest bound, a clear that waits for the
// decode under way, and topics no subscription matched (not decoded; a transient-local one's
// last message published once a subscription comes), and the memory a topic keeps for its next
// frames (spares that no decode still reads, a bound, given back when idle). The ordering pool
// alone is tested in ordered_decode_pool_test.cpp.

#include "node/publishers.h"

#include <gtest/gtest.h>
#include <rosidl_runtime_c/string_functions.h>
#include <sensor_msgs/msg/image.h>
#include <std_msgs/msg/header.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "codec/serializer.h"
#include "frames.h"
#include "peer.h"
#include "support/stdout_capture.h"

namespace {

using node_test::deadline_in;
using node_test::MessageBlock;
using node_test::scoped;

constexpr int kDiscoveryMs = 10000;  // upper bound for discovery and delivery on a loaded machine

class PublishersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(context.ok()) << context.error();
    ASSERT_TRUE(bridge.ok()) << bridge.error();
    ASSERT_TRUE(peer.ok()) << peer.error();
    header_type = types.get("std_msgs/Header");
    ASSERT_NE(header_type, nullptr);
    image_type = types.get("sensor_msgs/Image");
    ASSERT_NE(image_type, nullptr);
  }

  // A std_msgs/Header in the bridge byte format whose frame_id is `frame`.
  std::string header(const std::string& frame) {
    MessageBlock message(header_type);
    rosidl_runtime_c__String__assign(&message.as<std_msgs__msg__Header>()->frame_id, frame.c_str());
    std::vector<uint8_t> bytes;
    Serialize(message.get(), header_type->introspection, bytes);
    return std::string(bytes.begin(), bytes.end());
  }

  // A sensor_msgs/Image in the bridge byte format, member by member: mono8, `height` rows of
  // `step` bytes whose pixel data is the compressed stream `packed`.
  static std::string image(const std::string& frame, uint32_t height, uint32_t step,
                           const std::vector<uint8_t>& packed) {
    std::string bytes;
    auto u32 = [&bytes](uint32_t v) {
      for (int k = 0; k < 4; ++k) bytes.push_back(static_cast<char>(v >> (8 * k)));
    };
    bytes.append(8, '\0');  // stamp
    u32(static_cast<uint32_t>(frame.size()));
    bytes += frame;
    u32(height);
    u32(step);  // width
    u32(5);
    bytes += "mono8";
    bytes.push_back(0);  // is_bigendian
    u32(step);
    u32(static_cast<uint32_t>(packed.size()));
    bytes.append(packed.begin(), packed.end());
    return bytes;
  }

  // Submits probes on `topic` until `sub` takes one (discovery), then waits until the
  // publishers are idle and takes what is left, so that later takes see only later messages.
  // The probes are Headers unless `probe` is given, and `sub` takes messages of `type`.
  void match(Publishers& publishers, const std::string& topic, node_test::PeerSubscription& sub,
             const std::string& probe = "", const MessageType* type = nullptr) {
    MessageBlock received(type != nullptr ? type : header_type);
    const auto deadline = deadline_in(kDiscoveryMs);
    bool taken = false;
    while (!taken && node_test::Clock::now() < deadline) {
      publishers.submit(topic, probe.empty() ? header("probe") : probe);
      taken = sub.take(received.get(), deadline_in(50));
    }
    ASSERT_TRUE(taken);
    ASSERT_TRUE(publishers.wait_idle(std::chrono::milliseconds(kDiscoveryMs)));
    while (sub.take(received.get(), deadline_in(200))) {
    }
  }

  // A sensor_msgs/Image subscription of history `depth` to `topic`, whose publisher `publishers`
  // makes, matched with one-pixel probes; in `*sub`.
  void subscribe_images(Publishers& publishers, const std::string& topic, size_t depth,
                        std::unique_ptr<node_test::PeerSubscription>* sub) {
    ASSERT_TRUE(publishers.add(bridge.handle(), topic, "sensor_msgs/Image"));
    rmw_qos_profile_t qos = rmw_qos_profile_default;
    qos.depth = depth;
    *sub =
        std::make_unique<node_test::PeerSubscription>(peer, context.get(), topic, image_type, qos);
    ASSERT_TRUE((*sub)->ok());
    const std::vector<uint8_t> pixel = kavro_frames::ZlibCompress("\x7f", 1);
    ASSERT_NO_FATAL_FAILURE(match(publishers, topic, **sub, image("", 1, 1, pixel), image_type));
  }

  // The frame_ids of the next `n` messages `sub` takes; fewer when the wait ends first.
  std::vector<std::string> take(node_test::PeerSubscription& sub, size_t n) {
    std::vector<std::string> frames;
    while (frames.size() < n) {
      MessageBlock received(header_type);
      if (!sub.take(received.get(), deadline_in(kDiscoveryMs))) break;
      frames.push_back(received.as<std_msgs__msg__Header>()->frame_id.data);
    }
    return frames;
  }

  node_test::Context context;
  node_test::Peer bridge{context.get(), "publishers_test_bridge"};
  node_test::Peer peer{context.get(), "publishers_test_peer"};
  MessageTypes types;
  const MessageType* header_type = nullptr;
  const MessageType* image_type = nullptr;
};

// Two topics fed in turns: each topic's messages arrive in the order they were submitted.
TEST_F(PublishersTest, EachTopicKeepsItsOrder) {
  Publishers publishers(types);
  const std::string a = scoped("/order_a"), b = scoped("/order_b");
  publishers.add(bridge.handle(), a, "std_msgs/Header");
  publishers.add(bridge.handle(), b, "std_msgs/Header");
  ASSERT_EQ(publishers.size(), 2u);
  node_test::PeerSubscription sub_a(peer, context.get(), a, header_type);
  node_test::PeerSubscription sub_b(peer, context.get(), b, header_type);
  ASSERT_TRUE(sub_a.ok() && sub_b.ok());
  ASSERT_NO_FATAL_FAILURE(match(publishers, a, sub_a));
  ASSERT_NO_FATAL_FAILURE(match(publishers, b, sub_b));

  std::vector<std::string> want_a, want_b;
  for (int k = 0; k < 8; ++k) {  // within the subscriptions' history of 10
    want_a.push_back("a" + std::to_string(k));
    want_b.push_back("b" + std::to_string(k));
    publishers.submit(a, header(want_a.back()));
    publishers.submit(b, header(want_b.back()));
  }
  EXPECT_EQ(take(sub_a, 8), want_a);
  EXPECT_EQ(take(sub_b, 8), want_b);
  publishers.clear();
}

// With the workers stopped, a topic's queue keeps only its newest messages up to the bound;
// started again, the workers publish exactly those, in order.
TEST_F(PublishersTest, AFullQueueDropsItsOldestMessages) {
  Publishers::Limits limits;
  limits.messages = 3;
  Publishers publishers(types, limits);
  const std::string topic = scoped("/bounded");
  publishers.add(bridge.handle(), topic, "std_msgs/Header");
  node_test::PeerSubscription sub(peer, context.get(), topic, header_type);
  ASSERT_TRUE(sub.ok());
  ASSERT_NO_FATAL_FAILURE(match(publishers, topic, sub));

  publishers.stop();
  for (int k = 0; k < 10; ++k) publishers.submit(topic, header("m" + std::to_string(k)));
  publishers.start();
  EXPECT_EQ(take(sub, 3), (std::vector<std::string>{"m7", "m8", "m9"}));
  // Nothing older comes after them.
  ASSERT_TRUE(publishers.wait_idle(std::chrono::milliseconds(kDiscoveryMs)));
  MessageBlock extra(header_type);
  EXPECT_FALSE(sub.take(extra.get(), deadline_in(300)));
  publishers.clear();
}

// One topic decoded by two workers at once: natural frames, a large one and a small one in
// turns. The small ones are decoded first, yet every frame is published in the order it came.
TEST_F(PublishersTest, FramesDecodedSideBySideArePublishedInOrder) {
  Publishers publishers(types, FlowLimits().to_ros, 2);
  const std::string topic = scoped("/side_by_side");
  std::unique_ptr<node_test::PeerSubscription> subscription;
  ASSERT_NO_FATAL_FAILURE(subscribe_images(publishers, topic, 10, &subscription));
  node_test::PeerSubscription& sub = *subscription;

  // Natural rgb frames, sent as mono8 rows of three bytes a pixel: 960x540 takes milliseconds to
  // inflate, 320x240 a tenth of that; both are large enough to be decoded side by side.
  struct Size {
    uint32_t width, height;
  };
  const Size sizes[] = {{960, 540}, {320, 240}};
  std::vector<std::vector<uint8_t>> packed;
  for (const Size& size : sizes) {
    const std::string rgb = kavro_frames::NaturalFrame(size.width, size.height);
    packed.push_back(kavro_frames::ZlibCompress(rgb.data(), rgb.size()));
    ASSERT_GE(packed.back().size(), Publishers::kSideBySideBytes);
  }
  publishers.stop();
  std::vector<std::string> want;
  for (int k = 0; k < 8; ++k) {  // within the subscription's history of 10
    want.push_back(std::to_string(k));
    const Size& size = sizes[k % 2];
    publishers.submit(topic, image(want.back(), size.height, 3 * size.width, packed[k % 2]));
  }
  publishers.start();
  std::vector<std::string> got;
  while (got.size() < want.size()) {
    MessageBlock received(image_type);
    if (!sub.take(received.get(), deadline_in(kDiscoveryMs))) break;
    const auto* frame = received.as<sensor_msgs__msg__Image>();
    got.push_back(frame->header.frame_id.data);
    EXPECT_EQ(frame->data.size, static_cast<size_t>(frame->height) * frame->step);
  }
  EXPECT_EQ(got, want);
  EXPECT_EQ(publishers.peak_decodes(), 2u);  // the small frames were decoded beside large ones
  publishers.clear();
}

// The bytes of decoded frames come back for the next frames (spare_bytes), as the link receives
// into them: while two workers decode a topic's frames, one thread receives each next frame into
// a spare and another takes spares and overwrites them whole. A spare handed out while a decode
// still read from it would garble that frame: every frame arrives pixel-exact and in order.
TEST_F(PublishersTest, SpareBytesNeverBelongToAFrameStillDecoding) {
  Publishers publishers(types, FlowLimits().to_ros, 2);
  const std::string topic = scoped("/spare_bytes");
  std::unique_ptr<node_test::PeerSubscription> subscription;
  ASSERT_NO_FATAL_FAILURE(subscribe_images(publishers, topic, 1000, &subscription));
  node_test::PeerSubscription& sub = *subscription;

  // Natural frames of two sizes and scenes, sent as mono8 rows of three bytes a pixel.
  struct Frame {
    uint32_t width, height;
    std::string rgb;
    std::vector<uint8_t> packed;
  };
  std::vector<Frame> frames = {{640, 480, "", {}}, {320, 240, "", {}}};
  for (size_t k = 0; k < frames.size(); ++k) {
    Frame& f = frames[k];
    f.rgb = kavro_frames::NaturalFrame(f.width, f.height, static_cast<uint32_t>(k + 1));
    f.packed = kavro_frames::ZlibCompress(f.rgb.data(), f.rgb.size());
    ASSERT_GE(f.packed.size(), Publishers::kKeptBytes);
  }
  std::atomic<bool> sending{true};
  std::atomic<size_t> overwritten{0};
  std::atomic<int> wanted{0};  // spares the other thread is to take (one after every other frame)
  std::thread thief([&] {
    while (sending) {
      std::string spare = wanted > 0 ? publishers.spare_bytes(topic) : std::string();
      if (spare.capacity() < Publishers::kKeptBytes) {
        std::this_thread::yield();
        continue;
      }
      spare.assign(spare.capacity(), '\xa5');
      ++overwritten;
      --wanted;
    }
  });
  constexpr int kFrames = 40;
  size_t received_into_spares = 0;
  for (int k = 0; k < kFrames; ++k) {
    const Frame& f = frames[k % frames.size()];
    const std::string message = image(std::to_string(k), f.height, 3 * f.width, f.packed);
    std::string bytes = publishers.spare_bytes(topic);
    if (bytes.capacity() >= message.size()) ++received_into_spares;
    bytes.assign(message);  // into the spare's storage, as the link's parse does
    publishers.submit(topic, std::move(bytes));
    if (k % 2 == 1) ++wanted;
    if (k % 4 == 3) {
      ASSERT_TRUE(publishers.wait_idle(std::chrono::milliseconds(kDiscoveryMs)));
    }
  }
  sending = false;
  thief.join();

  for (int k = 0; k < kFrames; ++k) {
    SCOPED_TRACE(k);
    MessageBlock received(image_type);
    ASSERT_TRUE(sub.take(received.get(), deadline_in(kDiscoveryMs)));
    const auto* got = received.as<sensor_msgs__msg__Image>();
    const Frame& want = frames[k % frames.size()];
    EXPECT_STREQ(got->header.frame_id.data, std::to_string(k).c_str());
    ASSERT_EQ(got->data.size, want.rgb.size());
    EXPECT_EQ(std::memcmp(got->data.data, want.rgb.data(), want.rgb.size()), 0);
  }
  // Both took spares, so the frames went through storage of frames before them.
  EXPECT_GT(received_into_spares, 0u);
  EXPECT_GT(overwritten.load(), 0u);
  publishers.clear();
}

// What a topic keeps for its next frames stays within its bound also after a burst decoded side
// by side, and goes once the topic has been idle for Publishers::kIdleAfter. A topic no one
// subscribes keeps the bytes its frames came in (the link receives the next ones into them) and
// no structure, as nothing is decoded.
TEST_F(PublishersTest, KeptFrameMemoryIsBoundedAndGoesWhenTheTopicIdles) {
  const std::string rgb = kavro_frames::NaturalFrame(640, 480);
  const std::vector<uint8_t> packed = kavro_frames::ZlibCompress(rgb.data(), rgb.size());
  ASSERT_GE(packed.size(), Publishers::kKeptBytes);
  struct Case {
    const char* name;
    bool subscribed;
    std::size_t least_structures;
  };
  const Case cases[] = {{"subscribed", true, 1}, {"no subscription", false, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Publishers publishers(types, FlowLimits().to_ros, 2);
    const std::string topic = scoped(c.subscribed ? "/kept_watched" : "/kept_unwatched");
    std::unique_ptr<node_test::PeerSubscription> sub;
    if (c.subscribed) {
      ASSERT_NO_FATAL_FAILURE(subscribe_images(publishers, topic, 1000, &sub));
    } else {
      ASSERT_TRUE(publishers.add(bridge.handle(), topic, "sensor_msgs/Image"));
    }
    publishers.stop();
    constexpr int kFrames = 8;
    for (int k = 0; k < kFrames; ++k) {
      publishers.submit(topic, image(std::to_string(k), 480, 3 * 640, packed));
    }
    publishers.start();
    for (int k = 0; sub && k < kFrames; ++k) {
      MessageBlock received(image_type);
      ASSERT_TRUE(sub->take(received.get(), deadline_in(kDiscoveryMs))) << k;
    }
    ASSERT_TRUE(publishers.wait_idle(std::chrono::milliseconds(kDiscoveryMs)));
    const auto went_idle = node_test::Clock::now();
    Publishers::Kept kept = publishers.kept(topic);
    EXPECT_GE(kept.structures, c.least_structures);
    EXPECT_LE(kept.structures, c.subscribed ? Publishers::kKeptPerTopic : 0u);
    EXPECT_GE(kept.bytes, 1u);
    EXPECT_LE(kept.bytes, Publishers::kKeptPerTopic);

    const auto deadline =
        went_idle + Publishers::kIdleAfter + std::chrono::milliseconds(kDiscoveryMs);
    while ((kept.structures != 0 || kept.bytes != 0) && node_test::Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      kept = publishers.kept(topic);
    }
    EXPECT_EQ(kept.structures, 0u);
    EXPECT_EQ(kept.bytes, 0u);
    EXPECT_GE(node_test::Clock::now() - went_idle,
              Publishers::kIdleAfter - std::chrono::milliseconds(100));
    publishers.clear();
  }
}

// A burst of small messages on one topic goes out in runs by one worker at a time, in order and
// complete; another topic's message submitted behind the burst arrives as well.
TEST_F(PublishersTest, ABurstOfSmallMessagesGoesOutInOrderByOneWorker) {
  Publishers publishers(types, FlowLimits().to_ros, 2);
  const std::string burst = scoped("/burst"), other = scoped("/beside");
  publishers.add(bridge.handle(), burst, "std_msgs/Header");
  publishers.add(bridge.handle(), other, "std_msgs/Header");
  rmw_qos_profile_t deep = rmw_qos_profile_default;
  deep.depth = 1000;
  node_test::PeerSubscription sub_burst(peer, context.get(), burst, header_type, deep);
  node_test::PeerSubscription sub_other(peer, context.get(), other, header_type);
  ASSERT_TRUE(sub_burst.ok() && sub_other.ok());
  ASSERT_NO_FATAL_FAILURE(match(publishers, burst, sub_burst));
  ASSERT_NO_FATAL_FAILURE(match(publishers, other, sub_other));

  publishers.stop();
  std::vector<std::string> want;
  for (int k = 0; k < 500; ++k) {
    want.push_back("m" + std::to_string(k));
    publishers.submit(burst, header(want.back()));
  }
  publishers.submit(other, header("beside"));
  publishers.start();
  EXPECT_EQ(take(sub_other, 1), std::vector<std::string>{"beside"});
  EXPECT_EQ(take(sub_burst, want.size()), want);
  EXPECT_EQ(publishers.peak_decodes(), 1u);  // small messages are not split between workers
  publishers.clear();
}

// clear() while a large image decodes: it returns after the decode, with no publisher left, and
// messages submitted afterwards find none.
TEST_F(PublishersTest, ClearWaitsForTheDecodeUnderWay) {
  const MessageType* image_type = types.get("sensor_msgs/Image");
  ASSERT_NE(image_type, nullptr);
  // A 50 MB mono frame sent as a 50 KB stream: tens of milliseconds to inflate and publish.
  // sensor_msgs/Image in the bridge byte format, member by member.
  const std::vector<uint8_t> packed = kavro_frames::ZeroBomb(50000000);
  std::vector<uint8_t> frame;
  auto u32 = [&frame](uint32_t v) {
    for (int k = 0; k < 4; ++k) frame.push_back(static_cast<uint8_t>(v >> (8 * k)));
  };
  frame.insert(frame.end(), 8, 0);  // stamp
  u32(0);                           // frame_id
  u32(5000);                        // height
  u32(10000);                       // width
  u32(5);                           // encoding
  frame.insert(frame.end(), {'m', 'o', 'n', 'o', '8'});
  frame.push_back(0);  // is_bigendian
  u32(10000);          // step
  u32(static_cast<uint32_t>(packed.size()));
  frame.insert(frame.end(), packed.begin(), packed.end());

  const std::vector<uint8_t> pixel = kavro_frames::ZlibCompress("\x7f", 1);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    Publishers publishers(types);
    const std::string topic = scoped("/large");
    publishers.add(bridge.handle(), topic, "sensor_msgs/Image");
    // Subscribed, so that the frames are decoded.
    node_test::PeerSubscription sub(peer, context.get(), topic, image_type);
    ASSERT_TRUE(sub.ok());
    ASSERT_NO_FATAL_FAILURE(match(publishers, topic, sub, image("", 1, 1, pixel), image_type));
    for (int k = 0; k < 3; ++k) publishers.submit(topic, std::string(frame.begin(), frame.end()));
    publishers.clear();
    EXPECT_EQ(publishers.size(), 0u);
    publishers.submit(topic, std::string(frame.begin(), frame.end()));  // no publisher: dropped
    EXPECT_TRUE(publishers.wait_idle(std::chrono::milliseconds(kDiscoveryMs)));
  }
}

// A topic no subscription matched: its messages are counted, not decoded (bytes that do not read
// as the type are not even looked at). Once a subscription comes, messages flow again; a
// transient-local topic's last unwatched message goes to it, once, before them.
TEST_F(PublishersTest, NothingIsDecodedThatNoOneReceives) {
  struct Case {
    const char* name;
    rmw_qos_durability_policy_t durability;
    std::vector<std::string> late;  // what the late subscription takes before the new messages
  };
  const Case cases[] = {
      {"volatile", RMW_QOS_POLICY_DURABILITY_VOLATILE, {}},
      {"transient local", RMW_QOS_POLICY_DURABILITY_TRANSIENT_LOCAL, {"u3"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kavro_test::StdoutCapture out;
    Publishers publishers(types);
    const std::string topic = scoped(std::string("/unwatched_") + (c.late.empty() ? "v" : "tl"));
    rmw_qos_profile_t qos = rmw_qos_profile_default;
    qos.durability = c.durability;
    ASSERT_TRUE(publishers.add(bridge.handle(), topic, "std_msgs/Header", qos));
    publishers.submit(topic, "not a header");
    for (int k = 0; k < 4; ++k) publishers.submit(topic, header("u" + std::to_string(k)));
    ASSERT_TRUE(publishers.wait_idle(std::chrono::milliseconds(kDiscoveryMs)));
    EXPECT_EQ(publishers.unwatched_messages(topic), 5u);
    EXPECT_TRUE(out.WaitFor("Message from the simulator not decoded, topic " + topic +
                                ": no subscription matched (1 dropped, 1 in all)",
                            std::chrono::milliseconds(kDiscoveryMs)))
        << out.Text();
    EXPECT_EQ(out.Text().find("Message dropped on topic"), std::string::npos) << out.Text();

    node_test::PeerSubscription sub(peer, context.get(), topic, header_type, qos);
    ASSERT_TRUE(sub.ok());
    // The kept message comes as soon as the publisher matches the subscription.
    EXPECT_EQ(take(sub, c.late.size()), c.late);
    if (c.late.empty()) {
      ASSERT_NO_FATAL_FAILURE(match(publishers, topic, sub));
    } else {
      MessageBlock again(header_type);
      EXPECT_FALSE(sub.take(again.get(), deadline_in(300)));  // once
    }
    std::vector<std::string> want;
    for (int k = 0; k < 3; ++k) {
      want.push_back("w" + std::to_string(k));
      publishers.submit(topic, header(want.back()));
    }
    EXPECT_EQ(take(sub, want.size()), want);
    publishers.clear();
  }
}

// A new publisher's messages wait for it to match the subscription already there, and are all
// delivered, in order; meanwhile new topics that no one subscribes to (held until their bound)
// hold up no worker, so a running topic's message goes out at once.
TEST_F(PublishersTest, ANewTopicWaitsForItsMatchWithoutHoldingUpAnother) {
  Publishers publishers(types, Publishers::Limits(), 1);
  const std::string running = scoped("/held_running"), fresh = scoped("/held_fresh");
  ASSERT_TRUE(publishers.add(bridge.handle(), running, "std_msgs/Header"));
  node_test::PeerSubscription sub_running(peer, context.get(), running, header_type);
  ASSERT_TRUE(sub_running.ok());
  ASSERT_NO_FATAL_FAILURE(match(publishers, running, sub_running));

  std::vector<std::string> unwatched;
  // As many as there may be workers (one per core allowed): a worker waiting on each would
  // leave none for the running topic.
  for (std::size_t k = 0; k < CoresAllowed(); ++k) {
    unwatched.push_back(scoped("/held_unwatched_" + std::to_string(k)));
    ASSERT_TRUE(publishers.add(bridge.handle(), unwatched.back(), "std_msgs/Header"));
    publishers.submit(unwatched.back(), header("nobody"));
  }
  node_test::PeerSubscription sub_fresh(peer, context.get(), fresh, header_type);
  ASSERT_TRUE(sub_fresh.ok());
  ASSERT_TRUE(publishers.add(bridge.handle(), fresh, "std_msgs/Header"));
  std::vector<std::string> want;
  for (int k = 0; k < 5; ++k) {
    want.push_back("f" + std::to_string(k));
    publishers.submit(fresh, header(want.back()));
  }
  publishers.submit(running, header("at once"));
  EXPECT_EQ(take(sub_running, 1), std::vector<std::string>{"at once"});
  for (const std::string& topic : unwatched) {
    // Still held: their bound has not passed, and no worker waited on them.
    EXPECT_EQ(publishers.unwatched_messages(topic), 0u) << topic;
  }
  EXPECT_EQ(take(sub_fresh, want.size()), want);
  ASSERT_TRUE(publishers.wait_idle(std::chrono::milliseconds(kDiscoveryMs)));
  for (const std::string& topic : unwatched) EXPECT_EQ(publishers.unwatched_messages(topic), 1u);
  publishers.clear();
}

}  // namespace
