#pragma once

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include "flow_limits.h"
#include "kavro_sim_msgs.grpc.pb.h"
#include "message.h"

// Timings and bounds of the link; the defaults are the bridge's, tests shorten them.
struct LinkOptions {
  std::chrono::milliseconds poll_pause{1000};       // between polls of a working link
  std::chrono::milliseconds reconnect_pause{2000};  // after a failed poll
  std::chrono::milliseconds poll_deadline{5000};    // of one ConnectCall
  // Of one ServiceCall whose request carries no deadline of its own.
  std::chrono::milliseconds call_deadline{kServiceReplyBound};
  size_t max_calls = FlowLimits().calls;  // ServiceCalls under way at once, all services
  size_t max_calls_per_service = FlowLimits().calls_per_service;  // ... and for one service
  // Taken from the request queue, waiting for a slot.
  size_t max_waiting_requests = FlowLimits().waiting_requests;
  // Messages the simulator sends before the endpoints exist: held up to these bounds.
  size_t held_messages = FlowLimits().held.messages;
  size_t held_bytes = FlowLimits().held.bytes;
  std::chrono::milliseconds hold_time = FlowLimits().hold_time;

  // The default timings with the link's part of `limits`.
  static LinkOptions From(const FlowLimits& limits) {
    LinkOptions options;
    options.max_calls = limits.calls;
    options.max_calls_per_service = limits.calls_per_service;
    options.max_waiting_requests = limits.waiting_requests;
    options.held_messages = limits.held.messages;
    options.held_bytes = limits.held.bytes;
    options.hold_time = limits.hold_time;
    return options;
  }
};

// One link: channel, stub and stream, shared by the supervisor, both stream pumps and the
// service calls started on it (which keep the channel alive until they finish).
struct Link {
  uint64_t number = 0;
  std::shared_ptr<grpc::Channel> channel;
  std::unique_ptr<kavro_sim_msgs::KavroBridgeService::Stub> stub;
  grpc::ClientContext stream_context;
  std::unique_ptr<
      grpc::ClientReaderWriter<kavro_sim_msgs::TopicMessage, kavro_sim_msgs::TopicMessage>>
      stream;
  // Set once when the link stops carrying traffic: the stream failed, or the supervisor drops it.
  std::atomic<bool> ended{false};
  // The stream ended on its own (a failed read), so its status is there for Finish.
  std::atomic<bool> ended_by_read{false};
};

// The link the supervisor has built, as the stream pumps and the service-call pool see it.
//
// Threading: the supervisor alone replaces `link` and moves `status` (both under `mutex`);
// `pumps` counts the stream pumps serving `link`, and the supervisor releases a link only once
// it is 0. `changed` wakes whoever waits for any of these or for `stopping`, which is set once,
// under `mutex`, by a stop.
struct CurrentLink {
  enum GRPC_STATUS : int32_t { DISCONNECTED = 0, CONNECTED = 1, NODES_CREATED = 2 };

  std::mutex mutex;
  std::condition_variable changed;
  std::shared_ptr<Link> link;  // null while there is none
  int pumps = 0;
  std::atomic<GRPC_STATUS> status{DISCONNECTED};
  std::atomic<bool> stopping{false};
};
