// Two processes through the rcl layer: every test type goes to a peer process and comes back
// with equal values, and the peer answers a service call. The peer is started per test,
// bounded in time, and must exit cleanly when its input closes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "kavro_test_msgs/srv/all_shapes.h"
#include "rcl/rcl.h"
#include "rcl_test_support.hpp"
#include "rosidl_runtime_c/primitives_sequence_functions.h"
#include "rosidl_runtime_c/string_functions.h"
#include "support/process.h"

using kavro_rcl_test::Filler;
using kavro_rcl_test::members_of;
using kavro_rcl_test::Message;
using kavro_rcl_test::wait_for;

namespace {

// Publishes `sent` and waits until an equal message comes back on `sub`. Volatile data sent
// before the peer's reader has matched our writer is lost (discovery is not symmetric in
// time), so it is sent again after 1, 2, 4, 8 and 16 s (slow builds need the longer waits);
// other messages (late copies of an earlier round) are counted in `different`.
bool round_trip(rcl_context_t* context, const rcl_publisher_t* pub, const rcl_subscription_t* sub,
                const void* sent, const kavro_rcl_test::Members* members,
                bool (*equal)(const void*, const void*), int* different) {
  // Room for exactly one subscription. If this setup fails, `different` is left untouched, which
  // is why the callers set it to 0 first.
  rcl_wait_set_t ws = rcl_get_zero_initialized_wait_set();
  if (rcl_wait_set_init(&ws, 1, 0, 0, 0, 0, 0, context, rcl_get_default_allocator()) !=
      RCL_RET_OK) {
    return false;
  }
  bool found = false;
  *different = 0;
  // With no answer the five waits add up to 31 s, the longest a single message can hold up a test.
  for (int attempt = 0; attempt < 5 && !found; ++attempt) {
    // Leaves the outer loop rather than returning, so the wait set is still released below.
    if (rcl_publish(pub, sent, nullptr) != RCL_RET_OK) break;
    const auto next_send = std::chrono::steady_clock::now() + std::chrono::seconds(1 << attempt);
    while (!found && std::chrono::steady_clock::now() < next_send) {
      // rcl_wait nulls the entries that are not ready, so the subscription has to be added again
      // before each wait. A failure here ends only the inner loop, and the next attempt publishes
      // at once.
      if (rcl_wait_set_clear(&ws) != RCL_RET_OK ||
          rcl_wait_set_add_subscription(&ws, sub, nullptr) != RCL_RET_OK) {
        break;
      }
      // The short timeout brings control back to the deadline check about every 100 ms. A timeout
      // is the normal case while nothing has arrived.
      if (rcl_wait(&ws, RCL_MS_TO_NS(100)) != RCL_RET_OK) continue;
      // A new structure for each take, so nothing left from an earlier message can make the
      // comparison succeed or fail.
      Message received(members);
      const rcl_ret_t ret = rcl_take(sub, received.get(), nullptr, nullptr);
      // A wake-up without a message to take is accepted and the wait goes on; other errors fail
      // the test, but the loop still runs to its end.
      EXPECT_TRUE(ret == RCL_RET_OK || ret == RCL_RET_SUBSCRIPTION_TAKE_FAILED)
          << rcl_get_error_string().str;
      if (ret != RCL_RET_OK) continue;
      if (equal(sent, received.get())) {
        found = true;
      } else {
        ++*different;
      }
    }
  }
  EXPECT_EQ(rcl_wait_set_fini(&ws), RCL_RET_OK);
  return found;
}

// gtest builds a new fixture object for each test, so each one gets its own peer, pipes, context
// and node.
class TwoProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    // `in` carries data to the peer and `out` carries data from it; index 0 is the reading end and
    // 1 the writing end.
    int in[2], out[2];
    ASSERT_EQ(pipe(in), 0);
    ASSERT_EQ(pipe(out), 0);
    // Forked before rcl_init, so the child does not start as a copy of a process with this
    // fixture's context running.
    pid_ = fork();
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {
      dup2(in[0], STDIN_FILENO);
      dup2(out[1], STDOUT_FILENO);
      // If the child kept this writing end of its own stdin, it would never see end of file when
      // the test closes to_peer_.
      close(in[1]);
      close(out[0]);
      execl(KAVRO_RCL_PEER, KAVRO_RCL_PEER, static_cast<char*>(nullptr));
      // Reached only if execl fails. _exit skips the exit handlers and stdio buffers copied from
      // the test process. The parent then reads end of file instead of "ready" and fails without
      // waiting out the 20 s.
      _exit(127);
    }
    close(in[0]);
    // While the parent held this end open, reading from a peer that has died would never report
    // end of file.
    close(out[1]);
    to_peer_ = in[1];
    from_peer_ = out[0];
    ASSERT_EQ(read_line(std::chrono::seconds(20)), "ready");

    rcl_init_options_t options = rcl_get_zero_initialized_init_options();
    ASSERT_EQ(rcl_init_options_init(&options, rcl_get_default_allocator()), RCL_RET_OK);
    ASSERT_EQ(rcl_init(0, nullptr, &options, &context_), RCL_RET_OK);
    // rcl_init keeps its own copy of the options, so these can be released right away.
    ASSERT_EQ(rcl_init_options_fini(&options), RCL_RET_OK);
    rcl_node_options_t node_options = rcl_node_get_default_options();
    // The empty namespace becomes "/", so the relative name "in/Image" resolves to "/in/Image".
    ASSERT_EQ(rcl_node_init(&node_, "tester", "", &context_, &node_options), RCL_RET_OK);
  }

  // The order matters: the node goes before its context, and a context must be shut down before it
  // is finalised. The peer is ended last.
  void TearDown() override {
    EXPECT_EQ(rcl_node_fini(&node_), RCL_RET_OK);
    // Not valid if SetUp stopped before rcl_init succeeded; there is nothing to shut down then.
    if (rcl_context_is_valid(&context_)) {
      EXPECT_EQ(rcl_shutdown(&context_), RCL_RET_OK);
    }
    EXPECT_EQ(rcl_context_fini(&context_), RCL_RET_OK);
    // Still -1 if SetUp never got as far as fork or fork failed, so there is no child to wait for.
    if (pid_ <= 0) return;
    close(to_peer_);  // the peer's signal to end
    // -1: killed at its limit, or ended by a signal.
    EXPECT_EQ(kavro_test::EndChild(pid_, std::chrono::seconds(30)), 0) << "the peer's exit";
    // Closed only after the peer has ended, so that output written during its exit does not hit a
    // pipe without a reader.
    close(from_peer_);
  }

  // Reads byte by byte so that nothing after the newline is consumed. At the deadline or at end of
  // file it returns what it has so far, perhaps an empty string, so callers must compare the whole
  // text.
  std::string read_line(std::chrono::seconds limit) {
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{from_peer_, POLLIN, 0};
      // Keeps read() from blocking past the deadline: it is called only once poll reports
      // something, and the time is checked at least about every 50 ms.
      if (poll(&p, 1, 50) <= 0) continue;
      char c;
      if (read(from_peer_, &c, 1) != 1) break;
      if (c == '\n') return line;
      line += c;
    }
    return line;
  }

  pid_t pid_ = -1;
  int to_peer_ = -1;
  int from_peer_ = -1;
  // rcl_init and rcl_node_init require zero-initialised structures, so these defaults are needed.
  rcl_context_t context_ = rcl_get_zero_initialized_context();
  rcl_node_t node_ = rcl_get_zero_initialized_node();
};

TEST_F(TwoProcess, EveryTestTypeCrossesAndComesBackEqual) {
  // Never reset between types, so each message has its own seed: the 20 types with two rounds each
  // use 1000 to 1039. A failure prints the seed, and a Filler with that seed rebuilds the message.
  uint64_t seed = 1000;
  for (const auto& type : kavro_rcl_test::test_types()) {
    SCOPED_TRACE(type.name);
    const rosidl_message_type_support_t* ts = type.type_support();
    rcl_publisher_t pub = rcl_get_zero_initialized_publisher();
    rcl_subscription_t sub = rcl_get_zero_initialized_subscription();
    rcl_publisher_options_t po = rcl_publisher_get_default_options();
    rcl_subscription_options_t so = rcl_subscription_get_default_options();
    ASSERT_EQ(rcl_publisher_init(&pub, &node_, ts, (std::string("in/") + type.name).c_str(), &po),
              RCL_RET_OK);
    ASSERT_EQ(
        rcl_subscription_init(&sub, &node_, ts, (std::string("out/") + type.name).c_str(), &so),
        RCL_RET_OK);
    // Waits for exactly one endpoint on each topic, so another process using the same names would
    // make this time out. It shows only this side's view of the match, which is why round_trip
    // still repeats its sends.
    ASSERT_TRUE(wait_for([&] {
      size_t subs = 0, pubs = 0;
      return rcl_publisher_get_subscription_count(&pub, &subs) == RCL_RET_OK && subs == 1 &&
             rcl_subscription_get_publisher_count(&sub, &pubs) == RCL_RET_OK && pubs == 1;
    }));
    // The second round sends new values over the same endpoints, so a late copy from the first is
    // counted as different instead of passing for the answer.
    for (int round = 0; round < 2; ++round, ++seed) {
      Message sent(members_of(ts));
      Filler(seed).fill(members_of(ts), sent.get());
      int different = 0;
      EXPECT_TRUE(
          round_trip(&context_, &pub, &sub, sent.get(), members_of(ts), type.equal, &different))
          << "seed " << seed << ": no equal message came back, " << different << " others did";
    }
    // Both are released inside the loop, while the node they belong to still exists; TearDown
    // finalises the node.
    EXPECT_EQ(rcl_publisher_fini(&pub, &node_), RCL_RET_OK);
    EXPECT_EQ(rcl_subscription_fini(&sub, &node_), RCL_RET_OK);
  }
}

// A full-HD rgb8 frame travels in many DDS fragments each way.
TEST_F(TwoProcess, LargeImageCrossesInFragments) {
  const rosidl_message_type_support_t* ts =
      ROSIDL_GET_MSG_TYPE_SUPPORT(kavro_test_msgs, msg, Image);
  rcl_publisher_t pub = rcl_get_zero_initialized_publisher();
  rcl_subscription_t sub = rcl_get_zero_initialized_subscription();
  rcl_publisher_options_t po = rcl_publisher_get_default_options();
  rcl_subscription_options_t so = rcl_subscription_get_default_options();
  ASSERT_EQ(rcl_publisher_init(&pub, &node_, ts, "in/Image", &po), RCL_RET_OK);
  ASSERT_EQ(rcl_subscription_init(&sub, &node_, ts, "out/Image", &so), RCL_RET_OK);
  ASSERT_TRUE(wait_for([&] {
    size_t subs = 0, pubs = 0;
    return rcl_publisher_get_subscription_count(&pub, &subs) == RCL_RET_OK && subs == 1 &&
           rcl_subscription_get_publisher_count(&sub, &pubs) == RCL_RET_OK && pubs == 1;
  }));
  Message sent(members_of(ts));
  auto* image = static_cast<kavro_test_msgs__msg__Image*>(sent.get());
  image->width = 1920;
  image->height = 1080;
  ASSERT_TRUE(rosidl_runtime_c__String__assign(&image->encoding, "rgb8"));
  // 6,220,800 bytes at three per pixel.
  const size_t n = 1920u * 1080u * 3u;
  ASSERT_TRUE(rosidl_runtime_c__uint8__Sequence__init(&image->data, n));
  // i * 31 alone repeats every 256 bytes, so blocks swapped or repeated in transit could go
  // unnoticed. i >> 11 adds 1 for every 2048 bytes: byte 0 is 0, while byte 2048 is 1.
  for (size_t i = 0; i < n; ++i) image->data.data[i] = static_cast<uint8_t>(i * 31 + (i >> 11));
  // Adds a second, short sequence of five zero bytes to the message, so the comparison covers more
  // than the pixel data.
  ASSERT_TRUE(rosidl_runtime_c__uint8__Sequence__init(&image->mask, 5));
  int different = 0;
  EXPECT_TRUE(round_trip(
      &context_, &pub, &sub, sent.get(), members_of(ts),
      [](const void* a, const void* b) {
        return kavro_test_msgs__msg__Image__are_equal(
            static_cast<const kavro_test_msgs__msg__Image*>(a),
            static_cast<const kavro_test_msgs__msg__Image*>(b));
      },
      &different))
      << "no equal image came back, " << different << " others did";
  EXPECT_EQ(rcl_publisher_fini(&pub, &node_), RCL_RET_OK);
  EXPECT_EQ(rcl_subscription_fini(&sub, &node_), RCL_RET_OK);
}

TEST_F(TwoProcess, ServiceCallIsAnswered) {
  rcl_client_t client = rcl_get_zero_initialized_client();
  rcl_client_options_t co = rcl_client_get_default_options();
  ASSERT_EQ(
      rcl_client_init(&client, &node_, ROSIDL_GET_SRV_TYPE_SUPPORT(kavro_test_msgs, srv, AllShapes),
                      "all_shapes", &co),
      RCL_RET_OK);
  ASSERT_TRUE(wait_for([&] {
    bool available = false;
    return rcl_service_server_is_available(&node_, &client, &available) == RCL_RET_OK && available;
  }));
  kavro_test_msgs__srv__AllShapes_Request req;
  ASSERT_TRUE(kavro_test_msgs__srv__AllShapes_Request__init(&req));
  // Needs more than 32 bits and is negative, so a narrowed or unsigned conversion on the way would
  // change it. 2.5 is exact in binary.
  req.primitives.int64_value = -0x123456789ALL;
  req.primitives.float64_value = 2.5;
  ASSERT_TRUE(rosidl_runtime_c__int32__Sequence__init(&req.values, 3));
  ASSERT_TRUE(rosidl_runtime_c__String__assign(&req.label, "from tester"));
  // Availability is seen from our side; the service's reader may match our writer a moment
  // later, and a request sent before that is lost. So the request is repeated each second.
  rcl_wait_set_t ws = rcl_get_zero_initialized_wait_set();
  // The counts are subscriptions, guard conditions, timers, clients, services and events, so this
  // reserves one client slot.
  ASSERT_EQ(rcl_wait_set_init(&ws, 0, 0, 0, 1, 0, 0, &context_, rcl_get_default_allocator()),
            RCL_RET_OK);
  kavro_test_msgs__srv__AllShapes_Response res;
  ASSERT_TRUE(kavro_test_msgs__srv__AllShapes_Response__init(&res));
  // Keeps the number of each request sent, since the reply that arrives may belong to an earlier
  // attempt.
  std::vector<int64_t> sent;
  rmw_request_id_t id;
  // Any value other than RCL_RET_OK would do; it lets the loop start and reads as "no reply" if
  // nothing is ever taken.
  rcl_ret_t taken = RCL_RET_CLIENT_TAKE_FAILED;
  for (int attempt = 0; attempt < 10 && taken != RCL_RET_OK; ++attempt) {
    int64_t seq = 0;
    ASSERT_EQ(rcl_send_request(&client, &req, &seq), RCL_RET_OK);
    sent.push_back(seq);
    ASSERT_EQ(rcl_wait_set_clear(&ws), RCL_RET_OK);
    ASSERT_EQ(rcl_wait_set_add_client(&ws, &client, nullptr), RCL_RET_OK);
    // Also sets the pace of the repeats: without a reply each attempt lasts one second, about ten
    // seconds in all.
    if (rcl_wait(&ws, RCL_S_TO_NS(1)) != RCL_RET_OK) continue;
    // An entry that was not ready would be null here, so this confirms that the client caused the
    // wake-up.
    EXPECT_EQ(ws.clients[0], &client);
    taken = rcl_take_response(&client, &id, &res);
  }
  ASSERT_EQ(taken, RCL_RET_OK) << "no reply";
  // If requests 1 and 2 were sent and the answer to 1 comes in during the second wait, it still
  // counts. A number that was never sent does not.
  EXPECT_NE(std::find(sent.begin(), sent.end(), id.sequence_number), sent.end());
  EXPECT_TRUE(kavro_test_msgs__msg__Primitives__are_equal(&res.nested.single, &req.primitives));
  EXPECT_EQ(res.nested.trailer, 3);
  // Stops the test on a wrong size, because the next lines index both elements.
  ASSERT_EQ(res.notes.size, 2u);
  EXPECT_STREQ(res.notes.data[0].data, "from tester");
  EXPECT_STREQ(res.notes.data[1].data, "served");
  // Released only now, because the checks above compare the response with the request's own
  // fields.
  kavro_test_msgs__srv__AllShapes_Request__fini(&req);
  kavro_test_msgs__srv__AllShapes_Response__fini(&res);
  EXPECT_EQ(rcl_wait_set_fini(&ws), RCL_RET_OK);
  EXPECT_EQ(rcl_client_fini(&client, &node_), RCL_RET_OK);
}

}  // namespace
