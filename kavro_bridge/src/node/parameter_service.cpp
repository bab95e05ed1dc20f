/*
 * Answers the parameter requests other ROS 2 nodes send the bridge, from a set of parameters fixed
 * at start. Start stores the values, posts one factory per service to the worker and then starts
 * it; from there a ready service leads through its record's `serve` function to ServeAll, which
 * takes a request, lets the Answer overload for that request type fill the reply, and sends it.
 * The Answer overloads share small helpers that copy between standard C++ types and rosidl C
 * structures; their false results mean that memory ran out. Set requests reach no stored value, so
 * the parameters are read without a lock.
 */
#include "node/parameter_service.h"

#include <rcl/error_handling.h>
#include <rcl_interfaces/msg/detail/parameter_descriptor__functions.h>
#include <rcl_interfaces/msg/detail/parameter_value__functions.h>
#include <rcl_interfaces/msg/detail/set_parameters_result__functions.h>
#include <rcl_interfaces/msg/parameter_type.h>
#include <rcl_interfaces/srv/describe_parameters.h>
#include <rcl_interfaces/srv/get_parameter_types.h>
#include <rcl_interfaces/srv/get_parameters.h>
#include <rcl_interfaces/srv/list_parameters.h>
#include <rcl_interfaces/srv/set_parameters.h>
#include <rcl_interfaces/srv/set_parameters_atomically.h>
#include <rmw/qos_profiles.h>
#include <rosidl_runtime_c/primitives_sequence_functions.h>
#include <rosidl_runtime_c/string_functions.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <utility>
#include <vector>

#include "console.h"

namespace {

// How long the replies of one pass, together, wait for their callers' response readers
// (rcl_handles::SendResponse); the parameter services answer nothing else meanwhile.
constexpr std::chrono::milliseconds kReplyPatience(2000);

// The C structures and functions of one service of rcl_interfaces, by its name.
#define KAVRO_PARAMETER_SRV(Name, suffix)                                                          \
  struct Name##Srv {                                                                               \
    using Request = rcl_interfaces__srv__##Name##_Request;                                         \
    using Response = rcl_interfaces__srv__##Name##_Response;                                       \
    static constexpr const char* kSuffix = suffix;                                                 \
    static bool InitRequest(Request* r) { return rcl_interfaces__srv__##Name##_Request__init(r); } \
    static void FiniRequest(Request* r) { rcl_interfaces__srv__##Name##_Request__fini(r); }        \
    static bool InitResponse(Response* r) {                                                        \
      return rcl_interfaces__srv__##Name##_Response__init(r);                                      \
    }                                                                                              \
    static void FiniResponse(Response* r) { rcl_interfaces__srv__##Name##_Response__fini(r); }     \
    static const rosidl_service_type_support_t* Type() {                                           \
      return ROSIDL_GET_SRV_TYPE_SUPPORT(rcl_interfaces, srv, Name);                               \
    }                                                                                              \
  };

// Each line makes a struct such as ListParametersSrv, the template argument of Add and ServeAll.
// The suffix is appended to the node's name as it is, so it has to bring its own slash: "/demo"
// gives "/demo/list_parameters". A further service also needs an Answer overload for its request,
// declared above ServeAll, and an Add call in Start.
KAVRO_PARAMETER_SRV(ListParameters, "/list_parameters")
KAVRO_PARAMETER_SRV(GetParameters, "/get_parameters")
KAVRO_PARAMETER_SRV(GetParameterTypes, "/get_parameter_types")
KAVRO_PARAMETER_SRV(DescribeParameters, "/describe_parameters")
KAVRO_PARAMETER_SRV(SetParameters, "/set_parameters")
KAVRO_PARAMETER_SRV(SetParametersAtomically, "/set_parameters_atomically")
#undef KAVRO_PARAMETER_SRV

std::string ToString(const rosidl_runtime_c__String& text) {
  // The length comes from `size`, not from a terminator. A null `data` is replaced because
  // std::string must not be built from a null pointer; such a string is expected to have size 0.
  return std::string(text.data != nullptr ? text.data : "", text.size);
}

// Copies the text into memory the message owns, so `text` may go afterwards. `to` must be
// initialised already; false means the copy could not be allocated.
bool Assign(rosidl_runtime_c__String* to, const std::string& text) {
  return rosidl_runtime_c__String__assignn(to, text.data(), text.size());
}

// Replaces the whole sequence. An empty `texts` leaves an empty sequence and counts as success.
bool AssignStrings(rosidl_runtime_c__String__Sequence* to, const std::vector<std::string>& texts) {
  // Init overwrites the data pointer without freeing what it pointed to, so anything held before
  // is released first.
  rosidl_runtime_c__String__Sequence__fini(to);
  if (!rosidl_runtime_c__String__Sequence__init(to, texts.size())) return false;
  for (size_t i = 0; i < texts.size(); ++i) {
    // The strings not reached stay initialised and empty, so the owner can still finalise the
    // message after a failure.
    if (!Assign(&to->data[i], texts[i])) return false;
  }
  return true;
}

// The variant's alternatives are in the order of rcl_interfaces/msg/ParameterType's constants.
uint8_t TypeOf(const ParameterValue* value) {
  // TypeOf and ToMessage use the variant index as the message's type number.
  // PARAMETER_STRING_ARRAY is 9, so ten alternatives are needed, counting std::monostate at 0.
  // This catches an added or removed alternative but not two that are swapped.
  static_assert(std::variant_size_v<ParameterValue> ==
                    rcl_interfaces__msg__ParameterType__PARAMETER_STRING_ARRAY + 1,
                "ParameterValue has one alternative per parameter type");
  if (value == nullptr) return rcl_interfaces__msg__ParameterType__PARAMETER_NOT_SET;
  // For example, a value holding a bool has index 1, which is PARAMETER_BOOL.
  return static_cast<uint8_t>(value->index());
}

// Unlike AssignStrings this does not finalise `to` first, so the sequence must still be empty, as
// it is in a freshly initialised message. `init` is the rosidl function that matches the element
// type.
template <typename Sequence, typename T, typename Init>
bool AssignArray(Sequence* to, const std::vector<T>& values, Init init) {
  if (!init(to, values.size())) return false;
  // An element-wise copy is needed because std::vector<bool> packs its values into bits and has no
  // array to copy as a block. With no values nothing is written.
  std::copy(values.begin(), values.end(), to->data);
  return true;
}

// Fills the one field that goes with the type; the others keep their initial values, and readers
// go by `type`. `out` must be freshly initialised. A null `value`, which is what Find gives for an
// unknown name, is a valid answer of PARAMETER_NOT_SET and not a failure.
bool ToMessage(const ParameterValue* value, rcl_interfaces__msg__ParameterValue* out) {
  out->type = TypeOf(value);
  if (value == nullptr) return true;
  bool ok = true;
  switch (value->index()) {
    case rcl_interfaces__msg__ParameterType__PARAMETER_BOOL:
      out->bool_value = std::get<bool>(*value);
      break;
    case rcl_interfaces__msg__ParameterType__PARAMETER_INTEGER:
      out->integer_value = std::get<int64_t>(*value);
      break;
    case rcl_interfaces__msg__ParameterType__PARAMETER_DOUBLE:
      out->double_value = std::get<double>(*value);
      break;
    case rcl_interfaces__msg__ParameterType__PARAMETER_STRING:
      ok = Assign(&out->string_value, std::get<std::string>(*value));
      break;
    case rcl_interfaces__msg__ParameterType__PARAMETER_BYTE_ARRAY:
      ok = AssignArray(&out->byte_array_value, std::get<std::vector<uint8_t>>(*value),
                       rosidl_runtime_c__octet__Sequence__init);
      break;
    case rcl_interfaces__msg__ParameterType__PARAMETER_BOOL_ARRAY:
      ok = AssignArray(&out->bool_array_value, std::get<std::vector<bool>>(*value),
                       rosidl_runtime_c__boolean__Sequence__init);
      break;
    case rcl_interfaces__msg__ParameterType__PARAMETER_INTEGER_ARRAY:
      ok = AssignArray(&out->integer_array_value, std::get<std::vector<int64_t>>(*value),
                       rosidl_runtime_c__int64__Sequence__init);
      break;
    case rcl_interfaces__msg__ParameterType__PARAMETER_DOUBLE_ARRAY:
      ok = AssignArray(&out->double_array_value, std::get<std::vector<double>>(*value),
                       rosidl_runtime_c__double__Sequence__init);
      break;
    case rcl_interfaces__msg__ParameterType__PARAMETER_STRING_ARRAY:
      ok = AssignStrings(&out->string_array_value, std::get<std::vector<std::string>>(*value));
      break;
    // Reached for std::monostate: the type set above already says "not set", and there is no value
    // to copy.
    default:
      break;
  }
  return ok;
}

std::vector<std::string> Names(const rosidl_runtime_c__String__Sequence& names) {
  std::vector<std::string> out;
  out.reserve(names.size);
  for (size_t i = 0; i < names.size; ++i) out.push_back(ToString(names.data[i]));
  return out;
}

// Names and prefixes as rclcpp lists them: every name when no prefix is given (down to `depth`
// dots, 0 for any), else the names equal to a prefix or below it within `depth`; the prefixes
// are the distinct parts before the last dot of the names listed.
bool Answer(const Parameters& parameters,
            const rcl_interfaces__srv__ListParameters_Request& request,
            rcl_interfaces__srv__ListParameters_Response* response) {
  const std::vector<std::string> prefixes = Names(request.prefixes);
  const uint64_t depth = request.depth;
  // Strictly fewer dots than `depth`: with depth 1 and no prefixes "rate" is listed (0 < 1) and
  // "camera.rate" is not (1 < 1 fails).
  const auto within_depth = [depth](const std::string& rest) {
    return depth == rcl_interfaces__srv__ListParameters_Request__DEPTH_RECURSIVE ||
           static_cast<uint64_t>(std::count(rest.begin(), rest.end(), '.')) < depth;
  };
  std::vector<std::string> names;
  std::vector<std::string> name_prefixes;
  for (const auto& [name, value] : parameters.values()) {
    bool listed = prefixes.empty() && within_depth(name);
    for (const std::string& prefix : prefixes) {
      // The dot added to the prefix keeps "cam" from matching "camera.rate". The remainder tested
      // for depth still starts with that dot, so it counts: for prefix "camera", "camera.rate"
      // leaves ".rate" and is listed from depth 2 on. A name equal to the prefix is listed at any
      // depth.
      listed = listed || name == prefix ||
               (name.rfind(prefix + ".", 0) == 0 && within_depth(name.substr(prefix.size())));
    }
    if (!listed) continue;
    names.push_back(name);
    const size_t dot = name.rfind('.');
    if (dot == std::string::npos) continue;
    // Only the direct parent is reported: "a.b.c" adds "a.b" but not "a".
    const std::string prefix = name.substr(0, dot);
    if (std::find(name_prefixes.begin(), name_prefixes.end(), prefix) == name_prefixes.end()) {
      name_prefixes.push_back(prefix);
    }
  }
  return AssignStrings(&response->result.names, names) &&
         AssignStrings(&response->result.prefixes, name_prefixes);
}

bool Answer(const Parameters& parameters, const rcl_interfaces__srv__GetParameters_Request& request,
            rcl_interfaces__srv__GetParameters_Response* response) {
  const std::vector<std::string> names = Names(request.names);
  // One value per requested name, in the request's order, so a name asked for twice is answered
  // twice. Init also initialises each element, which ToMessage relies on.
  if (!rcl_interfaces__msg__ParameterValue__Sequence__init(&response->values, names.size())) {
    return false;
  }
  for (size_t i = 0; i < names.size(); ++i) {
    if (!ToMessage(parameters.Find(names[i]), &response->values.data[i])) return false;
  }
  return true;
}

bool Answer(const Parameters& parameters,
            const rcl_interfaces__srv__GetParameterTypes_Request& request,
            rcl_interfaces__srv__GetParameterTypes_Response* response) {
  const std::vector<std::string> names = Names(request.names);
  if (!rosidl_runtime_c__uint8__Sequence__init(&response->types, names.size())) return false;
  for (size_t i = 0; i < names.size(); ++i) {
    response->types.data[i] = TypeOf(parameters.Find(names[i]));
  }
  return true;
}

bool Answer(const Parameters& parameters,
            const rcl_interfaces__srv__DescribeParameters_Request& request,
            rcl_interfaces__srv__DescribeParameters_Response* response) {
  const std::vector<std::string> names = Names(request.names);
  if (!rcl_interfaces__msg__ParameterDescriptor__Sequence__init(&response->descriptors,
                                                                names.size())) {
    return false;
  }
  for (size_t i = 0; i < names.size(); ++i) {
    rcl_interfaces__msg__ParameterDescriptor& descriptor = response->descriptors.data[i];
    const ParameterValue* value = parameters.Find(names[i]);
    descriptor.type = TypeOf(value);
    // Set for unknown names too; for those the type and the constraint text tell the caller that
    // the parameter does not exist.
    descriptor.read_only = true;
    if (!Assign(&descriptor.name, names[i]) ||
        !Assign(&descriptor.additional_constraints, value != nullptr
                                                        ? "set with -p or --params-file at start"
                                                        : "kavro_bridge has no such parameter")) {
      return false;
    }
  }
  return true;
}

// The result reports the refusal of the change, while the return value only tells whether the
// reason could be stored; on false no reply is sent.
bool Refuse(rcl_interfaces__msg__SetParametersResult* result) {
  result->successful = false;
  return Assign(&result->reason, ParameterService::kReadOnlyReason);
}

bool Answer(const Parameters&, const rcl_interfaces__srv__SetParameters_Request& request,
            rcl_interfaces__srv__SetParameters_Response* response) {
  if (!rcl_interfaces__msg__SetParametersResult__Sequence__init(&response->results,
                                                                request.parameters.size)) {
    return false;
  }
  // One refusal per parameter, so a request with three parameters gets three results; names and
  // values are not looked at.
  for (size_t i = 0; i < request.parameters.size; ++i) {
    if (!Refuse(&response->results.data[i])) return false;
  }
  return true;
}

bool Answer(const Parameters&, const rcl_interfaces__srv__SetParametersAtomically_Request&,
            rcl_interfaces__srv__SetParametersAtomically_Response* response) {
  // An atomic set has a single result for the whole request, however many parameters it carries.
  return Refuse(&response->result);
}

// Takes every request waiting on `server` and answers each.
template <typename Srv>
void ServeAll(ParameterServer& server, const Parameters& parameters) {
  // Fixed once, before the loop, so all replies of this pass share the 2000 ms. Computed per
  // request, a queue of slow callers could hold up the other parameter services for that long
  // each.
  const auto give_up = std::chrono::steady_clock::now() + kReplyPatience;
  while (true) {
    typename Srv::Request request{};
    typename Srv::Response response{};
    if (!Srv::InitRequest(&request)) {
      console::PrintLine("Parameter service " + server.name + ": no memory for a request");
      return;  // the request stays in rcl; the service is ready again on the next pass
    }
    rmw_request_id_t id{};
    const rcl_ret_t taken = rcl_take_request(server.service->get(), &id, &request);
    // This is the normal way out of the loop: takes go on until rcl has no further request. The
    // response is not initialised yet, so only the request is finalised here.
    if (taken != RCL_RET_OK) {
      if (taken == RCL_RET_SERVICE_TAKE_FAILED) {
        rcl_reset_error();  // nothing more waiting
      } else {
        console::PrintLine("Parameter service " + server.name +
                           ": a request cannot be taken: " + rcl_handles::TakeError());
      }
      Srv::FiniRequest(&request);
      return;
    }
    // The request has already left rcl, so a failure from here on loses this one reply and the
    // loop goes on with the next request.
    if (!Srv::InitResponse(&response) || !Answer(parameters, request, &response)) {
      console::PrintLine("Parameter service " + server.name +
                         ": no memory for the reply; the request is not answered");
    } else if (rcl_handles::SendResponse(server.service->get(), &id, &response, give_up) !=
               RCL_RET_OK) {
      console::PrintLine("Parameter service " + server.name +
                         ": the reply cannot be sent: " + rcl_handles::TakeError());
    }
    // Reached after success and failure alike, so that neither structure leaks from one round to
    // the next.
    Srv::FiniResponse(&response);
    Srv::FiniRequest(&request);
  }
}

}  // namespace

constexpr const char* ParameterService::kReadOnlyReason;

ParameterService::ParameterService(rcl_context_t* context, rcutils_allocator_t* allocator)
    : worker_(context, allocator, [](ParameterServer& server) {
        // The worker handles one record type, while ServeAll is instantiated per service; the
        // function stored in the record by Add bridges the two.
        server.serve(server);  // answers every request waiting
        return false;
      }) {}

template <typename Srv>
void ParameterService::Add(const std::string& node_name) {
  const std::string name = node_name + Srv::kSuffix;
  // `name` is captured by value because the local one ends with Add. `this` is captured as well,
  // so the object must outlive the worker's use of the factory and of the record.
  worker_.Post(name, [this, name]() -> std::unique_ptr<ParameterServer> {
    std::unique_ptr<ParameterServer> record(new ParameterServer{
        nullptr, name, [this](ParameterServer& server) { ServeAll<Srv>(server, parameters_); }});
    rcl_service_options_t options = rcl_service_get_default_options();
    options.qos = rmw_qos_profile_parameters;  // what every ROS 2 node's parameter services use
    std::string error;
    record->service = rcl_handles::Service::Make(node_, Srv::Type(), name, &error, &options);
    if (!record->service) {
      console::PrintLine("Parameter service " + name + ": cannot be created: " + error);
      // A record without a service is not handed over: ParameterServiceKind dereferences `service`
      // without checking it.
      return nullptr;
    }
    return record;
  });
}

void ParameterService::Start(const std::shared_ptr<rcl_handles::Node>& node,
                             Parameters parameters) {
  // While the worker runs, a second Start changes nothing, and the parameters passed to it are
  // discarded.
  if (worker_.running()) return;
  // Stored before the worker starts, since the worker's thread reads them without a lock.
  parameters_ = std::move(parameters);
  const char* fqn = rcl_node_get_fully_qualified_name(node->get());
  if (fqn == nullptr) {
    console::PrintLine("Parameter services: the node has no name: " + rcl_handles::TakeError());
    return;
  }
  // Copied, because the string rcl returns belongs to the node.
  const std::string node_name = fqn;
  node_ = node;
  Add<ListParametersSrv>(node_name);
  Add<GetParametersSrv>(node_name);
  Add<GetParameterTypesSrv>(node_name);
  Add<DescribeParametersSrv>(node_name);
  Add<SetParametersSrv>(node_name);
  Add<SetParametersAtomicallySrv>(node_name);
  worker_.Start();
}

void ParameterService::RequestStop() { worker_.RequestStop(); }

void ParameterService::Stop() {
  // The worker ends and its services are finalised before this reference to the node is given up.
  worker_.Stop();
  node_.reset();
}
