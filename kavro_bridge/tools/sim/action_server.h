#pragma once

#include <grpcpp/grpcpp.h>
#include <yaml-cpp/yaml.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "scenario.h"

namespace kavro_sim {

class PayloadCodec;

// The scenario's actions, served as a ROS 2 action server serves them, over the simulator's
// service calls and stream:
//  - `<name>/_action/send_goal` accepts every goal (its id from the request);
//  - each accepted goal sends its action's feedback values, one each feedback_period_ms, as
//    `<name>/_action/feedback` messages with its id, then succeeds;
//  - `<name>/_action/status` carries the status of all goals of the action each time one
//    changes (ACCEPTED, EXECUTING, CANCELING, then SUCCEEDED or CANCELED);
//  - `<name>/_action/get_result` answers when its goal has ended: the status, and the scenario's
//    result after SUCCEEDED (an empty one after CANCELED); UNKNOWN at once for a goal it does
//    not know;
//  - `<name>/_action/cancel_goal` takes the goals the request names as rcl_action does (one id;
//    the zero id and a stamp: those accepted at or before it; both zero: all), answers with
//    those now canceling, and they end CANCELED at once.
//
// Threading: Call runs on gRPC's threads (a get_result waits there for its goal); one runner
// thread sends feedback and moves goals on. `mutex_` guards the goals; `send` is called under it.
class ActionServer {
 public:
  // Writes one message on the stream(s) toward the bridge.
  using Send = std::function<void(const std::string& topic, const std::vector<uint8_t>& bytes)>;
  using Log = std::function<void(const std::string& line)>;

  // `actions` and `codec` are borrowed and must outlive the server.
  ActionServer(const std::vector<ActionItem>& actions, PayloadCodec* codec, Send send, Log log);
  ~ActionServer();
  ActionServer(const ActionServer&) = delete;
  ActionServer& operator=(const ActionServer&) = delete;

  void Start();
  // Ends the runner; get_result calls still waiting end with CANCELLED. Idempotent.
  void Stop();

  // Whether `service` is one of the actions' three services.
  bool Serves(const std::string& service) const;
  // Serves one call of such a service.
  grpc::Status Call(grpc::ServerContext* context, const std::string& service,
                    const std::vector<uint8_t>& request, std::vector<uint8_t>* response);

 private:
  enum Status : int8_t {  // action_msgs/msg/GoalStatus
    kUnknown = 0,
    kAccepted = 1,
    kExecuting = 2,
    kCanceling = 3,
    kSucceeded = 4,
    kCanceled = 5,
  };
  struct Action {
    const ActionItem* item;
    ActionNames names;  // long spelling: what the codec is asked for
  };
  struct Goal {
    const Action* action;
    std::vector<uint8_t> uuid;
    int32_t sec = 0;  // accepted at
    uint32_t nanosec = 0;
    Status status = kAccepted;
    size_t step = 0;  // feedback values sent
    std::chrono::steady_clock::time_point next;
  };
  using Clock = std::chrono::steady_clock;

  grpc::Status SendGoal(const Action& action, const YAML::Node& request,
                        std::vector<uint8_t>* response);
  grpc::Status GetResult(grpc::ServerContext* context, const Action& action,
                         const YAML::Node& request, std::vector<uint8_t>* response);
  grpc::Status CancelGoal(const YAML::Node& request, std::vector<uint8_t>* response);
  void Run();
  // Under `mutex_`: the status of all goals of `action`, on its status topic.
  void SendStatus(const Action& action);
  static bool Active(Status status) {
    return status == kAccepted || status == kExecuting || status == kCanceling;
  }

  PayloadCodec* codec_;
  Send send_;
  Log log_;
  std::map<std::string, Action> actions_;  // by action name
  // Service name -> action and which of its services.
  enum Which { kSendGoal, kGetResult, kCancelGoal };
  std::map<std::string, std::pair<const Action*, Which>> services_;

  std::mutex mutex_;
  std::condition_variable changed_;    // a goal changed, or stop
  std::map<std::string, Goal> goals_;  // by the uuid's 16 bytes
  bool stopping_ = false;
  std::thread runner_;
};

}  // namespace kavro_sim
