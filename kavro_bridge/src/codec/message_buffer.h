#pragma once

#include "codec/message_types.h"
#include "kavro_introspection/message.h"

// The introspection core's message owner (kavro_introspection::Message), under the bridge's
// name and made from a resolved type's generator functions, so that a failing init shows in
// ok(). Movable, never copied; see message.h for threading and lifetime.
class MessageBuffer : public kavro_introspection::Message {
 public:
  using Message::Message;
  // Empty: ok() is false.
  MessageBuffer() = default;
  explicit MessageBuffer(const MessageType& type) : Message(type.size, type.init, type.fini) {}
};
