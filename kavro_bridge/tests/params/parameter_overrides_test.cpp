// The overrides ROS 2 arguments give the bridge node, read through rcl's own argument parser:
// `-p` and parameters files, node names with and without namespace, wildcards, and which of two
// values for one name wins.
#include "node/parameter_overrides.h"

#include <gtest/gtest.h>
#include <rcl/arguments.h>
#include <rcl/error_handling.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

// A parameters file that lives as long as the test case.
class ParamsFile {
 public:
  explicit ParamsFile(const std::string& yaml) {
    // mkstemps writes the final name into this array, so it must be writable; the 5 below is the
    // length of ".yaml", which stays in place after the X's.
    char name[] = "/tmp/kavro_params_XXXXXX.yaml";
    const int fd = mkstemps(name, 5);
    EXPECT_GE(fd, 0);
    close(fd);
    path_ = name;
    // The temporary stream closes at the end of the statement, so the text is in the file before a
    // parser opens it.
    std::ofstream(path_) << yaml;
  }
  ~ParamsFile() { std::remove(path_.c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// rcl_parse_arguments over `args` (without the program name).
class Arguments {
 public:
  explicit Arguments(const std::vector<std::string>& args) {
    std::vector<const char*> argv{"kavro_bridge"};
    for (const std::string& arg : args) argv.push_back(arg.c_str());
    ok_ = rcl_parse_arguments(static_cast<int>(argv.size()), argv.data(),
                              rcl_get_default_allocator(), &args_) == RCL_RET_OK;
    if (!ok_) {
      // The text is copied before the reset, which clears it.
      error_ = rcl_get_error_string().str;
      rcl_reset_error();
    }
  }
  ~Arguments() {
    // With no impl there is nothing to free, and rcl would report an error. A failed fini is reset
    // so that its error does not linger into the next rcl call.
    if (args_.impl != nullptr && rcl_arguments_fini(&args_) != RCL_RET_OK) rcl_reset_error();
  }
  const rcl_arguments_t* get() const { return &args_; }
  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }

 private:
  // rcl_parse_arguments requires a zero-initialized output and refuses one that already has an
  // impl.
  rcl_arguments_t args_ = rcl_get_zero_initialized_arguments();
  bool ok_ = false;
  std::string error_;
};

// Each kind gets its own mark, so values of different types do not look equal: the integer 1 shows
// as "int 1", the string as "'1'". Doubles show six decimals, 0.25 as "double 0.250000"; smaller
// differences are not seen.
struct ShowValue {
  std::string operator()(std::monostate) const { return "(not set)"; }
  std::string operator()(bool v) const { return v ? "true" : "false"; }
  std::string operator()(int64_t v) const { return "int " + std::to_string(v); }
  std::string operator()(uint8_t v) const { return "byte " + std::to_string(v); }
  std::string operator()(double v) const { return "double " + std::to_string(v); }
  std::string operator()(const std::string& v) const { return "'" + v + "'"; }
  template <typename T>
  std::string operator()(const std::vector<T>& v) const {
    std::string text = "[";
    // The cast gives the item its element type, so that items of a vector<bool> reach the bool
    // overload. {true, false} shows as "[true,false,]".
    for (const auto& item : v) text += (*this)(T(item)) + ",";
    return text + "]";
  }
};

std::string Show(const ParameterValue& value) { return std::visit(ShowValue{}, value); }

// Entries appear in the order values() yields them, so comparing two of these texts compares that
// order too.
std::string Show(const Parameters& parameters) {
  std::string text;
  for (const auto& [name, value] : parameters.values()) text += name + "=" + Show(value) + "; ";
  return text;
}

using Expected = std::vector<std::pair<std::string, ParameterValue>>;

// Expected values go through Set() as well, so that both sides of a comparison are read from the
// same kind of store.
Parameters Make(const Expected& values) {
  Parameters parameters;
  for (const auto& [name, value] : values) parameters.Set(name, value);
  return parameters;
}

}  // namespace

TEST(ParameterOverrides, NodeNamePatterns) {
  struct Case {
    const char* pattern;
    const char* node;
    bool matches;
  };
  const Case cases[] = {
      {"/**", "/kavro_bridge", true},
      {"/**", "/a/b/kavro_bridge", true},
      {"kavro_bridge", "/kavro_bridge", true},
      {"/kavro_bridge", "/kavro_bridge", true},
      {"/kavro_bridge", "/ns/kavro_bridge", false},
      {"/ns/kavro_bridge", "/ns/kavro_bridge", true},
      {"/ns/kavro_bridge", "/kavro_bridge", false},
      {"/*", "/kavro_bridge", true},
      {"/*", "/ns/kavro_bridge", false},
      {"/*/kavro_bridge", "/ns/kavro_bridge", true},
      {"/*/kavro_bridge", "/kavro_bridge", false},
      {"/**/kavro_bridge", "/kavro_bridge", true},
      {"/**/kavro_bridge", "/a/b/kavro_bridge", true},
      {"/**/kavro_bridge", "/a/b/other", false},
      {"/ns/**", "/ns/kavro_bridge", true},
      {"/ns/**", "/other/kavro_bridge", false},
      {"/kavro", "/kavro_bridge", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParameterNodeNameMatches(c.pattern, c.node), c.matches)
        << "pattern " << c.pattern << " node " << c.node;
  }
}

// Three rules settle two values for one name: an entry under the node's exact name beats a
// wildcard, among equals the later one wins, and the node's own arguments beat the global ones.
// The files are declared before the table because they must exist until the last row is parsed.
TEST(ParameterOverrides, FromArguments) {
  // The slashes of /sim/camera stay in the joined name; only the nesting levels turn into dots.
  const ParamsFile own(R"(kavro_bridge:
  ros__parameters:
    addr: 10.0.0.1
    port: 7000
    qos_overrides:
      /sim/camera:
        publisher:
          depth: 3
)");
  // Overlaps with the first file in port alone. When both are given, 7000 stays although 9000
  // comes later, while relative_names and ratio are added.
  const ParamsFile wildcard(R"(/**:
  ros__parameters:
    port: 9000
    relative_names: true
    ratio: 0.5
)");
  // For /ns/kavro_bridge four of the five sections match, each giving a different parameter. The
  // /other section must be skipped: its port 2 comes after the exact entry's 1 and would otherwise
  // replace it.
  const ParamsFile namespaced(R"(/ns/kavro_bridge:
  ros__parameters:
    port: 1
/*/kavro_bridge:
  ros__parameters:
    addr: star
/other:
  ros__parameters:
    port: 2
/**/kavro_bridge:
  ros__parameters:
    ratio: 2.0
/ns/*:
  ros__parameters:
    relative_names: true
)");
  const ParamsFile arrays(R"(/**:
  ros__parameters:
    flags: [true, false]
    ints: [1, 2, 3]
    reals: [1.5, 2.5]
    names: [a, b]
)");

  struct Case {
    const char* what;
    std::vector<std::string> global;
    std::vector<std::string> node;  // empty: no node arguments
    const char* node_name;
    Expected expected;
  };
  // A -p without a node name counts as a wildcard entry. So port:=1234 loses to the file's 7000,
  // while extra, which the file lacks, is taken; between two such -p the second wins, giving port
  // 2.
  const Case cases[] = {
      {"no arguments", {}, {}, "/kavro_bridge", {}},
      {"-p of each kind",
       {"--ros-args", "-p", "addr:=10.1.2.3", "-p", "port:=7789", "-p", "relative_names:=true",
        "-p", "ratio:=0.25", "-p", "names:=[a, b]", "-p", "ints:=[1, 2]"},
       {},
       "/kavro_bridge",
       {{"addr", std::string("10.1.2.3")},
        {"port", int64_t{7789}},
        {"relative_names", true},
        {"ratio", 0.25},
        {"names", std::vector<std::string>{"a", "b"}},
        {"ints", std::vector<int64_t>{1, 2}}}},
      {"file for the node, nested names joined by dots",
       {"--ros-args", "--params-file", own.path()},
       {},
       "/kavro_bridge",
       {{"addr", std::string("10.0.0.1")},
        {"port", int64_t{7000}},
        {"qos_overrides./sim/camera.publisher.depth", int64_t{3}}}},
      {"file for another node's name",
       {"--ros-args", "--params-file", own.path()},
       {},
       "/ns/kavro_bridge",
       {}},
      {"array values",
       {"--ros-args", "--params-file", arrays.path()},
       {},
       "/kavro_bridge",
       {{"flags", std::vector<bool>{true, false}},
        {"ints", std::vector<int64_t>{1, 2, 3}},
        {"reals", std::vector<double>{1.5, 2.5}},
        {"names", std::vector<std::string>{"a", "b"}}}},
      {"the node's own entry wins over a wildcard, whatever the order",
       {"--ros-args", "--params-file", own.path(), "--params-file", wildcard.path()},
       {},
       "/kavro_bridge",
       {{"addr", std::string("10.0.0.1")},
        {"port", int64_t{7000}},
        {"relative_names", true},
        {"ratio", 0.5},
        {"qos_overrides./sim/camera.publisher.depth", int64_t{3}}}},
      {"-p (a wildcard) does not override the node's file entry",
       {"--ros-args", "--params-file", own.path(), "-p", "port:=1234", "-p", "extra:=x"},
       {},
       "/kavro_bridge",
       {{"addr", std::string("10.0.0.1")},
        {"port", int64_t{7000}},
        {"extra", std::string("x")},
        {"qos_overrides./sim/camera.publisher.depth", int64_t{3}}}},
      {"a later -p overrides an earlier one",
       {"--ros-args", "-p", "port:=1", "-p", "port:=2"},
       {},
       "/kavro_bridge",
       {{"port", int64_t{2}}}},
      {"namespaced node: exact and one-name wildcard entries, another node's ignored",
       {"--ros-args", "--params-file", namespaced.path()},
       {},
       "/ns/kavro_bridge",
       {{"port", int64_t{1}},
        {"addr", std::string("star")},
        {"ratio", 2.0},
        {"relative_names", true}}},
      {"the node's arguments override the global ones",
       {"--ros-args", "-p", "port:=1", "-p", "addr:=global"},
       {"--ros-args", "-p", "port:=2"},
       "/kavro_bridge",
       {{"port", int64_t{2}}, {"addr", std::string("global")}}},
      {"arguments outside --ros-args are not parameters",
       {"-p", "port:=5"},
       {},
       "/kavro_bridge",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Arguments global(c.global);
    ASSERT_TRUE(global.ok()) << global.error();
    // Stays null when the row has no node arguments, and the call below then gets a null pointer.
    // It is declared outside the if so that the parsed arguments are still alive for that call.
    std::unique_ptr<Arguments> node;
    if (!c.node.empty()) {
      node = std::make_unique<Arguments>(c.node);
      ASSERT_TRUE(node->ok()) << node->error();
    }
    const Parameters seen =
        ParametersFromArguments(global.get(), node ? node->get() : nullptr, c.node_name);
    EXPECT_EQ(Show(seen), Show(Make(c.expected)));
  }
}

// The result is a full name with a leading slash, the form the pattern matching takes as its node.
// An empty namespace means the root. A rule with a node name in front, as in
// kavro_bridge:__node:=renamed, applies only to a node of that name.
TEST(ParameterOverrides, NodeNameUnderRemapRules) {
  struct Case {
    std::vector<std::string> args;
    const char* expected;
  };
  const Case cases[] = {
      {{}, "/kavro_bridge"},
      {{"--ros-args", "-r", "__node:=other"}, "/other"},
      {{"--ros-args", "-r", "__ns:=/ns"}, "/ns/kavro_bridge"},
      {{"--ros-args", "-r", "__ns:=/a/b", "-r", "__node:=other"}, "/a/b/other"},
      {{"--ros-args", "-r", "kavro_bridge:__node:=renamed"}, "/renamed"},
      {{"--ros-args", "-r", "someone_else:__node:=renamed"}, "/kavro_bridge"},
  };
  for (const Case& c : cases) {
    Arguments global(c.args);
    ASSERT_TRUE(global.ok()) << global.error();
    EXPECT_EQ(RemappedNodeName(global.get(), "kavro_bridge", ""), c.expected)
        << ::testing::PrintToString(c.args);
  }
  // Null arguments carry no rules, so the given name is just put under the root.
  EXPECT_EQ(RemappedNodeName(nullptr, "kavro_bridge", ""), "/kavro_bridge");
}

// A zero-initialized struct is a different case from a null pointer: the pointer is valid but its
// impl is null. Both must give an empty set, in the global and in the node position. The struct
// owns nothing, so it needs no fini.
TEST(ParameterOverrides, NullAndZeroArgumentsGiveNothing) {
  rcl_arguments_t zero = rcl_get_zero_initialized_arguments();
  EXPECT_TRUE(ParametersFromArguments(nullptr, nullptr, "/kavro_bridge").values().empty());
  EXPECT_TRUE(ParametersFromArguments(&zero, &zero, "/kavro_bridge").values().empty());
}
