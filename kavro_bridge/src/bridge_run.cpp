#include "bridge_run.h"

#include <rcl/error_handling.h>
#include <rcl/init.h>
#include <rcl/init_options.h>
#include <rcl/remap.h>

#include "link/grpc_client.h"
#include "node/node.h"
#include "node/parameter_overrides.h"
#include "node/ros_logging.h"

BridgeRun::Context::Context() : handle(rcl_get_zero_initialized_context()) {}

BridgeRun::Context::~Context() {
  if (!initialised) return;
  ros_logging::Fini();
  if (rcl_shutdown(&handle) != RCL_RET_OK) {
    console::PrintLine(std::string("ROS 2 context shutdown failed: ") + rcl_get_error_string().str);
    rcl_reset_error();
  }
  if (rcl_context_fini(&handle) != RCL_RET_OK) {
    console::PrintLine(std::string("ROS 2 context release failed: ") + rcl_get_error_string().str);
    rcl_reset_error();
  }
}

BridgeRun::BridgeRun(const FlowLimits& limits)
    : limits_(limits), allocator_(rcutils_get_default_allocator()) {
  for (auto& queue : queues_) queue_pointers_.push_back(&queue);
  // Toward the simulator every topic waits in a FIFO of its own, the topics served in turn.
  queues_[kTopicQueue].SetLanes(
      limits_.to_simulator, limits_.to_simulator_total_bytes,
      [this](const Message& m) { topic_drops_.Note(m.name, drops::kSimulatorSlower); });
}

BridgeRun::~BridgeRun() { Stop(); }

BridgeRun::InitResult BridgeRun::Init(int argc, const char* const* argv) {
  rcl_init_options_t options = rcl_get_zero_initialized_init_options();
  if (rcl_init_options_init(&options, allocator_) != RCL_RET_OK) {
    console::PrintLine(std::string("ROS 2 cannot be initialised: ") + rcl_get_error_string().str);
    rcl_reset_error();
    return InitResult::kFailed;
  }
  const rcl_ret_t init = rcl_init(argc, argv, &options, &context_.handle);
  context_.initialised = init == RCL_RET_OK;
  InitResult result = InitResult::kOk;
  if (!context_.initialised) {
    const bool bad_arguments = init == RCL_RET_INVALID_ROS_ARGS ||
                               init == RCL_RET_INVALID_REMAP_RULE || init == RCL_RET_WRONG_LEXEME ||
                               init == RCL_RET_INVALID_PARAM_RULE ||
                               init == RCL_RET_INVALID_LOG_LEVEL_RULE;
    console::PrintLine(
        std::string(bad_arguments ? "Invalid ROS arguments: " : "ROS 2 cannot be initialised: ") +
        rcl_get_error_string().str);
    rcl_reset_error();
    result = bad_arguments ? InitResult::kBadRosArguments : InitResult::kFailed;
  } else {
    // Console lines reach /rosout through rcl's logging, set up as every ROS 2 program does.
    ros_logging::Configure(&context_.handle.global_arguments, &allocator_);
  }
  if (rcl_init_options_fini(&options) != RCL_RET_OK) rcl_reset_error();  // rcl_init kept a copy
  if (result != InitResult::kOk) return result;
  // As rclcpp and rclpy refuse them: an argument in the ROS 2 sections that rcl does not know
  // (a mistyped flag, a bridge option put there) would otherwise be ignored without a word.
  const std::string unknown = UnknownRosArguments(argv);
  if (!unknown.empty()) {
    console::PrintLine("Invalid ROS arguments: not known to ROS 2: " + unknown);
    return InitResult::kBadRosArguments;
  }
  // The overrides `-p` and `--params-file` give the node, under the name it will have.
  const rcl_arguments_t* global = &context_.handle.global_arguments;
  parameters_ = ParametersFromArguments(global, nullptr, RemappedNodeName(global, Node::kName, ""));
  return result;
}

std::string BridgeRun::UnknownRosArguments(const char* const* argv) {
  const rcl_arguments_t* global = &context_.handle.global_arguments;
  const int count = rcl_arguments_get_count_unparsed_ros(global);
  if (count <= 0) return "";
  int* indices = nullptr;
  if (rcl_arguments_get_unparsed_ros(global, allocator_, &indices) != RCL_RET_OK) {
    const std::string reason = rcl_get_error_string().str;
    rcl_reset_error();
    return std::to_string(count) + " (not listed: " + reason + ")";
  }
  std::string text;
  for (int i = 0; i < count; ++i) {
    text += std::string(i > 0 ? ", " : "") + "'" + argv[indices[i]] + "'";
  }
  allocator_.deallocate(indices, allocator_.state);
  return text;
}

void BridgeRun::Start(const std::string& target) {
  if (!context_.initialised || link_) return;
  node_ = std::make_unique<Node>(&allocator_, &context_.handle, queue_pointers_, kServiceReplyBound,
                                 limits_.pending_requests, limits_.to_ros);
  node_->UseParameters(parameters_);
  link_ = std::make_unique<GRpcClient>(*node_, target, queues_[kTopicQueue], queues_[kRequestQueue],
                                       queues_[kReplyQueue], LinkOptions::From(limits_));
  link_->Run();
}

void BridgeRun::Stop() {
  link_.reset();  // supervisor and pumps joined, link dropped, calls ended
  node_.reset();  // workers joined, endpoints and node finalised, libraries closed
  topic_drops_.Flush();
}
