// Peer process of the two-process tests. For every message type of the test package it takes
// what arrives on /in/<Type> and publishes it unchanged on /out/<Type>; it answers
// kavro_test_msgs/srv/AllShapes on /all_shapes. It prints "ready" once everything exists and
// exits with status 0 when its standard input closes (or after 60 s). Failures go to
// standard error and make the exit status 1.
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "kavro_test_msgs/srv/all_shapes.h"
#include "rcl/rcl.h"
#include "rcl_test_support.hpp"
#include "rosidl_runtime_c/string_functions.h"

using kavro_rcl_test::Members;
using kavro_rcl_test::Message;

namespace {

// Relays messages of one type: what the subscription takes goes out again through the publisher,
// with the introspection table describing the buffer in between. main fills one of these for each
// test type, adds its subscription to the wait set on every turn, and releases both handles before
// their node. The position in the mirrors vector doubles as the slot in the wait set, so its order
// must not change between filling the set and reading it.
struct Mirror {
  const Members* members;
  // rcl refuses to initialise a handle that already holds something, so both start from the zero
  // value.
  rcl_subscription_t sub = rcl_get_zero_initialized_subscription();
  rcl_publisher_t pub = rcl_get_zero_initialized_publisher();
};

// The zero timeout makes an idle open input return false at once. A closed pipe counts as ready
// and read then gives 0, which tells the end from data. Bytes that do arrive are dropped, up to 64
// per call.
bool stdin_closed() {
  pollfd p{STDIN_FILENO, POLLIN, 0};
  if (poll(&p, 1, 0) <= 0) return false;
  char buf[64];
  return read(STDIN_FILENO, buf, sizeof(buf)) <= 0;
}

// The text lives in rcl's error state, so it is printed before the reset clears it. The 1 serves
// as main's return value during setup and as the status kept by the loop.
int fail(const char* what) {
  std::fprintf(stderr, "peer: %s failed: %s\n", what, rcl_get_error_string().str);
  rcl_reset_error();
  return 1;
}

// Answers with the request's numbers and label folded into the response.
void answer(const kavro_test_msgs__srv__AllShapes_Request& req,
            kavro_test_msgs__srv__AllShapes_Response* res) {
  res->nested.single = req.primitives;
  // A request with three values gives a trailer of 3.
  res->nested.trailer = static_cast<int32_t>(req.values.size);
  // Sizing the sequence first creates the two strings that are assigned below.
  rosidl_runtime_c__String__Sequence__init(&res->notes, 2);
  rosidl_runtime_c__String__assign(&res->notes.data[0], req.label.data);
  rosidl_runtime_c__String__assign(&res->notes.data[1], "served");
}

}  // namespace

int main() {
  rcl_init_options_t options = rcl_get_zero_initialized_init_options();
  rcl_context_t context = rcl_get_zero_initialized_context();
  rcl_node_t node = rcl_get_zero_initialized_node();
  if (rcl_init_options_init(&options, rcl_get_default_allocator()) != RCL_RET_OK) {
    return fail("init options");
  }
  if (rcl_init(0, nullptr, &options, &context) != RCL_RET_OK) return fail("rcl_init");
  rcl_node_options_t node_options = rcl_node_get_default_options();
  if (rcl_node_init(&node, "rcl_peer", "", &context, &node_options) != RCL_RET_OK) {
    return fail("node");
  }
  std::vector<std::unique_ptr<Mirror>> mirrors;
  for (const auto& type : kavro_rcl_test::test_types()) {
    // On the heap, the rcl handles keep their address while the vector grows.
    auto m = std::make_unique<Mirror>();
    const rosidl_message_type_support_t* ts = type.type_support();
    m->members = kavro_rcl_test::members_of(ts);
    rcl_subscription_options_t so = rcl_subscription_get_default_options();
    rcl_publisher_options_t po = rcl_publisher_get_default_options();
    const std::string in = std::string("/in/") + type.name;
    const std::string out = std::string("/out/") + type.name;
    if (rcl_subscription_init(&m->sub, &node, ts, in.c_str(), &so) != RCL_RET_OK ||
        rcl_publisher_init(&m->pub, &node, ts, out.c_str(), &po) != RCL_RET_OK) {
      return fail(type.name);
    }
    mirrors.push_back(std::move(m));
  }
  rcl_service_t service = rcl_get_zero_initialized_service();
  rcl_service_options_t service_options = rcl_service_get_default_options();
  if (rcl_service_init(&service, &node,
                       ROSIDL_GET_SRV_TYPE_SUPPORT(kavro_test_msgs, srv, AllShapes), "/all_shapes",
                       &service_options) != RCL_RET_OK) {
    return fail("service");
  }
  rcl_wait_set_t ws = rcl_get_zero_initialized_wait_set();
  // Room for one subscription per mirror and a single service; the other kinds stay at 0.
  if (rcl_wait_set_init(&ws, mirrors.size(), 0, 0, 0, 1, 0, &context,
                        rcl_get_default_allocator()) != RCL_RET_OK) {
    return fail("wait set");
  }
  std::printf("ready\n");
  // Output to a pipe is buffered, so without the flush a parent waiting for the line would not see
  // it.
  std::fflush(stdout);

  // From here a failed take, publish or response is recorded and the loop goes on; failures of the
  // wait set itself still end the process.
  int status = 0;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!stdin_closed() && std::chrono::steady_clock::now() < give_up) {
    // rcl_wait sets the entries that are not ready to null, so the set is emptied and filled again
    // on every turn.
    if (rcl_wait_set_clear(&ws) != RCL_RET_OK) return fail("clear");
    for (auto& m : mirrors) {
      if (rcl_wait_set_add_subscription(&ws, &m->sub, nullptr) != RCL_RET_OK) return fail("add");
    }
    if (rcl_wait_set_add_service(&ws, &service, nullptr) != RCL_RET_OK) return fail("add");
    // The 50 ms limit brings the loop back to check standard input and the deadline when no
    // traffic arrives.
    const rcl_ret_t ret = rcl_wait(&ws, RCL_MS_TO_NS(50));
    if (ret == RCL_RET_TIMEOUT) continue;
    if (ret != RCL_RET_OK) return fail("wait");
    for (size_t i = 0; i < mirrors.size(); ++i) {
      if (!ws.subscriptions[i]) continue;
      Message msg(mirrors[i]->members);
      // One message is taken per turn; others still queued make the next wait return again.
      const rcl_ret_t taken = rcl_take(&mirrors[i]->sub, msg.get(), nullptr, nullptr);
      if (taken == RCL_RET_OK) {
        if (rcl_publish(&mirrors[i]->pub, msg.get(), nullptr) != RCL_RET_OK) {
          status = fail("publish");
        }
      } else if (taken != RCL_RET_SUBSCRIPTION_TAKE_FAILED) {
        // A failed take means there was nothing to take after the wake-up, which is not an error;
        // other codes are.
        status = fail("take");
      }
    }
    if (ws.services[0]) {
      kavro_test_msgs__srv__AllShapes_Request req;
      kavro_test_msgs__srv__AllShapes_Response res;
      kavro_test_msgs__srv__AllShapes_Request__init(&req);
      kavro_test_msgs__srv__AllShapes_Response__init(&res);
      // Filled by the take and handed back with the response, so the reply reaches the call it
      // belongs to.
      rmw_request_id_t id;
      if (rcl_take_request(&service, &id, &req) == RCL_RET_OK) {
        answer(req, &res);
        if (rcl_send_response(&service, &id, &res) != RCL_RET_OK) status = fail("response");
      }
      kavro_test_msgs__srv__AllShapes_Request__fini(&req);
      kavro_test_msgs__srv__AllShapes_Response__fini(&res);
    }
  }
  bool clean =
      rcl_wait_set_fini(&ws) == RCL_RET_OK && rcl_service_fini(&service, &node) == RCL_RET_OK;
  for (auto& m : mirrors) {
    // The call stands left of `&& clean` so that it runs even after an earlier failure; the other
    // way round it would be skipped.
    clean = rcl_subscription_fini(&m->sub, &node) == RCL_RET_OK && clean;
    clean = rcl_publisher_fini(&m->pub, &node) == RCL_RET_OK && clean;
  }
  clean = rcl_node_fini(&node) == RCL_RET_OK && clean;
  // A context has to be shut down before it can be finalised, and the node using it is gone by
  // now.
  clean = rcl_shutdown(&context) == RCL_RET_OK && clean;
  clean = rcl_context_fini(&context) == RCL_RET_OK && clean;
  clean = rcl_init_options_fini(&options) == RCL_RET_OK && clean;
  if (!clean) return fail("teardown");
  return status;
}
