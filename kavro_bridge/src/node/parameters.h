#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

// A ROS 2 parameter value: the kinds rcl_interfaces/msg/ParameterValue carries. std::monostate
// is "not set".
using ParameterValue = std::variant<std::monostate, bool, int64_t, double, std::string,
                                    std::vector<uint8_t>, std::vector<bool>, std::vector<int64_t>,
                                    std::vector<double>, std::vector<std::string>>;

// The bridge node's parameters, by name: the overrides ROS 2 arguments give the node (`-p`,
// `--params-file`) and the settings the bridge sets itself. Read-only once the node serves it:
// built and Set() on one thread before the node starts, read from any thread afterwards.
class Parameters {
 public:
  // The value of `name`, or null when the node has no such parameter.
  const ParameterValue* Find(const std::string& name) const;
  // Adds or replaces `name`.
  void Set(const std::string& name, ParameterValue value);
  // Every parameter, ordered by name.
  const std::map<std::string, ParameterValue>& values() const { return values_; }

 private:
  std::map<std::string, ParameterValue> values_;
};
