// A ROS 2 peer in a process of its own, for the node's cross-process tests.
//
//   node_peer pub  <topic> <text> <count> <period_ms>   publish std_msgs/String <count> times
//   node_peer echo <topic> <timeout_ms>                  print the first std_msgs/String taken
//   node_peer call <service> <timeout_ms>                call std_srvs/SetBool with data true
//   node_peer image <topic> <count> <period_ms>          once a subscriber is seen, publish
//                                                        <count> 1920x1080 rgb8 sensor_msgs/Image
//
// Exit status 0 on success, 1 when nothing came in time, 2 on a usage or setup error.

#include <rosidl_runtime_c/primitives_sequence_functions.h>
#include <rosidl_runtime_c/string_functions.h>
#include <sensor_msgs/msg/image.h>
#include <std_msgs/msg/string.h>
#include <std_srvs/srv/set_bool.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "peer.h"

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: node_peer pub TOPIC TEXT COUNT PERIOD_MS | echo TOPIC TIMEOUT_MS | "
               "call SERVICE TIMEOUT_MS\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  // The shortest forms, echo and call, make argc 4 with the program name, so past this check
  // argv[3] exists for every mode. The longer forms test their exact count themselves.
  if (argc < 4) return usage();
  const std::string mode = argv[1];
  const std::string name = argv[2];

  node_test::Context context;
  if (!context.ok()) {
    std::fprintf(stderr, "node_peer: rcl init failed: %s\n", context.error().c_str());
    return 2;
  }
  node_test::Peer peer(context.get(), "node_peer");
  MessageTypes message_types;
  ServiceTypes service_types;
  const MessageType* string_type = message_types.get("std_msgs/String");
  const ServiceType* set_bool = service_types.get("std_srvs/SetBool");
  if (!peer.ok() || string_type == nullptr || set_bool == nullptr) {
    std::fprintf(stderr, "node_peer: setup failed\n");
    return 2;
  }

  // A pub with the wrong number of arguments matches no branch and falls through to usage() at the
  // end, after setup has already run.
  if (mode == "pub" && argc == 6) {
    node_test::PeerPublisher pub(peer, name, string_type);
    node_test::MessageBlock message(string_type);
    rosidl_runtime_c__String__assign(&message.as<std_msgs__msg__String>()->data, argv[3]);
    int count = std::atoi(argv[4]);
    auto period = std::chrono::milliseconds(std::atoi(argv[5]));
    // Nothing here waits for a subscriber, so samples sent before discovery may reach nobody. The
    // caller picks a count and period that outlast it: 400 at 25 ms keeps publishing for about 10
    // seconds.
    for (int i = 0; i < count; ++i) {
      pub.publish(message.get());
      std::this_thread::sleep_for(period);
    }
    return 0;
  }
  if (mode == "image" && argc == 5) {
    const MessageType* image_type = message_types.get("sensor_msgs/Image");
    if (image_type == nullptr) return 2;
    node_test::PeerPublisher pub(peer, name, image_type);
    node_test::MessageBlock message(image_type);
    auto* image = message.as<sensor_msgs__msg__Image>();
    image->width = 1920;
    image->height = 1080;
    // Bytes per row: 1920 pixels of 3 bytes make 5760, and 1080 such rows make the 6,220,800 bytes
    // allocated below. Width, height, step and data size must change together.
    image->step = 1920 * 3;
    rosidl_runtime_c__String__assign(&image->encoding, "rgb8");
    if (!pub.ok() || !rosidl_runtime_c__uint8__Sequence__init(&image->data, 1920 * 1080 * 3)) {
      return 2;
    }
    // The cast keeps the low 8 bits, so byte 9 is 279 - 256 = 23. As 31 is odd, each run of 256
    // bytes holds every value once.
    for (size_t i = 0; i < image->data.size; ++i) image->data.data[i] = uint8_t(i * 31);
    // Wait for the subscriber, then give matching a moment before the first sample.
    auto deadline = node_test::deadline_in(10000);
    size_t subscribers = 0;
    while (subscribers == 0 && node_test::Clock::now() < deadline) {
      if (rcl_count_subscribers(peer.node(), name.c_str(), &subscribers) != RCL_RET_OK) {
        // Clears the thread's rcl error state so that a failure on the next pass does not
        // overwrite one still set.
        rcl_reset_error();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (subscribers == 0) return 1;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    int count = std::atoi(argv[3]);
    auto period = std::chrono::milliseconds(std::atoi(argv[4]));
    // Send times are stepped from this start, not from the end of each publish, so the time spent
    // publishing does not add up. With a 100 ms period and a 30 ms publish the sleep is 70 ms;
    // after an overrun sleep_until returns at once.
    auto next = node_test::Clock::now();
    for (int i = 0; i < count; ++i) {
      // The index in the stamp is the one field that differs between images.
      image->header.stamp.sec = i;
      pub.publish(message.get());
      next += period;
      std::this_thread::sleep_until(next);
    }
    return 0;
  }
  if (mode == "echo") {
    node_test::PeerSubscription sub(peer, context.get(), name, string_type);
    node_test::MessageBlock message(string_type);
    if (!sub.ok()) return 2;
    if (!sub.take(message.get(), node_test::deadline_in(std::atoi(argv[3])))) return 1;
    std::printf("data: %s\n", message.as<std_msgs__msg__String>()->data.data);
    return 0;
  }
  if (mode == "call") {
    // One deadline covers both finding the server and waiting for the response, so the two
    // together stay within the given timeout.
    auto deadline = node_test::deadline_in(std::atoi(argv[3]));
    node_test::PeerClient client(peer, context.get(), name, set_bool);
    if (!client.ok()) return 2;
    if (!client.wait_for_server(deadline)) return 1;
    node_test::ServiceBlock request(set_bool, true);
    node_test::ServiceBlock response(set_bool, false);
    request.as<std_srvs__srv__SetBool_Request>()->data = true;
    int64_t sequence = client.send(request.get());
    // A negative sequence returns on the next line, so this start value can never pass for a match
    // in the final comparison.
    int64_t answered = -1;
    if (sequence < 0 || !client.take(response.get(), &answered, deadline)) return 1;
    auto* fields = response.as<std_srvs__srv__SetBool_Response>();
    std::printf("success=%d message=%s\n", fields->success ? 1 : 0, fields->message.data);
    // The response is printed before this check, so a caller must look at the exit status too: an
    // answer to another request prints its fields but ends with 1.
    return answered == sequence ? 0 : 1;
  }
  return usage();
}
