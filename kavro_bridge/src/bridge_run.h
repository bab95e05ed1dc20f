#pragma once

#include <rcl/context.h>
#include <rcutils/allocator.h>

#include <cstddef>
#include <memory>
#include <string>

#include "console.h"
#include "flow_limits.h"
#include "link/tls_files.h"
#include "message.h"
#include "node/parameters.h"
#include "rcl_handles/handles.h"
#include "safe_queue.h"

class GRpcClient;
class Node;

// One run of the bridge: the ROS 2 context, the three queues, the node and the link to the
// simulator, owned together and taken apart in one order on every path: the link first (its
// threads call into the node), then the node, then the queues, then the context.
class BridgeRun {
 public:
  // `limits` bounds the traffic both ways; the node and the link get their parts of it at Start.
  explicit BridgeRun(const FlowLimits& limits = FlowLimits());
  ~BridgeRun();
  BridgeRun(const BridgeRun&) = delete;
  BridgeRun& operator=(const BridgeRun&) = delete;

  enum class InitResult { kOk, kBadRosArguments, kNoNode, kFailed };
  // Initialises the ROS 2 context with the process's whole argument vector (argv[0] first), as
  // every ROS 2 program does: rcl takes the ROS 2 arguments among them (`--ros-args` ... `--`)
  // and leaves the rest. On failure prints rcl's reason in one line and makes nothing else:
  // kBadRosArguments when rcl refused the ROS 2 arguments or some of them are unknown to it,
  // kNoNode when the node cannot be made in the context (the middleware cannot join DDS, e.g.
  // with a configuration it cannot open), kFailed for any other failure.
  InitResult Init(int argc, const char* const* argv);
  // The node's parameters: after Init, the overrides the ROS 2 arguments give the node under
  // its name and namespace (remapped as rcl remaps them). The caller adds the bridge's own
  // settings before Start; the node reads them from then on.
  Parameters& parameters() { return parameters_; }
  // Makes the node and the link to `target` (TLS when `tls` is on) and starts the link. After
  // Init only.
  void Start(const std::string& target, const LinkTls& tls = LinkTls());
  // Takes the run apart (link, node); the destructor finishes with the queues and the context.
  // Idempotent.
  void Stop();

 private:
  // The ROS 2 context, the last thing a run releases: ROS 2 logging ends first, then the
  // owner shuts the context down and finalises it.
  struct Context {
    std::shared_ptr<rcl_handles::Context> owner;  // null until Init succeeds
    ~Context();
  };

  // Makes the node once and finalises it again; false, with a line, when it cannot be made.
  // The middleware joins DDS with the first node (rmw_cyclonedds_cpp), so a DDS configuration
  // it cannot use shows here, before any link, and not as a run without node.
  bool NodeCanBeMade();
  // The arguments of the ROS 2 sections that rcl did not know, quoted; empty when none.
  std::string UnknownRosArguments(const char* const* argv);

  Context context_;
  const FlowLimits limits_;
  rcutils_allocator_t allocator_;
  Parameters parameters_;             // outlives node_
  SafeQueue<Message> topic_queue_;    // node subscriptions -> writer pump
  SafeQueue<Message> request_queue_;  // node service calls -> service pump
  SafeQueue<Message> reply_queue_;    // service pump -> node service calls
  console::DropReport topic_drops_{drops::kToSimulator};
  std::unique_ptr<Node> node_;
  std::unique_ptr<GRpcClient> link_;
};
