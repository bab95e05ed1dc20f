// Init options, rcl_init/rcl_shutdown/rcl_context_fini and the context queries. The DDS state
// behind a context is ContextState (discovery.cpp).
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "arguments_impl.hpp"
#include "internal.hpp"
#include "names.hpp"
#include "rcl/domain_id.h"
#include "rcl/error_handling.h"
#include "rcl/init.h"
#include "rcl/init_options.h"
#include "rcutils/logging_macros.h"

// The heap part of a set of init options. It keeps its own allocator, so fini can free the block
// without asking the caller for one. domain_id may hold RCL_DEFAULT_DOMAIN_ID until rcl_init
// resolves it in the context's copy.
struct rcl_init_options_impl_t {
  rcl_allocator_t allocator;
  size_t domain_id;
};

namespace kavro_rcl {

const char* const kImplementationIdentifier = "rmw_cyclonedds_cpp";

namespace {

// Counting starts at 1 because a stored 0 marks a context as not valid. The first context gets 1,
// the next 2, so a context initialised again after fini is told apart from its earlier life.
std::atomic<uint64_t> g_next_instance_id{1};

}  // namespace

}  // namespace kavro_rcl

using kavro_rcl::ContextState;

namespace {

// The load is atomic so that one thread can ask while another runs rcl_shutdown. The context must
// not be null; impl is not looked at here.
bool context_instance_valid(const rcl_context_t* context) {
  uint64_t id;
  id = __atomic_load_n(reinterpret_cast<const uint64_t*>(context->instance_id_storage),
                       __ATOMIC_SEQ_CST);
  return id != 0;
}

void set_instance_id(rcl_context_t* context, uint64_t id) {
  __atomic_store_n(reinterpret_cast<uint64_t*>(context->instance_id_storage), id, __ATOMIC_SEQ_CST);
}

// Finalises arguments this file parsed (a no-op for zero-initialized ones); it cannot fail then.
void drop_arguments(rcl_arguments_t* arguments) {
  if (arguments->impl && rcl_arguments_fini(arguments) != RCL_RET_OK) rcl_reset_error();
}

}  // namespace

extern "C" {

// When ROS_DOMAIN_ID is unset or empty this returns RCL_RET_OK and leaves *domain_id untouched, so
// callers must preset it. rcl_init relies on this to notice that no domain was configured.
rcl_ret_t rcl_get_default_domain_id(size_t* domain_id) {
  RCL_CHECK_ARGUMENT_FOR_NULL(domain_id, RCL_RET_INVALID_ARGUMENT);
  const char* env = std::getenv("ROS_DOMAIN_ID");
  if (!env || !*env) return RCL_RET_OK;
  // strtoul sets errno on overflow but never clears it, so a stale ERANGE would reject a good
  // value.
  errno = 0;
  char* end = nullptr;
  // Base 0 honours C prefixes: "10" is 10, "0x10" is 16 and "010" is 8.
  const unsigned long v = std::strtoul(env, &end, 0);
  // A non-zero *end catches trailing text as in "12a"; end == env catches input without digits.
  if (*end != '\0' || end == env) {
    RCL_SET_ERROR_MSG_WITH_FORMAT_STRING("ROS_DOMAIN_ID is not an integer: '%s'", env);
    return RCL_RET_ERROR;
  }
  // The ULONG_MAX test also catches "-1", which strtoul wraps to that value without setting
  // ERANGE.
  if (errno == ERANGE || v == ULONG_MAX) {
    RCL_SET_ERROR_MSG_WITH_FORMAT_STRING("ROS_DOMAIN_ID is out of range: '%s'", env);
    return RCL_RET_ERROR;
  }
  *domain_id = static_cast<size_t>(v);
  return RCL_RET_OK;
}

rcl_init_options_t rcl_get_zero_initialized_init_options(void) {
  rcl_init_options_t o;
  o.impl = nullptr;
  return o;
}

rcl_ret_t rcl_init_options_init(rcl_init_options_t* init_options, rcl_allocator_t allocator) {
  RCL_CHECK_ARGUMENT_FOR_NULL(init_options, RCL_RET_INVALID_ARGUMENT);
  // Overwriting a set impl would leak it, so the struct must come from
  // rcl_get_zero_initialized_init_options or have been finalised.
  if (init_options->impl) {
    RCL_SET_ERROR_MSG("init options already initialized");
    return RCL_RET_ALREADY_INIT;
  }
  if (!rcutils_allocator_is_valid(&allocator)) {
    RCL_SET_ERROR_MSG("invalid allocator");
    return RCL_RET_INVALID_ARGUMENT;
  }
  auto* impl = kavro_rcl::new_with<rcl_init_options_impl_t>(allocator);
  if (!impl) return RCL_RET_BAD_ALLOC;
  impl->allocator = allocator;
  impl->domain_id = RCL_DEFAULT_DOMAIN_ID;
  init_options->impl = impl;
  return RCL_RET_OK;
}

// The copy gets an impl of its own from the source's allocator, so source and copy are changed and
// finalised independently. A failure leaves dst as it was.
rcl_ret_t rcl_init_options_copy(const rcl_init_options_t* src, rcl_init_options_t* dst) {
  RCL_CHECK_ARGUMENT_FOR_NULL(src, RCL_RET_INVALID_ARGUMENT);
  RCL_CHECK_ARGUMENT_FOR_NULL(src->impl, RCL_RET_INVALID_ARGUMENT);
  RCL_CHECK_ARGUMENT_FOR_NULL(dst, RCL_RET_INVALID_ARGUMENT);
  if (dst->impl) {
    RCL_SET_ERROR_MSG("destination init options already initialized");
    return RCL_RET_ALREADY_INIT;
  }
  auto* impl = kavro_rcl::new_with<rcl_init_options_impl_t>(src->impl->allocator);
  if (!impl) return RCL_RET_BAD_ALLOC;
  *impl = *src->impl;
  dst->impl = impl;
  return RCL_RET_OK;
}

rcl_ret_t rcl_init_options_fini(rcl_init_options_t* init_options) {
  RCL_CHECK_ARGUMENT_FOR_NULL(init_options, RCL_RET_INVALID_ARGUMENT);
  RCL_CHECK_ARGUMENT_FOR_NULL(init_options->impl, RCL_RET_INVALID_ARGUMENT);
  kavro_rcl::delete_with(init_options->impl, init_options->impl->allocator);
  // With impl null, a second fini returns RCL_RET_INVALID_ARGUMENT instead of freeing twice.
  init_options->impl = nullptr;
  return RCL_RET_OK;
}

rcl_ret_t rcl_init_options_get_domain_id(const rcl_init_options_t* init_options,
                                         size_t* domain_id) {
  RCL_CHECK_ARGUMENT_FOR_NULL(init_options, RCL_RET_INVALID_ARGUMENT);
  RCL_CHECK_ARGUMENT_FOR_NULL(init_options->impl, RCL_RET_INVALID_ARGUMENT);
  RCL_CHECK_ARGUMENT_FOR_NULL(domain_id, RCL_RET_INVALID_ARGUMENT);
  *domain_id = init_options->impl->domain_id;
  return RCL_RET_OK;
}

rcl_ret_t rcl_init_options_set_domain_id(rcl_init_options_t* init_options, size_t domain_id) {
  RCL_CHECK_ARGUMENT_FOR_NULL(init_options, RCL_RET_INVALID_ARGUMENT);
  RCL_CHECK_ARGUMENT_FOR_NULL(init_options->impl, RCL_RET_INVALID_ARGUMENT);
  init_options->impl->domain_id = domain_id;
  return RCL_RET_OK;
}

// The pointer leads into the options' impl and dangles once they are finalised.
const rcl_allocator_t* rcl_init_options_get_allocator(const rcl_init_options_t* init_options) {
  if (!init_options || !init_options->impl) return nullptr;
  return &init_options->impl->allocator;
}

rcl_context_t rcl_get_zero_initialized_context(void) {
  rcl_context_t c;
  c.global_arguments = rcl_get_zero_initialized_arguments();
  c.impl = nullptr;
  std::memset(c.instance_id_storage, 0, sizeof(c.instance_id_storage));
  return c;
}

// Checks its input, settles the domain, parses the arguments, then builds the impl and opens DDS.
// The context is written only after all of that succeeded, so a failed call leaves it as it was
// and it can be passed in again.
rcl_ret_t rcl_init(int argc, char const* const* argv, const rcl_init_options_t* options,
                   rcl_context_t* context) {
  if (argc > 0) {
    RCL_CHECK_ARGUMENT_FOR_NULL(argv, RCL_RET_INVALID_ARGUMENT);
    for (int i = 0; i < argc; ++i) {
      if (!argv[i]) {
        RCL_SET_ERROR_MSG_WITH_FORMAT_STRING("argv[%d] is NULL", i);
        return RCL_RET_INVALID_ARGUMENT;
      }
    }
  } else if (argv) {
    RCL_SET_ERROR_MSG("argc is not positive but argv is not NULL");
    return RCL_RET_INVALID_ARGUMENT;
  }
  RCL_CHECK_ARGUMENT_FOR_NULL(options, RCL_RET_INVALID_ARGUMENT);
  RCL_CHECK_FOR_NULL_WITH_MSG(options->impl, "init options not initialized",
                              return RCL_RET_INVALID_ARGUMENT);
  RCL_CHECK_ARGUMENT_FOR_NULL(context, RCL_RET_INVALID_ARGUMENT);
  // A context that was shut down still has its impl, so it needs rcl_context_fini before it can be
  // initialised again.
  if (context->impl) {
    RCL_SET_ERROR_MSG("context already initialized");
    return RCL_RET_ALREADY_INIT;
  }
  size_t domain_id = options->impl->domain_id;
  // A domain set in the options wins; the environment is read only for the default marker. If the
  // marker survives the call, the variable was unset or empty and domain 0 is used.
  if (domain_id == RCL_DEFAULT_DOMAIN_ID) {
    if (rcl_get_default_domain_id(&domain_id) != RCL_RET_OK) return RCL_RET_ERROR;
    if (domain_id == RCL_DEFAULT_DOMAIN_ID) domain_id = 0;
  }
  // DDS domain ids have 32 bits, and a wider value would be cut by the later cast: 4294967296
  // would become domain 0. UINT32_MAX itself is Cyclone's marker for the default domain.
  if (domain_id >= UINT32_MAX) {
    RCL_SET_ERROR_MSG_WITH_FORMAT_STRING("domain id %zu is out of range", domain_id);
    return RCL_RET_ERROR;
  }
  const char* localhost = std::getenv("ROS_LOCALHOST_ONLY");
  // Only the exact text "1" counts; "true" or "0" leave the restriction off.
  const bool localhost_only = localhost && std::strcmp(localhost, "1") == 0;

  // Unknown ROS arguments are no error here, as in rcl: they stay in the global arguments'
  // unparsed ROS arguments for the program to report.
  rcl_arguments_t arguments = rcl_get_zero_initialized_arguments();
  rcl_ret_t ret = rcl_parse_arguments(argc, argv, options->impl->allocator, &arguments);
  if (ret != RCL_RET_OK) {
    RCUTILS_LOG_ERROR_NAMED("rcl", "Failed to parse global arguments");
    return ret;
  }
  const std::string enclave =
      arguments.impl->enclave.empty() ? std::string("/") : arguments.impl->enclave;
  kavro_rcl::NameProblem problem;
  // The enclave goes into the participant's USER_DATA in ContextState::open, so it is checked
  // before any DDS entity exists.
  if (!kavro_rcl::validate_namespace(enclave, &problem)) {
    RCL_SET_ERROR_MSG_WITH_FORMAT_STRING("Enclave name is not valid: '%s'. Invalid index: %zu",
                                         problem.reason, problem.index);
    drop_arguments(&arguments);
    return RCL_RET_ERROR;
  }

  auto* impl = kavro_rcl::new_with<rcl_context_impl_t>(options->impl->allocator);
  if (!impl) {
    drop_arguments(&arguments);
    return RCL_RET_BAD_ALLOC;
  }
  impl->allocator = options->impl->allocator;
  impl->init_options = rcl_get_zero_initialized_init_options();
  if (rcl_init_options_copy(options, &impl->init_options) != RCL_RET_OK) {
    kavro_rcl::delete_with(impl, options->impl->allocator);
    drop_arguments(&arguments);
    return RCL_RET_BAD_ALLOC;
  }
  // The resolved id replaces the default marker in the context's copy, so
  // rcl_context_get_init_options shows the domain in use. The caller's options stay unchanged.
  impl->init_options.impl->domain_id = domain_id;
  impl->state = std::make_shared<ContextState>();
  if (!impl->state->open(domain_id, localhost_only, enclave)) {
    // A failed open has already closed its own DDS state, so only the options copy, the impl and
    // the arguments are left to undo.
    const rcl_ret_t ignored = rcl_init_options_fini(&impl->init_options);
    (void)ignored;
    kavro_rcl::delete_with(impl, options->impl->allocator);
    drop_arguments(&arguments);
    return RCL_RET_ERROR;
  }
  context->global_arguments = arguments;
  context->impl = impl;
  // The id comes last because it is what makes the context valid; by then impl and arguments are
  // in place.
  set_instance_id(context, kavro_rcl::g_next_instance_id++);
  return RCL_RET_OK;
}

// Shutdown only clears the instance id. The participant, its discovery thread and the impl live on
// until rcl_context_fini.
rcl_ret_t rcl_shutdown(rcl_context_t* context) {
  RCL_CHECK_ARGUMENT_FOR_NULL(context, RCL_RET_INVALID_ARGUMENT);
  RCL_CHECK_FOR_NULL_WITH_MSG(context->impl, "context is zero-initialized",
                              return RCL_RET_INVALID_ARGUMENT);
  if (!context_instance_valid(context)) {
    RCL_SET_ERROR_MSG("context already shut down");
    return RCL_RET_ALREADY_SHUTDOWN;
  }
  set_instance_id(context, 0);
  return RCL_RET_OK;
}

// A context without impl is accepted, so finalising twice or finalising one that was never
// initialised succeeds. A valid one is refused and must be shut down first.
rcl_ret_t rcl_context_fini(rcl_context_t* context) {
  RCL_CHECK_ARGUMENT_FOR_NULL(context, RCL_RET_INVALID_ARGUMENT);
  if (!context->impl) return RCL_RET_OK;
  if (context_instance_valid(context)) {
    RCL_SET_ERROR_MSG("context is still valid: call rcl_shutdown first");
    return RCL_RET_INVALID_ARGUMENT;
  }
  // The state is held by shared_ptr, so dropping this reference would not end DDS while another
  // holder exists. The explicit close stops the thread and deletes the participant now.
  context->impl->state->close();
  drop_arguments(&context->global_arguments);
  const rcl_ret_t ignored = rcl_init_options_fini(&context->impl->init_options);
  (void)ignored;
  kavro_rcl::delete_with(context->impl, context->impl->allocator);
  *context = rcl_get_zero_initialized_context();
  return RCL_RET_OK;
}

const rcl_init_options_t* rcl_context_get_init_options(const rcl_context_t* context) {
  if (!context || !context->impl) return nullptr;
  return &context->impl->init_options;
}

// Returns 0 for a null context as well as for one that is zero-initialized or shut down.
rcl_context_instance_id_t rcl_context_get_instance_id(const rcl_context_t* context) {
  if (!context) return 0;
  return __atomic_load_n(reinterpret_cast<const uint64_t*>(context->instance_id_storage),
                         __ATOMIC_SEQ_CST);
}

// A context that was shut down is refused, although its state still holds the id.
rcl_ret_t rcl_context_get_domain_id(rcl_context_t* context, size_t* domain_id) {
  RCL_CHECK_ARGUMENT_FOR_NULL(context, RCL_RET_INVALID_ARGUMENT);
  RCL_CHECK_ARGUMENT_FOR_NULL(domain_id, RCL_RET_INVALID_ARGUMENT);
  if (!rcl_context_is_valid(context)) {
    RCL_SET_ERROR_MSG("context is not valid");
    return RCL_RET_INVALID_ARGUMENT;
  }
  *domain_id = context->impl->state->domain_id();
  return RCL_RET_OK;
}

bool rcl_context_is_valid(const rcl_context_t* context) {
  return context && context->impl && context_instance_valid(context);
}

}  // extern "C"
