// rcl_parse_arguments and the queries of parsed arguments. Rules are read with the grammar of
// rcl's lexer: a name token is [A-Za-z_][A-Za-z0-9_]* without "__", names are tokens joined
// by '/', optionally starting with '/' or "~/".
#include "rcl/arguments.h"

#include <cstring>
#include <string>

#include "arguments_impl.hpp"
#include "internal.hpp"
#include "rcl/error_handling.h"
#include "rcl_yaml_param_parser/parser.h"
#include "rcutils/logging.h"
#include "rcutils/logging_macros.h"
#include "rcutils/strdup.h"

namespace {

using kavro_rcl::LoggingArguments;
using kavro_rcl::RemapRule;

// Turns argv into an rcl_arguments_impl_t and answers queries from it. rcl_parse_arguments walks
// the arguments, switching in and out of ROS sections, and hands each flag inside one to
// parse_ros_argument, which calls the parser for that kind of rule. The rule parsers share small
// scanning helpers that advance a position, so a failure can report the index where it stopped.
// The output must start zero-initialized and is filled only on success; the getters return copies
// made with the caller's allocator or, for overrides, by the parameter library, and
// rcl_arguments_fini releases the state.
bool starts_with(const std::string& s, size_t pos, const char* prefix) {
  // A remainder shorter than the prefix just compares unequal. `pos` may equal the size of the
  // string, but a larger one makes compare throw std::out_of_range, so callers keep their
  // positions within the string.
  return s.compare(pos, std::strlen(prefix), prefix) == 0;
}

bool word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Length of the name token at `pos`, 0 when there is none.
size_t token_at(const std::string& s, size_t pos) {
  if (pos >= s.size() || (s[pos] >= '0' && s[pos] <= '9')) return 0;
  size_t end = pos;
  while (end < s.size() && word_char(s[end])) {
    // A double underscore voids the whole token instead of ending it: "a__b" gives 0, not 1. This
    // keeps special names such as "__ns" out of ordinary names. The test on `end > pos` keeps it
    // from looking at a character before the token.
    if (s[end] == '_' && end > pos && s[end - 1] == '_') return 0;
    ++end;
  }
  return end - pos;
}

// Tokens joined by one of `separators` from `*pos`, after an optional lead ("/" or "~/" when
// `lead` allows it). False when no token follows the lead or a separator.
bool read_name(const std::string& s, size_t* pos, bool lead, const char* separators) {
  if (lead) {
    if (starts_with(s, *pos, "~/")) {
      *pos += 2;
    } else if (starts_with(s, *pos, "/")) {
      *pos += 1;
    }
  }
  while (true) {
    const size_t t = token_at(s, *pos);
    // `*pos` is left where the token was missing, which callers report as the error index. "a/"
    // fails at 2, and "/" alone fails at 1 because a lead needs a token after it.
    if (t == 0) return false;
    *pos += t;
    // strchr also finds the terminator of `separators`, so a NUL character has to be excluded
    // explicitly.
    if (*pos < s.size() && std::strchr(separators, s[*pos]) && s[*pos] != '\0') {
      ++*pos;
      continue;
    }
    // Success means only that a name was read up to here, not that the text ends; callers check
    // what follows.
    return true;
  }
}

// Hands back `code`, so a parser can set the message and return in one statement. The remap rule
// "foo" yields "Expected ':=' at index 3 of 'foo'".
rcl_ret_t bad_rule(rcl_ret_t code, const std::string& what, const std::string& rule, size_t at) {
  RCL_SET_ERROR_MSG_WITH_FORMAT_STRING("%s at index %zu of '%s'", what.c_str(), at, rule.c_str());
  return code;
}

// "node:" in front of a rule (a URL scheme is none): a token followed by ':' that does not start
// ":=".
size_t node_prefix(const std::string& arg, std::string* node) {
  // Without this test "rostopic" would be read as a node name, since it is a token followed by a
  // colon.
  if (starts_with(arg, 0, "rostopic://") || starts_with(arg, 0, "rosservice://")) return 0;
  const size_t t = token_at(arg, 0);
  // In "foo:=bar" the colon belongs to the assignment, so there is no node. On these early returns
  // `*node` stays untouched, which lets parse_param_rule preset its wildcard.
  if (t == 0 || t >= arg.size() || arg[t] != ':' || starts_with(arg, t, ":=")) return 0;
  *node = arg.substr(0, t);
  // Includes the colon, so the result is the index where the rule itself starts: 7 for
  // "talker:foo:=bar".
  return t + 1;
}

rcl_ret_t parse_remap_rule(const std::string& arg, RemapRule* rule) {
  constexpr rcl_ret_t kBad = RCL_RET_INVALID_REMAP_RULE;
  size_t pos = node_prefix(arg, &rule->node_name);
  if (starts_with(arg, pos, "__node:=") || starts_with(arg, pos, "__name:=")) {
    rule->type = kavro_rcl::kNodeNameRemap;
    // Both spellings are 8 characters long, so one step serves either.
    pos += 8;
    const size_t t = token_at(arg, pos);
    // The token must reach the end of the argument, which rules out an empty name, a slash or
    // anything trailing.
    if (t == 0 || pos + t != arg.size()) return bad_rule(kBad, "Expected a node name", arg, pos);
    rule->replacement = arg.substr(pos);
    return RCL_RET_OK;
  }
  if (starts_with(arg, pos, "__ns:=")) {
    rule->type = kavro_rcl::kNamespaceRemap;
    pos += 6;
    if (!starts_with(arg, pos, "/")) {
      RCUTILS_LOG_WARN_NAMED("rcl", "Namespace not remapped to a fully qualified name (found: %s)",
                             arg.c_str() + pos);
      return bad_rule(kBad, "Expected a fully qualified namespace", arg, pos);
    }
    std::string ns = arg.substr(pos);
    // A trailing '/' is accepted, as rcl does, and dropped so the namespace stays usable.
    if (ns.size() > 1 && ns.back() == '/') ns.pop_back();
    size_t at = 0;
    // The root namespace needs its own exemption, since read_name wants a token after the leading
    // slash. In "__ns:=/a//b" the scan stops at 3 within the namespace, reported as index 9 of the
    // argument.
    if (ns != "/" && (!read_name(ns, &at, true, "/") || at != ns.size())) {
      return bad_rule(kBad, "Expected a fully qualified namespace", arg, pos + at);
    }
    rule->replacement = ns;
    return RCL_RET_OK;
  }
  // Must come after the known special names. It gives a clearer message than the name scan, which
  // would refuse the double underscore anyway.
  if (starts_with(arg, pos, "__")) return bad_rule(kBad, "Unknown special name", arg, pos);
  // Without a URL scheme the rule covers both topics and services; a scheme below narrows it to
  // one bit.
  rule->type = kavro_rcl::kTopicRemap | kavro_rcl::kServiceRemap;
  if (starts_with(arg, pos, "rostopic://")) {
    rule->type = kavro_rcl::kTopicRemap;
    pos += std::strlen("rostopic://");
  } else if (starts_with(arg, pos, "rosservice://")) {
    rule->type = kavro_rcl::kServiceRemap;
    pos += std::strlen("rosservice://");
  }
  const size_t match_start = pos;
  if (!read_name(arg, &pos, true, "/")) return bad_rule(kBad, "Expected a name", arg, pos);
  rule->match = arg.substr(match_start, pos - match_start);
  if (!starts_with(arg, pos, ":=")) return bad_rule(kBad, "Expected ':='", arg, pos);
  pos += 2;
  const size_t replacement_start = pos;
  // read_name stops at the first character it does not know, so the end is checked too; otherwise
  // "a:=b c" would pass with " c" in the replacement.
  if (!read_name(arg, &pos, true, "/") || pos != arg.size()) {
    return bad_rule(kBad, "Expected a name", arg, pos);
  }
  rule->replacement = arg.substr(replacement_start);
  return RCL_RET_OK;
}

// A parameter name as rcl's lexer takes it: tokens and forward slashes in any order, a dot only
// between them, so `qos_overrides./chatter.publisher.depth` is one name. False when the name
// is empty or a dot leads, ends it or follows a dot.
bool read_param_name(const std::string& s, size_t* pos) {
  const size_t start = *pos;
  while (*pos < s.size()) {
    if (s[*pos] == '/') {
      ++*pos;
    } else if (const size_t t = token_at(s, *pos)) {
      *pos += t;
    } else if (s[*pos] == '.' && *pos > start && *pos + 1 < s.size() &&
               (s[*pos + 1] == '/' || token_at(s, *pos + 1) > 0)) {
      ++*pos;
    } else {
      break;
    }
  }
  // False only when nothing was read. A misplaced dot further on just ends the scan: for "a..b:=1"
  // this returns true with the position at index 1, and the caller's check for ":=" fails there.
  return *pos > start;
}

rcl_ret_t parse_param_rule(const std::string& arg, rcl_params_t* params) {
  std::string node = "/**";
  size_t pos = node_prefix(arg, &node);
  const size_t name_start = pos;
  if (!read_param_name(arg, &pos)) {
    return bad_rule(RCL_RET_INVALID_PARAM_RULE, "Expected a parameter name", arg, pos);
  }
  const std::string name = arg.substr(name_start, pos - name_start);
  if (!starts_with(arg, pos, ":=")) {
    return bad_rule(RCL_RET_INVALID_PARAM_RULE, "Expected ':='", arg, pos);
  }
  if (!rcl_parse_yaml_value(node.c_str(), name.c_str(), arg.c_str() + pos + 2, params)) {
    return RCL_RET_INVALID_PARAM_RULE;  // the parser's message stays
  }
  return RCL_RET_OK;
}

// "debug" sets the default level, while "talker:=debug" sets that of one logger. The split is at
// the first ":=".
rcl_ret_t parse_log_level(const std::string& arg, LoggingArguments* logging) {
  const size_t sep = arg.find(":=");
  const std::string level_text = sep == std::string::npos ? arg : arg.substr(sep + 2);
  std::string logger;
  if (sep != std::string::npos) {
    logger = arg.substr(0, sep);
    // Any other logger name is taken as it is, as rcl takes it.
    if (logger.empty()) {
      RCL_SET_ERROR_MSG("Argument has an invalid logger item that name is empty");
      return RCL_RET_INVALID_LOG_LEVEL_RULE;
    }
  }
  int level = 0;
  if (rcutils_logging_severity_level_from_string(level_text.c_str(), rcl_get_default_allocator(),
                                                 &level) != RCUTILS_RET_OK) {
    // The failed conversion may have left its own message; clearing it first avoids setting an
    // error over another one.
    rcl_reset_error();
    RCL_SET_ERROR_MSG_WITH_FORMAT_STRING("Argument does not use a valid severity level: '%s'",
                                         level_text.c_str());
    return RCL_RET_ERROR;
  }
  // An empty logger given with ":=" was refused above, so empty here means that no logger was
  // named.
  if (logger.empty()) {
    logging->default_level = level;
    return RCL_RET_OK;
  }
  for (auto& entry : logging->logger_levels) {
    if (entry.first == logger) {
      entry.second = level;
      return RCL_RET_OK;
    }
  }
  logging->logger_levels.emplace_back(logger, level);
  return RCL_RET_OK;
}

// "--enable-<suffix>" or "--disable-<suffix>".
bool parse_switch(const std::string& arg, const char* suffix, bool* disabled) {
  // `*disabled` is written only on a match, so the caller can try several suffixes in a row
  // without disturbing the other settings. When a switch is repeated, the later one wins.
  if (arg == std::string("--enable-") + suffix) {
    *disabled = false;
    return true;
  }
  if (arg == std::string("--disable-") + suffix) {
    *disabled = true;
    return true;
  }
  return false;
}

// Replaces the rule's own message with rcl's wording: the flag, its argument and the reason.
rcl_ret_t flag_failed(const char* what, const char* flag, const char* value) {
  // The text is copied before the reset clears it, then becomes the tail of the new message.
  const std::string reason = rcl_get_error_string().str;
  rcl_reset_error();
  RCL_SET_ERROR_MSG_WITH_FORMAT_STRING("Couldn't parse %s: '%s %s'. Error: %s", what, flag, value,
                                       reason.c_str());
  // The rule's own code is replaced as well, so callers of rcl_parse_arguments see this one code
  // for any malformed flag value.
  return RCL_RET_INVALID_ROS_ARGS;
}

// rcl's words for a flag at the end of argv, `missing` saying what it lacks.
rcl_ret_t trailing_flag(const char* flag, const char* missing) {
  RCL_SET_ERROR_MSG_WITH_FORMAT_STRING("Couldn't parse trailing %s flag. No %s.", flag, missing);
  return RCL_RET_INVALID_ROS_ARGS;
}

bool is(const char* arg, const char* flag) { return std::strcmp(arg, flag) == 0; }

// One argument inside a ROS section, and the one after it when the flag takes a value.
rcl_ret_t parse_ros_argument(int argc, const char* const* argv, int* i,
                             rcl_arguments_impl_t* impl) {
  const char* flag = argv[*i];
  // Null when the flag is last in argv. The next argument is taken as the value whatever it looks
  // like, even "--" or another flag.
  const char* value = *i + 1 < argc ? argv[*i + 1] : nullptr;
  const bool param = is(flag, RCL_PARAM_FLAG) || is(flag, RCL_SHORT_PARAM_FLAG);
  const bool params_file = is(flag, RCL_PARAM_FILE_FLAG);
  if (param || params_file) {
    if (!value) {
      return trailing_flag(flag, param ? "parameter override rule found" : "file path provided");
    }
    // Created on first use and then shared by single rules and files, so they are applied to one
    // structure in command-line order. It stays null when no parameter flag appears.
    if (!impl->parameter_overrides) {
      impl->parameter_overrides = rcl_yaml_node_struct_init(impl->allocator);
      if (!impl->parameter_overrides) return RCL_RET_BAD_ALLOC;
    }
    if (param) {
      if (parse_param_rule(value, impl->parameter_overrides) != RCL_RET_OK) {
        return flag_failed("parameter override rule", flag, value);
      }
    } else {
      if (!rcl_parse_yaml_file(value, impl->parameter_overrides)) {
        return flag_failed("params file", flag, value);
      }
      // Recorded only after the file has been parsed, so the list holds no path that failed.
      impl->param_files.emplace_back(value);
    }
    // Skips the value; the caller's loop then steps past the flag. Each branch that takes a value
    // does this on success.
    ++*i;
    return RCL_RET_OK;
  }
  if (is(flag, RCL_REMAP_FLAG) || is(flag, RCL_SHORT_REMAP_FLAG)) {
    if (!value) return trailing_flag(flag, "remap rule found");
    RemapRule rule;
    if (parse_remap_rule(value, &rule) != RCL_RET_OK) return flag_failed("remap rule", flag, value);
    impl->remap_rules.push_back(std::move(rule));
    ++*i;
    return RCL_RET_OK;
  }
  if (is(flag, RCL_LOG_LEVEL_FLAG)) {
    if (!value) {
      RCL_SET_ERROR_MSG_WITH_FORMAT_STRING(
          "Couldn't parse trailing log level flag: '%s'. No log level provided.", flag);
      return RCL_RET_INVALID_ROS_ARGS;
    }
    if (parse_log_level(value, &impl->logging) != RCL_RET_OK) {
      return flag_failed("log level", flag, value);
    }
    ++*i;
    return RCL_RET_OK;
  }
  if (is(flag, RCL_EXTERNAL_LOG_CONFIG_FLAG)) {
    if (!value) return trailing_flag(flag, "file path provided");
    impl->logging.config_file = value;  // a later one replaces it
    ++*i;
    return RCL_RET_OK;
  }
  if (is(flag, RCL_ENCLAVE_FLAG) || is(flag, RCL_SHORT_ENCLAVE_FLAG)) {
    if (!value) return trailing_flag(flag, "enclave path provided");
    impl->enclave = value;  // checked by rcl_init, which uses it
    ++*i;
    return RCL_RET_OK;
  }
  // The chain stops at the first suffix that matches. Switches take no value, so the index is left
  // alone.
  if (parse_switch(flag, RCL_LOG_STDOUT_FLAG_SUFFIX, &impl->logging.stdout_disabled) ||
      parse_switch(flag, RCL_LOG_ROSOUT_FLAG_SUFFIX, &impl->logging.rosout_disabled) ||
      parse_switch(flag, RCL_LOG_EXT_LIB_FLAG_SUFFIX, &impl->logging.external_lib_disabled)) {
    return RCL_RET_OK;
  }
  // An unknown argument is no error at this point: its index is kept for
  // rcl_arguments_get_unparsed_ros, and what follows it is examined as an argument of its own.
  impl->unparsed_ros_args.push_back(*i);
  return RCL_RET_OK;
}

// The overrides are a raw pointer that the struct's destructor does not release, so they go first,
// while the struct that holds the pointer still exists.
void free_impl(rcl_arguments_impl_t* impl) {
  rcl_yaml_node_struct_fini(impl->parameter_overrides);
  kavro_rcl::delete_with(impl, impl->allocator);
}

// On success the caller owns the array and must free it with the same allocator. An empty list
// gives RCL_RET_OK and a null array, so read the matching count first.
rcl_ret_t copy_indices(const std::vector<int>& from, rcl_allocator_t allocator, int** out) {
  *out = nullptr;
  if (from.empty()) return RCL_RET_OK;
  *out = static_cast<int*>(allocator.allocate(sizeof(int) * from.size(), allocator.state));
  if (!*out) {
    RCL_SET_ERROR_MSG("out of memory");
    return RCL_RET_BAD_ALLOC;
  }
  std::memcpy(*out, from.data(), sizeof(int) * from.size());
  return RCL_RET_OK;
}

bool check_allocator(const rcl_allocator_t& allocator) {
  if (rcutils_allocator_is_valid(&allocator)) return true;
  RCL_SET_ERROR_MSG("invalid allocator");
  return false;
}

}  // namespace

const kavro_rcl::LoggingArguments* kavro_rcl::logging_arguments(const rcl_arguments_t* args) {
  return args && args->impl ? &args->impl->logging : nullptr;
}

extern "C" {

// The required starting state of an output: rcl_parse_arguments and rcl_arguments_copy both refuse
// a non-null impl, which would otherwise leak.
rcl_arguments_t rcl_get_zero_initialized_arguments(void) {
  rcl_arguments_t a;
  a.impl = nullptr;
  return a;
}

// For {"prog", "--ros-args", "-r", "a:=b", "--", "x"} the unparsed indices are 0 and 5, and one
// remap rule is kept. Parsing starts outside a ROS section. On failure all partial state is freed
// and the output stays zero-initialized.
rcl_ret_t rcl_parse_arguments(int argc, const char* const* argv, rcl_allocator_t allocator,
                              rcl_arguments_t* args_output) {
  if (!check_allocator(allocator)) return RCL_RET_INVALID_ARGUMENT;
  if (argc < 0) {
    RCL_SET_ERROR_MSG("Argument count cannot be negative");
    return RCL_RET_INVALID_ARGUMENT;
  }
  if (argc > 0) {
    RCL_CHECK_ARGUMENT_FOR_NULL(argv, RCL_RET_INVALID_ARGUMENT);
    // Every entry is checked before anything is allocated, since the string comparisons and the
    // reading of flag values below do not test for null.
    for (int i = 0; i < argc; ++i) {
      if (!argv[i]) {
        RCL_SET_ERROR_MSG_WITH_FORMAT_STRING("argv[%d] is NULL", i);
        return RCL_RET_INVALID_ARGUMENT;
      }
    }
  }
  RCL_CHECK_ARGUMENT_FOR_NULL(args_output, RCL_RET_INVALID_ARGUMENT);
  if (args_output->impl) {
    RCL_SET_ERROR_MSG("Parse output is not zero-initialized");
    return RCL_RET_INVALID_ARGUMENT;
  }
  auto* impl = kavro_rcl::new_with<rcl_arguments_impl_t>(allocator);
  if (!impl) return RCL_RET_BAD_ALLOC;
  impl->allocator = allocator;
  bool in_ros_section = false;
  for (int i = 0; i < argc; ++i) {
    if (!in_ros_section) {
      if (is(argv[i], RCL_ROS_ARGS_FLAG)) {
        in_ros_section = true;
      } else {
        impl->unparsed_args.push_back(i);
      }
      continue;
    }
    if (is(argv[i], RCL_ROS_ARGS_FLAG)) continue;
    // Recognized only inside a section; outside one, "--" is kept as an ordinary unparsed
    // argument. A later "--ros-args" opens a new section.
    if (is(argv[i], RCL_ROS_ARGS_EXPLICIT_END_TOKEN)) {
      in_ros_section = false;
      continue;
    }
    // Passed by address because a flag that takes a value moves the index onto that value.
    const rcl_ret_t ret = parse_ros_argument(argc, argv, &i, impl);
    if (ret != RCL_RET_OK) {
      free_impl(impl);
      return ret;
    }
  }
  // Rules that named only nodes without parameters leave nothing to override.
  if (impl->parameter_overrides && impl->parameter_overrides->num_nodes == 0) {
    rcl_yaml_node_struct_fini(impl->parameter_overrides);
    // Null is how the getter and the copy recognize that there are no overrides, and it keeps
    // free_impl from releasing the structure a second time.
    impl->parameter_overrides = nullptr;
  }
  args_output->impl = impl;
  return RCL_RET_OK;
}

// Returns -1 for null or unparsed arguments, which differs from 0, the count when nothing was left
// over.
int rcl_arguments_get_count_unparsed(const rcl_arguments_t* args) {
  if (!args || !args->impl) return -1;
  return static_cast<int>(args->impl->unparsed_args.size());
}

rcl_ret_t rcl_arguments_get_unparsed(const rcl_arguments_t* args, rcl_allocator_t allocator,
                                     int** output_unparsed_indices) {
  if (!check_allocator(allocator)) return RCL_RET_INVALID_ARGUMENT;
  RCL_CHECK_ARGUMENT_FOR_NULL(args, RCL_RET_INVALID_ARGUMENT);
  RCL_CHECK_ARGUMENT_FOR_NULL(args->impl, RCL_RET_INVALID_ARGUMENT);
  RCL_CHECK_ARGUMENT_FOR_NULL(output_unparsed_indices, RCL_RET_INVALID_ARGUMENT);
  return copy_indices(args->impl->unparsed_args, allocator, output_unparsed_indices);
}

int rcl_arguments_get_count_unparsed_ros(const rcl_arguments_t* args) {
  if (!args || !args->impl) return -1;
  return static_cast<int>(args->impl->unparsed_ros_args.size());
}

// These are positions in argv of unknown arguments inside ROS sections, with the same ownership
// rules as rcl_arguments_get_unparsed.
rcl_ret_t rcl_arguments_get_unparsed_ros(const rcl_arguments_t* args, rcl_allocator_t allocator,
                                         int** output_unparsed_ros_indices) {
  if (!check_allocator(allocator)) return RCL_RET_INVALID_ARGUMENT;
  RCL_CHECK_ARGUMENT_FOR_NULL(args, RCL_RET_INVALID_ARGUMENT);
  RCL_CHECK_ARGUMENT_FOR_NULL(args->impl, RCL_RET_INVALID_ARGUMENT);
  RCL_CHECK_ARGUMENT_FOR_NULL(output_unparsed_ros_indices, RCL_RET_INVALID_ARGUMENT);
  return copy_indices(args->impl->unparsed_ros_args, allocator, output_unparsed_ros_indices);
}

int rcl_arguments_get_param_files_count(const rcl_arguments_t* args) {
  if (!args || !args->impl) return -1;
  return static_cast<int>(args->impl->param_files.size());
}

// Gives the caller an array of duplicated strings, all from `allocator`; both the strings and the
// array have to be freed with it.
rcl_ret_t rcl_arguments_get_param_files(const rcl_arguments_t* arguments, rcl_allocator_t allocator,
                                        char*** parameter_files) {
  if (!check_allocator(allocator)) return RCL_RET_INVALID_ARGUMENT;
  RCL_CHECK_ARGUMENT_FOR_NULL(arguments, RCL_RET_INVALID_ARGUMENT);
  RCL_CHECK_ARGUMENT_FOR_NULL(arguments->impl, RCL_RET_INVALID_ARGUMENT);
  RCL_CHECK_ARGUMENT_FOR_NULL(parameter_files, RCL_RET_INVALID_ARGUMENT);
  // With no files one zeroed slot is still allocated, because a request for zero bytes may return
  // null and would look like a failed allocation.
  const std::vector<std::string>& files = arguments->impl->param_files;
  *parameter_files = static_cast<char**>(
      allocator.zero_allocate(files.size() ? files.size() : 1, sizeof(char*), allocator.state));
  if (!*parameter_files) {
    RCL_SET_ERROR_MSG("out of memory");
    return RCL_RET_BAD_ALLOC;
  }
  for (size_t k = 0; k < files.size(); ++k) {
    (*parameter_files)[k] = rcutils_strdup(files[k].c_str(), allocator);
    if (!(*parameter_files)[k]) {
      // Only the strings before `k` exist when the copy at `k` fails. They are freed, then the
      // array, and the output is reset to null.
      for (size_t j = 0; j < k; ++j) allocator.deallocate((*parameter_files)[j], allocator.state);
      allocator.deallocate(*parameter_files, allocator.state);
      *parameter_files = nullptr;
      RCL_SET_ERROR_MSG("out of memory");
      return RCL_RET_BAD_ALLOC;
    }
  }
  return RCL_RET_OK;
}

// Hands out a deep copy that the caller must finalize, so changing it does not affect the parsed
// arguments. `*parameter_overrides` must be null on entry.
rcl_ret_t rcl_arguments_get_param_overrides(const rcl_arguments_t* arguments,
                                            rcl_params_t** parameter_overrides) {
  RCL_CHECK_ARGUMENT_FOR_NULL(arguments, RCL_RET_INVALID_ARGUMENT);
  RCL_CHECK_ARGUMENT_FOR_NULL(arguments->impl, RCL_RET_INVALID_ARGUMENT);
  RCL_CHECK_ARGUMENT_FOR_NULL(parameter_overrides, RCL_RET_INVALID_ARGUMENT);
  if (*parameter_overrides) {
    RCL_SET_ERROR_MSG("Output parameter override pointer is not null. May leak memory.");
    return RCL_RET_INVALID_ARGUMENT;
  }
  // No overrides is a success with the output still null, so callers must test the pointer as well
  // as the return code.
  if (!arguments->impl->parameter_overrides) return RCL_RET_OK;
  *parameter_overrides = rcl_yaml_node_struct_copy(arguments->impl->parameter_overrides);
  if (!*parameter_overrides) return RCL_RET_BAD_ALLOC;
  return RCL_RET_OK;
}

// Needs the same argv that was parsed, because the stored indices point into it. Only the pointer
// array is allocated; the strings still belong to argv, which must outlive the result.
rcl_ret_t rcl_remove_ros_arguments(const char* const* argv, const rcl_arguments_t* args,
                                   rcl_allocator_t allocator, int* nonros_argc,
                                   const char*** nonros_argv) {
  RCL_CHECK_ARGUMENT_FOR_NULL(argv, RCL_RET_INVALID_ARGUMENT);
  RCL_CHECK_ARGUMENT_FOR_NULL(nonros_argc, RCL_RET_INVALID_ARGUMENT);
  RCL_CHECK_ARGUMENT_FOR_NULL(args, RCL_RET_INVALID_ARGUMENT);
  if (!check_allocator(allocator)) return RCL_RET_INVALID_ARGUMENT;
  RCL_CHECK_ARGUMENT_FOR_NULL(nonros_argv, RCL_RET_INVALID_ARGUMENT);
  if (*nonros_argv) {
    RCL_SET_ERROR_MSG("Output nonros_argv pointer is not null. May leak memory.");
    return RCL_RET_INVALID_ARGUMENT;
  }
  *nonros_argc = rcl_arguments_get_count_unparsed(args);
  // A negative count means that `args` was never parsed or has been finalized; it must not reach
  // the size calculation below.
  if (*nonros_argc < 0) {
    RCL_SET_ERROR_MSG("Failed to get unparsed non ROS specific arguments count.");
    return RCL_RET_INVALID_ARGUMENT;
  }
  // Nothing is allocated here: the count is 0 and `*nonros_argv` stays null.
  if (*nonros_argc == 0) return RCL_RET_OK;
  auto** out = static_cast<const char**>(
      allocator.allocate(sizeof(char*) * static_cast<size_t>(*nonros_argc), allocator.state));
  if (!out) {
    RCL_SET_ERROR_MSG("out of memory");
    return RCL_RET_BAD_ALLOC;
  }
  for (int k = 0; k < *nonros_argc; ++k) out[k] = argv[args->impl->unparsed_args[k]];
  *nonros_argv = out;
  return RCL_RET_OK;
}

// Produces an independent copy using the source's allocator, which the copy also keeps. Each of
// the two needs its own rcl_arguments_fini.
rcl_ret_t rcl_arguments_copy(const rcl_arguments_t* args, rcl_arguments_t* args_out) {
  RCL_CHECK_ARGUMENT_FOR_NULL(args, RCL_RET_INVALID_ARGUMENT);
  RCL_CHECK_ARGUMENT_FOR_NULL(args->impl, RCL_RET_INVALID_ARGUMENT);
  RCL_CHECK_ARGUMENT_FOR_NULL(args_out, RCL_RET_INVALID_ARGUMENT);
  if (args_out->impl) {
    RCL_SET_ERROR_MSG("args_out must be zero initialized");
    return RCL_RET_INVALID_ARGUMENT;
  }
  auto* impl = kavro_rcl::new_with<rcl_arguments_impl_t>(args->impl->allocator);
  if (!impl) return RCL_RET_BAD_ALLOC;
  rcl_params_t* const source_overrides = args->impl->parameter_overrides;
  *impl = *args->impl;
  // The assignment above also copied the pointer to the source's overrides. It is cleared before
  // the deep copy, so that freeing `impl` after a failed copy does not release what the source
  // still owns.
  impl->parameter_overrides = nullptr;
  if (source_overrides) {
    impl->parameter_overrides = rcl_yaml_node_struct_copy(source_overrides);
    if (!impl->parameter_overrides) {
      free_impl(impl);
      return RCL_RET_BAD_ALLOC;
    }
  }
  args_out->impl = impl;
  return RCL_RET_OK;
}

rcl_ret_t rcl_arguments_fini(rcl_arguments_t* args) {
  RCL_CHECK_ARGUMENT_FOR_NULL(args, RCL_RET_INVALID_ARGUMENT);
  if (!args->impl) {
    RCL_SET_ERROR_MSG("rcl_arguments_t finalized twice");
    return RCL_RET_ERROR;
  }
  free_impl(args->impl);
  // Clearing the pointer lets a second call be detected and reported as RCL_RET_ERROR, and makes
  // the struct usable as a parse output again.
  args->impl = nullptr;
  return RCL_RET_OK;
}

}  // extern "C"
