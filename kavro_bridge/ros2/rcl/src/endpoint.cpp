// The DDS side of every publisher, subscription, service and client.
#include "internal.hpp"

namespace kavro_rcl {

dds_return_t open_endpoint(dds_entity_t participant, const std::string& topic_name,
                           const std::string& dds_type_name, const dds_qos_t* qos, Role role,
                           DdsEndpoint* out) {
  *out = DdsEndpoint();
  // Each step yields an entity (> 0) or an error (< 0); the last one DDS_RETCODE_OK.
  dds_return_t rc = out->topic =
      create_raw_topic(participant, topic_name, dds_type_name, &out->sertype);
  if (rc > 0) {
    rc = out->entity = role == Role::kReader
                           ? dds_create_reader(participant, out->topic, qos, nullptr)
                           : dds_create_writer(participant, out->topic, qos, nullptr);
  }
  if (rc > 0 && role == Role::kReader) {
    rc = out->read_condition = dds_create_readcondition(out->entity, DDS_ANY_STATE);
  }
  if (rc > 0) {
    rc = dds_get_instance_handle(out->entity, &out->handle);
  } else if (rc == 0) {
    rc = DDS_RETCODE_ERROR;  // not an entity
  }
  if (rc != DDS_RETCODE_OK) {
    close_endpoint(out);
    return rc;
  }
  out->gid = gid_of(out->entity);
  return DDS_RETCODE_OK;
}

void close_endpoint(DdsEndpoint* endpoint) {
  if (endpoint->entity > 0) dds_delete(endpoint->entity);  // a reader's read condition with it
  if (endpoint->topic > 0) dds_delete(endpoint->topic);
  *endpoint = DdsEndpoint();
}

}  // namespace kavro_rcl
