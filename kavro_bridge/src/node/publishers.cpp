#include "node/publishers.h"

#include <rcl/error_handling.h>

#include <cstdio>
#include <cstdlib>

#include "string_helper.h"
#include "types/reader.h"

namespace {

void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

std::string take_rcl_error() {
  std::string text = rcl_get_error_string().str;
  rcl_reset_error();
  return text;
}

}  // namespace

void Publishers::add(rcl_node_t* node, const std::string& topic, const std::string& type_name) {
  std::lock_guard<std::mutex> lock(mutex);
  if (entries.count(topic) != 0) return;
  const MessageType* type = types.get(type_name);
  if (type == nullptr) {
    say(string_helper::format("Publisher %s: cannot resolve the message type %s", topic.c_str(),
                              type_name.c_str()));
    return;
  }
  rcl_publisher_t pub = rcl_get_zero_initialized_publisher();
  rcl_publisher_options_t options = rcl_publisher_get_default_options();
  if (rcl_publisher_init(&pub, node, type->type_support, topic.c_str(), &options) != RCL_RET_OK) {
    say(string_helper::format("Publisher %s (%s): cannot be created: %s", topic.c_str(),
                              type_name.c_str(), take_rcl_error().c_str()));
    return;
  }
  entries.emplace(topic, Entry{pub, type});
}

void Publishers::publish(const std::string& topic, const uint8_t* data, size_t size) {
  std::lock_guard<std::mutex> lock(mutex);
  auto entry = entries.find(topic);
  if (entry == entries.end()) return;
  const MessageType* type = entry->second.type;
  void* message = std::malloc(type->size);
  if (message == nullptr) return;
  if (!type->init(message)) {
    std::free(message);
    return;
  }
  if (Unserialize(message, type->introspection, data, size)) {
    if (rcl_publish(&entry->second.pub, message, nullptr) != RCL_RET_OK) rcl_reset_error();
  }
  type->fini(message);
  std::free(message);
}

void Publishers::clear(rcl_node_t* node) {
  std::lock_guard<std::mutex> lock(mutex);
  for (auto& entry : entries) {
    if (rcl_publisher_fini(&entry.second.pub, node) != RCL_RET_OK) rcl_reset_error();
  }
  entries.clear();
}
