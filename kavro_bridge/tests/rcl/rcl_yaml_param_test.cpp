// Parameter files and single values into rcl_params_t: what each kind of YAML gives, what is
// refused, and that copies and merges keep every value.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "rcl_yaml_param_parser/parser.h"
#include "rcutils/error_handling.h"

namespace {

// The value as one line: "kind:value", arrays as "kinds:[a,b]", "none" for no value.
std::string render(const rcl_variant_t& v) {
  // Each kind has its own pointer in the variant, null when unset. Counting the set ones in `set`
  // shows a value that kept its old kind beside the new one, which reading the first non-null
  // pointer would hide.
  std::ostringstream out;
  int set = 0;
  // `item` turns an index into something printable, so one lambda serves all array types. Two
  // integers 1 and 2 give "ints:[1,2]", and a set array of length 0 gives "ints:[]", which differs
  // from "none".
  auto list = [&out](const char* kind, size_t n, auto item) {
    out << kind << ":[";
    for (size_t k = 0; k < n; ++k) out << (k ? "," : "") << item(k);
    out << "]";
  };
  if (v.bool_value) ++set, out << "bool:" << (*v.bool_value ? "true" : "false");
  if (v.integer_value) ++set, out << "int:" << *v.integer_value;
  // Default stream formatting drops trailing zeros: 2.0 prints as "2" and 1e3 as "1000". The kind
  // in front is what tells such a double from an integer.
  if (v.double_value) ++set, out << "double:" << *v.double_value;
  if (v.string_value) ++set, out << "string:" << v.string_value;
  if (v.bool_array_value) {
    ++set;
    list("bools", v.bool_array_value->size,
         [&](size_t k) { return v.bool_array_value->values[k] ? "true" : "false"; });
  }
  if (v.integer_array_value) {
    ++set;
    list("ints", v.integer_array_value->size,
         [&](size_t k) { return v.integer_array_value->values[k]; });
  }
  if (v.double_array_value) {
    ++set;
    list("doubles", v.double_array_value->size,
         [&](size_t k) { return v.double_array_value->values[k]; });
  }
  if (v.string_array_value) {
    ++set;
    list("strings", v.string_array_value->size,
         [&](size_t k) { return std::string(v.string_array_value->data[k]); });
  }
  // Only the presence of a byte array is shown, not its content.
  if (v.byte_array_value) ++set, out << "bytes";
  if (set == 0) return "none";
  // Matches no expected string in the tables, so a test comparing against it fails and shows the
  // kinds that were set together.
  if (set > 1) return "several kinds set: " + out.str();
  return out.str();
}

// Every "node|param=value" of the structure, in its order.
std::vector<std::string> dump(const rcl_params_t* st) {
  // A node with no parameters adds no line, so it looks the same here as a missing node; num_nodes
  // has to be checked where that matters.
  std::vector<std::string> out;
  for (size_t n = 0; n < st->num_nodes; ++n) {
    for (size_t p = 0; p < st->params[n].num_params; ++p) {
      out.push_back(std::string(st->node_names[n]) + "|" + st->params[n].parameter_names[p] + "=" +
                    render(st->params[n].parameter_values[p]));
    }
  }
  return out;
}

// Ties the parser's structure to a scope, so it is released even when an ASSERT returns early. A
// test that frees st itself must set it to null, or the destructor would free it again.
struct Params {
  rcl_params_t* st = rcl_yaml_node_struct_init(rcutils_get_default_allocator());
  ~Params() { rcl_yaml_node_struct_fini(st); }
};

// Puts the text in a uniquely named file for as long as the object lives, since the parser under
// test takes a path. The descriptor is closed in the constructor, so the content is complete
// before the parser opens it.
class TempFile {
 public:
  explicit TempFile(const std::string& text) {
    // mkstemp writes the chosen name over the X's, so this must be a writable array, and path_ may
    // be set only after the call.
    char name[] = "/tmp/kavro_params_XXXXXX";
    const int fd = mkstemp(name);
    path_ = name;
    if (fd >= 0) {
      const ssize_t written = write(fd, text.data(), text.size());
      EXPECT_EQ(written, static_cast<ssize_t>(text.size()));
      close(fd);
    }
  }
  ~TempFile() { std::remove(path_.c_str()); }
  const char* path() const { return path_.c_str(); }

 private:
  std::string path_;
};

struct FileCase {
  const char* what;
  const char* yaml;
  // In the form and order of dump, so a test also fails when nodes or parameters come out in
  // another order.
  std::vector<std::string> expected;
};

TEST(YamlParamFile, FilesGiveTheirValues) {
  // Type comes from the plain text: 0x10 is the integer 16, while 1_000 stays a string because
  // number parsing stops at the underscore. Quotes turn this off, so "7" in quotes is a string. An
  // empty list has no element to give it a kind, hence "none". In the merge case, a keeps its
  // place before b although its value and kind change.
  const std::vector<FileCase> cases = {
      {"scalars of every kind",
       "talker:\n  ros__parameters:\n    b: true\n    i: 42\n    d: 1.5\n    s: hello\n",
       {"talker|b=bool:true", "talker|i=int:42", "talker|d=double:1.5", "talker|s=string:hello"}},
      {"bool spellings and quoted look-alikes",
       "n:\n  ros__parameters:\n    a: yes\n    b: Off\n    c: 'true'\n    d: \"7\"\n    e: y\n",
       {"n|a=bool:true", "n|b=bool:false", "n|c=string:true", "n|d=string:7", "n|e=bool:true"}},
      {"numbers as strtol and strtod read them",
       "n:\n  ros__parameters:\n    hex: 0x10\n    neg: -3\n    exp: 1e3\n    inf: -.inf\n"
       "    under: 1_000\n",
       {"n|hex=int:16", "n|neg=int:-3", "n|exp=double:1000", "n|inf=double:-inf",
        "n|under=string:1_000"}},
      {"nested keys joined with dots",
       "n:\n  ros__parameters:\n    camera:\n      size:\n        w: 640\n      fps: 30\n    top: "
       "1\n",
       {"n|camera.size.w=int:640", "n|camera.fps=int:30", "n|top=int:1"}},
      {"arrays of each kind, and an empty one",
       "n:\n  ros__parameters:\n    b: [true, false]\n    i: [1, 2, 3]\n    d: [0.5, 2.0]\n"
       "    s: [a, 'b c']\n    e: []\n    block:\n      - left\n      - right\n",
       {"n|b=bools:[true,false]", "n|i=ints:[1,2,3]", "n|d=doubles:[0.5,2]", "n|s=strings:[a,b c]",
        "n|e=none", "n|block=strings:[left,right]"}},
      {"namespaced node names and the wildcard",
       "/**:\n  ros__parameters:\n    all: 1\n/car1/bridge:\n  ros__parameters:\n    x: 2\n"
       "car2:\n  bridge:\n    ros__parameters:\n      x: 3\n",
       {"/**|all=int:1", "/car1/bridge|x=int:2", "car2/bridge|x=int:3"}},
      {"a node named twice merges, the later value wins",
       "n:\n  ros__parameters:\n    a: 1\n    b: 2\nm:\n  ros__parameters:\n    c: 0\n"
       "n:\n  ros__parameters:\n    a: text\n",
       {"n|a=string:text", "n|b=int:2", "m|c=int:0"}},
      {"null words are strings, as rcl reads them",
       "n:\n  ros__parameters:\n    a: ~\n    b: null\n    c: [NULL, x]\n    d: Null # note\n",
       {"n|a=string:~", "n|b=string:null", "n|c=strings:[NULL,x]", "n|d=string:Null"}},
      {"an empty file", "", {}},
      {"a node without parameters", "n:\n  ros__parameters: {}\n", {}},
  };
  for (const FileCase& c : cases) {
    SCOPED_TRACE(c.what);
    // File and structure are new for each case, so a value cannot carry over from one to the next.
    TempFile file(c.yaml);
    Params p;
    // Stops the whole test, not just this case; the trace names the case that was reached.
    ASSERT_TRUE(rcl_parse_yaml_file(file.path(), p.st)) << rcutils_get_error_string().str;
    EXPECT_EQ(dump(p.st), c.expected);
  }
}

TEST(YamlParamFile, BadFilesAreRefusedWithAReason) {
  struct Bad {
    const char* what;
    const char* yaml;
    // Matched as a substring, so the message may carry more, such as names or positions, without
    // breaking the test.
    const char* reason;  // part of the error message
  };
  const std::vector<Bad> cases = {
      {"no node name", "ros__parameters:\n  a: 1\n", "no node names before ros__parameters"},
      {"a value above ros__parameters", "n:\n  a: 1\n", "Cannot have a value before"},
      {"mixed array", "n:\n  ros__parameters:\n    a: [1, x]\n", "Sequence should be of same type"},
      {"int and double mixed", "n:\n  ros__parameters:\n    a: [1, 2.5]\n", "same type"},
      {"missing value", "n:\n  ros__parameters:\n    a:\n", "No value at line 3"},
      {"missing value before a key that starts like null",
       "n:\n  ros__parameters:\n    a:\n    nullable: 1\n", "No value at line 3"},
      {"nested sequence", "n:\n  ros__parameters:\n    a: [[1]]\n", "plain values"},
      {"sequence as node", "n: [1]\n", "Sequences can only be values"},
      {"bad node name", "9lives:\n  ros__parameters:\n    a: 1\n", "Invalid node name"},
      {"bad namespace", "/a//b/n:\n  ros__parameters:\n    a: 1\n", "Invalid node namespace"},
      {"not a map", "- a\n- b\n", "no map of node names"},
      {"broken YAML", "n:\n  ros__parameters:\n    a: [1, 2\n", "Error parsing"},
  };
  for (const Bad& c : cases) {
    SCOPED_TRACE(c.what);
    TempFile file(c.yaml);
    Params p;
    // The error text is kept per thread between calls. Without the reset, a parse that failed
    // silently could pass on the reason left by the case before.
    rcutils_reset_error();
    EXPECT_FALSE(rcl_parse_yaml_file(file.path(), p.st));
    EXPECT_NE(std::string(rcutils_get_error_string().str).find(c.reason), std::string::npos)
        << rcutils_get_error_string().str;
  }
  Params p;
  rcutils_reset_error();
  EXPECT_FALSE(rcl_parse_yaml_file("/nonexistent/kavro/params.yaml", p.st));
  EXPECT_NE(std::string(rcutils_get_error_string().str).find("Error opening"), std::string::npos);
  rcutils_reset_error();
  // A null path and then a null output structure: both must come back as false.
  EXPECT_FALSE(rcl_parse_yaml_file(nullptr, p.st));
  rcutils_reset_error();
  EXPECT_FALSE(rcl_parse_yaml_file("/tmp", nullptr));
  // Leaves no error set for the tests that run after this one in the same process.
  rcutils_reset_error();
}

TEST(YamlParamValue, ValuesReplaceAndRefuse) {
  // One structure serves all rows, and each row writes the same parameter. Going from 5 to '5'
  // must therefore drop the integer when the string is set, or render reports several kinds.
  Params p;
  struct Row {
    const char* yaml;
    const char* expected;  // nullptr: refused
  };
  // The refused rows are a map, a list of mixed kinds, an unclosed list and empty text. The words
  // ~ and null are accepted as strings, as in the file tests.
  const std::vector<Row> rows = {
      {"5", "int:5"},
      {"'5'", "string:5"},
      {"2.0", "double:2"},
      {"on", "bool:true"},
      {"[1, 2]", "ints:[1,2]"},
      {"[a, 'b']", "strings:[a,b]"},
      {"hello world", "string:hello world"},
      {"{a: 1}", nullptr},
      {"~", "string:~"},
      {"null", "string:null"},
      {"[1, a]", nullptr},
      {"[1, 2", nullptr},
      {"", nullptr},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.yaml);
    rcutils_reset_error();
    const bool ok = rcl_parse_yaml_value("/**", "x", r.yaml, p.st);
    if (!r.expected) {
      EXPECT_FALSE(ok);
      // A refusal has to explain itself: false without an error set also fails the row.
      EXPECT_TRUE(rcutils_error_is_set());
      continue;
    }
    ASSERT_TRUE(ok) << rcutils_get_error_string().str;
    // A new kind replaces the old one entirely.
    EXPECT_EQ(render(*rcl_yaml_node_struct_get("/**", "x", p.st)), r.expected);
  }
  rcutils_reset_error();
  // The names are checked too: first a null node name, then an empty parameter name, each with a
  // value that would parse.
  EXPECT_FALSE(rcl_parse_yaml_value(nullptr, "x", "1", p.st));
  rcutils_reset_error();
  EXPECT_FALSE(rcl_parse_yaml_value("n", "", "1", p.st));
  rcutils_reset_error();
}

TEST(YamlParamStruct, CopyIsDeepAndGetAddsWhatIsMissing) {
  Params p;
  // Strings and arrays of each listed kind have storage of their own, so a copy that took over
  // just the pointers would be left with freed memory after the original is released.
  TempFile file(
      "n:\n  ros__parameters:\n    s: [a, b]\n    d: [1.0]\n    b: [true]\n    i: [7]\n"
      "    t: txt\n");
  ASSERT_TRUE(rcl_parse_yaml_file(file.path(), p.st)) << rcutils_get_error_string().str;
  // More parameters than the first capacity, so the arrays grow.
  for (int k = 0; k < 300; ++k) {
    ASSERT_TRUE(rcl_parse_yaml_value("m", ("p" + std::to_string(k)).c_str(),
                                     std::to_string(k).c_str(), p.st));
  }
  rcl_params_t* copy = rcl_yaml_node_struct_copy(p.st);
  ASSERT_NE(copy, nullptr);
  // Held as std::string values, so it stays readable after the original is gone.
  const std::vector<std::string> before = dump(p.st);
  rcl_yaml_node_struct_fini(p.st);
  // Keeps the destructor of p from freeing the same structure a second time.
  p.st = nullptr;
  EXPECT_EQ(dump(copy), before);  // nothing of the copy pointed into the original
  // Five parameters from the file plus p0 to p299. This also guards the comparison above, which
  // two empty dumps would pass.
  EXPECT_EQ(before.size(), 305u);

  // As rcl's does, a lookup of a missing name adds it without a value.
  rcl_variant_t* missing = rcl_yaml_node_struct_get("other", "nothing", copy);
  ASSERT_NE(missing, nullptr);
  EXPECT_EQ(render(*missing), "none");
  // Node n from the file, m from the loop, and "other", which the lookup just added.
  EXPECT_EQ(copy->num_nodes, 3u);
  rcl_yaml_node_struct_fini(copy);

  EXPECT_EQ(rcl_yaml_node_struct_copy(nullptr), nullptr);
  // Its function pointers are null, so init has nothing to allocate with and must return null.
  rcutils_allocator_t bad = rcutils_get_zero_initialized_allocator();
  EXPECT_EQ(rcl_yaml_node_struct_init(bad), nullptr);
  rcutils_reset_error();
}

}  // namespace
