// ROS arguments in the rcl layer: which arguments rcl_parse_arguments takes, which it leaves to
// the program and which it refuses; parameter overrides, log settings, copies; and rcl_init
// with arguments.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "arguments_impl.hpp"
#include "rcl/arguments.h"
#include "rcl/error_handling.h"
#include "rcl/rcl.h"
#include "rcl_yaml_param_parser/parser.h"

namespace {

// Holds argv words and, beside them, pointers into those strings, the shape rcl_parse_arguments
// takes. The pointers refer to this object's own strings, so words must not change after
// construction and the object must stay alive while argv() is being read. There is no null entry
// at the end; argc() is the only bound.
struct Argv {
  std::vector<std::string> words;
  std::vector<const char*> ptrs;
  // The loop reads the member, not the parameter, because w has been moved from and the pointers
  // must refer to the strings that stay.
  explicit Argv(std::vector<std::string> w) : words(std::move(w)) {
    for (const std::string& s : words) ptrs.push_back(s.c_str());
  }
  int argc() const { return static_cast<int>(ptrs.size()); }
  // An empty list gives a null pointer with argc 0, because data() of an empty vector need not be
  // null.
  const char* const* argv() const { return ptrs.empty() ? nullptr : ptrs.data(); }
};

// Parsed arguments, finalised at the end of the scope.
struct Parsed {
  // Must start zero-initialised: rcl_parse_arguments refuses an output that is already in use.
  rcl_arguments_t args = rcl_get_zero_initialized_arguments();
  rcl_ret_t ret = RCL_RET_ERROR;
  std::string error;
  explicit Parsed(const Argv& a) {
    // Clears what an earlier call may have left, so that error can only hold the message of this
    // parse.
    rcl_reset_error();
    ret = rcl_parse_arguments(a.argc(), a.argv(), rcl_get_default_allocator(), &args);
    // The message is copied into a string here because the reset that follows clears rcl's own
    // buffer.
    if (ret != RCL_RET_OK) error = rcl_get_error_string().str;
    rcl_reset_error();
  }
  // A failed parse leaves impl null, so there is nothing to finalise. A test may also finalise
  // args itself, as CopyAndRemoveRosArguments does; the null impl then keeps this from being a
  // second fini, which would return RCL_RET_ERROR.
  ~Parsed() {
    if (args.impl) {
      EXPECT_EQ(rcl_arguments_fini(&args), RCL_RET_OK);
    }
  }
};

// Returns positions in argv, not words: with ros set, those of the words inside a ROS section that
// the parser did not know, otherwise those of the program's own words. The args must be parsed and
// not yet finalised, or the getters fail.
std::vector<int> indices(const rcl_arguments_t& args, bool ros) {
  int* out = nullptr;
  const rcl_allocator_t a = rcl_get_default_allocator();
  const int count =
      ros ? rcl_arguments_get_count_unparsed_ros(&args) : rcl_arguments_get_count_unparsed(&args);
  const rcl_ret_t ret = ros ? rcl_arguments_get_unparsed_ros(&args, a, &out)
                            : rcl_arguments_get_unparsed(&args, a, &out);
  EXPECT_EQ(ret, RCL_RET_OK);
  // With a null out the count is replaced by 0, so the range is empty and nothing is read through
  // the pointer.
  std::vector<int> v(out, out + (out ? count : 0));
  // The array was made with the allocator passed to the getter, so it goes back to the same one.
  // The default allocator accepts null here.
  a.deallocate(out, a.state);
  return v;
}

// Puts text in a uniquely named file and removes it at the end of the scope, so the object must
// outlive the parse that reads its path.
class TempFile {
 public:
  explicit TempFile(const std::string& text) {
    // A writable array, not a string literal, because mkstemp replaces the six X characters in
    // place. The path can be taken only after that call.
    char name[] = "/tmp/kavro_args_XXXXXX";
    const int fd = mkstemp(name);
    path_ = name;
    if (fd >= 0) {
      EXPECT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
      close(fd);
    }
  }
  ~TempFile() { std::remove(path_.c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Each row pairs an argument list with the argv positions expected in the two leftover lists and
// with the number of remap rules. Words that were understood, and the section markers themselves,
// appear in neither list.
TEST(Arguments, SectionsSplitRosArgumentsFromTheProgramsOwn) {
  struct Case {
    std::vector<std::string> argv;
    std::vector<int> unparsed;
    std::vector<int> unparsed_ros;
    // Compared with the size of remap_rules inside impl, so it counts remap rules only, not
    // parameters or log settings.
    size_t rules;
  };
  // In the row with two sections, "x" is word 5 and "y" is word 11, which with "prog" gives {0, 5,
  // 11}; "a:=b" and "c:=d" make the 2 rules. In the row with "--unknown", the flag is word 2 and
  // "stray" is word 5, while "-r a:=b" between them is still taken as a rule. In the last row the
  // first "--" is word 1 and is kept, but the one at word 3 closes the section and is dropped.
  const std::vector<Case> cases = {
      {{}, {}, {}, 0},
      {{"prog"}, {0}, {}, 0},
      {{"prog", "--port", "7789"}, {0, 1, 2}, {}, 0},
      {{"prog", "--ros-args", "-r", "a:=b"}, {0}, {}, 1},
      // A section ends at "--"; a second section may follow; "--ros-args" inside one is skipped.
      {{"prog", "--ros-args", "-r", "a:=b", "--", "x", "--ros-args", "--ros-args", "--remap",
        "c:=d", "--", "y"},
       {0, 5, 11},
       {},
       2},
      // Rule-looking words outside a section are the program's.
      {{"prog", "a:=b", "-r", "c:=d"}, {0, 1, 2, 3}, {}, 0},
      // Unknown flags inside a section are kept aside, not refused; their next word is no value.
      {{"prog", "--ros-args", "--unknown", "-r", "a:=b", "stray"}, {0}, {2, 5}, 1},
      {{"prog", "--ros-args", "--enable-rosout-logs", "--disable-stdout-logs",
        "--disable-external-lib-logs", "-e", "/car", "--log-config-file", "f.conf"},
       {0},
       {},
       0},
      // "--" outside a section is an ordinary word.
      {{"prog", "--", "--ros-args", "--"}, {0, 1}, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.argv));
    Argv argv(c.argv);
    Parsed p(argv);
    // Has to be an ASSERT: the checks below read through impl, which is null when the parse fails.
    ASSERT_EQ(p.ret, RCL_RET_OK) << p.error;
    EXPECT_EQ(indices(p.args, false), c.unparsed);
    EXPECT_EQ(indices(p.args, true), c.unparsed_ros);
    EXPECT_EQ(p.args.impl->remap_rules.size(), c.rules);
  }
}

// One bad ROS argument is enough to get RCL_RET_INVALID_ROS_ARGS and no result at all, in contrast
// to unknown flags, which are only set aside. The message is matched as a substring, so text
// around it may differ.
TEST(Arguments, InvalidRosArgumentsFailTheWholeParse) {
  struct Case {
    std::vector<std::string> ros_args;
    const char* message;  // part of the error message
  };
  // The remap rows cover a missing value, a missing separator, an empty side, a second ":=", and
  // names that break the rules: a double slash, a leading digit, a "*". A namespace must be
  // absolute, a node name may hold no slash, and "__other" is not a known special name. The
  // parameter and log rows do the same for their syntax: "[1, a]" mixes an integer and a string,
  // and ":=debug" has a level but no logger name.
  const std::vector<Case> cases = {
      {{"-r"}, "Couldn't parse trailing -r flag. No remap rule found."},
      {{"--remap", "nosep"}, "Couldn't parse remap rule: '--remap nosep'"},
      {{"-r", "a:="}, "Couldn't parse remap rule"},
      {{"-r", ":=b"}, "Couldn't parse remap rule"},
      {{"-r", "a:=b:=c"}, "Couldn't parse remap rule"},
      {{"-r", "/a//b:=c"}, "Couldn't parse remap rule"},
      {{"-r", "a:=9b"}, "Couldn't parse remap rule"},
      {{"-r", "a*:=b"}, "Couldn't parse remap rule"},
      {{"-r", "__ns:=relative"}, "Couldn't parse remap rule"},
      {{"-r", "__node:=a/b"}, "Couldn't parse remap rule"},
      {{"-r", "__other:=x"}, "Couldn't parse remap rule"},
      {{"-r", "no de:a:=b"}, "Couldn't parse remap rule"},
      {{"-p"}, "Couldn't parse trailing -p flag. No parameter override rule found."},
      {{"-p", "x"}, "Couldn't parse parameter override rule: '-p x'"},
      {{"--param", "x:="}, "Couldn't parse parameter override rule"},
      {{"-p", "x:=[1, a]"}, "Sequence should be of same type"},
      {{"-p", ".x:=1"}, "Couldn't parse parameter override rule"},
      {{"--params-file"}, "Couldn't parse trailing --params-file flag. No file path provided."},
      {{"--params-file", "/nonexistent/kavro.yaml"}, "Couldn't parse params file"},
      {{"--log-level"}, "Couldn't parse trailing log level flag: '--log-level'"},
      {{"--log-level", "loud"}, "valid severity level"},
      {{"--log-level", ":=debug"}, "name is empty"},
      {{"--log-config-file"}, "Couldn't parse trailing --log-config-file flag. No file path"},
      {{"-e"}, "Couldn't parse trailing -e flag. No enclave path provided."},
  };
  for (const Case& c : cases) {
    std::vector<std::string> words = {"prog", "--ros-args"};
    // The rows hold only what follows "--ros-args"; without that word in front, these would be
    // plain program arguments and would parse.
    words.insert(words.end(), c.ros_args.begin(), c.ros_args.end());
    SCOPED_TRACE(::testing::PrintToString(words));
    Argv argv(words);
    Parsed p(argv);
    EXPECT_EQ(p.ret, RCL_RET_INVALID_ROS_ARGS);
    // Nothing half-built is handed out, so a caller has nothing to finalise after a failure.
    EXPECT_EQ(p.args.impl, nullptr);
    EXPECT_NE(p.error.find(c.message), std::string::npos) << p.error;
  }
}

// The steps share one args object that goes from zero to parsed to finalised, so their order
// matters.
TEST(Arguments, ArgumentChecksComeFirst) {
  const rcl_allocator_t a = rcl_get_default_allocator();
  rcl_arguments_t args = rcl_get_zero_initialized_arguments();
  const char* argv[] = {"prog", nullptr};
  EXPECT_EQ(rcl_parse_arguments(-1, nullptr, a, &args), RCL_RET_INVALID_ARGUMENT);
  EXPECT_EQ(rcl_parse_arguments(1, nullptr, a, &args), RCL_RET_INVALID_ARGUMENT);
  // The count reaches the null second entry: each word within argc has to be a real string, and
  // argv is checked for that before parsing.
  EXPECT_EQ(rcl_parse_arguments(2, argv, a, &args), RCL_RET_INVALID_ARGUMENT);
  EXPECT_EQ(rcl_parse_arguments(1, argv, a, nullptr), RCL_RET_INVALID_ARGUMENT);
  rcl_allocator_t bad = rcutils_get_zero_initialized_allocator();
  EXPECT_EQ(rcl_parse_arguments(1, argv, bad, &args), RCL_RET_INVALID_ARGUMENT);
  // Succeeds only if the refused calls above left args zero-initialised, since a used output is
  // itself refused.
  ASSERT_EQ(rcl_parse_arguments(1, argv, a, &args), RCL_RET_OK);
  EXPECT_EQ(rcl_parse_arguments(1, argv, a, &args), RCL_RET_INVALID_ARGUMENT);  // not zero
  EXPECT_EQ(rcl_arguments_fini(&args), RCL_RET_OK);
  EXPECT_EQ(rcl_arguments_fini(&args), RCL_RET_ERROR);  // twice
  EXPECT_EQ(rcl_arguments_fini(nullptr), RCL_RET_INVALID_ARGUMENT);
  // After fini the object counts as uninitialised. The counters report that as -1, because 0 is a
  // valid count for arguments with nothing left over.
  EXPECT_EQ(rcl_arguments_get_count_unparsed(&args), -1);
  EXPECT_EQ(rcl_arguments_get_count_unparsed_ros(nullptr), -1);
  EXPECT_EQ(rcl_arguments_get_param_files_count(&args), -1);
  int* out = nullptr;
  EXPECT_EQ(rcl_arguments_get_unparsed(&args, a, &out), RCL_RET_INVALID_ARGUMENT);
  rcl_params_t* params = nullptr;
  EXPECT_EQ(rcl_arguments_get_param_overrides(&args, &params), RCL_RET_INVALID_ARGUMENT);
  // The refusals above leave a message set in rcl's error state, which would carry over into the
  // next test.
  rcl_reset_error();
}

// Files and rules are applied in command line order: first file, name, gains, second file,
// nested.key/x. They merge by parameter, so a later source replaces only the values it names.
TEST(Arguments, OverridesFromFilesAndRulesInOrder) {
  // Here rate is 10 until the second file sets it to 20, and name is "file" until the rule sets it
  // to "rule". The second file does not mention name, so the rule's value stays although that file
  // comes later.
  TempFile first(
      "/**:\n  ros__parameters:\n    rate: 10\n    name: file\n"
      "bridge:\n  ros__parameters:\n    only_bridge: true\n");
  TempFile second("/**:\n  ros__parameters:\n    rate: 20\n");
  Argv argv({"prog", "--ros-args", "--params-file", first.path(), "-p", "name:=rule", "-p",
             "bridge:gains:=[1.5, 2.5]", "--params-file", second.path(), "-p",
             "nested.key/x:='quoted'"});
  Parsed p(argv);
  ASSERT_EQ(p.ret, RCL_RET_OK) << p.error;
  ASSERT_EQ(rcl_arguments_get_param_files_count(&p.args), 2);
  char** files = nullptr;
  const rcl_allocator_t a = rcl_get_default_allocator();
  ASSERT_EQ(rcl_arguments_get_param_files(&p.args, a, &files), RCL_RET_OK);
  EXPECT_EQ(std::string(files[0]), first.path());
  EXPECT_EQ(std::string(files[1]), second.path());
  // Each path is an allocation of its own, so the paths are freed before the array that holds
  // their pointers.
  for (int k = 0; k < 2; ++k) a.deallocate(files[k], a.state);
  a.deallocate(files, a.state);

  rcl_params_t* params = nullptr;
  ASSERT_EQ(rcl_arguments_get_param_overrides(&p.args, &params), RCL_RET_OK);
  ASSERT_NE(params, nullptr);
  // The later of a file and a rule wins, whichever kind each is.
  const rcl_variant_t* rate = rcl_yaml_node_struct_get("/**", "rate", params);
  // A variant has one pointer for each value type and only the matching one is set, so this checks
  // the type and makes the dereference below valid.
  ASSERT_TRUE(rate && rate->integer_value);
  EXPECT_EQ(*rate->integer_value, 20);
  const rcl_variant_t* name = rcl_yaml_node_struct_get("/**", "name", params);
  ASSERT_TRUE(name && name->string_value);
  EXPECT_STREQ(name->string_value, "rule");
  const rcl_variant_t* gains = rcl_yaml_node_struct_get("bridge", "gains", params);
  ASSERT_TRUE(gains && gains->double_array_value);
  EXPECT_EQ(gains->double_array_value->size, 2u);
  const rcl_variant_t* only = rcl_yaml_node_struct_get("bridge", "only_bridge", params);
  ASSERT_TRUE(only && only->bool_value);
  const rcl_variant_t* nested = rcl_yaml_node_struct_get("/**", "nested.key/x", params);
  ASSERT_TRUE(nested && nested->string_value);
  EXPECT_STREQ(nested->string_value, "quoted");
  // The caller's copy is its own: the arguments' overrides are still there afterwards.
  rcl_yaml_node_struct_fini(params);
  // The fini call got the pointer by value and cannot clear it. The getter refuses a non-null
  // output, so it has to be reset by hand before being used again.
  params = nullptr;
  ASSERT_EQ(rcl_arguments_get_param_overrides(&p.args, &params), RCL_RET_OK);
  EXPECT_NE(params, nullptr);
  // A second variable goes to the call that must be refused, so params still holds the struct that
  // is freed below.
  rcl_params_t* not_null = params;
  EXPECT_EQ(rcl_arguments_get_param_overrides(&p.args, &not_null), RCL_RET_INVALID_ARGUMENT);
  rcl_yaml_node_struct_fini(params);
  rcl_reset_error();

  Argv none({"prog", "--ros-args", "-r", "a:=b"});
  Parsed q(none);
  params = nullptr;
  ASSERT_EQ(rcl_arguments_get_param_overrides(&q.args, &params), RCL_RET_OK);
  // With no overrides the call succeeds and leaves the output null, so callers have to test the
  // pointer as well as the return code.
  EXPECT_EQ(params, nullptr);
}

// Parameter names as rcl's lexer takes them (checked against a ROS 2 Humble rcl): tokens and
// slashes in any order, a dot only before a token or a slash. The QoS override names depend on it.
TEST(RclArguments, ParameterNamesAsRclTakesThem) {
  struct Case {
    const char* rule;
    const char* name;  // null: the rule is refused
  };
  // "a./" passes because its dot stands before a slash, while "a." ends on a dot, "a..b" has a dot
  // before a dot, and ".x" starts with one. The double slash in "a//b" is fine here, although a
  // remap rule with one is refused.
  const std::vector<Case> cases = {
      {"qos_overrides./chatter.publisher.depth:=1", "qos_overrides./chatter.publisher.depth"},
      {"qos_overrides./car1/camera/image.subscription.reliability:=best_effort",
       "qos_overrides./car1/camera/image.subscription.reliability"},
      {"a//b:=1", "a//b"},
      {"a./:=1", "a./"},
      {"/a:=1", "/a"},
      {"a.:=1", nullptr},
      {"a..b:=1", nullptr},
      {".x:=1", nullptr},
  };
  for (const Case& c : cases) {
    Argv argv({"prog", "--ros-args", "-p", c.rule});
    Parsed p(argv);
    // A refused rule leaves no arguments to query, so the row ends here, before the ASSERT that
    // expects success.
    if (c.name == nullptr) {
      EXPECT_EQ(p.ret, RCL_RET_INVALID_ROS_ARGS) << c.rule;
      rcl_reset_error();
      continue;
    }
    ASSERT_EQ(p.ret, RCL_RET_OK) << c.rule << ": " << p.error;
    rcl_params_t* params = nullptr;
    ASSERT_EQ(rcl_arguments_get_param_overrides(&p.args, &params), RCL_RET_OK) << c.rule;
    EXPECT_NE(rcl_yaml_node_struct_get("/**", c.name, params), nullptr) << c.rule;
    rcl_yaml_node_struct_fini(params);
  }
}

// Covers how repeated and contradicting log flags combine: the last one given decides, separately
// for the default level, each logger, each output and the config file.
TEST(Arguments, LogSettingsForLogging) {
  // The default level goes from info to Debug, and kavro_bridge from DEBUG to error. The mixed
  // spellings show that case does not matter in a level, and "any name" shows that a logger name
  // may contain a space.
  Argv argv({"prog",
             "--ros-args",
             "--log-level",
             "info",
             "--log-level",
             "kavro_bridge:=DEBUG",
             "--log-level",
             "rcl.node:=warn",
             "--log-level",
             "kavro_bridge:=error",
             "--log-level",
             "Debug",
             "--log-level",
             "any name:=info",
             "--disable-stdout-logs",
             "--disable-rosout-logs",
             "--enable-rosout-logs",
             "--log-config-file",
             "a.conf",
             "--log-config-file",
             "b.conf"});
  Parsed p(argv);
  ASSERT_EQ(p.ret, RCL_RET_OK) << p.error;
  const kavro_rcl::LoggingArguments* logging = kavro_rcl::logging_arguments(&p.args);
  ASSERT_NE(logging, nullptr);
  EXPECT_EQ(logging->default_level, RCUTILS_LOG_SEVERITY_DEBUG);
  using Levels = std::vector<std::pair<std::string, int>>;
  // The comparison depends on order: the second kavro_bridge level overwrites the first entry in
  // place, so that logger stays ahead of rcl.node and is listed once.
  EXPECT_EQ(logging->logger_levels, (Levels{{"kavro_bridge", RCUTILS_LOG_SEVERITY_ERROR},
                                            {"rcl.node", RCUTILS_LOG_SEVERITY_WARN},
                                            {"any name", RCUTILS_LOG_SEVERITY_INFO}}));
  EXPECT_TRUE(logging->stdout_disabled);
  // Disabled and then enabled again, so the later flag wins. The external library flag is not
  // given at all and keeps its default of false.
  EXPECT_FALSE(logging->rosout_disabled);
  EXPECT_FALSE(logging->external_lib_disabled);
  EXPECT_EQ(logging->config_file, "b.conf");

  Argv plain({"prog"});
  Parsed q(plain);
  ASSERT_NE(kavro_rcl::logging_arguments(&q.args), nullptr);
  // UNSET tells "no level was given" apart from any level a user can choose.
  EXPECT_EQ(kavro_rcl::logging_arguments(&q.args)->default_level, RCUTILS_LOG_SEVERITY_UNSET);
  // Arguments that were not parsed have no settings, so callers must be ready for null.
  rcl_arguments_t zero = rcl_get_zero_initialized_arguments();
  EXPECT_EQ(kavro_rcl::logging_arguments(&zero), nullptr);
}

// By position, "--bogus" is word 8, the closing "--" is word 9 and "tail" is word 10, which gives
// the index lists expected below.
TEST(Arguments, CopyAndRemoveRosArguments) {
  Argv argv(
      {"prog", "--port", "1", "--ros-args", "-p", "x:=1", "-r", "a:=b", "--bogus", "--", "tail"});
  Parsed p(argv);
  ASSERT_EQ(p.ret, RCL_RET_OK) << p.error;
  rcl_arguments_t copy = rcl_get_zero_initialized_arguments();
  ASSERT_EQ(rcl_arguments_copy(&p.args, &copy), RCL_RET_OK);
  EXPECT_EQ(rcl_arguments_copy(&p.args, &copy), RCL_RET_INVALID_ARGUMENT);  // not zero
  rcl_reset_error();
  // The copy outlives the original.
  ASSERT_EQ(rcl_arguments_fini(&p.args), RCL_RET_OK);
  // Read after the original was finalised, so the copy must own its index lists, and likewise its
  // overrides below.
  EXPECT_EQ(indices(copy, false), (std::vector<int>{0, 1, 2, 10}));
  EXPECT_EQ(indices(copy, true), (std::vector<int>{8}));
  rcl_params_t* params = nullptr;
  ASSERT_EQ(rcl_arguments_get_param_overrides(&copy, &params), RCL_RET_OK);
  ASSERT_NE(params, nullptr);
  rcl_yaml_node_struct_fini(params);

  const rcl_allocator_t a = rcl_get_default_allocator();
  int nonros_argc = 0;
  const char** nonros_argv = nullptr;
  // The parsed arguments are asked for positions and the words come from argv, so this must be the
  // same argv that was parsed. "--bogus" is dropped too: it is unknown, but it stood in a ROS
  // section.
  ASSERT_EQ(rcl_remove_ros_arguments(argv.argv(), &copy, a, &nonros_argc, &nonros_argv),
            RCL_RET_OK);
  ASSERT_EQ(nonros_argc, 4);
  EXPECT_STREQ(nonros_argv[0], "prog");
  EXPECT_STREQ(nonros_argv[1], "--port");
  EXPECT_STREQ(nonros_argv[2], "1");
  EXPECT_STREQ(nonros_argv[3], "tail");
  EXPECT_EQ(rcl_remove_ros_arguments(argv.argv(), &copy, a, &nonros_argc, &nonros_argv),
            RCL_RET_INVALID_ARGUMENT);  // output not NULL
  // Releases the array alone, not the words it points to.
  a.deallocate(nonros_argv, a.state);
  EXPECT_EQ(rcl_arguments_fini(&copy), RCL_RET_OK);
  rcl_reset_error();
}

// rcl_init with arguments: the context holds them as its global arguments.
struct InitResult {
  rcl_ret_t ret;
  std::string error;
};

// Runs rcl_init on a zero-initialised context and returns the code with its message. The words and
// options are gone on return, so the context cannot depend on them afterwards. On success the
// caller has to end the context with shut().
InitResult init_with(const std::vector<std::string>& words, rcl_context_t* context) {
  Argv argv(words);
  rcl_init_options_t options = rcl_get_zero_initialized_init_options();
  EXPECT_EQ(rcl_init_options_init(&options, rcl_get_default_allocator()), RCL_RET_OK);
  rcl_reset_error();
  InitResult r{rcl_init(argv.argc(), argv.argv(), &options, context), ""};
  if (r.ret != RCL_RET_OK) r.error = rcl_get_error_string().str;
  rcl_reset_error();
  // Done whether or not rcl_init succeeded, since the options still belong to this function.
  EXPECT_EQ(rcl_init_options_fini(&options), RCL_RET_OK);
  return r;
}

// Shutdown has to come before fini, which does not accept a context that is still running. The
// null impl afterwards shows that the global arguments were released with it, and the same context
// can then be initialised again.
void shut(rcl_context_t* context) {
  EXPECT_EQ(rcl_shutdown(context), RCL_RET_OK);
  EXPECT_EQ(rcl_context_fini(context), RCL_RET_OK);
  EXPECT_EQ(context->global_arguments.impl, nullptr);
}

// One context goes through three rounds of init and shut, so each round also checks that the one
// before left it reusable.
TEST(InitArguments, ContextKeepsTheGlobalArguments) {
  rcl_context_t context = rcl_get_zero_initialized_context();
  const InitResult r = init_with(
      {"kavro_bridge", "--port", "7789", "--ros-args", "-r", "__ns:=/car1", "--unknown"}, &context);
  ASSERT_EQ(r.ret, RCL_RET_OK) << r.error;
  // Unknown ROS arguments are no error for rcl_init; they are there for the program to report.
  EXPECT_EQ(indices(context.global_arguments, true), (std::vector<int>{6}));
  EXPECT_EQ(indices(context.global_arguments, false), (std::vector<int>{0, 1, 2}));
  shut(&context);

  // Without arguments the global arguments are parsed too (and empty).
  ASSERT_EQ(init_with({}, &context).ret, RCL_RET_OK);
  // A count of 0 and not -1: the arguments exist and are empty.
  EXPECT_EQ(rcl_arguments_get_count_unparsed(&context.global_arguments), 0);
  shut(&context);

  ASSERT_EQ(init_with({"prog", "--ros-args", "-e", "/kavro/enclave"}, &context).ret, RCL_RET_OK);
  shut(&context);
}

TEST(InitArguments, InvalidArgumentsFailInit) {
  struct Case {
    std::vector<std::string> argv;
    rcl_ret_t ret;
    const char* message;
  };
  // The enclave row has a different code: "-e" with a value is well-formed as an argument, and it
  // is the name itself, without a leading slash, that makes rcl_init fail with RCL_RET_ERROR.
  const std::vector<Case> cases = {
      {{"prog", "--ros-args", "-r", "bad"}, RCL_RET_INVALID_ROS_ARGS, "Couldn't parse remap rule"},
      {{"prog", "--ros-args", "-p"}, RCL_RET_INVALID_ROS_ARGS, "No parameter override rule"},
      {{"prog", "--ros-args", "--log-level", "chatty"},
       RCL_RET_INVALID_ROS_ARGS,
       "valid severity level"},
      {{"prog", "--ros-args", "-e", "no/leading/slash"},
       RCL_RET_ERROR,
       "Enclave name is not valid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.argv));
    rcl_context_t context = rcl_get_zero_initialized_context();
    const InitResult r = init_with(c.argv, &context);
    EXPECT_EQ(r.ret, c.ret);
    EXPECT_NE(r.error.find(c.message), std::string::npos) << r.error;
    // A failed init leaves the context as it was before, so these cases need no shut().
    EXPECT_EQ(context.impl, nullptr);
    EXPECT_EQ(context.global_arguments.impl, nullptr);
    EXPECT_FALSE(rcl_context_is_valid(&context));
  }
}

}  // namespace
