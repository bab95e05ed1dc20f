#include "bridge_run.h"

#include <rcl/arguments.h>
#include <rcl/init.h>
#include <rcl/remap.h>

#include <cstdlib>

#include "link/grpc_client.h"
#include "node/node.h"
#include "node/parameter_overrides.h"
#include "node/ros_logging.h"
#include "string_helper.h"

namespace {

void PrintReleaseFailure(const std::string& line) { console::PrintLine(line); }

}  // namespace

BridgeRun::Context::~Context() {
  if (!owner) return;
  ros_logging::Fini();
  owner.reset();  // a failed shutdown or release is a console line (PrintReleaseFailure)
}

BridgeRun::BridgeRun(const FlowLimits& limits)
    : limits_(limits), allocator_(rcutils_get_default_allocator()) {
  // Handles the run drops are released on its console's terms: a failure is a console line.
  rcl_handles::SetReleaseReporter(&PrintReleaseFailure);
  // Toward the simulator every topic waits in a FIFO of its own, the topics served in turn.
  topic_queue_.SetLanes(
      limits_.to_simulator, limits_.to_simulator_total_bytes,
      [this](const Message& m) { topic_drops_.Note(m.name, drops::kSimulatorSlower); });
}

BridgeRun::~BridgeRun() { Stop(); }

BridgeRun::InitResult BridgeRun::Init(int argc, const char* const* argv) {
  std::string error;
  rcl_ret_t init = RCL_RET_OK;
  context_.owner = rcl_handles::Context::Init(argc, argv, allocator_, &error, &init);
  InitResult result = InitResult::kOk;
  if (!context_.owner) {
    const bool bad_arguments = init == RCL_RET_INVALID_ROS_ARGS ||
                               init == RCL_RET_INVALID_REMAP_RULE || init == RCL_RET_WRONG_LEXEME ||
                               init == RCL_RET_INVALID_PARAM_RULE ||
                               init == RCL_RET_INVALID_LOG_LEVEL_RULE;
    console::PrintLine(
        std::string(bad_arguments ? "Invalid ROS arguments: " : "ROS 2 cannot be initialised: ") +
        error);
    result = bad_arguments ? InitResult::kBadRosArguments : InitResult::kFailed;
  } else {
    // Console lines reach /rosout through rcl's logging, set up as every ROS 2 program does.
    ros_logging::Configure(&context_.owner->get()->global_arguments, &allocator_);
  }
  if (result != InitResult::kOk) return result;
  // As rclcpp and rclpy refuse them: an argument in the ROS 2 sections that rcl does not know
  // (a mistyped flag, a bridge option put there) would otherwise be ignored without a word.
  const std::string unknown = UnknownRosArguments(argv);
  if (!unknown.empty()) {
    console::PrintLine("Invalid ROS arguments: not known to ROS 2: " + unknown);
    return InitResult::kBadRosArguments;
  }
  if (!NodeCanBeMade()) return InitResult::kNoNode;
  // The overrides `-p` and `--params-file` give the node, under the name it will have.
  const rcl_arguments_t* global = &context_.owner->get()->global_arguments;
  parameters_ = ParametersFromArguments(global, nullptr, RemappedNodeName(global, Node::kName, ""));
  return result;
}

bool BridgeRun::NodeCanBeMade() {
  std::string error;
  const rcl_node_options_t options = Node::Options();
  std::shared_ptr<rcl_handles::Node> node =
      rcl_handles::Node::Make(context_.owner->get(), Node::kName, "", &error, &options);
  if (node) {
    if (!node->Fini(&error)) {
      console::PrintLine(string_helper::format("The ROS 2 node %s cannot be finalised: %s",
                                               Node::kName, error.c_str()));
    }
    return true;
  }
  // The middleware logs its own reason; rcl's is often only "error not set".
  const char* uri = std::getenv("CYCLONEDDS_URI");
  const std::string configuration =
      uri != nullptr && *uri != '\0'
          ? std::string(" (DDS configuration CYCLONEDDS_URI=") + uri + ")"
          : "";
  console::PrintLine(string_helper::format("Cannot create the ROS 2 node %s: %s%s", Node::kName,
                                           error.c_str(), configuration.c_str()));
  return false;
}

std::string BridgeRun::UnknownRosArguments(const char* const* argv) {
  const rcl_arguments_t* global = &context_.owner->get()->global_arguments;
  const int count = rcl_arguments_get_count_unparsed_ros(global);
  if (count <= 0) return "";
  int* indices = nullptr;
  if (rcl_arguments_get_unparsed_ros(global, allocator_, &indices) != RCL_RET_OK) {
    const std::string reason = rcl_handles::TakeError();
    return std::to_string(count) + " (not listed: " + reason + ")";
  }
  std::string text;
  for (int i = 0; i < count; ++i) {
    text += std::string(i > 0 ? ", " : "") + "'" + argv[indices[i]] + "'";
  }
  allocator_.deallocate(indices, allocator_.state);
  return text;
}

void BridgeRun::Start(const std::string& target, const LinkTls& tls) {
  if (!context_.owner || link_) return;
  node_ = std::make_unique<Node>(&allocator_, context_.owner->get(), topic_queue_, request_queue_,
                                 reply_queue_, kServiceReplyBound, limits_.pending_requests,
                                 limits_.to_ros, limits_.decoders_per_topic);
  node_->UseParameters(parameters_);
  link_ = std::make_unique<GRpcClient>(*node_, target, topic_queue_, request_queue_, reply_queue_,
                                       LinkOptions::From(limits_), tls);
  link_->Run();
}

void BridgeRun::Stop() {
  link_.reset();  // supervisor and pumps joined, link dropped, calls ended
  node_.reset();  // workers joined, endpoints and node finalised, libraries closed
  topic_drops_.Flush();
}
