// Owners of the rcl handles the command-line peer uses. Each owner finalises exactly what it
// initialised, in its destructor; a failed release is reported on stderr, never thrown. Nothing
// here is shared between threads: the peer is single-threaded.

#pragma once

#include <cstdint>
#include <cstdlib>
#include <string>

#include "rcl/graph.h"
#include "rcl/rcl.h"
#include "types/message_buffer.h"

namespace kavro_ros {

// The last rcl error as text, cleared afterwards.
std::string take_rcl_error();

// One rcl context with one node in it.
class Session {
 public:
  Session() = default;
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Initialises rcl (the environment selects domain and interfaces) and creates the node.
  bool Start(const std::string& node_name, std::string* error);

  rcl_context_t* context() { return &context_; }
  rcl_node_t* node() { return &node_; }

 private:
  rcl_init_options_t options_ = rcl_get_zero_initialized_init_options();
  rcl_context_t context_ = rcl_get_zero_initialized_context();
  rcl_node_t node_ = rcl_get_zero_initialized_node();
  bool options_ready_ = false;
  bool context_ready_ = false;
  bool node_ready_ = false;
};

class Publisher {
 public:
  explicit Publisher(Session& session) : session_(session) {}
  ~Publisher();
  Publisher(const Publisher&) = delete;
  Publisher& operator=(const Publisher&) = delete;
  bool Init(const rosidl_message_type_support_t* ts, const std::string& topic, std::string* error);
  rcl_publisher_t* get() { return &handle_; }

 private:
  Session& session_;
  rcl_publisher_t handle_ = rcl_get_zero_initialized_publisher();
  bool ready_ = false;
};

class Subscription {
 public:
  explicit Subscription(Session& session) : session_(session) {}
  ~Subscription();
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;
  bool Init(const rosidl_message_type_support_t* ts, const std::string& topic, std::string* error);
  rcl_subscription_t* get() { return &handle_; }

 private:
  Session& session_;
  rcl_subscription_t handle_ = rcl_get_zero_initialized_subscription();
  bool ready_ = false;
};

class Service {
 public:
  explicit Service(Session& session) : session_(session) {}
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;
  bool Init(const rosidl_service_type_support_t* ts, const std::string& name, std::string* error);
  rcl_service_t* get() { return &handle_; }

 private:
  Session& session_;
  rcl_service_t handle_ = rcl_get_zero_initialized_service();
  bool ready_ = false;
};

class Client {
 public:
  explicit Client(Session& session) : session_(session) {}
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  // `reply_depth` 0 keeps the default history; more lets a client that shares its replies'
  // topic with many others (every client sees every reply) hold that many before taking.
  bool Init(const rosidl_service_type_support_t* ts, const std::string& name, std::string* error,
            size_t reply_depth = 0);
  rcl_client_t* get() { return &handle_; }

 private:
  Session& session_;
  rcl_client_t handle_ = rcl_get_zero_initialized_client();
  bool ready_ = false;
};

// A wait set sized for at most one subscription, one client and one service.
class WaitSet {
 public:
  WaitSet() = default;
  ~WaitSet();
  WaitSet(const WaitSet&) = delete;
  WaitSet& operator=(const WaitSet&) = delete;
  bool Init(Session& session, std::string* error);
  // Waits up to `timeout_ns` for the one entity given (the others null). Returns true when it is
  // ready, false on timeout; an rcl failure sets `error` and returns false.
  bool Wait(const rcl_subscription_t* sub, const rcl_client_t* client, const rcl_service_t* srv,
            int64_t timeout_ns, std::string* error);

 private:
  rcl_wait_set_t handle_ = rcl_get_zero_initialized_wait_set();
  bool ready_ = false;
};

}  // namespace kavro_ros
