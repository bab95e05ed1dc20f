/*
 * Simulates ROS 2 action servers from scenario data. Calls arrive on gRPC threads: Call finds the
 * action behind a service name, decodes the request to YAML and hands it to SendGoal, GetResult or
 * CancelGoal. These share the goal table with one runner thread, which sends feedback and moves
 * goals to their end as their deadlines pass. `mutex_` guards that table, and `changed_` wakes
 * both the runner and the waiting get_result calls. Start must run before goals can progress, and
 * Stop wakes the waiters and joins the runner.
 */
#include "action_server.h"

#include <algorithm>
#include <utility>

#include "payload_codec.h"

namespace kavro_sim {
namespace {

// ReadUuid enforces this length, so every key in `goals_` is exactly 16 bytes.
constexpr size_t kUuidBytes = 16;
// How often a waiting get_result looks whether its caller gave up.
constexpr std::chrono::milliseconds kCallerCheck{100};

YAML::Node UuidNode(const std::vector<uint8_t>& uuid) {
  YAML::Node bytes(YAML::NodeType::Sequence);
  // uint8_t is a character type, so the cast makes yaml-cpp write 7 as a number, not as a control
  // character.
  for (uint8_t b : uuid) bytes.push_back(static_cast<int>(b));
  bytes.SetStyle(YAML::EmitterStyle::Flow);
  YAML::Node id;
  id["uuid"] = bytes;
  return id;
}

// The 16 bytes of a goal_id value; false when it is not one.
bool ReadUuid(const YAML::Node& goal_id, std::vector<uint8_t>* uuid) {
  const YAML::Node bytes = goal_id["uuid"];
  // The output is cleared only after this check, so a rejected goal_id leaves `uuid` as it was.
  if (!bytes || !bytes.IsSequence() || bytes.size() != kUuidBytes) return false;
  uuid->clear();
  for (size_t i = 0; i < kUuidBytes; ++i) uuid->push_back(static_cast<uint8_t>(bytes[i].as<int>()));
  return true;
}

std::string UuidText(const std::vector<uint8_t>& uuid) {
  return ToHex(uuid.data(), uuid.size(), kUuidBytes);
}

YAML::Node StampNode(int32_t sec, uint32_t nanosec) {
  YAML::Node stamp;
  stamp["sec"] = sec;
  stamp["nanosec"] = nanosec;
  return stamp;
}

// Wall-clock time for the stamps that clients see, split so that 12.5 s gives sec 12 and nanosec
// 500000000. Deadlines use the steady `Clock` instead, so a change of the system time does not
// move them.
void Now(int32_t* sec, uint32_t* nanosec) {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(since);
  *sec = static_cast<int32_t>(whole.count());
  *nanosec = static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(since - whole).count());
}

const char* StatusText(int status) {
  // Indexed by the Status values, so the order must follow that enum. A value outside 0 to 5 reads
  // as ABORTED, which this server does not set itself.
  static const char* const texts[] = {"UNKNOWN",   "ACCEPTED",  "EXECUTING",
                                      "CANCELING", "SUCCEEDED", "CANCELED"};
  return status >= 0 && status <= 5 ? texts[status] : "ABORTED";
}

}  // namespace

ActionServer::ActionServer(const std::vector<ActionItem>& actions, PayloadCodec* codec, Send send,
                           Log log)
    : codec_(codec), send_(std::move(send)), log_(std::move(log)) {
  for (const ActionItem& item : actions) {
    // A std::map keeps its elements in place as it grows, so the `&action` pointers in `services_`
    // and in the goals stay valid. Both maps are filled only here, which lets Call and Serves read
    // them without the mutex.
    Action& action = actions_[item.name];
    action = Action{&item, NamesOf(item.type, false)};
    services_[item.name + "/_action/send_goal"] = {&action, kSendGoal};
    services_[item.name + "/_action/get_result"] = {&action, kGetResult};
    services_[item.name + "/_action/cancel_goal"] = {&action, kCancelGoal};
  }
}

// A std::thread that is still joinable when destroyed ends the process, so the runner is joined
// first.
ActionServer::~ActionServer() { Stop(); }

void ActionServer::Start() {
  // With no actions no goal can be accepted, so no thread is needed. The second test makes a
  // repeated Start harmless while the runner exists.
  if (actions_.empty() || runner_.joinable()) return;
  runner_ = std::thread(&ActionServer::Run, this);
}

void ActionServer::Stop() {
  {
    // Set under the mutex so that the runner cannot test the flag, miss the notification and then
    // sleep for good. The join comes after the lock is released, because the runner needs the
    // mutex to leave its wait. The flag is not reset, so a stopped server stays stopped.
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (runner_.joinable()) runner_.join();
}

bool ActionServer::Serves(const std::string& service) const {
  return services_.count(service) != 0;
}

grpc::Status ActionServer::Call(grpc::ServerContext* context, const std::string& service,
                                const std::vector<uint8_t>& request,
                                std::vector<uint8_t>* response) {
  const auto found = services_.find(service);
  if (found == services_.end()) {
    return grpc::Status(grpc::StatusCode::NOT_FOUND, "no action serves " + service);
  }
  const Action& action = *found->second.first;
  const Which which = found->second.second;
  // The codec looks the request up by service type, so the type must match the service that was
  // called, not just the action.
  const std::string& type = which == kSendGoal    ? action.names.send_goal
                            : which == kGetResult ? action.names.get_result
                                                  : action.names.cancel_goal;
  YAML::Node value;
  if (!codec_->DecodeRequest(type, request, &value)) {
    return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT,
                        "the request does not read as a " + type + " request");
  }
  switch (which) {
    case kSendGoal:
      return SendGoal(action, value, response);
    case kGetResult:
      return GetResult(context, action, value, response);
    case kCancelGoal:
      return CancelGoal(value, response);
  }
  // Each Which value returns inside the switch; this line gives the function a return value on the
  // remaining path.
  return grpc::Status(grpc::StatusCode::INTERNAL, "unreachable");
}

grpc::Status ActionServer::SendGoal(const Action& action, const YAML::Node& request,
                                    std::vector<uint8_t>* response) {
  Goal goal;
  goal.action = &action;
  if (!ReadUuid(request["goal_id"], &goal.uuid)) {
    return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "the goal has no 16-byte goal_id");
  }
  Now(&goal.sec, &goal.nanosec);
  YAML::Node answer;
  answer["accepted"] = true;
  answer["stamp"] = StampNode(goal.sec, goal.nanosec);
  std::string error;
  // Encoded before the goal is stored, so a failure here leaves no goal that the client was never
  // told about.
  if (!codec_->EncodeResponse(action.names.send_goal, answer, response, &error)) {
    return grpc::Status(grpc::StatusCode::INTERNAL, error);
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::string key(goal.uuid.begin(), goal.uuid.end());
    if (goals_.count(key) != 0) {
      return grpc::Status(grpc::StatusCode::ALREADY_EXISTS, "a goal with this id exists");
    }
    // The first feedback is due one full period after acceptance, not at once.
    goal.next = Clock::now() + std::chrono::milliseconds(action.item->feedback_period_ms);
    // The log line reads goal.uuid, so it must come before the goal is moved into the map.
    log_("action " + action.item->name + " goal " + UuidText(goal.uuid) + " accepted");
    goals_.emplace(key, std::move(goal));
    SendStatus(action);
  }
  // Wakes the runner, which may be sleeping without a deadline or until one later than this
  // goal's.
  changed_.notify_all();
  return grpc::Status::OK;
}

// Blocks the gRPC thread until the goal is no longer active. The goal is looked up again on each
// turn, and the answer is encoded after the lock is released, so the runner is not held up by it.
grpc::Status ActionServer::GetResult(grpc::ServerContext* context, const Action& action,
                                     const YAML::Node& request, std::vector<uint8_t>* response) {
  std::vector<uint8_t> uuid;
  if (!ReadUuid(request["goal_id"], &uuid)) {
    return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "the request has no 16-byte goal_id");
  }
  const std::string key(uuid.begin(), uuid.end());
  Status status = kUnknown;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    while (true) {
      auto goal = goals_.find(key);
      // An id that belongs to another action counts as unknown here, and the answer then carries
      // status 0.
      if (goal == goals_.end() || goal->second.action != &action) break;  // UNKNOWN at once
      status = goal->second.status;
      // Tested before `stopping_`, so a goal that has already ended still gives its result during
      // shutdown.
      if (!Active(status)) break;
      if (stopping_ || context->IsCancelled()) {
        return grpc::Status(grpc::StatusCode::CANCELLED, "the result was not waited for");
      }
      // Releases the mutex while waiting. The timeout is needed because a cancelled call does not
      // notify `changed_`.
      changed_.wait_for(lock, kCallerCheck);
    }
  }
  YAML::Node answer;
  answer["status"] = static_cast<int>(status);
  if (status == kSucceeded) answer["result"] = action.item->result;
  std::string error;
  if (!codec_->EncodeResponse(action.names.get_result, answer, response, &error)) {
    return grpc::Status(grpc::StatusCode::INTERNAL, error);
  }
  log_("action " + action.item->name + " result " + UuidText(uuid) + " " + StatusText(status));
  return grpc::Status::OK;
}

// Selects goals by id, by stamp or all of them, marks the active ones CANCELING and leaves it to
// Run to end them. An id and a stamp given together select the union: the named goal and those
// accepted early enough.
grpc::Status ActionServer::CancelGoal(const YAML::Node& request, std::vector<uint8_t>* response) {
  const YAML::Node info = request["goal_info"];
  std::vector<uint8_t> uuid;
  if (!ReadUuid(info["goal_id"], &uuid)) {
    return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "the request has no 16-byte goal_id");
  }
  const int64_t before_sec = info["stamp"]["sec"].as<int64_t>(0);
  const int64_t before_nanosec = info["stamp"]["nanosec"].as<int64_t>(0);
  const bool by_stamp = before_sec != 0 || before_nanosec != 0;
  const bool by_id = std::any_of(uuid.begin(), uuid.end(), [](uint8_t b) { return b != 0; });
  const std::string key(uuid.begin(), uuid.end());

  YAML::Node canceling(YAML::NodeType::Sequence);
  int return_code = 0;  // ERROR_NONE
  {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<const Action*> touched;
    for (auto& entry : goals_) {
      Goal& goal = entry.second;
      const bool named = by_id && entry.first == key;
      // Seconds decide first and nanoseconds break a tie. With a stamp of 10 s and 600 ns, goals
      // accepted at 9 s 900 ns and 10 s 600 ns are taken, but one at 10 s 601 ns is not.
      const bool early = by_stamp && (goal.sec < before_sec ||
                                      (goal.sec == before_sec && goal.nanosec <= before_nanosec));
      const bool all = !by_id && !by_stamp;
      if (!(named || early || all) || !Active(goal.status)) continue;
      // A goal that is already canceling is listed in the answer again, but its deadline is not
      // touched and no new status is sent for it.
      if (goal.status != kCanceling) {
        goal.status = kCanceling;
        goal.next = Clock::now();  // ends CANCELED on the runner's next turn
        touched.push_back(goal.action);
        log_("action " + goal.action->item->name + " goal " + UuidText(goal.uuid) + " canceling");
      }
      YAML::Node one;
      one["goal_id"] = UuidNode(goal.uuid);
      one["stamp"] = StampNode(goal.sec, goal.nanosec);
      canceling.push_back(one);
    }
    for (const Action* action : touched) SendStatus(*action);
    // Code 0 stands when at least one goal is listed. Otherwise a zero id gives 1, an id not in
    // the table gives 2, and an id whose goal has ended gives 3.
    if (canceling.size() == 0) {
      const auto goal = goals_.find(key);
      return_code = !by_id                 ? 1 /* ERROR_REJECTED */
                    : goal == goals_.end() ? 2 /* ERROR_UNKNOWN_GOAL_ID */
                                           : 3 /* ERROR_GOAL_TERMINATED */;
    }
  }
  changed_.notify_all();
  YAML::Node answer;
  answer["return_code"] = return_code;
  answer["goals_canceling"] = canceling;
  std::string error;
  if (!codec_->EncodeResponse("action_msgs/srv/CancelGoal", answer, response, &error)) {
    return grpc::Status(grpc::StatusCode::INTERNAL, error);
  }
  return grpc::Status::OK;
}

// Sleeps until the earliest deadline of an active goal, then handles each goal that is due. The
// mutex is held except while waiting. With a 100 ms period and two feedback values, a goal sends
// feedback at 100 ms (now EXECUTING) and 200 ms, and becomes SUCCEEDED at 300 ms. With no feedback
// values it goes from ACCEPTED to SUCCEEDED after one period.
void ActionServer::Run() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopping_) {
    Clock::time_point next = Clock::time_point::max();
    for (const auto& entry : goals_) {
      if (Active(entry.second.status)) next = std::min(next, entry.second.next);
    }
    // max() means that no goal is active, so the wait has no time limit.
    if (next == Clock::time_point::max()) {
      changed_.wait(lock);
      continue;
    }
    if (Clock::now() < next) {
      changed_.wait_until(lock, next);
      // A wake-up may be early or caused by a new goal, so the loop computes the earliest deadline
      // again instead of assuming this one has passed.
      continue;
    }
    std::vector<const Action*> touched;
    const auto now = Clock::now();
    for (auto& entry : goals_) {
      Goal& goal = entry.second;
      if (!Active(goal.status) || goal.next > now) continue;
      const ActionItem& item = *goal.action->item;
      // Checked before feedback, so a canceled goal sends none of its remaining values.
      if (goal.status == kCanceling) {
        goal.status = kCanceled;
      } else if (goal.step < item.feedback.size()) {
        YAML::Node message;
        message["goal_id"] = UuidNode(goal.uuid);
        message["feedback"] = item.feedback[goal.step];
        std::vector<uint8_t> bytes;
        std::string error;
        if (codec_->EncodeMessage(goal.action->names.feedback_message, message, -1, &bytes,
                                  &error)) {
          send_(item.name + "/_action/feedback", bytes);
        } else {
          log_("action " + item.name + " feedback not sent: " + error);
        }
        // Advances even when encoding failed, so a bad feedback value is logged once and the goal
        // still reaches its end.
        ++goal.step;
        // Counted from the previous deadline, not from now, so late wake-ups do not add up.
        goal.next += std::chrono::milliseconds(item.feedback_period_ms);
        // Only the first feedback changes the status; later ones skip the log line and the status
        // message.
        if (goal.status == kExecuting) continue;
        goal.status = kExecuting;
      } else {
        goal.status = kSucceeded;
      }
      log_("action " + item.name + " goal " + UuidText(goal.uuid) + " " + StatusText(goal.status));
      // Goals of one action that change in the same turn share one status message.
      if (std::find(touched.begin(), touched.end(), goal.action) == touched.end()) {
        touched.push_back(goal.action);
      }
    }
    for (const Action* action : touched) SendStatus(*action);
    // Wakes get_result calls whose goal may just have ended.
    changed_.notify_all();
  }
}

// Builds the whole list each time, in order of the ids' bytes. Ended goals stay in it, since
// nothing removes them from `goals_`. Sending under the mutex keeps the messages in the order of
// the changes.
void ActionServer::SendStatus(const Action& action) {
  YAML::Node list(YAML::NodeType::Sequence);
  for (const auto& entry : goals_) {
    const Goal& goal = entry.second;
    if (goal.action != &action) continue;
    YAML::Node status;
    status["goal_info"]["goal_id"] = UuidNode(goal.uuid);
    status["goal_info"]["stamp"] = StampNode(goal.sec, goal.nanosec);
    status["status"] = static_cast<int>(goal.status);
    list.push_back(status);
  }
  YAML::Node message;
  message["status_list"] = list;
  std::vector<uint8_t> bytes;
  std::string error;
  // The -1 asks the codec for no generated data.
  if (!codec_->EncodeMessage(action.names.status, message, -1, &bytes, &error)) {
    log_("action " + action.item->name + " status not sent: " + error);
    return;
  }
  send_(action.item->name + "/_action/status", bytes);
}

}  // namespace kavro_sim
