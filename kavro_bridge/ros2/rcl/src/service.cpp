// Services and clients: a request topic rq/<name>Request and a reply topic rr/<name>Reply,
// with the client id and sequence number at the front of both bodies.
#include "rcl/service.h"

#include <cstring>
#include <new>

#include "internal.hpp"
#include "kavro_cdr/cdr.hpp"
#include "names.hpp"
#include "rcl/client.h"
#include "rcl/error_handling.h"
#include "rcl/graph.h"

using kavro_rcl::RawSerdata;
using kavro_rcl::Role;

namespace {

// Atomic because clients on different threads may send at the same time and must not draw the same
// number.
std::atomic<uint32_t> g_sequence{0};  // process-wide, as clients of one process share it

struct Topics {
  std::string request, reply;
};

// For the name "/add" this gives "rq/addRequest" and "rr/addReply", or "/addRequest" and
// "/addReply" when the namespace conventions are off. A service and its client must agree on that
// setting, or they end up on different topics.
Topics dds_topics(const std::string& name, const rmw_qos_profile_t& qos) {
  if (qos.avoid_ros_namespace_conventions) return {name + "Request", name + "Reply"};
  return {"rq" + name + "Request", "rr" + name + "Reply"};
}

// Takes the next valid sample of `reader`; NULL when there is none. `error` on DDS failure.
RawSerdata* take_valid(dds_entity_t reader, dds_sample_info_t* info, bool* error) {
  *error = false;
  // A sample without valid data reports a state change and still carries a reference, so it is
  // released and the next one is tried. The info handed back belongs to the last sample taken, and
  // the caller must unref the sample it receives.
  for (;;) {
    ddsi_serdata* sd = nullptr;
    const int n = dds_takecdr(reader, &sd, 1, info, DDS_ANY_STATE);
    if (n < 0) {
      *error = true;
      return nullptr;
    }
    if (n == 0) return nullptr;
    // The cast relies on the ddsi_serdata header being the first member of RawSerdata.
    if (info->valid_data) return reinterpret_cast<RawSerdata*>(sd);
    ddsi_serdata_unref(sd);
  }
}

bool ctx_valid(const rcl_context_t* c) { return c && rcl_context_is_valid(c); }

// What tells a service's set-up from a client's: a service reads its request topic and writes
// its reply topic, a client the other way round, and each names itself under its own key.
struct ServiceSide {
  // The two roles are opposite to each other. They choose how the endpoints are opened and also
  // give the reader flag for add_endpoint and remove_endpoint, so set-up and tear-down must be
  // given the same side.
  Role request;
  Role reply;
  // Written into the user data of both endpoints. Peers look these keys up by their literal text:
  // rcl_send_response reads "clientid" and rcl_service_server_is_available reads "serviceid", so a
  // change here has to be made there too.
  const char* id_key;
  const char* what;  // for error messages, followed by the service name
};
constexpr ServiceSide kServiceSide{Role::kReader, Role::kWriter, "serviceid", "service"};
constexpr ServiceSide kClientSide{Role::kWriter, Role::kReader, "clientid", "client of"};

// The set-up of a service or a client: `Impl` is its state and `handle_impl` the handle's
// pointer to it, set on success only.
template <typename Impl, typename Options>
rcl_ret_t init_service_endpoints(Impl** handle_impl, const rcl_node_t* node,
                                 const rosidl_service_type_support_t* type_support,
                                 const char* service_name, const Options* options,
                                 const ServiceSide& side) {
  // The allocator is read only when options is set, but the code below dereferences options
  // without a test and relies on this check to refuse a null one.
  rcl_ret_t ret = kavro_rcl::check_endpoint_init(node, *handle_impl, type_support, service_name,
                                                 options, options ? &options->allocator : nullptr);
  if (ret != RCL_RET_OK) return ret;
  std::string name;
  ret = kavro_rcl::resolve_name(node, service_name, true, &name);
  if (ret != RCL_RET_OK) return ret;
  const kavro_rcl::TypeInfo *request = nullptr, *response = nullptr;
  if (!kavro_rcl::service_type_info(type_support, &request, &response)) return RCL_RET_ERROR;

  // Nothing has been allocated up to here, so the returns above need no clean-up. From here on
  // each failure has to give impl back through the same allocator.
  auto* impl = kavro_rcl::new_with<Impl>(options->allocator);
  if (!impl) return RCL_RET_BAD_ALLOC;
  impl->state = node->impl->state;
  impl->context = node->context;
  impl->request_type = request;
  impl->response_type = response;
  impl->service_name = name;
  impl->options = *options;
  dds_qos_t* qos = kavro_rcl::make_qos(options->qos, false);
  if (!qos) {
    kavro_rcl::delete_with(impl, options->allocator);
    return RCL_RET_ERROR;
  }
  // Both endpoints carry the same id; in Jazzy's dialect each also its own message's hash.
  const std::string id = std::string(side.id_key) + "=" + impl->state->next_endpoint_id() + ";";
  const kavro_rcl::Dialect dialect = impl->state->dialect();
  const dds_entity_t participant = impl->state->participant();
  const Topics topics = dds_topics(name, options->qos);
  kavro_rcl::set_endpoint_user_data(qos, dialect, id, request->type_hash);
  dds_return_t rc = kavro_rcl::open_endpoint(participant, topics.request, request->dds_type_name,
                                             qos, side.request, &impl->request);
  if (rc == DDS_RETCODE_OK) {
    // The same qos object serves both endpoints, so its user data is set again with the response's
    // hash before the reply endpoint opens.
    kavro_rcl::set_endpoint_user_data(qos, dialect, id, response->type_hash);
    rc = kavro_rcl::open_endpoint(participant, topics.reply, response->dds_type_name, qos,
                                  side.reply, &impl->reply);
  }
  // Deleted before the result is looked at, so success and failure both release it.
  dds_delete_qos(qos);
  if (rc != DDS_RETCODE_OK) {
    RCL_SET_ERROR_MSG_WITH_FORMAT_STRING("cannot create DDS endpoints of %s '%s': %s", side.what,
                                         name.c_str(), dds_strretcode(rc));
    // The reply endpoint opens last, so a failure leaves at most the request endpoint to close.
    // This also runs when the request endpoint itself failed to open.
    kavro_rcl::close_endpoint(&impl->request);
    kavro_rcl::delete_with(impl, options->allocator);
    return RCL_RET_ERROR;
  }
  // The endpoints are announced once both exist, so a failed set-up has no graph entries to take
  // back.
  impl->state->add_endpoint(&node->impl->entities, impl->request.gid,
                            side.request == Role::kReader);
  impl->state->add_endpoint(&node->impl->entities, impl->reply.gid, side.reply == Role::kReader);
  *handle_impl = impl;
  return RCL_RET_OK;
}

// Undoes init_service_endpoints; the handle itself was checked by the caller.
template <typename Impl>
rcl_ret_t fini_service_endpoints(Impl** handle_impl, rcl_node_t* node, const ServiceSide& side) {
  // The context is left out of the test so that a service or client can still be torn down after
  // its context was shut down. With an invalid node the handle keeps its state.
  if (!rcl_node_is_valid_except_context(node)) {
    RCL_SET_ERROR_MSG("node is not valid");
    return RCL_RET_NODE_INVALID;
  }
  Impl* impl = *handle_impl;
  // A handle that was never set up, or was already torn down, counts as success.
  if (!impl) return RCL_RET_OK;
  // Both endpoints leave the graph entries first, while their gids can still be read from impl,
  // and are closed after that.
  impl->state->remove_endpoint(&node->impl->entities, impl->request.gid,
                               side.request == Role::kReader);
  impl->state->remove_endpoint(&node->impl->entities, impl->reply.gid, side.reply == Role::kReader);
  kavro_rcl::close_endpoint(&impl->request);
  kavro_rcl::close_endpoint(&impl->reply);
  kavro_rcl::delete_with(impl, impl->options.allocator);
  *handle_impl = nullptr;
  return RCL_RET_OK;
}

}  // namespace

extern "C" {

// --- service ---

rcl_service_t rcl_get_zero_initialized_service(void) {
  rcl_service_t s;
  s.impl = nullptr;
  return s;
}

rcl_service_options_t rcl_service_get_default_options(void) {
  rcl_service_options_t o;
  o.qos = rmw_qos_profile_services_default;
  o.allocator = rcutils_get_default_allocator();
  return o;
}

rcl_ret_t rcl_service_init(rcl_service_t* service, const rcl_node_t* node,
                           const rosidl_service_type_support_t* type_support,
                           const char* service_name, const rcl_service_options_t* options) {
  RCL_CHECK_ARGUMENT_FOR_NULL(service, RCL_RET_INVALID_ARGUMENT);
  const rcl_ret_t ret = init_service_endpoints(&service->impl, node, type_support, service_name,
                                               options, kServiceSide);
  if (ret != RCL_RET_OK) return ret;
  rcl_service_impl_t* impl = service->impl;
  // The hold needs the handles of both endpoints, so it can only be made after the shared set-up
  // has succeeded.
  impl->hold.reset(new (std::nothrow) kavro_rcl::ReplyHold(impl->request.entity, impl->reply.entity,
                                                           impl->service_name));
  if (!impl->hold) {
    // The tear-down also sets service->impl back to null. Its result is put aside because the
    // caller should learn of the failed allocation, and the error message is set afterwards for
    // the same reason.
    const rcl_ret_t ignored =
        fini_service_endpoints(&service->impl, const_cast<rcl_node_t*>(node), kServiceSide);
    (void)ignored;
    RCL_SET_ERROR_MSG("out of memory");
    return RCL_RET_BAD_ALLOC;
  }
  // The state receives a plain pointer while impl keeps the ownership, so rcl_service_fini has to
  // remove it before the hold is destroyed. It is registered before the reply writer's matches are
  // listened for, so that a match finds the hold in place.
  impl->state->add_reply_hold(impl->hold.get());
  impl->state->listen_for_readers(impl->reply.entity);
  return RCL_RET_OK;
}

rcl_ret_t rcl_service_fini(rcl_service_t* service, rcl_node_t* node) {
  if (!service) {
    RCL_SET_ERROR_MSG("service is NULL");
    return RCL_RET_SERVICE_INVALID;
  }
  // The node is tested here as well because fini_service_endpoints refuses an invalid one and
  // leaves the service set up. Without this test such a service would stay behind without its
  // hold, which rcl_send_response dereferences.
  if (service->impl && service->impl->hold && rcl_node_is_valid_except_context(node)) {
    service->impl->state->remove_reply_hold(service->impl->hold.get());
    service->impl->hold.reset();  // what it held goes while the endpoints are still there
  }
  return fini_service_endpoints(&service->impl, node, kServiceSide);
}

bool rcl_service_is_valid(const rcl_service_t* service) {
  return service && service->impl && ctx_valid(service->impl->context);
}

rcl_ret_t rcl_take_request_with_info(const rcl_service_t* service,
                                     rmw_service_info_t* request_header, void* ros_request) {
  if (!rcl_service_is_valid(service)) {
    RCL_SET_ERROR_MSG("service is not valid");
    return RCL_RET_SERVICE_INVALID;
  }
  RCL_CHECK_ARGUMENT_FOR_NULL(request_header, RCL_RET_INVALID_ARGUMENT);
  RCL_CHECK_ARGUMENT_FOR_NULL(ros_request, RCL_RET_INVALID_ARGUMENT);
  rcl_service_impl_t* impl = service->impl;
  dds_sample_info_t info;
  bool error;
  RawSerdata* d = take_valid(impl->request.entity, &info, &error);
  if (error) {
    RCL_SET_ERROR_MSG("cannot take a request");
    return RCL_RET_ERROR;
  }
  // An empty reader is an ordinary outcome, so it gets its own return code and no error message.
  if (!d) return RCL_RET_SERVICE_TAKE_FAILED;
  kavro_cdr::ServiceHeader header{};
  const bool ok = kavro_cdr::decode(d->bytes.data(), d->bytes.size(), ros_request,
                                    impl->request_type->members, &header);
  // Released before the result is tested, so a malformed request is used up too and does not come
  // back on the next take.
  ddsi_serdata_unref(&d->c);
  if (!ok) {
    RCL_SET_ERROR_MSG_WITH_FORMAT_STRING("malformed request to '%s' dropped",
                                         impl->service_name.c_str());
    return RCL_RET_ERROR;
  }
  // Fields not filled in below, such as the received timestamp, stay zero.
  std::memset(request_header, 0, sizeof(*request_header));
  // The 16 bytes of writer_guid hold two values: bytes 0 to 7 are the client's guid from the
  // request body, and bytes 8 to 15 are the DDS instance handle of its request writer.
  // rcl_send_response splits them the same way, so the caller must hand the id back unchanged.
  std::memcpy(request_header->request_id.writer_guid, &header.guid, 8);
  std::memcpy(request_header->request_id.writer_guid + 8, &info.publication_handle, 8);
  request_header->request_id.sequence_number = header.seq;
  request_header->source_timestamp = info.source_timestamp;
  return RCL_RET_OK;
}

rcl_ret_t rcl_take_request(const rcl_service_t* service, rmw_request_id_t* request_header,
                           void* ros_request) {
  RCL_CHECK_ARGUMENT_FOR_NULL(request_header, RCL_RET_INVALID_ARGUMENT);
  rmw_service_info_t info;
  std::memset(&info, 0, sizeof(info));
  info.request_id = *request_header;
  const rcl_ret_t ret = rcl_take_request_with_info(service, &info, ros_request);
  // Copied back on success only, so a failed take leaves the caller's header as it was.
  if (ret == RCL_RET_OK) *request_header = info.request_id;
  return ret;
}

rcl_ret_t rcl_send_response(const rcl_service_t* service, rmw_request_id_t* response_header,
                            void* ros_response) {
  if (!rcl_service_is_valid(service)) {
    RCL_SET_ERROR_MSG("service is not valid");
    return RCL_RET_SERVICE_INVALID;
  }
  RCL_CHECK_ARGUMENT_FOR_NULL(response_header, RCL_RET_INVALID_ARGUMENT);
  RCL_CHECK_ARGUMENT_FOR_NULL(ros_response, RCL_RET_INVALID_ARGUMENT);
  rcl_service_impl_t* impl = service->impl;
  kavro_cdr::ServiceHeader header{};
  // Guid and sequence number go back in the reply as they came in the request. The client compares
  // the guid with its own handle to pick out its replies.
  std::memcpy(&header.guid, response_header->writer_guid, 8);
  header.seq = response_header->sequence_number;
  dds_instance_handle_t client_writer;
  std::memcpy(&client_writer, response_header->writer_guid + 8, 8);

  // A client that has gone away gets nothing. The reply only reaches the client once its
  // reply reader has matched our writer; until then the service's hold keeps it.
  dds_builtintopic_endpoint_t* ep =
      dds_get_matched_publication_data(impl->request.entity, client_writer);
  // Reported as success with no error message, and before anything is encoded.
  if (!ep) return RCL_RET_OK;
  std::string client_id;
  const bool has_id = kavro_rcl::user_data_value(ep->qos, "clientid", &client_id);
  dds_builtintopic_free_endpoint(ep);
  // No size hint is given, so the sample starts with fresh storage: make() takes a kept vector
  // only for hints of 65536 bytes or more.
  RawSerdata* d = kavro_rcl::raw_serdata_new(impl->reply.sertype);
  if (!d) return RCL_RET_BAD_ALLOC;
  if (!kavro_cdr::encode(ros_response, impl->response_type->members, d->bytes, &header)) {
    // The sample has not been handed on yet, so its reference must be released here.
    ddsi_serdata_unref(&d->c);
    RCL_SET_ERROR_MSG("response cannot be encoded");
    return RCL_RET_ERROR;
  }
  // Without a client id there is nothing to match a reply reader against, so the reply is written
  // at once. Both calls take over the sample's reference, which is why the error path below does
  // not release it. A reply that was held also yields DDS_RETCODE_OK, so success means written or
  // held.
  const dds_return_t rc = has_id ? impl->hold->Send(client_id, client_writer, d)
                                 : dds_writecdr(impl->reply.entity, &d->c);
  // With nothing held, Flush() returned DDS_INFINITY, so the thread that flushes has no deadline
  // for a new hold until it is woken. Holding() covers all clients of the service, so the wake can
  // also come when this reply went out directly.
  if (has_id && impl->hold->Holding()) impl->state->wake_replies();  // to learn when it is due
  if (rc != DDS_RETCODE_OK) {
    RCL_SET_ERROR_MSG("cannot write the response");
    return RCL_RET_ERROR;
  }
  return RCL_RET_OK;
}

const char* rcl_service_get_service_name(const rcl_service_t* service) {
  // Gives null once the context is shut down, unlike rcl_service_get_options, which needs only
  // impl. The pointer refers to storage inside impl and ends with rcl_service_fini.
  return rcl_service_is_valid(service) ? service->impl->service_name.c_str() : nullptr;
}

const rcl_service_options_t* rcl_service_get_options(const rcl_service_t* service) {
  return service && service->impl ? &service->impl->options : nullptr;
}

// --- client ---

rcl_client_t rcl_get_zero_initialized_client(void) {
  rcl_client_t c;
  c.impl = nullptr;
  return c;
}

rcl_client_options_t rcl_client_get_default_options(void) {
  rcl_client_options_t o;
  o.qos = rmw_qos_profile_services_default;
  o.allocator = rcutils_get_default_allocator();
  return o;
}

rcl_ret_t rcl_client_init(rcl_client_t* client, const rcl_node_t* node,
                          const rosidl_service_type_support_t* type_support,
                          const char* service_name, const rcl_client_options_t* options) {
  RCL_CHECK_ARGUMENT_FOR_NULL(client, RCL_RET_INVALID_ARGUMENT);
  // A client needs no step after this: holding back messages for unmatched readers is done for
  // replies only.
  return init_service_endpoints(&client->impl, node, type_support, service_name, options,
                                kClientSide);
}

rcl_ret_t rcl_client_fini(rcl_client_t* client, rcl_node_t* node) {
  if (!client) {
    RCL_SET_ERROR_MSG("client is NULL");
    return RCL_RET_CLIENT_INVALID;
  }
  return fini_service_endpoints(&client->impl, node, kClientSide);
}

bool rcl_client_is_valid(const rcl_client_t* client) {
  return client && client->impl && ctx_valid(client->impl->context);
}

rcl_ret_t rcl_send_request(const rcl_client_t* client, const void* ros_request,
                           int64_t* sequence_number) {
  if (!rcl_client_is_valid(client)) {
    RCL_SET_ERROR_MSG("client is not valid");
    return RCL_RET_CLIENT_INVALID;
  }
  RCL_CHECK_ARGUMENT_FOR_NULL(ros_request, RCL_RET_INVALID_ARGUMENT);
  RCL_CHECK_ARGUMENT_FOR_NULL(sequence_number, RCL_RET_INVALID_ARGUMENT);
  rcl_client_impl_t* impl = client->impl;
  // The guid is this client's request handle, which rcl_take_response_with_info looks for in the
  // replies. The counter is raised before use, so the first request of the process gets 1, and a
  // request that then fails to encode or write has still used up its number.
  kavro_cdr::ServiceHeader header{impl->request.handle, static_cast<int64_t>(++g_sequence)};
  RawSerdata* d = kavro_rcl::raw_serdata_new(impl->request.sertype);
  if (!d) return RCL_RET_BAD_ALLOC;
  if (!kavro_cdr::encode(ros_request, impl->request_type->members, d->bytes, &header)) {
    ddsi_serdata_unref(&d->c);
    RCL_SET_ERROR_MSG("request cannot be encoded");
    return RCL_RET_ERROR;
  }
  // The reference passes to dds_writecdr whatever it returns, so a failed write must not release
  // the sample again. The caller's sequence number is set only after a successful write.
  if (dds_writecdr(impl->request.entity, &d->c) != DDS_RETCODE_OK) {
    RCL_SET_ERROR_MSG("cannot write the request");
    return RCL_RET_ERROR;
  }
  *sequence_number = header.seq;
  return RCL_RET_OK;
}

rcl_ret_t rcl_take_response_with_info(const rcl_client_t* client,
                                      rmw_service_info_t* request_header, void* ros_response) {
  if (!rcl_client_is_valid(client)) {
    RCL_SET_ERROR_MSG("client is not valid");
    return RCL_RET_CLIENT_INVALID;
  }
  RCL_CHECK_ARGUMENT_FOR_NULL(request_header, RCL_RET_INVALID_ARGUMENT);
  RCL_CHECK_ARGUMENT_FOR_NULL(ros_response, RCL_RET_INVALID_ARGUMENT);
  rcl_client_impl_t* impl = client->impl;
  // One call may take several samples. If the client's handle is 9 and replies with guids 7, 7 and
  // 9 are queued, the first two are discarded and the third is decoded.
  for (;;) {
    dds_sample_info_t info;
    bool error;
    RawSerdata* d = take_valid(impl->reply.entity, &info, &error);
    if (error) {
      RCL_SET_ERROR_MSG("cannot take a response");
      return RCL_RET_ERROR;
    }
    // Also reached when the reader held nothing but replies to other clients, so a caller woken by
    // new data must expect this result.
    if (!d) return RCL_RET_CLIENT_TAKE_FAILED;
    uint64_t guid;
    int64_t seq;
    // Every client of the service sees every reply; keep only ours.
    if (!kavro_rcl::peek_service_header(d->bytes, &guid, &seq) || guid != impl->request.handle) {
      ddsi_serdata_unref(&d->c);
      continue;
    }
    kavro_cdr::ServiceHeader header{};
    const bool ok = kavro_cdr::decode(d->bytes.data(), d->bytes.size(), ros_response,
                                      impl->response_type->members, &header);
    ddsi_serdata_unref(&d->c);
    // A malformed reply addressed to this client ends the call with an error instead of being
    // skipped. It is already used up, and later replies stay queued for the next call.
    if (!ok) {
      RCL_SET_ERROR_MSG_WITH_FORMAT_STRING("malformed response from '%s' dropped",
                                           impl->service_name.c_str());
      return RCL_RET_ERROR;
    }
    std::memset(request_header, 0, sizeof(*request_header));
    std::memcpy(request_header->request_id.writer_guid, &header.guid, 8);
    // On this side the handle is that of the service's reply writer, while the guid and sequence
    // number are the client's own, returned by the service.
    std::memcpy(request_header->request_id.writer_guid + 8, &info.publication_handle, 8);
    request_header->request_id.sequence_number = header.seq;
    request_header->source_timestamp = info.source_timestamp;
    return RCL_RET_OK;
  }
}

rcl_ret_t rcl_take_response(const rcl_client_t* client, rmw_request_id_t* request_header,
                            void* ros_response) {
  RCL_CHECK_ARGUMENT_FOR_NULL(request_header, RCL_RET_INVALID_ARGUMENT);
  rmw_service_info_t info;
  std::memset(&info, 0, sizeof(info));
  info.request_id = *request_header;
  const rcl_ret_t ret = rcl_take_response_with_info(client, &info, ros_response);
  // As with requests, the caller's header changes on success only.
  if (ret == RCL_RET_OK) *request_header = info.request_id;
  return ret;
}

const char* rcl_client_get_service_name(const rcl_client_t* client) {
  return rcl_client_is_valid(client) ? client->impl->service_name.c_str() : nullptr;
}

const rcl_client_options_t* rcl_client_get_options(const rcl_client_t* client) {
  return client && client->impl ? &client->impl->options : nullptr;
}

rcl_ret_t rcl_service_server_is_available(const rcl_node_t* node, const rcl_client_t* client,
                                          bool* is_available) {
  if (!rcl_node_is_valid(node)) {
    RCL_SET_ERROR_MSG("node is not valid");
    return RCL_RET_NODE_INVALID;
  }
  // An invalid client is reported as an invalid argument here, not as RCL_RET_CLIENT_INVALID as in
  // the send and take calls.
  if (!rcl_client_is_valid(client)) {
    RCL_SET_ERROR_MSG("client is not valid");
    return RCL_RET_INVALID_ARGUMENT;
  }
  RCL_CHECK_ARGUMENT_FOR_NULL(is_available, RCL_RET_INVALID_ARGUMENT);
  rcl_client_impl_t* impl = client->impl;
  size_t readers = 0, writers = 0;
  // The client's request endpoint is a writer, so its matches are the services' request readers.
  // Its reply endpoint is a reader, so the second call looks at their reply writers.
  const std::vector<std::string> reader_ids =
      kavro_rcl::matched_ids(impl->request.entity, true, "serviceid", &readers);
  const std::vector<std::string> writer_ids =
      kavro_rcl::matched_ids(impl->reply.entity, false, "serviceid", &writers);
  // If no matched reader names a service id, these counts alone decide.
  bool available = readers > 0 && writers > 0;
  if (available && !reader_ids.empty()) {
    // A service that names itself must have both halves matched.
    available = false;
    // Reader ids A and B with writer id B give true, since B has both halves. Reader id A with
    // writer id B gives false, although both counts are 1: A could take the request, but its reply
    // would have no matched writer to come from.
    for (const std::string& id : reader_ids) {
      for (const std::string& w : writer_ids) available = available || id == w;
    }
  }
  *is_available = available;
  return RCL_RET_OK;
}

}  // extern "C"
