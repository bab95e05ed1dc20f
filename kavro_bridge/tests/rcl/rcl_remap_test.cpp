// Name remapping in the rcl layer: the rules on their own (which rule applies to which name,
// node-specific rules, rule order, topic and service rules), and nodes and their endpoints
// renamed by them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rcl/arguments.h"
#include "rcl/error_handling.h"
#include "rcl/graph.h"
#include "rcl/rcl.h"
#include "rcl/remap.h"
#include "rcutils/types/string_array.h"
#include "std_msgs/msg/string.h"
#include "std_srvs/srv/trigger.h"

namespace {

// Arguments parsed from `--ros-args` followed by `rules` as `-r` rules.
struct Rules {
  // Zero-initialised because parsing refuses a target that already holds arguments.
  rcl_arguments_t args = rcl_get_zero_initialized_arguments();
  explicit Rules(const std::vector<std::string>& rules) {
    // The rules {"/a:=/b"} become the words --ros-args -r /a:=/b. An empty list leaves just the
    // flag, which still parses into valid arguments without rules.
    std::vector<std::string> words = {"--ros-args"};
    for (const std::string& r : rules) {
      words.push_back("-r");
      words.push_back(r);
    }
    // The pointers are collected in a second pass, once `words` has stopped growing; a
    // reallocation in between would leave them dangling.
    std::vector<const char*> argv;
    for (const std::string& w : words) argv.push_back(w.c_str());
    EXPECT_EQ(rcl_parse_arguments(static_cast<int>(argv.size()), argv.data(),
                                  rcl_get_default_allocator(), &args),
              RCL_RET_OK)
        << rcl_get_error_string().str;
  }
  ~Rules() {
    // After a failed parse there is nothing to release, and finalising an empty struct would
    // report a second error.
    if (args.impl) {
      EXPECT_EQ(rcl_arguments_fini(&args), RCL_RET_OK);
    }
  }
};

// The remapped name, "-" when no rule applied, "error N" on failure.
std::string remap(const Rules* local, const Rules* global, bool service, const char* name,
                  const char* node, const char* ns) {
  // Stays null when no rule applies, which rcl reports as success and not as an error.
  char* out = nullptr;
  const rcl_allocator_t a = rcl_get_default_allocator();
  // A null pointer here stands for "no such argument set", which is different from a set parsed
  // without rules.
  const rcl_arguments_t* l = local ? &local->args : nullptr;
  const rcl_arguments_t* g = global ? &global->args : nullptr;
  const rcl_ret_t ret = service ? rcl_remap_service_name(l, g, name, node, ns, a, &out)
                                : rcl_remap_topic_name(l, g, name, node, ns, a, &out);
  // Clears the text left by an expected failure so that it doesn't leak into the next call; the
  // return code is already saved.
  rcl_reset_error();
  if (ret != RCL_RET_OK) return "error " + std::to_string(ret);
  // Copied into a std::string before the C string is released. Releasing null is harmless with the
  // default allocator.
  const std::string result = out ? out : "-";
  a.deallocate(out, a.state);
  return result;
}

// Table test of single names. Rules are tried in order, local ones before global ones, and the
// first that fits the name, the node and the kind of endpoint decides. Both sides of a rule are
// expanded with the node's name and namespace: in /ns, foo:=bar compares /ns/foo and yields
// /ns/bar, so /foo is left alone.
TEST(Remap, TopicAndServiceRules) {
  struct Case {
    const char* what;
    std::vector<std::string> global;
    std::vector<std::string> local;
    bool service;
    const char* name;  // fully qualified, as the node's endpoint has it
    const char* node;
    const char* ns;
    // "-" means that the name has to stay as it is.
    const char* expected;
  };
  const std::vector<Case> cases = {
      {"absolute rule",
       {"/chatter:=/car1/chatter"},
       {},
       false,
       "/chatter",
       "n",
       "/",
       "/car1/chatter"},
      {"other names stay", {"/chatter:=/x"}, {}, false, "/chat", "n", "/", "-"},
      {"relative match means the node's namespace",
       {"foo:=bar"},
       {},
       false,
       "/ns/foo",
       "n",
       "/ns",
       "/ns/bar"},
      {"relative match misses the root name", {"foo:=bar"}, {}, false, "/foo", "n", "/ns", "-"},
      {"private match", {"~/foo:=/x"}, {}, false, "/ns/n/foo", "n", "/ns", "/x"},
      {"private replacement", {"/a:=~/b"}, {}, false, "/a", "n", "/ns", "/ns/n/b"},
      {"relative replacement", {"/a:=b"}, {}, false, "/a", "n", "/ns", "/ns/b"},
      {"rule for another node", {"other:/a:=/b"}, {}, false, "/a", "n", "/", "-"},
      {"rule for this node", {"n:/a:=/b"}, {}, false, "/a", "n", "/", "/b"},
      {"first rule wins", {"/a:=/first", "/a:=/second"}, {}, false, "/a", "n", "/", "/first"},
      {"a skipped node rule lets a later one apply",
       {"m:/a:=/m", "/a:=/all"},
       {},
       false,
       "/a",
       "n",
       "/",
       "/all"},
      {"local before global", {"/a:=/global"}, {"/a:=/local"}, false, "/a", "n", "/", "/local"},
      {"global when no local rule matches",
       {"/a:=/global"},
       {"/b:=/local"},
       false,
       "/a",
       "n",
       "/",
       "/global"},
      {"topic-only rule on a topic", {"rostopic:///a:=/b"}, {}, false, "/a", "n", "/", "/b"},
      {"topic-only rule on a service", {"rostopic:///a:=/b"}, {}, true, "/a", "n", "/", "-"},
      {"service-only rule on a service", {"rosservice:///a:=/b"}, {}, true, "/a", "n", "/", "/b"},
      {"service-only rule on a topic", {"rosservice:///a:=/b"}, {}, false, "/a", "n", "/", "-"},
      {"plain rule on a service", {"/a:=/b"}, {}, true, "/a", "n", "/", "/b"},
      {"node-specific topic-only rule", {"n:rostopic:///a:=/b"}, {}, false, "/a", "n", "/", "/b"},
      {"node-specific service-only rule elsewhere",
       {"m:rosservice:///a:=/b"},
       {},
       true,
       "/a",
       "n",
       "/",
       "-"},
      {"node rules leave topics", {"__node:=x", "__ns:=/y"}, {}, false, "/a", "n", "/", "-"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Both sets are parsed for every case, even from an empty list, so the table never passes a
    // null set; the checks after the loop cover that.
    Rules global(c.global);
    Rules local(c.local);
    EXPECT_EQ(remap(&local, &global, c.service, c.name, c.node, c.ns), c.expected);
  }
  // Either set may be missing, and the other then decides alone. With both missing there is
  // nothing to search, and the call is refused instead of reporting "no rule".
  Rules only({"/a:=/b"});
  EXPECT_EQ(remap(nullptr, &only, false, "/a", "n", "/"), "/b");
  EXPECT_EQ(remap(&only, nullptr, false, "/a", "n", "/"), "/b");
  EXPECT_EQ(remap(nullptr, nullptr, false, "/a", "n", "/"),
            "error " + std::to_string(RCL_RET_INVALID_ARGUMENT));
}

// Node renames and namespace renames are looked up separately. Each lookup takes the first rule of
// its own kind whose node prefix, if it has one, equals the given name.
TEST(Remap, NodeNameAndNamespaceRules) {
  const rcl_allocator_t a = rcl_get_default_allocator();
  // Like remap() above, but it expects success, so it suits only valid node names.
  auto node_name = [&](const Rules& local, const Rules& global, const char* node) {
    char* out = nullptr;
    EXPECT_EQ(rcl_remap_node_name(&local.args, &global.args, node, a, &out), RCL_RET_OK);
    const std::string r = out ? out : "-";
    a.deallocate(out, a.state);
    return r;
  };
  auto node_ns = [&](const Rules& local, const Rules& global, const char* node) {
    char* out = nullptr;
    EXPECT_EQ(rcl_remap_node_namespace(&local.args, &global.args, node, a, &out), RCL_RET_OK);
    const std::string r = out ? out : "-";
    a.deallocate(out, a.state);
    return r;
  };
  // Parsed from no rules, so it is a valid but empty set, unlike the zero-initialised one used at
  // the end of the test.
  Rules none({});
  // For "n" the first rule is skipped because of its prefix, "__node:=renamed" applies, and
  // "__node:=later" is never reached. For "other" the first rule already fits.
  Rules global({"other:__node:=wrong", "__node:=renamed", "__node:=later", "n:__ns:=/only_n",
                "__ns:=/all/"});
  EXPECT_EQ(node_name(none, global, "n"), "renamed");
  EXPECT_EQ(node_name(none, global, "other"), "wrong");
  // The prefixed rule stands before the general one, so "n" gets /only_n while "m" falls through
  // to "/all/".
  EXPECT_EQ(node_ns(none, global, "n"), "/only_n");
  EXPECT_EQ(node_ns(none, global, "m"), "/all");  // a trailing '/' is dropped
  // "__name" works as another spelling of "__node".
  Rules local({"__name:=mine", "__ns:=/"});
  EXPECT_EQ(node_name(local, global, "n"), "mine");
  // Dropping the trailing slash must not turn the root namespace into an empty string.
  EXPECT_EQ(node_ns(local, global, "n"), "/");
  EXPECT_EQ(node_name(none, none, "n"), "-");

  char* out = nullptr;
  // The node name is validated even though there is no rule to apply; a name may not start with a
  // digit.
  EXPECT_EQ(rcl_remap_node_name(&none.args, &none.args, "9bad", a, &out),
            RCL_RET_NODE_INVALID_NAME);
  rcl_reset_error();
  EXPECT_EQ(rcl_remap_node_name(&none.args, &none.args, "n", a, nullptr), RCL_RET_INVALID_ARGUMENT);
  rcl_reset_error();
  // Arguments that were never parsed count as absent. With a null global set beside them, the call
  // has no arguments at all and is refused.
  rcl_arguments_t zero = rcl_get_zero_initialized_arguments();
  EXPECT_EQ(rcl_remap_node_namespace(&zero, nullptr, "n", a, &out), RCL_RET_INVALID_ARGUMENT);
  rcl_reset_error();
}

// A context whose global arguments are `words` after the program name.
struct Context {
  // Nodes made from this context must be finalised before it goes out of scope, since the
  // destructor shuts it down.
  rcl_context_t context = rcl_get_zero_initialized_context();
  explicit Context(std::vector<std::string> words) {
    // The first word is taken as the program name, so the flags have to start at the second. The
    // insertion comes before the pointers are collected because it moves the strings.
    words.insert(words.begin(), "kavro_rcl_remap_test");
    std::vector<const char*> argv;
    for (const std::string& w : words) argv.push_back(w.c_str());
    rcl_init_options_t options = rcl_get_zero_initialized_init_options();
    EXPECT_EQ(rcl_init_options_init(&options, rcl_get_default_allocator()), RCL_RET_OK);
    EXPECT_EQ(rcl_init(static_cast<int>(argv.size()), argv.data(), &options, &context), RCL_RET_OK)
        << rcl_get_error_string().str;
    // rcl_init keeps its own copy of the options, so these can be released right away.
    EXPECT_EQ(rcl_init_options_fini(&options), RCL_RET_OK);
  }
  ~Context() {
    // Finalising requires a context that has been shut down.
    EXPECT_EQ(rcl_shutdown(&context), RCL_RET_OK);
    EXPECT_EQ(rcl_context_fini(&context), RCL_RET_OK);
  }
};

// Expands `name` for the node and then applies its rules, unless `only_expand` stops after the
// first step. Failures come back as "error N", so a table can expect them like ordinary names.
std::string resolve(const rcl_node_t* node, const char* name, bool service, bool only_expand) {
  char* out = nullptr;
  const rcl_allocator_t a = rcl_get_default_allocator();
  const rcl_ret_t ret = rcl_node_resolve_name(node, name, a, service, only_expand, &out);
  rcl_reset_error();
  if (ret != RCL_RET_OK) return "error " + std::to_string(ret);
  // On success there is a string even when no rule applied, so no null check is needed, unlike in
  // remap().
  const std::string r = out;
  a.deallocate(out, a.state);
  return r;
}

TEST(RemapNode, GlobalRulesRenameTheNodeAndItsEndpoints) {
  // The namespace and node rules apply while the node is created, and the other two when names are
  // resolved. The ~ in the service rule stands for the final name, so that rule matches
  // /car1/bridge_a/reset.
  Context ctx({"--ros-args", "-r", "__ns:=/car1", "-r", "__node:=bridge_a", "-r",
               "/chatter:=/car1/chatter", "-r", "rosservice://~/reset:=/car1/reset_all"});
  rcl_node_t node = rcl_get_zero_initialized_node();
  rcl_node_options_t options = rcl_node_get_default_options();
  // Created under another name and with an empty namespace, so the values checked below can come
  // from the rules alone.
  ASSERT_EQ(rcl_node_init(&node, "kavro_bridge", "", &ctx.context, &options), RCL_RET_OK)
      << rcl_get_error_string().str;
  EXPECT_STREQ(rcl_node_get_name(&node), "bridge_a");
  EXPECT_STREQ(rcl_node_get_namespace(&node), "/car1");
  EXPECT_STREQ(rcl_node_get_fully_qualified_name(&node), "/car1/bridge_a");

  struct Row {
    const char* input;
    bool service;
    bool only_expand;
    std::string expected;
  };
  const std::vector<Row> rows = {
      {"/chatter", false, false, "/car1/chatter"},
      {"/chatter", false, true, "/chatter"},
      {"chatter", false, false, "/car1/chatter"},  // expands under /car1; no rule needed
      {"/chatter", true, false, "/car1/chatter"},  // plain rules cover services too
      {"~/reset", true, false, "/car1/reset_all"},
      {"~/reset", false, false, "/car1/bridge_a/reset"},
      {"{node}/x", false, false, "/car1/bridge_a/x"},
      {"bad name", false, false, "error " + std::to_string(RCL_RET_TOPIC_NAME_INVALID)},
      {"bad name", true, false, "error " + std::to_string(RCL_RET_SERVICE_NAME_INVALID)},
      {"{what}", false, false, "error " + std::to_string(RCL_RET_UNKNOWN_SUBSTITUTION)},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.input);
    EXPECT_EQ(resolve(&node, r.input, r.service, r.only_expand), r.expected);
  }

  // Endpoints take the resolved names.
  rcl_publisher_t pub = rcl_get_zero_initialized_publisher();
  rcl_publisher_options_t pub_options = rcl_publisher_get_default_options();
  ASSERT_EQ(rcl_publisher_init(&pub, &node, ROSIDL_GET_MSG_TYPE_SUPPORT(std_msgs, msg, String),
                               "/chatter", &pub_options),
            RCL_RET_OK);
  // The publisher was given "/chatter", so reporting the new name shows that its init resolves
  // names the same way as the table above.
  EXPECT_STREQ(rcl_publisher_get_topic_name(&pub), "/car1/chatter");
  rcl_subscription_t sub = rcl_get_zero_initialized_subscription();
  rcl_subscription_options_t sub_options = rcl_subscription_get_default_options();
  ASSERT_EQ(rcl_subscription_init(&sub, &node, ROSIDL_GET_MSG_TYPE_SUPPORT(std_msgs, msg, String),
                                  "~/in", &sub_options),
            RCL_RET_OK);
  // No rule fits this one; it is the plain expansion with the renamed node.
  EXPECT_STREQ(rcl_subscription_get_topic_name(&sub), "/car1/bridge_a/in");
  rcl_service_t srv = rcl_get_zero_initialized_service();
  rcl_service_options_t srv_options = rcl_service_get_default_options();
  ASSERT_EQ(rcl_service_init(&srv, &node, ROSIDL_GET_SRV_TYPE_SUPPORT(std_srvs, srv, Trigger),
                             "~/reset", &srv_options),
            RCL_RET_OK);
  EXPECT_STREQ(rcl_service_get_service_name(&srv), "/car1/reset_all");
  rcl_client_t cli = rcl_get_zero_initialized_client();
  rcl_client_options_t cli_options = rcl_client_get_default_options();
  ASSERT_EQ(rcl_client_init(&cli, &node, ROSIDL_GET_SRV_TYPE_SUPPORT(std_srvs, srv, Trigger),
                            "/chatter", &cli_options),
            RCL_RET_OK);
  // A client goes through the same plain rule as the publisher, because a rule without a prefix
  // covers services as well.
  EXPECT_STREQ(rcl_client_get_service_name(&cli), "/car1/chatter");

  // The graph knows the node by its new name.
  rcutils_string_array_t names = rcutils_get_zero_initialized_string_array();
  rcutils_string_array_t namespaces = rcutils_get_zero_initialized_string_array();
  ASSERT_EQ(rcl_get_node_names(&node, rcl_get_default_allocator(), &names, &namespaces),
            RCL_RET_OK);
  // Other nodes may be in the graph too, so the test looks for one matching pair instead of
  // comparing the whole list. Name k belongs to namespace k.
  bool listed = false;
  for (size_t k = 0; k < names.size; ++k) {
    listed |=
        std::string(names.data[k]) == "bridge_a" && std::string(namespaces.data[k]) == "/car1";
  }
  EXPECT_TRUE(listed);
  EXPECT_EQ(rcutils_string_array_fini(&names), RCUTILS_RET_OK);
  EXPECT_EQ(rcutils_string_array_fini(&namespaces), RCUTILS_RET_OK);

  // Endpoints go before the node, and the node before the context, which ctx releases at the end
  // of the scope.
  EXPECT_EQ(rcl_client_fini(&cli, &node), RCL_RET_OK);
  EXPECT_EQ(rcl_service_fini(&srv, &node), RCL_RET_OK);
  EXPECT_EQ(rcl_subscription_fini(&sub, &node), RCL_RET_OK);
  EXPECT_EQ(rcl_publisher_fini(&pub, &node), RCL_RET_OK);
  EXPECT_EQ(rcl_node_fini(&node), RCL_RET_OK);
}

// Checks how a node's own arguments combine with those of its context, for the four combinations
// of the two switches.
TEST(RemapNode, NodeArgumentsComeFirstAndGlobalOnesCanBeLeftOut) {
  Context ctx({"--ros-args", "-r", "__node:=global_name", "-r", "/a:=/global_a", "-r",
               "local_name:__ns:=/for_local"});
  // There is no program name here, since these words go straight to the parser. The call below
  // passes their count, 5, by hand, so it has to follow any change to this list.
  const char* local_words[] = {"--ros-args", "-r", "__node:=local_name", "-r", "/b:=/local_b"};
  struct Case {
    bool use_global;
    bool with_local;
    rcl_ret_t init;
    const char* fqn;
    const char* a;
    const char* b;
  };
  // In the first row the node's own rule makes it local_name, which then fits the prefix of the
  // global namespace rule, giving /for_local. In the third row the name is global_name, so that
  // rule is skipped and the namespace stays at the root.
  const std::vector<Case> cases = {
      // The namespace rule names the node's new name, so it applies after the local rename.
      {true, true, RCL_RET_OK, "/for_local/local_name", "/global_a", "/local_b"},
      {false, true, RCL_RET_OK, "/local_name", "/a", "/local_b"},
      {true, false, RCL_RET_OK, "/global_name", "/global_a", "/b"},
      // As rcl: a node that takes no global arguments needs arguments of its own.
      {false, false, RCL_RET_INVALID_ARGUMENT, nullptr, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "global " << c.use_global << " local " << c.with_local);
    rcl_node_options_t options = rcl_node_get_default_options();
    options.use_global_arguments = c.use_global;
    // Without this step the arguments stay as the defaults left them, unparsed, which counts as
    // having none.
    if (c.with_local) {
      ASSERT_EQ(
          rcl_parse_arguments(5, local_words, rcl_get_default_allocator(), &options.arguments),
          RCL_RET_OK);
    }
    rcl_node_t node = rcl_get_zero_initialized_node();
    EXPECT_EQ(rcl_node_init(&node, "n", "", &ctx.context, &options), c.init);
    // The node keeps a copy of its options; the caller's may go at once.
    EXPECT_EQ(rcl_node_options_fini(&options), RCL_RET_OK);
    rcl_reset_error();
    // The refused case leaves no node behind, so there is nothing to query or finalise.
    if (c.init != RCL_RET_OK) continue;
    EXPECT_STREQ(rcl_node_get_fully_qualified_name(&node), c.fqn);
    // /a has a rule just in the global set and /b just in the local one, so the two results show
    // which sets were consulted.
    EXPECT_EQ(resolve(&node, "/a", false, false), c.a);
    EXPECT_EQ(resolve(&node, "/b", false, false), c.b);
    const rcl_node_options_t* kept = rcl_node_get_options(&node);
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(kept->use_global_arguments, c.use_global);
    EXPECT_EQ(rcl_node_fini(&node), RCL_RET_OK);
  }
}

// The source is released before the copy is used, so arguments shared between the two would show
// up here.
TEST(RemapNode, OptionsCopyOwnsItsArguments) {
  const char* words[] = {"--ros-args", "-r", "__node:=x"};
  rcl_node_options_t options = rcl_node_get_default_options();
  ASSERT_EQ(rcl_parse_arguments(3, words, rcl_get_default_allocator(), &options.arguments),
            RCL_RET_OK);
  rcl_node_options_t copy = rcl_node_get_default_options();
  ASSERT_EQ(rcl_node_options_copy(&options, &copy), RCL_RET_OK);
  // `copy` holds arguments since the line above, and overwriting them would lose their memory, so
  // the target must be empty.
  EXPECT_EQ(rcl_node_options_copy(&options, &copy), RCL_RET_INVALID_ARGUMENT);  // not zero
  EXPECT_EQ(rcl_node_options_copy(&options, &options), RCL_RET_INVALID_ARGUMENT);
  rcl_reset_error();
  ASSERT_EQ(rcl_node_options_fini(&options), RCL_RET_OK);
  // An unparsed set is accepted here because the other one holds real arguments; the rename can
  // come only from the copy.
  rcl_arguments_t none = rcl_get_zero_initialized_arguments();
  char* out = nullptr;
  const rcl_allocator_t a = rcl_get_default_allocator();
  ASSERT_EQ(rcl_remap_node_name(&copy.arguments, &none, "n", a, &out), RCL_RET_OK);
  ASSERT_NE(out, nullptr);
  EXPECT_STREQ(out, "x");
  a.deallocate(out, a.state);
  EXPECT_EQ(rcl_node_options_fini(&copy), RCL_RET_OK);
  EXPECT_EQ(rcl_node_options_fini(nullptr), RCL_RET_INVALID_ARGUMENT);
  rcl_reset_error();
}

}  // namespace
