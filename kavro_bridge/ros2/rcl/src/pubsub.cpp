// Publishers and subscriptions.
#include <chrono>
#include <cstring>

#include "internal.hpp"
#include "kavro_cdr/cdr.hpp"
#include "names.hpp"
#include "rcl/error_handling.h"
#include "rcl/publisher.h"
#include "rcl/subscription.h"

using kavro_rcl::RawSerdata;
using kavro_rcl::Role;

namespace {

// Overloads on the two option types let the shared init template ask one question of both. Only a
// reader can ignore writers of its own participant, so the publisher side has a constant answer.
bool ignores_local_publications(const rcl_publisher_options_t&) { return false; }
bool ignores_local_publications(const rcl_subscription_options_t& options) {
  return options.rmw_subscription_options.ignore_local_publications;
}

// The ROS name is already absolute here, so its leading slash joins the prefix: "/chatter" becomes
// the DDS topic "rt/chatter". With avoid_ros_namespace_conventions set, the name goes out as
// "/chatter".
std::string dds_topic(const std::string& ros_name, const rmw_qos_profile_t& qos) {
  return qos.avoid_ros_namespace_conventions ? ros_name : "rt" + ros_name;
}

// Once the context is shut down, endpoints on it turn invalid although their state still exists;
// that state is freed only by fini.
bool endpoint_context_valid(const rcl_context_t* context) {
  return context && rcl_context_is_valid(context);
}

// The set-up of a publisher (a writer) or a subscription (a reader): `Impl` is its state and
// `handle_impl` the handle's pointer to it, set on success only.
template <typename Impl, typename Options>
rcl_ret_t init_topic_endpoint(Impl** handle_impl, const rcl_node_t* node,
                              const rosidl_message_type_support_t* type_support,
                              const char* topic_name, const Options* options, Role role) {
  // Runs before anything is dereferenced: `options` may still be null here, hence the conditional
  // for its allocator. Passing the handle's current pointer lets the check reject a handle that is
  // already initialised.
  rcl_ret_t ret = kavro_rcl::check_endpoint_init(node, *handle_impl, type_support, topic_name,
                                                 options, options ? &options->allocator : nullptr);
  if (ret != RCL_RET_OK) return ret;
  std::string name;
  ret = kavro_rcl::resolve_name(node, topic_name, false, &name);
  if (ret != RCL_RET_OK) return ret;
  // The result lives for the process, so the endpoint can keep the bare pointer without owning it.
  const kavro_rcl::TypeInfo* type = kavro_rcl::message_type_info(type_support);
  if (!type) return RCL_RET_ERROR;

  auto* impl = kavro_rcl::new_with<Impl>(options->allocator);
  if (!impl) return RCL_RET_BAD_ALLOC;
  // Sharing the context state keeps it alive until this endpoint is finalised, even if the node or
  // context goes first. The context itself is kept only as a pointer, so it has to stay in place
  // for as long as validity checks are made on the handle.
  impl->state = node->impl->state;
  impl->context = node->context;
  impl->type = type;
  impl->topic_name = name;
  impl->options = *options;
  dds_qos_t* qos = kavro_rcl::make_qos(options->qos, ignores_local_publications(*options));
  if (!qos) {
    kavro_rcl::delete_with(impl, options->allocator);
    return RCL_RET_ERROR;
  }
  // The user data has to be in the QoS before the endpoint is created with it, because discovery
  // shows peers what the endpoint was created with.
  kavro_rcl::set_endpoint_user_data(qos, impl->state->dialect(), "", type->type_hash);
  const dds_return_t rc =
      kavro_rcl::open_endpoint(impl->state->participant(), dds_topic(name, options->qos),
                               type->dds_type_name, qos, role, &impl->dds);
  // The QoS is needed only for creation and is released here for both outcomes, before `rc` is
  // looked at.
  dds_delete_qos(qos);
  // A failed open_endpoint has already deleted whatever it made, so only the state's memory is
  // left to give back.
  if (rc != DDS_RETCODE_OK) {
    RCL_SET_ERROR_MSG_WITH_FORMAT_STRING("cannot create DDS %s for '%s': %s",
                                         role == Role::kReader ? "reader" : "writer", name.c_str(),
                                         dds_strretcode(rc));
    kavro_rcl::delete_with(impl, options->allocator);
    return RCL_RET_ERROR;
  }
  // Announced only now because the GID exists only once the DDS entity does, and because no later
  // step can fail and require withdrawing it. The handle is set last, so every failure above
  // leaves it uninitialised and init can be called again.
  impl->state->add_endpoint(&node->impl->entities, impl->dds.gid, role == Role::kReader);
  *handle_impl = impl;
  return RCL_RET_OK;
}

// Undoes init_topic_endpoint; the handle itself was checked by the caller.
template <typename Impl>
rcl_ret_t fini_topic_endpoint(Impl** handle_impl, rcl_node_t* node, Role role) {
  // The context is left out of the check so that endpoints can still be finalised after shutdown.
  if (!rcl_node_is_valid_except_context(node)) {
    RCL_SET_ERROR_MSG("node is not valid");
    return RCL_RET_NODE_INVALID;
  }
  Impl* impl = *handle_impl;
  // A handle never initialised, or finalised before, counts as success, so a second fini is
  // harmless.
  if (!impl) return RCL_RET_OK;
  // The order matters: close_endpoint empties `impl->dds`, GID included, so the endpoint must
  // leave the node's list first. That also withdraws it from the announcements before its DDS
  // entity disappears. The state is freed last, since both steps read from it.
  impl->state->remove_endpoint(&node->impl->entities, impl->dds.gid, role == Role::kReader);
  kavro_rcl::close_endpoint(&impl->dds);
  kavro_rcl::delete_with(impl, impl->options.allocator);
  *handle_impl = nullptr;
  return RCL_RET_OK;
}

}  // namespace

extern "C" {

// The null `impl` is what marks a handle as uninitialised; init refuses a handle where it is set.
rcl_publisher_t rcl_get_zero_initialized_publisher(void) {
  rcl_publisher_t p;
  p.impl = nullptr;
  return p;
}

rcl_publisher_options_t rcl_publisher_get_default_options(void) {
  rcl_publisher_options_t o;
  o.qos = rmw_qos_profile_default;
  o.allocator = rcutils_get_default_allocator();
  o.rmw_publisher_options = rmw_get_default_publisher_options();
  return o;
}

rcl_ret_t rcl_publisher_init(rcl_publisher_t* publisher, const rcl_node_t* node,
                             const rosidl_message_type_support_t* type_support,
                             const char* topic_name, const rcl_publisher_options_t* options) {
  RCL_CHECK_ARGUMENT_FOR_NULL(publisher, RCL_RET_INVALID_ARGUMENT);
  return init_topic_endpoint(&publisher->impl, node, type_support, topic_name, options,
                             Role::kWriter);
}

rcl_ret_t rcl_publisher_fini(rcl_publisher_t* publisher, rcl_node_t* node) {
  if (!publisher) {
    RCL_SET_ERROR_MSG("publisher is NULL");
    return RCL_RET_PUBLISHER_INVALID;
  }
  return fini_topic_endpoint(&publisher->impl, node, Role::kWriter);
}

// Checked from the outside in, so a null or zero-initialised handle gives false instead of being
// dereferenced.
bool rcl_publisher_is_valid(const rcl_publisher_t* publisher) {
  return publisher && publisher->impl && endpoint_context_valid(publisher->impl->context);
}

rcl_ret_t rcl_publish(const rcl_publisher_t* publisher, const void* ros_message,
                      rmw_publisher_allocation_t* allocation) {
  (void)allocation;
  if (!rcl_publisher_is_valid(publisher)) {
    RCL_SET_ERROR_MSG("publisher is not valid");
    return RCL_RET_PUBLISHER_INVALID;
  }
  RCL_CHECK_ARGUMENT_FOR_NULL(ros_message, RCL_RET_INVALID_ARGUMENT);
  rcl_publisher_impl_t* impl = publisher->impl;
  // The hint is 0 before the first publish; after a message of 1000 encoded bytes, the next buffer
  // starts with room for 1000. Relaxed order is enough because a stale value from a concurrent
  // publish costs at most a reallocation, never a wrong result.
  const size_t size_hint = impl->size_hint.load(std::memory_order_relaxed);
  RawSerdata* d = kavro_rcl::raw_serdata_new(impl->dds.sertype, size_hint);
  if (!d) return RCL_RET_BAD_ALLOC;
  d->bytes.reserve(size_hint);
  if (!kavro_cdr::encode(ros_message, impl->type->members, d->bytes)) {
    // The sample was not handed to DDS on this path, so its reference is still ours to drop.
    ddsi_serdata_unref(&d->c);
    RCL_SET_ERROR_MSG_WITH_FORMAT_STRING("message for '%s' cannot be encoded",
                                         impl->topic_name.c_str());
    return RCL_RET_ERROR;
  }
  impl->size_hint.store(d->bytes.size(), std::memory_order_relaxed);
  // dds_writecdr takes over the reference to the sample, so `d` must not be touched or released
  // after this call. That is why the size was stored beforehand.
  const dds_return_t rc = dds_writecdr(impl->dds.entity, &d->c);
  if (rc != DDS_RETCODE_OK) {
    RCL_SET_ERROR_MSG_WITH_FORMAT_STRING("cannot write on '%s': %s", impl->topic_name.c_str(),
                                         dds_strretcode(rc));
    return RCL_RET_ERROR;
  }
  return RCL_RET_OK;
}

// The string belongs to the publisher's state and is good until fini. After context shutdown the
// result is null, because full validity is required.
const char* rcl_publisher_get_topic_name(const rcl_publisher_t* publisher) {
  return rcl_publisher_is_valid(publisher) ? publisher->impl->topic_name.c_str() : nullptr;
}

// Unlike the topic name, the options stay readable after context shutdown: only the handle and its
// state are checked.
const rcl_publisher_options_t* rcl_publisher_get_options(const rcl_publisher_t* publisher) {
  return publisher && publisher->impl ? &publisher->impl->options : nullptr;
}

rcl_ret_t rcl_publisher_get_subscription_count(const rcl_publisher_t* publisher,
                                               size_t* subscription_count) {
  if (!rcl_publisher_is_valid(publisher)) {
    RCL_SET_ERROR_MSG("publisher is not valid");
    return RCL_RET_PUBLISHER_INVALID;
  }
  RCL_CHECK_ARGUMENT_FOR_NULL(subscription_count, RCL_RET_INVALID_ARGUMENT);
  // The status also carries a running total; `current_count` is the one that falls again when a
  // reader leaves. If three readers matched and one left, the result is 2.
  dds_publication_matched_status_t status;
  if (dds_get_publication_matched_status(publisher->impl->dds.entity, &status) < 0) {
    RCL_SET_ERROR_MSG("cannot read the matched status");
    return RCL_RET_ERROR;
  }
  *subscription_count = status.current_count;
  return RCL_RET_OK;
}

rcl_subscription_t rcl_get_zero_initialized_subscription(void) {
  rcl_subscription_t s;
  s.impl = nullptr;
  return s;
}

rcl_subscription_options_t rcl_subscription_get_default_options(void) {
  rcl_subscription_options_t o;
  o.qos = rmw_qos_profile_default;
  o.allocator = rcutils_get_default_allocator();
  o.rmw_subscription_options = rmw_get_default_subscription_options();
  return o;
}

rcl_ret_t rcl_subscription_init(rcl_subscription_t* subscription, const rcl_node_t* node,
                                const rosidl_message_type_support_t* type_support,
                                const char* topic_name, const rcl_subscription_options_t* options) {
  RCL_CHECK_ARGUMENT_FOR_NULL(subscription, RCL_RET_INVALID_ARGUMENT);
  return init_topic_endpoint(&subscription->impl, node, type_support, topic_name, options,
                             Role::kReader);
}

// A null handle yields the subscription's own error code here, whereas init reports it as an
// invalid argument.
rcl_ret_t rcl_subscription_fini(rcl_subscription_t* subscription, rcl_node_t* node) {
  if (!subscription) {
    RCL_SET_ERROR_MSG("subscription is NULL");
    return RCL_RET_SUBSCRIPTION_INVALID;
  }
  return fini_topic_endpoint(&subscription->impl, node, Role::kReader);
}

bool rcl_subscription_is_valid(const rcl_subscription_t* subscription) {
  return subscription && subscription->impl && endpoint_context_valid(subscription->impl->context);
}

// Takes at most one message without waiting. RCL_RET_SUBSCRIPTION_TAKE_FAILED means nothing was
// there to take and sets no error message; RCL_RET_ERROR means that DDS failed or the sample could
// not be decoded.
rcl_ret_t rcl_take(const rcl_subscription_t* subscription, void* ros_message,
                   rmw_message_info_t* message_info, rmw_subscription_allocation_t* allocation) {
  (void)allocation;
  if (!rcl_subscription_is_valid(subscription)) {
    RCL_SET_ERROR_MSG("subscription is not valid");
    return RCL_RET_SUBSCRIPTION_INVALID;
  }
  RCL_CHECK_ARGUMENT_FOR_NULL(ros_message, RCL_RET_INVALID_ARGUMENT);
  rmw_message_info_t dummy;
  // Pointing at a local lets the code below fill the info unconditionally. It is zeroed up front,
  // so a take that fails leaves no values from an earlier message in the caller's struct.
  if (!message_info) message_info = &dummy;
  *message_info = rmw_get_zero_initialized_message_info();
  rcl_subscription_impl_t* impl = subscription->impl;
  // Loops only past samples without data. With two dispose notices queued ahead of one message,
  // the third pass returns the message; with the notices alone, the third pass finds the reader
  // empty and ends the loop.
  for (;;) {
    ddsi_serdata* sd = nullptr;
    dds_sample_info_t info;
    const int n = dds_takecdr(impl->dds.entity, &sd, 1, &info, DDS_ANY_STATE);
    if (n < 0) {
      RCL_SET_ERROR_MSG_WITH_FORMAT_STRING("cannot take from '%s': %s", impl->topic_name.c_str(),
                                           dds_strretcode(n));
      return RCL_RET_ERROR;
    }
    if (n == 0) return RCL_RET_SUBSCRIPTION_TAKE_FAILED;
    if (!info.valid_data) {  // a dispose or unregister notice, not a message
      ddsi_serdata_unref(sd);
      continue;
    }
    // `bytes` refers into the sample, so decoding has to finish before the reference taken from
    // DDS is dropped. A malformed sample has already left the reader, so the next call goes on to
    // the one after it.
    const auto& bytes = reinterpret_cast<RawSerdata*>(sd)->bytes;
    const bool ok = kavro_cdr::decode(bytes.data(), bytes.size(), ros_message, impl->type->members);
    ddsi_serdata_unref(sd);
    if (!ok) {
      RCL_SET_ERROR_MSG_WITH_FORMAT_STRING("malformed sample on '%s' dropped",
                                           impl->topic_name.c_str());
      return RCL_RET_ERROR;
    }
    // As rmw_cyclonedds_cpp fills it: the writer's instance handle is the publisher's id in
    // this participant, the same for every reader of it; no sequence numbers.
    message_info->source_timestamp = info.source_timestamp;
    // This is the wall-clock time of the take, not of arrival, so it includes however long the
    // sample waited in the reader.
    message_info->received_timestamp = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                           std::chrono::system_clock::now().time_since_epoch())
                                           .count();
    message_info->publication_sequence_number = RMW_MESSAGE_INFO_SEQUENCE_NUMBER_UNSUPPORTED;
    message_info->reception_sequence_number = RMW_MESSAGE_INFO_SEQUENCE_NUMBER_UNSUPPORTED;
    message_info->publisher_gid.implementation_identifier = kavro_rcl::kImplementationIdentifier;
    // The handle is shorter than the GID field; the bytes behind it keep the zeros set at the top,
    // so GIDs of the same writer compare equal as a whole.
    std::memcpy(message_info->publisher_gid.data, &info.publication_handle,
                sizeof(info.publication_handle));
    return RCL_RET_OK;
  }
}

const char* rcl_subscription_get_topic_name(const rcl_subscription_t* subscription) {
  return rcl_subscription_is_valid(subscription) ? subscription->impl->topic_name.c_str() : nullptr;
}

const rcl_subscription_options_t* rcl_subscription_get_options(
    const rcl_subscription_t* subscription) {
  return subscription && subscription->impl ? &subscription->impl->options : nullptr;
}

// Counts the writers matched at this moment, whether or not they have published anything.
rcl_ret_t rcl_subscription_get_publisher_count(const rcl_subscription_t* subscription,
                                               size_t* publisher_count) {
  if (!rcl_subscription_is_valid(subscription)) {
    RCL_SET_ERROR_MSG("subscription is not valid");
    return RCL_RET_SUBSCRIPTION_INVALID;
  }
  RCL_CHECK_ARGUMENT_FOR_NULL(publisher_count, RCL_RET_INVALID_ARGUMENT);
  dds_subscription_matched_status_t status;
  if (dds_get_subscription_matched_status(subscription->impl->dds.entity, &status) < 0) {
    RCL_SET_ERROR_MSG("cannot read the matched status");
    return RCL_RET_ERROR;
  }
  *publisher_count = status.current_count;
  return RCL_RET_OK;
}

}  // extern "C"
