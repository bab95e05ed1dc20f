/*
 * Turns a YAML script into a Scenario whose scripted messages are already encoded, so that a
 * mistake in the script is refused at load and not in the middle of a run. LoadScenario reads the
 * file and passes its text to ParseScenario, which resets the result and runs Parse over the YAML
 * tree. The helpers check keys, kinds and ranges, and throw a ScenarioError that carries the path
 * of the faulty item; ParseScenario turns it, or an exception of yaml-cpp, into one error line.
 * Parse reads the connect section before the actions, because the topic lists are assigned there
 * and each action then appends its hidden endpoints to them.
 */
#include "scenario.h"

#include <fstream>
#include <set>
#include <sstream>

#include "payload_codec.h"

namespace kavro_sim {
namespace {

// Thrown inside the parser only; LoadScenario turns it into an error line.
struct ScenarioError {
  std::string what;
};

// Does not return, so the code after a failed check may rely on what was checked. The path comes
// first in the text, as in "stream[2].rate: expected a positive number of messages per second".
[[noreturn]] void Fail(const std::string& where, const std::string& problem) {
  throw ScenarioError{where + ": " + problem};
}

// Refuses unknown keys because a misspelt optional key would otherwise count as absent and quietly
// take its default. A null or scalar node is refused too, so an empty list item is an error.
void CheckKeys(const YAML::Node& node, const std::string& where,
               const std::set<std::string>& keys) {
  if (!node.IsMap()) Fail(where, "expected a mapping");
  for (const auto& kv : node) {
    const std::string key = kv.first.as<std::string>();
    if (!keys.count(key)) Fail(where, "unknown key '" + key + "'");
  }
}

// An absent optional key gives an empty string. A key written without a value is null, not a
// scalar, and is refused even when the key is optional.
std::string GetString(const YAML::Node& node, const std::string& key, const std::string& where,
                      bool required) {
  const YAML::Node v = node[key];
  if (!v) {
    if (required) Fail(where, "missing '" + key + "'");
    return {};
  }
  if (!v.IsScalar()) Fail(where + "." + key, "expected a text");
  return v.as<std::string>();
}

// The fallback is returned without the check against min. Callers use this to tell "not given"
// from a real 0: with fallback -1 and min 0, an absent data_fill gives -1, while a written -1 is
// refused.
int64_t GetInt(const YAML::Node& node, const std::string& key, const std::string& where,
               int64_t fallback, int64_t min) {
  const YAML::Node v = node[key];
  if (!v) return fallback;
  int64_t out = 0;
  // decode reports a bad number by returning false, where as<int64_t>() would throw a YAML error
  // without the path of the item. Text such as 1.5 is refused, not rounded.
  if (!v.IsScalar() || !YAML::convert<int64_t>::decode(v, out)) {
    Fail(where + "." + key, "expected a whole number");
  }
  if (out < min) Fail(where + "." + key, "must be at least " + std::to_string(min));
  return out;
}

// Separators are dropped before the digits are paired, so "0a:ff 10" and "0aff10" give the same
// three bytes. Empty text gives an empty payload, which is valid.
std::vector<uint8_t> ParseHex(const std::string& text, const std::string& where) {
  std::vector<uint8_t> out;
  std::string digits;
  for (char c : text) {
    if (c == ' ' || c == ':' || c == '\n') continue;
    // The cast is needed because a plain char may be negative for bytes outside ASCII, and
    // isxdigit is undefined for such values.
    if (!isxdigit(static_cast<unsigned char>(c)))
      Fail(where, "not a hex digit: '" + std::string(1, c) + "'");
    digits.push_back(c);
  }
  if (digits.size() % 2) Fail(where, "odd number of hex digits");
  for (size_t i = 0; i < digits.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// Reads the payload keys of an item: exactly one of value, bytes_hex, fill_bytes.
PayloadSource ReadPayload(const YAML::Node& node, const std::string& where, bool required) {
  PayloadSource p;
  // Counted rather than chosen by else-if, so that an item with two sources is refused instead of
  // one of them silently winning.
  int sources = 0;
  if (node["value"]) {
    p.value = node["value"];
    // A separate flag is needed because "value:" with nothing after it is a null node, just like
    // the default of p.value, yet it counts as given.
    p.has_value = true;
    ++sources;
  }
  if (node["bytes_hex"]) {
    p.raw = ParseHex(GetString(node, "bytes_hex", where, true), where + ".bytes_hex");
    ++sources;
  }
  if (node["fill_bytes"]) {
    const int64_t n = GetInt(node, "fill_bytes", where, 0, 0);
    // Checked before the resize, so that a mistyped size is reported instead of being allocated.
    if (n > (int64_t{1} << 30)) Fail(where + ".fill_bytes", "larger than 1 GiB");
    p.raw.resize(static_cast<size_t>(n));
    // The pattern repeats every 256 bytes: byte 255 is 255 and byte 256 is 0 again. A size of 0
    // gives an empty payload that still counts as a source.
    for (int64_t i = 0; i < n; ++i) p.raw[static_cast<size_t>(i)] = static_cast<uint8_t>(i);
    ++sources;
  }
  if (sources > 1) Fail(where, "give only one of value, bytes_hex, fill_bytes");
  if (sources == 0 && required) Fail(where, "missing the payload (value, bytes_hex or fill_bytes)");
  // Here and for data_bomb, -1 stands for "not given", since 0 is a size that may be asked for.
  // data_cut can use 0 as its default because cutting nothing changes nothing.
  p.data_fill = GetInt(node, "data_fill", where, -1, 0);
  if (p.data_fill >= 0 && !p.has_value) Fail(where + ".data_fill", "needs a value");
  if (node["data_scene"]) {
    p.data_scene = node["data_scene"].as<bool>(false);
    if (!p.has_value) Fail(where + ".data_scene", "needs a value");
  }
  p.data_bomb = GetInt(node, "data_bomb", where, -1, 0);
  if (p.data_bomb >= 0 && !p.has_value) Fail(where + ".data_bomb", "needs a value");
  if (p.data_bomb > 4000000000) Fail(where + ".data_bomb", "larger than 4 GB");
  p.data_cut = GetInt(node, "data_cut", where, 0, 0);
  if (p.data_cut > 0 && !p.has_value) Fail(where + ".data_cut", "needs a value");
  // Each term is 0 or 1, so data_fill 100 together with data_bomb 0 adds up to 2 and is refused.
  // data_cut is not counted: it alters data made in another way and may go with any of the three.
  if ((p.data_fill >= 0) + p.data_scene + (p.data_bomb >= 0) > 1) {
    Fail(where, "give only one of data_fill, data_scene, data_bomb");
  }
  return p;
}

// An absent or null list is the same as an empty one. Once an entry is present, both of its keys
// are required.
std::vector<TopicEntry> ReadTopics(const YAML::Node& node, const std::string& where) {
  std::vector<TopicEntry> out;
  if (!node || node.IsNull()) return out;
  if (!node.IsSequence()) Fail(where, "expected a list");
  for (size_t i = 0; i < node.size(); ++i) {
    const std::string w = where + "[" + std::to_string(i) + "]";
    CheckKeys(node[i], w, {"topic", "type"});
    out.push_back({GetString(node[i], "topic", w, true), GetString(node[i], "type", w, true)});
  }
  return out;
}

void ParseActions(const YAML::Node& node, PayloadCodec& codec, Scenario* s);

void Parse(const YAML::Node& root, PayloadCodec& codec, Scenario* s) {
  if (root.IsNull()) return;  // an empty file: no endpoints, nothing scripted
  CheckKeys(root, "scenario", {"connect", "stream", "streams", "replies", "actions", "log"});
  s->log_file = GetString(root, "log", "scenario", false);

  // Unlike the other sections, connect may not be left empty: a bare "connect:" is a defined null
  // node, which CheckKeys refuses.
  if (const YAML::Node c = root["connect"]) {
    CheckKeys(c, "connect",
              {"publishers", "subscribers", "services", "answer_polls", "lists_after_polls"});
    s->publishers = ReadTopics(c["publishers"], "connect.publishers");
    s->subscribers = ReadTopics(c["subscribers"], "connect.subscribers");
    if (const YAML::Node sv = c["services"]; sv && !sv.IsNull()) {
      if (!sv.IsSequence()) Fail("connect.services", "expected a list");
      for (size_t i = 0; i < sv.size(); ++i) {
        const std::string w = "connect.services[" + std::to_string(i) + "]";
        CheckKeys(sv[i], w, {"name", "type"});
        s->services.push_back(
            {GetString(sv[i], "name", w, true), GetString(sv[i], "type", w, true)});
      }
    }
    s->answer_polls = GetInt(c, "answer_polls", "connect", 0, 0);
    s->lists_after_polls = GetInt(c, "lists_after_polls", "connect", 0, 0);
  }

  // "streams" holds the settings shared by every stream, while "stream" below is the list of
  // messages to send. A read_at_most of 0 is valid and means that nothing is read, so "read all"
  // has to be -1.
  if (const YAML::Node st = root["streams"]; st && !st.IsNull()) {
    CheckKeys(st, "streams", {"read_at_most", "end_after_ms"});
    s->read_at_most = GetInt(st, "read_at_most", "streams", -1, 0);
    s->end_after_ms = GetInt(st, "end_after_ms", "streams", 0, 0);
  }

  if (const YAML::Node st = root["stream"]; st && !st.IsNull()) {
    if (!st.IsSequence()) Fail("stream", "expected a list");
    for (size_t i = 0; i < st.size(); ++i) {
      const std::string w = "stream[" + std::to_string(i) + "]";
      const YAML::Node n = st[i];
      CheckKeys(n, w,
                {"topic", "type", "value", "bytes_hex", "fill_bytes", "data_fill", "data_scene",
                 "data_bomb", "data_cut", "count", "rate", "delay_ms"});
      StreamItem item;
      item.topic = GetString(n, "topic", w, true);
      // Read before the type, because only a YAML value needs a type to be encoded; raw bytes go
      // out as they are and may leave it out.
      item.payload = ReadPayload(n, w, true);
      item.type = GetString(n, "type", w, item.payload.has_value);
      item.count = GetInt(n, "count", w, 1, 0);
      item.delay_ms = GetInt(n, "delay_ms", w, 0, 0);
      if (const YAML::Node r = n["rate"]) {
        // Written as !(rate > 0) and not as rate <= 0, so that NaN is refused as well. The server
        // divides by this rate to space the messages.
        if (!r.IsScalar() || !YAML::convert<double>::decode(r, item.rate_hz) ||
            !(item.rate_hz > 0)) {
          Fail(w + ".rate", "expected a positive number of messages per second");
        }
      }
      if (item.payload.has_value) {
        std::string err;
        const PayloadSource& p = item.payload;
        const DataRecipe recipe{p.data_fill, p.data_scene, p.data_bomb, p.data_cut};
        if (!codec.EncodeMessage(item.type, p.value, recipe, &item.bytes, &err)) {
          Fail(w + ".value", err);
        }
      } else {
        item.bytes = item.payload.raw;
      }
      s->stream.push_back(std::move(item));
    }
  }

  // Has to follow the connect section, whose assignments to publishers and subscribers would
  // otherwise discard the action endpoints. An absent key is passed on as an undefined node, which
  // ParseActions accepts.
  ParseActions(root["actions"], codec, s);

  if (const YAML::Node rp = root["replies"]; rp && !rp.IsNull()) {
    if (!rp.IsSequence()) Fail("replies", "expected a list");
    for (size_t i = 0; i < rp.size(); ++i) {
      const std::string w = "replies[" + std::to_string(i) + "]";
      const YAML::Node n = rp[i];
      CheckKeys(n, w, {"name", "type", "value", "bytes_hex", "fill_bytes", "fail", "delay_ms"});
      ReplyItem item;
      item.name = GetString(n, "name", w, true);
      // The presence of the key makes the reply fail, and its text becomes the error message. A
      // failing reply needs no payload, which is why ReadPayload is told so below.
      item.fail = static_cast<bool>(n["fail"]);
      if (item.fail) item.fail_message = GetString(n, "fail", w, true);
      item.payload = ReadPayload(n, w, !item.fail);
      if (item.payload.data_fill >= 0) Fail(w + ".data_fill", "only stream items take data_fill");
      if (item.payload.data_scene || item.payload.data_bomb >= 0 || item.payload.data_cut > 0) {
        Fail(w, "only stream items take data_scene, data_bomb and data_cut");
      }
      item.type = GetString(n, "type", w, item.payload.has_value);
      item.delay_ms = GetInt(n, "delay_ms", w, 0, 0);
      if (item.payload.has_value) {
        std::string err;
        if (!codec.EncodeResponse(item.type, item.payload.value, &item.bytes, &err)) {
          Fail(w + ".value", err);
        }
      } else {
        item.bytes = item.payload.raw;
      }
      // Replies are looked up by service name alone, so a second one of the same name would make
      // the answer ambiguous.
      for (const auto& other : s->replies) {
        if (other.name == item.name) Fail(w, "a second reply for " + item.name);
      }
      s->replies.push_back(std::move(item));
    }
  }
}

void ParseActions(const YAML::Node& node, PayloadCodec& codec, Scenario* s) {
  if (!node || node.IsNull()) return;
  if (!node.IsSequence()) Fail("actions", "expected a list");
  for (size_t i = 0; i < node.size(); ++i) {
    const std::string w = "actions[" + std::to_string(i) + "]";
    const YAML::Node n = node[i];
    CheckKeys(n, w, {"name", "type", "short_names", "feedback", "feedback_period_ms", "result"});
    ActionItem item;
    item.name = GetString(n, "name", w, true);
    item.type = GetString(n, "type", w, true);
    // The long spelling is used for the codec whatever short_names says; the short one affects
    // only the types shown in the lists below.
    const ActionNames names = NamesOf(item.type, false);
    // NamesOf fills either all of the names or none, so testing one of them is enough.
    if (names.send_goal.empty()) Fail(w + ".type", "expected package/action/Type");
    if (n["short_names"]) item.short_names = n["short_names"].as<bool>(false);
    if (const YAML::Node f = n["feedback"]; f && !f.IsNull()) {
      if (!f.IsSequence()) Fail(w + ".feedback", "expected a list of values");
      for (size_t k = 0; k < f.size(); ++k) item.feedback.push_back(f[k]);
    }
    item.feedback_period_ms = GetInt(n, "feedback_period_ms", w, 100, 1);
    item.result = n["result"];
    // Every value is encoded once here, so that a mistake is refused at load.
    std::string err;
    // Scratch space: the encoded bytes are overwritten by each check and dropped at the end, while
    // the item keeps the YAML values.
    std::vector<uint8_t> bytes;
    for (size_t k = 0; k < item.feedback.size(); ++k) {
      // The feedback type wraps the scripted value in a member named feedback, and the response
      // below does the same with result, so the script gives just the inner value.
      YAML::Node message;
      message["feedback"] = item.feedback[k];
      if (!codec.EncodeMessage(names.feedback_message, message, -1, &bytes, &err)) {
        Fail(w + ".feedback[" + std::to_string(k) + "]", err);
      }
    }
    YAML::Node response;
    response["result"] = item.result;
    if (!codec.EncodeResponse(names.get_result, response, &bytes, &err)) Fail(w + ".result", err);
    // The endpoint names are built from the action name, so two actions sharing it would list the
    // same topics and services twice.
    for (const auto& other : s->actions) {
      if (other.name == item.name) Fail(w, "a second action named " + item.name);
    }
    // Its hidden endpoints join the lists, as a ROS 2 action server makes them.
    const ActionNames listed = NamesOf(item.type, item.short_names);
    s->publishers.push_back({item.name + "/_action/feedback", listed.feedback_message});
    s->publishers.push_back({item.name + "/_action/status", listed.status});
    s->services.push_back({item.name + "/_action/send_goal", listed.send_goal});
    s->services.push_back({item.name + "/_action/get_result", listed.get_result});
    s->services.push_back({item.name + "/_action/cancel_goal", listed.cancel_goal});
    s->actions.push_back(std::move(item));
  }
}

}  // namespace

// Splits the type around "/action/". For "example_interfaces/action/Fibonacci" the match is at 18
// and the name starts at 26. The long prefix is "example_interfaces/action/"; the short one keeps
// 19 characters, "example_interfaces/", which gives "example_interfaces/Fibonacci_SendGoal".
ActionNames NamesOf(const std::string& action_type, bool short_names) {
  ActionNames names;
  const std::string middle = "/action/";
  const size_t at = action_type.find(middle);
  // Refuses a missing middle, an empty package ("/action/Fib"), an empty name ("pkg/action/") and
  // a further slash ("pkg/action/a/B"). The length test comes before the second find, and the
  // caller sees the refusal as empty names.
  if (at == std::string::npos || at == 0 || at + middle.size() >= action_type.size() ||
      action_type.find('/', at + middle.size()) != std::string::npos) {
    return names;
  }
  const std::string prefix =
      short_names ? action_type.substr(0, at + 1) : action_type.substr(0, at) + middle;
  const std::string type = prefix + action_type.substr(at + middle.size());
  names.send_goal = type + "_SendGoal";
  names.get_result = type + "_GetResult";
  names.feedback_message = type + "_FeedbackMessage";
  // The cancel and status types are common to all actions, so they do not depend on action_type
  // beyond the choice of spelling.
  names.cancel_goal = short_names ? "action_msgs/CancelGoal" : "action_msgs/srv/CancelGoal";
  names.status = short_names ? "action_msgs/GoalStatusArray" : "action_msgs/msg/GoalStatusArray";
  return names;
}

bool ParseScenario(const std::string& text, const std::string& origin, PayloadCodec& codec,
                   Scenario* scenario, std::string* error) {
  *scenario = Scenario();
  // YAML::Load is inside the try because it throws on a syntax error. When false is returned, the
  // scenario may hold the items read before the mistake, so use it only after true.
  try {
    Parse(YAML::Load(text), codec, scenario);
    return true;
  } catch (const ScenarioError& e) {
    *error = "scenario " + origin + ": " + e.what;
  } catch (const YAML::Exception& e) {
    *error = "scenario " + origin + ": " + e.what();
  }
  return false;
}

bool LoadScenario(const std::string& path, PayloadCodec& codec, Scenario* scenario,
                  std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *error = "scenario " + path + ": cannot be read";
    return false;
  }
  std::stringstream text;
  // For an empty file this inserts nothing and sets the fail bit of text, which does no harm:
  // str() is then empty and parses to a null root, a scenario with nothing scripted.
  text << in.rdbuf();
  return ParseScenario(text.str(), path, codec, scenario, error);
}

// Shows at most max_bytes bytes and marks a cut with dots: the bytes 0a ff 10 with a limit of 2
// give "0aff...". With a size of 0 the data pointer is not read.
std::string ToHex(const uint8_t* data, size_t size, size_t max_bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  const size_t n = size < max_bytes ? size : max_bytes;
  out.reserve(n * 2 + 3);
  for (size_t i = 0; i < n; ++i) {
    out.push_back(digits[data[i] >> 4]);
    out.push_back(digits[data[i] & 15]);
  }
  if (n < size) out += "...";
  return out;
}

}  // namespace kavro_sim
