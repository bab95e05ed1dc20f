// The DDS side of every publisher, subscription, service and client.
#include "internal.hpp"

namespace kavro_rcl {

// Chains topic, reader or writer, read condition and instance handle, each step running only if
// the one before succeeded. `out` is overwritten without being closed first, so it must not hold
// live entities. On failure it comes back reset, with nothing left to close.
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
    // Zero would otherwise pass the check below as DDS_RETCODE_OK and report a half-open endpoint
    // as success.
    rc = DDS_RETCODE_ERROR;  // not an entity
  }
  if (rc != DDS_RETCODE_OK) {
    close_endpoint(out);
    return rc;
  }
  out->gid = gid_of(out->entity);
  return DDS_RETCODE_OK;
}

// Also takes a partly opened endpoint: a failed step leaves a negative code, which the `> 0` tests
// skip. The reset makes a second call do nothing.
void close_endpoint(DdsEndpoint* endpoint) {
  if (endpoint->entity > 0) dds_delete(endpoint->entity);  // a reader's read condition with it
  if (endpoint->topic > 0) dds_delete(endpoint->topic);
  *endpoint = DdsEndpoint();
}

// Looks `key` up in user data written as `key=value;key=value`. With "a=1;b=2;" and key "b", the
// first item ends at 3, the scan resumes at 4, and "2" is returned. `value` is left untouched when
// the result is false.
bool user_data_value(const dds_qos_t* qos, const std::string& key, std::string* value) {
  void* data = nullptr;
  size_t size = 0;
  if (!qos || !dds_qget_userdata(qos, &data, &size) || !data) return false;
  const std::string text(static_cast<const char*>(data), size);
  dds_free(data);
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t end = text.find(';', pos);
    const std::string item =
        text.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    const size_t eq = item.find('=');
    // Compares everything before the first '=' with the whole key, so a key that is only a prefix
    // does not match, and a value may itself contain '='.
    if (eq != std::string::npos && item.compare(0, eq, key) == 0) {
      *value = item.substr(eq + 1);
      return true;
    }
    // Without this stop, `npos + 1` would wrap to 0 and the scan would start over for ever.
    if (end == std::string::npos) break;
    pos = end + 1;
  }
  return false;
}

// `matched` counts every matched peer, while the returned list holds only those whose user data
// carries `key`, so it can be shorter.
std::vector<std::string> matched_ids(dds_entity_t entity, bool writer, const std::string& key,
                                     size_t* matched) {
  std::vector<dds_instance_handle_t> handles(64);
  dds_return_t n;
  for (;;) {  // again with room for all when more matched than there was room for
    n = writer ? dds_get_matched_subscriptions(entity, handles.data(), handles.size())
               : dds_get_matched_publications(entity, handles.data(), handles.size());
    // The call returns the total even when it exceeds the room given: with 100 matches the first
    // pass gets 100 for 64 slots, grows to 100 and asks again.
    if (n <= 0 || static_cast<size_t>(n) <= handles.size()) break;
    handles.resize(static_cast<size_t>(n));
  }
  *matched = n > 0 ? static_cast<size_t>(n) : 0;
  std::vector<std::string> ids;
  for (size_t i = 0; i < *matched; ++i) {
    dds_builtintopic_endpoint_t* ep = writer ? dds_get_matched_subscription_data(entity, handles[i])
                                             : dds_get_matched_publication_data(entity, handles[i]);
    // A peer can disappear after its handle was listed; it still counts in `matched`.
    if (!ep) continue;
    std::string id;
    if (user_data_value(ep->qos, key, &id)) ids.push_back(std::move(id));
    dds_builtintopic_free_endpoint(ep);
  }
  return ids;
}

}  // namespace kavro_rcl
