/*
 * Carries ROS service requests to the simulator and its replies back to the callers. TakeRequest
 * encodes a request and Forward files it under a fresh id before queueing it; a dispatcher thread
 * pops replies, finds the request by id and has Answer decode and send the response. A filed
 * request leaves the table once: by a reply, its deadline, Retire or Stop. The table, its deadline
 * index, the counters and the server being answered share one mutex, which is released before
 * queueing, noting drops or sending. Entries hold plain pointers to their servers, so a server
 * must outlive its entries.
 */
#include "node/service_calls.h"

#include <rcl/error_handling.h>
#include <rcl/service.h>

#include <algorithm>
#include <iterator>
#include <utility>
#include <variant>

#include "codec/message_buffer.h"
#include "rcl_handles/handles.h"
#include "srv_types/service_codec.h"

namespace {

using Clock = std::chrono::steady_clock;

// The dispatcher looks at the deadlines at least this often when no reply comes.
constexpr std::chrono::milliseconds kLongestIdleWait{1000};
// How long after its request a reply may wait for the caller's response reader
// (rcl_handles::SendResponse); the dispatcher hands on no other reply meanwhile, so a burst of
// replies whose readers never come costs this once, not once each.
constexpr std::chrono::milliseconds kReplyPatience{2000};

}  // namespace

constexpr size_t ServiceCalls::kMaxPending;
constexpr std::chrono::minutes ServiceCalls::kActionResultBound;
constexpr std::chrono::hours ServiceCalls::kLongestReplyBound;

// The parameter comes first, then the longer bound for an action's get_result service, then the
// default. An unusable parameter adds a problem and falls through to the other two.
std::chrono::milliseconds ServiceCalls::ReplyBound(const std::string& service,
                                                   const Parameters& parameters,
                                                   std::chrono::milliseconds default_bound,
                                                   std::vector<std::string>* problems) {
  const std::string name = "service_timeout." + service;
  if (const ParameterValue* value = parameters.Find(name)) {
    // Stays negative when the parameter is neither a double nor an integer, so a wrong type fails
    // the same range test as a bad number.
    double seconds = -1;
    if (const double* number = std::get_if<double>(value)) seconds = *number;
    if (const int64_t* number = std::get_if<int64_t>(value)) seconds = static_cast<double>(*number);
    const double longest = std::chrono::duration<double>(kLongestReplyBound).count();
    // Written so that NaN fails too.
    if (seconds > 0 && seconds <= longest) {
      // The cast drops fractions of a millisecond: 2.5 s gives 2500 ms, while 0.0004 s would give
      // 0 and is raised to 1 ms. The range test above also keeps the cast from overflowing.
      return std::max(std::chrono::milliseconds(1),
                      std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000)));
    }
    problems->push_back("Parameter " + name +
                        " must be a number of seconds above 0 and at most 86400; not used");
  }
  const std::string result_suffix = "/_action/get_result";
  // The length test comes first because the subtraction in compare would wrap for a shorter name.
  if (service.size() > result_suffix.size() &&
      service.compare(service.size() - result_suffix.size(), result_suffix.size(), result_suffix) ==
          0) {
    return kActionResultBound;
  }
  return default_bound;
}

// Does nothing while already running. The stop flag is cleared before the thread exists, so a
// restart after Stop does not end the new dispatcher's waits.
void ServiceCalls::Start() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (running_) return;
  running_ = true;
  stop_dispatch_ = false;
  dispatcher_ = std::thread(&ServiceCalls::Dispatch, this);
}

// Clearing `running_` first makes Forward refuse new requests, and swapping the table out leaves
// the dispatcher nothing to match. The join is done without the lock, since the dispatcher needs
// it to finish. Servers must still exist here, as their names are read for the notes.
void ServiceCalls::Stop() {
  std::map<uint64_t, Pending> abandoned;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    running_ = false;
    abandoned.swap(pending_);
    deadlines_.clear();
    counts_.given_up += abandoned.size();
  }
  if (dispatcher_.joinable()) {
    // Set before Wake, so that the woken wait finds its stop condition true.
    stop_dispatch_ = true;
    replies_.Wake();  // ends the dispatcher's wait on the reply queue at once
    dispatcher_.join();
  }
  for (const auto& entry : abandoned) {
    drops_.Note(entry.second.server->name,
                "node stopped before the simulator replied; request not answered");
  }
  drops_.Flush();
}

// True means a request has left rcl, even if it could not be encoded or Forward refused it; false
// means none was taken. A caller can therefore repeat until false.
bool ServiceCalls::TakeRequest(ServiceProvider& server) {
  const ServiceType* type = server.type;
  MessageBuffer request(type->request_size, type->request_init, type->request_fini);
  if (!request.ok()) {
    // The request stays in rcl; the server is ready again on the next pass.
    drops_.Note(server.name, "no memory for a request structure");
    return false;
  }
  rmw_request_id_t header{};
  const rcl_ret_t ret = rcl_take_request(server.service->get(), &header, request.data());
  // Not a failure to report, but rcl may have set its error state, which is cleared so that it
  // does not mix with a later error.
  if (ret == RCL_RET_SERVICE_TAKE_FAILED) {
    rcl_reset_error();
    return false;  // nothing more waiting
  }
  if (ret != RCL_RET_OK) {
    drops_.Note(server.name, "request cannot be taken: " + rcl_handles::TakeError());
    return false;
  }
  std::vector<uint8_t> bytes;
  if (!SerializeRequest(request.data(), type->introspection, bytes)) {
    drops_.Note(server.name,
                "request of " + server.type_name +
                    " cannot be encoded (a member of a kind the bridge does not carry); "
                    "request not answered");
    return true;
  }
  Forward(server, header, std::move(bytes));
  return true;
}

// On return neither the table nor the dispatcher refers to `server`, so it may be destroyed,
// provided no further request is taken for it. Not to be called on the dispatcher thread, which
// would wait for itself.
void ServiceCalls::Retire(const ServiceProvider& server, const char* why) {
  size_t abandoned = 0;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    for (auto entry = pending_.begin(); entry != pending_.end();) {
      // Taken beforehand, because Forget erases the entry and invalidates its iterator.
      auto next = std::next(entry);
      if (entry->second.server == &server) {
        Forget(entry);
        ++abandoned;
      }
      entry = next;
    }
    counts_.given_up += abandoned;
    // The wait releases the mutex, which the dispatcher needs to clear `answering_`.
    answered_.wait(lock, [&] { return answering_ != &server; });
  }
  for (size_t k = 0; k < abandoned; ++k) drops_.Note(server.name, why);
}

void ServiceCalls::Forward(ServiceProvider& server, const rmw_request_id_t& header,
                           std::vector<uint8_t> bytes) {
  Message element;
  const char* refused = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!running_) {
      refused = "the node is stopping; request not answered";
    } else if (pending_.size() >= max_pending_) {
      refused = "too many requests wait for the simulator; request not answered";
    } else {
      // Start and Stop do not reset the ids, so a reply left over from before a restart cannot
      // match a newer request.
      element.id = next_id_++;
      element.deadline = Clock::now() + server.reply_bound;
      pending_.emplace(element.id, Pending{&server, header, element.deadline});
      // Ordered by deadline first; the id keeps requests with equal deadlines apart.
      deadlines_.emplace(element.deadline, element.id);
    }
  }
  if (refused != nullptr) {
    drops_.Note(server.name, refused);
    return;
  }
  element.name = server.name;
  element.data = std::move(bytes);
  // Queued only after the entry is filed: a reply could arrive at once, and without its entry it
  // would count as late.
  requests_.Push(std::move(element));
}

void ServiceCalls::Dispatch() {
  while (true) {
    // Expiry runs before each wait, and the wait ends at about the next deadline, so this one
    // thread serves both replies and timeouts.
    const std::chrono::milliseconds wait = ExpireOverdue();
    Message reply;
    const bool took = replies_.TryPop(wait, &reply, [this] { return stop_dispatch_.load(); });
    Pending request{};
    bool found = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Checked even when a reply was popped: Stop has already counted and will note the requests
      // that were still open, so the reply is dropped.
      if (!running_) return;
      if (!took) continue;
      auto entry = pending_.find(reply.id);
      if (entry == pending_.end()) {
        // The request has already ended, by its deadline or by Retire, and was noted then.
        ++counts_.late_replies;
        continue;
      }
      request = entry->second;
      Forget(entry);
      found = true;
      // Set under the same lock that removes the entry, so Retire sees the request either in the
      // table or here, with no gap between.
      answering_ = request.server;  // Retire waits until the answer is out
    }
    if (!found) continue;
    // Clears `answering_` on every way out of this pass; otherwise Retire could wait for ever.
    Answered done(this);
    // An invalid reply counts as a timeout when it carries a deadline or the request's own has
    // passed; other invalid ones are failed calls, which Answer notes. A valid reply that is
    // slightly late but still in the table is answered.
    if (!reply.IsValid() &&
        (reply.deadline != Clock::time_point{} || Clock::now() >= request.deadline)) {
      // The link's call ended at the request's deadline, before the deadline was seen here.
      {
        std::lock_guard<std::mutex> lock(mutex_);
        ++counts_.given_up;
      }
      drops_.Note(request.server->name, OverdueReason(*request.server));
      continue;
    }
    Answer(request, reply);
  }
}

// Takes the mutex itself, so it must run where the dispatcher does not hold it.
ServiceCalls::Answered::~Answered() {
  {
    std::lock_guard<std::mutex> lock(calls_->mutex_);
    calls_->answering_ = nullptr;
  }
  calls_->answered_.notify_all();
}

// The caller holds the mutex. The deadline goes first, since its key is read from the entry.
void ServiceCalls::Forget(std::map<uint64_t, Pending>::iterator entry) {
  deadlines_.erase({entry->second.deadline, entry->first});
  pending_.erase(entry);
}

std::string ServiceCalls::OverdueReason(const ServiceProvider& server) {
  return "no reply from the simulator within " + std::to_string(server.reply_bound.count()) +
         " ms; request not answered";
}

std::chrono::milliseconds ServiceCalls::ExpireOverdue() {
  // The lines are made under the lock: a server may be retired once it is released.
  std::vector<std::pair<std::string, std::string>> overdue;
  std::chrono::milliseconds wait = kLongestIdleWait;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto now = Clock::now();
    while (!deadlines_.empty() && deadlines_.begin()->first <= now) {
      // Not checked for end(): Forward adds to both tables together and Forget removes from both,
      // so each deadline has its request.
      auto entry = pending_.find(deadlines_.begin()->second);
      overdue.emplace_back(entry->second.server->name, OverdueReason(*entry->second.server));
      Forget(entry);
      ++counts_.given_up;
    }
    if (!deadlines_.empty()) {
      // The cast rounds down, so 250.7 ms left becomes 251 and the wait ends just after the
      // deadline; with 0.4 ms left, a wait of 0 would make the dispatcher spin.
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadlines_.begin()->first - now) +
          std::chrono::milliseconds(1);
      wait = std::min(wait, left);
    }
  }
  for (const auto& [name, reason] : overdue) drops_.Note(name, reason);
  return wait;
}

// Runs on the dispatcher without the mutex; `answering_` keeps the server from being retired
// meanwhile. Each failure leaves the caller without a response and adds a note, but raises none of
// the counters.
void ServiceCalls::Answer(const Pending& request, const Message& reply) {
  ServiceProvider& server = *request.server;
  const ServiceType* type = server.type;
  if (!reply.IsValid()) {
    drops_.Note(server.name, "the simulator call failed; request not answered");
    return;
  }
  if (reply.name != server.name) {
    // The name comes from the peer: kept out of the line, which is counted by its text.
    drops_.Note(server.name, "the simulator's reply names another service; request not answered");
    return;
  }
  MessageBuffer response(type->response_size, type->response_init, type->response_fini);
  if (!response.ok()) {
    drops_.Note(server.name, "no memory for the response; request not answered");
    return;
  }
  ServiceReader reader(reply.data);
  if (!reader.read_response(response.data(), type->introspection)) {
    drops_.Note(server.name, "the simulator's reply does not read as a " + server.type_name +
                                 " response; request not answered");
    return;
  }
  // Leftover bytes mean that the reply was not written as this type, even though its beginning
  // could be read.
  if (reader.position() != reply.data.size()) {
    drops_.Note(server.name, "the simulator's reply has bytes after the " + server.type_name +
                                 " response; request not answered");
    return;
  }
  // Forward set the deadline to the request's time plus the bound, so this recovers that time: a
  // request at 5 s with a 10 s bound has its deadline at 15 s, and sending may wait for the reader
  // until 7 s. It holds only while the server's bound stays unchanged.
  const Clock::time_point taken = request.deadline - server.reply_bound;
  if (rcl_handles::SendResponse(server.service->get(),
                                const_cast<rmw_request_id_t*>(&request.header), response.data(),
                                taken + kReplyPatience) != RCL_RET_OK) {
    drops_.Note(server.name, "response cannot be sent: " + rcl_handles::TakeError());
    return;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  ++counts_.answered;
}
