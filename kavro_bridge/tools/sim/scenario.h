#pragma once

#include <yaml-cpp/yaml.h>

#include <cstdint>
#include <string>
#include <vector>

namespace kavro_sim {

struct TopicEntry {
  std::string topic;
  std::string type;
};

struct ServiceEntry {
  std::string name;
  std::string type;
};

// Where a payload comes from. Exactly one source is given per item; `value`
// needs the item's type and the project's codec, the others are raw bytes.
struct PayloadSource {
  YAML::Node value;  // YAML value of the message, encoded by the codec
  bool has_value = false;
  std::vector<uint8_t> raw;  // from `bytes_hex` or `fill_bytes`
  int64_t data_fill = -1;    // Image-like values: size of a generated `data` member
  // Image values: how the sent (compressed) `data` member is made; see DataRecipe.
  bool data_scene = false;  // a natural rgb8 camera frame of the value's width x height
  int64_t data_bomb = -1;   // a zlib stream that inflates to this many zero bytes
  int64_t data_cut = 0;     // the compressed data loses this many bytes at its end
};

// One scripted item on every TopicCall stream.
struct StreamItem {
  std::string topic;
  std::string type;
  PayloadSource payload;
  std::vector<uint8_t> bytes;  // encoded once at load time
  int64_t count = 1;           // messages to send; 0 means without end
  double rate_hz = 10.0;
  int64_t delay_ms = 0;  // from the opening of the stream
};

// The answer to one service name.
struct ReplyItem {
  std::string name;
  std::string type;
  PayloadSource payload;
  std::vector<uint8_t> bytes;
  bool fail = false;  // answer with an error status carrying `fail_message`
  std::string fail_message;
  int64_t delay_ms = 0;
};

// An action the simulator serves (action_server.h): its five hidden endpoints are added to the
// lists, and every goal it accepts runs through `feedback`, one value each `feedback_period_ms`,
// then succeeds with `result`, unless it is cancelled first.
struct ActionItem {
  std::string name;          // "/fib"
  std::string type;          // "example_interfaces/action/Fibonacci"
  bool short_names = false;  // list the types as "pkg/Type_SendGoal" rather than "pkg/action/..."
  std::vector<YAML::Node> feedback;  // values of the action's Feedback
  int64_t feedback_period_ms = 100;
  YAML::Node result;  // value of the action's Result
};

struct Scenario {
  std::vector<TopicEntry> publishers;   // topics the simulator publishes
  std::vector<TopicEntry> subscribers;  // topics the simulator wants to receive
  std::vector<ServiceEntry> services;   // services the simulator answers
  // 0: every poll is answered with the lists; N > 0: only the first N polls,
  // later polls get three empty lists.
  int64_t answer_polls = 0;
  // The first N polls get three empty lists (the simulator is not ready yet), later ones the
  // lists (within answer_polls).
  int64_t lists_after_polls = 0;
  // Every TopicCall stream: read at most this many messages, then stop reading while keeping
  // the stream open (-1: read all); end the stream with status OK this long after it opened
  // (0: never).
  int64_t read_at_most = -1;
  int64_t end_after_ms = 0;
  std::vector<StreamItem> stream;
  std::vector<ReplyItem> replies;
  std::vector<ActionItem> actions;
  std::string log_file;  // empty: the record goes to standard output
};

// The type names of an action's hidden endpoints, from "package/action/Type": in the long
// spelling ("package/action/Type_SendGoal", "action_msgs/srv/CancelGoal") or the short one
// ("package/Type_SendGoal", "action_msgs/CancelGoal"). All empty for a name of another form.
struct ActionNames {
  std::string send_goal, get_result, cancel_goal, feedback_message, status;
};
ActionNames NamesOf(const std::string& action_type, bool short_names);

class PayloadCodec;

// Reads and checks a scenario file; payloads given as YAML values are encoded
// with `codec`. On failure returns false and sets `error` to one line naming
// the file and the problem.
bool LoadScenario(const std::string& path, PayloadCodec& codec, Scenario* scenario,
                  std::string* error);

// Same from text already in memory; `origin` names it in errors.
bool ParseScenario(const std::string& text, const std::string& origin, PayloadCodec& codec,
                   Scenario* scenario, std::string* error);

std::string ToHex(const uint8_t* data, size_t size, size_t max_bytes);

}  // namespace kavro_sim
