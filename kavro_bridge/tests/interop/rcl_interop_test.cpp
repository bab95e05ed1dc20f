// The rcl layer against the interop peer, a separate process on Cyclone's C API with idlc
// types: topics both ways (std_msgs/String, a full HD sensor_msgs/Image) and a SetBool service
// both ways. Each side checks every field of what it receives against the seeded pattern.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "pattern.h"
#include "peer_process.hpp"
#include "rcl/error_handling.h"
#include "rcl/graph.h"
#include "rcl/rcl.h"
#include "rcl_session.hpp"
#include "rosidl_runtime_c/primitives_sequence_functions.h"
#include "rosidl_runtime_c/string_functions.h"
#if KAVRO_REAL_ROS2
#include "rmw/rmw.h"
#endif
#include "sensor_msgs/msg/image.h"
#include "std_msgs/msg/string.h"
#include "std_srvs/srv/set_bool.h"

namespace {

using namespace std::chrono_literals;
using interop::PeerProcess;
using interop::RclSession;

// Each test opens one end of a topic or service through rcl, starts a child process for the other
// end and compares what crosses between them. The fixture owns the session, and its helpers start
// the peer, wait for a match and take samples under deadlines. Receiving tests create the rcl
// entity before the child, so it already exists when the peer looks for it. Publishing tests wait
// until both ends report the match before sending. The child's exit status at the end carries the
// verdict of its own checks.
constexpr int64_t kWaitNs = 10'000'000'000;  // per sample

// The dispatching handles (rosidl_typesupport_c), as a ROS 2 program hands them to rcl: each
// middleware picks its own type support behind them (rmw_fastrtps_cpp refuses a bare
// introspection handle).
const rosidl_message_type_support_t* string_ts() {
  return ROSIDL_GET_MSG_TYPE_SUPPORT(std_msgs, msg, String);
}
const rosidl_message_type_support_t* image_ts() {
  return ROSIDL_GET_MSG_TYPE_SUPPORT(sensor_msgs, msg, Image);
}
const rosidl_service_type_support_t* setbool_ts() {
  return ROSIDL_GET_SRV_TYPE_SUPPORT(std_srvs, srv, SetBool);
}

// The peer speaks rmw_cyclonedds_cpp's service convention (the request identity in the
// payload); a Fast DDS middleware carries it in the sample's metadata, so services meet only
// on Cyclone DDS (docs/ros2.md).
// The platform layer is on Cyclone DDS.
const char* Middleware() {
#if KAVRO_REAL_ROS2
  // The name comes from the rmw implementation loaded at run time, so the same binary can run the
  // service tests on one middleware and skip them on another.
  return rmw_get_implementation_identifier();
#else
  return "rmw_cyclonedds_cpp";
#endif
}
// Compares the text, because the identifier may be a string held by another library. A false
// result makes both service tests skip instead of running into their deadlines.
bool ServicesMeetThePeer() { return std::strcmp(Middleware(), "rmw_cyclonedds_cpp") == 0; }

class RclInterop : public ::testing::Test {
 protected:
  // The session records a failure instead of throwing. A fatal failure in SetUp keeps the test
  // body from running, so the tests can use session_.node() without a null check.
  void SetUp() override { ASSERT_TRUE(session_.ok()) << session_.error(); }

  // Starts the peer and waits until its endpoints exist.
  void start_peer(PeerProcess& peer, const std::vector<std::string>& args) {
    ASSERT_TRUE(peer.start(KAVRO_INTEROP_PEER, args));
    // Finding this line also moves the peer's line cursor past it, so later waits look only at
    // what the peer prints afterwards.
    ASSERT_TRUE(peer.wait_line("ready", 20s)) << "peer did not start";
  }

  // Waits (bounded) until the publisher is matched by a subscription.
  void wait_matched(rcl_publisher_t* pub) {
    const auto end = std::chrono::steady_clock::now() + 20s;
    size_t count = 0;
    while (std::chrono::steady_clock::now() < end) {
      // This count shows only that the rcl side knows the reader. Whether the reader knows the
      // publisher is learnt from the peer's "matched" line.
      ASSERT_EQ(rcl_publisher_get_subscription_count(pub, &count), RCL_RET_OK);
      if (count > 0) return;
      std::this_thread::sleep_for(20ms);
    }
    FAIL() << "no subscription matched within 20 s";
  }

  // Waits for a sample and takes it (bounded). A middleware may wake a wait for a sample it
  // then does not hand out (rmw_fastrtps_cpp did so for full HD images): the take is tried
  // again until the deadline.
  rcl_ret_t take_next(const rcl_subscription_t* sub, void* message) {
    // One deadline covers all tries. If a take fails after 3 s, the next wait gets only the
    // remaining 7 s, not a new 10 s.
    const auto end = std::chrono::steady_clock::now() + std::chrono::nanoseconds(kWaitNs);
    // This start value lets the loop run the first time, and it is also what the caller gets if
    // time runs out just after a failed take.
    rcl_ret_t ret = RCL_RET_SUBSCRIPTION_TAKE_FAILED;
    while (ret == RCL_RET_SUBSCRIPTION_TAKE_FAILED && std::chrono::steady_clock::now() < end) {
      const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(
          end - std::chrono::steady_clock::now());
      // wait_for also returns false when the wait set cannot be made or finalised, so
      // RCL_RET_TIMEOUT can stand for an error as well as for a passed deadline.
      if (!session_.wait_for(sub, nullptr, nullptr, left.count())) return RCL_RET_TIMEOUT;
      ret = rcl_take(sub, message, nullptr, nullptr);
      // Clears any error state of the failed take before the next rcl call. Other return codes
      // leave the loop with their error text intact for the caller.
      if (ret == RCL_RET_SUBSCRIPTION_TAKE_FAILED) rcl_reset_error();
    }
    return ret;
  }

  // Constructed anew for every test, before SetUp. Entities made on its node are finalised in the
  // test body, while the node still exists.
  RclSession session_{"kavro_interop"};
};

TEST_F(RclInterop, StringsFromThePeer) {
  rcl_subscription_t sub = rcl_get_zero_initialized_subscription();
  const rcl_subscription_options_t so = rcl_subscription_get_default_options();
  // The subscription comes before the peer, so a reader is already there when the peer starts to
  // publish.
  ASSERT_EQ(rcl_subscription_init(&sub, session_.node(), string_ts(), "/kavro_interop/to_rcl", &so),
            RCL_RET_OK);
  PeerProcess peer;
  // The peer uses the DDS topic name, which is the ROS name with "rt" in front. The numbers are
  // the first seed and the count, and must agree with the loop below: 100 and 5 give seeds 100 to
  // 104.
  start_peer(peer, {"pub-string", "rt/kavro_interop/to_rcl", "100", "5"});
  std_msgs__msg__String msg;
  // rcl_take fills an existing message, so it must be initialised first. The same message is then
  // reused for every sample and finalised once.
  ASSERT_TRUE(std_msgs__msg__String__init(&msg));
  char expected[KAVRO_INTEROP_STRING_MAX];
  for (uint32_t seed = 100; seed < 105; ++seed) {
    ASSERT_EQ(take_next(&sub, &msg), RCL_RET_OK) << "seed " << seed;
    kavro_interop_string(seed, expected);
    EXPECT_STREQ(msg.data.data, expected);
    // The size of a ROS string leaves out the terminating NUL, just as strlen does.
    EXPECT_EQ(msg.data.size, std::strlen(expected));
  }
  EXPECT_EQ(peer.wait_exit(20s), 0);
  std_msgs__msg__String__fini(&msg);
  EXPECT_EQ(rcl_subscription_fini(&sub, session_.node()), RCL_RET_OK);
}

TEST_F(RclInterop, StringsToThePeer) {
  rcl_publisher_t pub = rcl_get_zero_initialized_publisher();
  const rcl_publisher_options_t po = rcl_publisher_get_default_options();
  ASSERT_EQ(rcl_publisher_init(&pub, session_.node(), string_ts(), "/kavro_interop/to_peer", &po),
            RCL_RET_OK);
  PeerProcess peer;
  start_peer(peer, {"sub-string", "rt/kavro_interop/to_peer", "5"});
  // Discovery finishes separately on each side. The default profile is volatile, so a string
  // published before both sides have matched could be lost and the peer would wait for it in vain.
  wait_matched(&pub);
  ASSERT_TRUE(peer.wait_line("matched", 20s)) << "the peer's reader did not meet the publisher";
  std_msgs__msg__String msg;
  ASSERT_TRUE(std_msgs__msg__String__init(&msg));
  char text[KAVRO_INTEROP_STRING_MAX];
  // All five strings go out before any answer is read. They fit in the default history depth of
  // 10.
  for (uint32_t seed = 200; seed < 205; ++seed) {
    kavro_interop_string(seed, text);
    ASSERT_TRUE(rosidl_runtime_c__String__assign(&msg.data, text));
    ASSERT_EQ(rcl_publish(&pub, &msg, nullptr), RCL_RET_OK);
  }
  // The line cursor only moves forward, so the answers must appear in the order "ok 200" to "ok
  // 204".
  for (uint32_t seed = 200; seed < 205; ++seed) {
    EXPECT_TRUE(peer.wait_line("ok " + std::to_string(seed), 20s))
        << "peer did not accept " << seed;
  }
  EXPECT_EQ(peer.wait_exit(20s), 0) << "the peer found a mismatch (1) or timed out (2)";
  std_msgs__msg__String__fini(&msg);
  EXPECT_EQ(rcl_publisher_fini(&pub, session_.node()), RCL_RET_OK);
}

// At three bytes per rgb8 pixel, one frame holds 1920 * 1080 * 3 = 6,220,800 bytes of pixels, far
// more than fits in one UDP datagram, so this also exercises fragmentation where the transport is
// UDP.
TEST_F(RclInterop, FullHdImagesBothWays) {
  const uint32_t w = 1920, h = 1080;
  rcl_subscription_t sub = rcl_get_zero_initialized_subscription();
  const rcl_subscription_options_t so = rcl_subscription_get_default_options();
  ASSERT_EQ(
      rcl_subscription_init(&sub, session_.node(), image_ts(), "/kavro_interop/image_in", &so),
      RCL_RET_OK);
  rcl_publisher_t pub = rcl_get_zero_initialized_publisher();
  const rcl_publisher_options_t po = rcl_publisher_get_default_options();
  ASSERT_EQ(rcl_publisher_init(&pub, session_.node(), image_ts(), "/kavro_interop/image_out", &po),
            RCL_RET_OK);

  PeerProcess source, sink;
  // The source gets first seed 7 and count 2, matching the loop over seeds 7 and 8. The sink gets
  // only a count and the image size.
  start_peer(source, {"pub-image", "rt/kavro_interop/image_in", "7", "2", std::to_string(w),
                      std::to_string(h)});
  start_peer(
      sink, {"sub-image", "rt/kavro_interop/image_out", "2", std::to_string(w), std::to_string(h)});

  sensor_msgs__msg__Image img;
  ASSERT_TRUE(sensor_msgs__msg__Image__init(&img));
  for (uint32_t seed = 7; seed < 9; ++seed) {
    ASSERT_EQ(take_next(&sub, &img), RCL_RET_OK) << "seed " << seed;
    const kavro_interop_image_meta meta = kavro_interop_image(seed, w, h);
    EXPECT_EQ(img.header.stamp.sec, meta.sec);
    EXPECT_EQ(img.header.stamp.nanosec, meta.nanosec);
    EXPECT_STREQ(img.header.frame_id.data, meta.frame_id);
    EXPECT_EQ(img.height, h);
    EXPECT_EQ(img.width, w);
    EXPECT_STREQ(img.encoding.data, "rgb8");
    EXPECT_EQ(img.is_bigendian, meta.is_bigendian);
    EXPECT_EQ(img.step, meta.step);
    // Widened before multiplying, so that the product is computed as size_t.
    const size_t n = static_cast<size_t>(meta.step) * h;
    // Fatal on purpose: the pixel check reads n bytes, so it may run only when the buffer really
    // holds that many.
    ASSERT_EQ(img.data.size, n);
    // A result of n means that no byte differed; a smaller one is the index of the first wrong
    // byte.
    EXPECT_EQ(kavro_interop_pixels_check(seed, img.data.data, n), n) << "first bad pixel byte";
  }
  EXPECT_EQ(source.wait_exit(20s), 0);

  // Send frames of seeds 30 and 31 back through the rcl publisher; the sink checks them.
  wait_matched(&pub);
  ASSERT_TRUE(sink.wait_line("matched", 20s)) << "the sink's reader did not meet the publisher";
  for (uint32_t seed = 30; seed < 32; ++seed) {
    const kavro_interop_image_meta meta = kavro_interop_image(seed, w, h);
    // The message still holds the frame of seed 8, so height, width, encoding, step and the pixel
    // buffer's size carry over. Only the fields that change with the seed, and the pixels, are
    // written again.
    img.header.stamp.sec = meta.sec;
    img.header.stamp.nanosec = meta.nanosec;
    ASSERT_TRUE(rosidl_runtime_c__String__assign(&img.header.frame_id, meta.frame_id));
    img.is_bigendian = meta.is_bigendian;
    for (size_t i = 0; i < img.data.size; ++i) img.data.data[i] = kavro_interop_pixel(seed, i);
    ASSERT_EQ(rcl_publish(&pub, &img, nullptr), RCL_RET_OK);
  }
  EXPECT_TRUE(sink.wait_line("ok 30", 30s));
  EXPECT_TRUE(sink.wait_line("ok 31", 30s));
  EXPECT_EQ(sink.wait_exit(30s), 0) << "the peer found a mismatch (1) or timed out (2)";
  sensor_msgs__msg__Image__fini(&img);
  EXPECT_EQ(rcl_subscription_fini(&sub, session_.node()), RCL_RET_OK);
  EXPECT_EQ(rcl_publisher_fini(&pub, session_.node()), RCL_RET_OK);
}

TEST_F(RclInterop, RclClientCallsThePeerService) {
  if (!ServicesMeetThePeer()) {
    GTEST_SKIP() << Middleware()
                 << " carries a request's identity where the Cyclone DDS peer does not look";
  }
  PeerProcess peer;
  // Unlike the topic tests, this passes the service name without a DDS prefix. The count of 2
  // matches the two requests sent below, after which the peer is expected to exit.
  start_peer(peer, {"serve-setbool", "kavro_interop/peer_flag", "2"});
  rcl_client_t client = rcl_get_zero_initialized_client();
  const rcl_client_options_t co = rcl_client_get_default_options();
  ASSERT_EQ(
      rcl_client_init(&client, session_.node(), setbool_ts(), "/kavro_interop/peer_flag", &co),
      RCL_RET_OK);
  bool available = false;
  const auto end = std::chrono::steady_clock::now() + 20s;
  // A request sent before the server is discovered could be lost, so the client polls first. "Not
  // available yet" is a normal result here; only a failing call ends the test.
  while (!available && std::chrono::steady_clock::now() < end) {
    ASSERT_EQ(rcl_service_server_is_available(session_.node(), &client, &available), RCL_RET_OK);
    if (!available) std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(available);

  std_srvs__srv__SetBool_Request req;
  std_srvs__srv__SetBool_Response res;
  ASSERT_TRUE(std_srvs__srv__SetBool_Request__init(&req));
  ASSERT_TRUE(std_srvs__srv__SetBool_Response__init(&res));
  // True goes first, then false, so both values of the request are covered.
  for (int data : {1, 0}) {
    req.data = data != 0;
    int64_t seq = 0;
    ASSERT_EQ(rcl_send_request(&client, &req, &seq), RCL_RET_OK);
    ASSERT_TRUE(session_.wait_for(nullptr, &client, nullptr, kWaitNs));
    rmw_request_id_t id;
    ASSERT_EQ(rcl_take_response(&client, &id, &res), RCL_RET_OK);
    // Ties the reply to the request just sent. The expected text is built from the same number, so
    // it also shows that the peer read the identity correctly.
    EXPECT_EQ(id.sequence_number, seq);
    EXPECT_EQ(res.success, kavro_interop_setbool_success(data) != 0);
    char text[64];
    kavro_interop_setbool_message(data, seq, text, sizeof text);
    EXPECT_STREQ(res.message.data, text);
  }
  EXPECT_EQ(peer.wait_exit(20s), 0);
  std_srvs__srv__SetBool_Request__fini(&req);
  std_srvs__srv__SetBool_Response__fini(&res);
  EXPECT_EQ(rcl_client_fini(&client, session_.node()), RCL_RET_OK);
}

TEST_F(RclInterop, PeerClientCallsTheRclService) {
  if (!ServicesMeetThePeer()) {
    GTEST_SKIP() << Middleware()
                 << " carries a request's identity where the Cyclone DDS peer does not look";
  }
  rcl_service_t service = rcl_get_zero_initialized_service();
  const rcl_service_options_t so = rcl_service_get_default_options();
  // The service exists before the peer starts, so the peer's client has a server to find.
  ASSERT_EQ(
      rcl_service_init(&service, session_.node(), setbool_ts(), "/kavro_interop/rcl_flag", &so),
      RCL_RET_OK);
  PeerProcess peer;
  start_peer(peer, {"call-setbool", "kavro_interop/rcl_flag", "2"});
  std_srvs__srv__SetBool_Request req;
  std_srvs__srv__SetBool_Response res;
  ASSERT_TRUE(std_srvs__srv__SetBool_Request__init(&req));
  ASSERT_TRUE(std_srvs__srv__SetBool_Response__init(&res));
  for (int64_t expected_seq = 1; expected_seq <= 2; ++expected_seq) {
    ASSERT_TRUE(session_.wait_for(nullptr, nullptr, &service, kWaitNs));
    rmw_request_id_t id;
    // Fills id with the caller's identity. The same id has to go back with the response, since it
    // routes the reply to the waiting client.
    ASSERT_EQ(rcl_take_request(&service, &id, &req), RCL_RET_OK);
    // The peer sends data true, false, ... with sequence numbers 1, 2, ...
    EXPECT_EQ(id.sequence_number, expected_seq);
    // Sequence number 1 expects true and 2 expects false.
    EXPECT_EQ(req.data, expected_seq % 2 == 1);
    res.success = kavro_interop_setbool_success(req.data) != 0;
    char text[64];
    kavro_interop_setbool_message(req.data, id.sequence_number, text, sizeof text);
    ASSERT_TRUE(rosidl_runtime_c__String__assign(&res.message, text));
    ASSERT_EQ(rcl_send_response(&service, &id, &res), RCL_RET_OK);
  }
  // Waiting for "ok 2" passes over earlier lines, so the first reply is judged only through the
  // exit status.
  EXPECT_TRUE(peer.wait_line("ok 2", 20s)) << "the peer did not accept the second reply";
  EXPECT_EQ(peer.wait_exit(20s), 0) << "the peer found a bad reply (1) or timed out (2)";
  std_srvs__srv__SetBool_Request__fini(&req);
  std_srvs__srv__SetBool_Response__fini(&res);
  EXPECT_EQ(rcl_service_fini(&service, session_.node()), RCL_RET_OK);
}

TEST_F(RclInterop, MalformedSamplesFromARawPeerFailCleanly) {
  // The macro is read here as an ordinary expression and above by #if, so the build must define it
  // with a value, 0 or 1, in both configurations.
  if (KAVRO_REAL_ROS2) {
    // rmw_cyclonedds_cpp 1.3.4 takes these samples with RCL_RET_OK and no valid string; what
    // this layer refuses, that one hands on, so code on it must not trust taken strings.
    GTEST_SKIP() << "a ROS 2 installation's middleware does not refuse malformed samples";
  }
  rcl_subscription_t sub = rcl_get_zero_initialized_subscription();
  rcl_subscription_options_t so = rcl_subscription_get_default_options();
  // Nothing is taken until the peer has reported all its samples sent. The history must therefore
  // hold all four at once, or the newer ones would push out the malformed ones.
  so.qos.depth = 10;
  ASSERT_EQ(rcl_subscription_init(&sub, session_.node(), string_ts(), "/kavro_interop/liar", &so),
            RCL_RET_OK);
  PeerProcess liar;
  ASSERT_TRUE(liar.start(KAVRO_INTEROP_LIAR, {"rt/kavro_interop/liar"}));
  ASSERT_TRUE(liar.wait_line("sent", 30s)) << "the raw peer did not send";
  std_msgs__msg__String msg;
  ASSERT_TRUE(std_msgs__msg__String__init(&msg));
  // Three malformed samples (huge length, one byte short, no NUL), then a good one.
  for (const char* what : {"huge length", "one byte short", "missing NUL"}) {
    ASSERT_TRUE(session_.wait_for(&sub, nullptr, nullptr, kWaitNs)) << what;
    // A refused sample must give RCL_RET_ERROR and still be consumed; otherwise the next round
    // would meet the same sample again and the good one would never be reached.
    EXPECT_EQ(rcl_take(&sub, &msg, nullptr, nullptr), RCL_RET_ERROR) << what;
    rcl_reset_error();
  }
  ASSERT_TRUE(session_.wait_for(&sub, nullptr, nullptr, kWaitNs));
  ASSERT_EQ(rcl_take(&sub, &msg, nullptr, nullptr), RCL_RET_OK) << rcl_get_error_string().str;
  // Seven bytes with zeros among them and no closing NUL. A C string comparison would stop after
  // the first byte, so the test compares size and memory instead.
  const char expected[] = {4, 0, 0, 0, 'o', 'k', '!'};
  ASSERT_EQ(msg.data.size, sizeof expected);
  EXPECT_EQ(std::memcmp(msg.data.data, expected, sizeof expected), 0);
  EXPECT_EQ(liar.wait_exit(20s), 0);
  std_msgs__msg__String__fini(&msg);
  EXPECT_EQ(rcl_subscription_fini(&sub, session_.node()), RCL_RET_OK);
}

}  // namespace
