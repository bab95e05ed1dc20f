#include "node/service_calls.h"

#include <rcl/error_handling.h>
#include <rcl/service.h>

#include <algorithm>
#include <utility>

#include "codec/message_buffer.h"
#include "rcl_handles/handles.h"
#include "srv_types/service_codec.h"

namespace {

using Clock = std::chrono::steady_clock;

// The dispatcher looks at the deadlines at least this often when no reply comes.
constexpr std::chrono::milliseconds kLongestIdleWait{1000};

}  // namespace

constexpr size_t ServiceCalls::kMaxPending;

void ServiceCalls::Start() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (running_) return;
  running_ = true;
  stop_dispatch_ = false;
  dispatcher_ = std::thread(&ServiceCalls::Dispatch, this);
}

void ServiceCalls::Stop() {
  std::map<uint64_t, Pending> abandoned;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    running_ = false;
    abandoned.swap(pending_);
    counts_.given_up += abandoned.size();
  }
  if (dispatcher_.joinable()) {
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
      element.id = next_id_++;
      pending_.emplace(element.id, Pending{&server, header, Clock::now() + reply_bound_});
    }
  }
  if (refused != nullptr) {
    drops_.Note(server.name, refused);
    return;
  }
  element.name = server.name;
  element.data = std::move(bytes);
  requests_.Push(std::move(element));
}

void ServiceCalls::Dispatch() {
  while (true) {
    const std::chrono::milliseconds wait = ExpireOverdue();
    Message reply;
    const bool took = replies_.TryPop(wait, &reply, [this] { return stop_dispatch_.load(); });
    Pending request{};
    bool found = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!running_) return;
      if (!took) continue;
      auto entry = pending_.find(reply.id);
      if (entry == pending_.end()) {
        ++counts_.late_replies;
        continue;
      }
      request = entry->second;
      pending_.erase(entry);
      found = true;
    }
    if (found) Answer(request, reply);
  }
}

std::chrono::milliseconds ServiceCalls::ExpireOverdue() {
  std::vector<std::string> overdue;
  std::chrono::milliseconds wait = kLongestIdleWait;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto now = Clock::now();
    while (!pending_.empty() && pending_.begin()->second.deadline <= now) {
      overdue.push_back(pending_.begin()->second.server->name);
      pending_.erase(pending_.begin());
      ++counts_.given_up;
    }
    if (!pending_.empty()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                      pending_.begin()->second.deadline - now) +
                  std::chrono::milliseconds(1);
      wait = std::min(wait, left);
    }
  }
  const std::string reason =
      "no reply from the simulator within " +
      std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(reply_bound_).count()) +
      " ms; request not answered";
  for (const std::string& name : overdue) drops_.Note(name, reason);
  return wait;
}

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
  if (reader.position() != reply.data.size()) {
    drops_.Note(server.name, "the simulator's reply has bytes after the " + server.type_name +
                                 " response; request not answered");
    return;
  }
  if (rcl_send_response(server.service->get(), const_cast<rmw_request_id_t*>(&request.header),
                        response.data()) != RCL_RET_OK) {
    drops_.Note(server.name, "response cannot be sent: " + rcl_handles::TakeError());
    return;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  ++counts_.answered;
}
