// What a subscription forwarded, per publisher (node/forwarded.h): after a hand-over a message
// forwarded before is a repeat until its publisher's history is over; nothing else is.
#include "node/forwarded.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// A message of publisher `publisher` with source timestamp `stamp` (no sequence number, as
// Cyclone DDS gives it) or, with `sequence` > 0, that sequence number.
rmw_message_info_t message(uint8_t publisher, int64_t stamp, uint64_t sequence = 0) {
  rmw_message_info_t info = rmw_get_zero_initialized_message_info();
  info.publisher_gid.data[0] = publisher;
  info.source_timestamp = stamp;
  info.publication_sequence_number =
      sequence > 0 ? sequence : RMW_MESSAGE_INFO_SEQUENCE_NUMBER_UNSUPPORTED;
  return info;
}

// What the re-made subscription forwards of `given`, in order, after `first` went through the
// first one and a hand-over (each as "publisher:key").
std::vector<std::string> forwarded_after(const std::vector<rmw_message_info_t>& first,
                                         const std::vector<rmw_message_info_t>& given) {
  ForwardedLog log;
  for (const rmw_message_info_t& info : first) {
    EXPECT_FALSE(log.Repeated(info));  // nothing is a repeat before a hand-over
    log.Note(info);
  }
  log.Handover();
  std::vector<std::string> out;
  for (const rmw_message_info_t& info : given) {
    if (log.Repeated(info)) continue;
    log.Note(info);
    const uint64_t key =
        info.publication_sequence_number != RMW_MESSAGE_INFO_SEQUENCE_NUMBER_UNSUPPORTED
            ? info.publication_sequence_number
            : static_cast<uint64_t>(info.source_timestamp);
    out.push_back(std::to_string(info.publisher_gid.data[0]) + ":" + std::to_string(key));
  }
  return out;
}

TEST(ForwardedLog, AReMadeSubscriptionForwardsOnlyWhatWasNotForwarded) {
  struct Case {
    const char* what;
    std::vector<rmw_message_info_t> first;  // forwarded by the first subscription
    std::vector<rmw_message_info_t> given;  // what the re-made one receives
    std::vector<std::string> forwarded;
  };
  const Case cases[] = {
      {"a latched history replayed, then new messages",
       {message(1, 10), message(1, 20)},
       {message(1, 10), message(1, 20), message(1, 30), message(1, 40)},
       {"1:30", "1:40"}},
      {"the history began before the first subscription matched: the older message is new",
       {message(1, 20), message(1, 30)},
       {message(1, 10), message(1, 20), message(1, 30), message(1, 40)},
       {"1:10", "1:40"}},
      {"another publisher with the same timestamps is another sender",
       {message(1, 10)},
       {message(2, 10), message(1, 10)},
       {"2:10"}},
      {"once the history is over, an old timestamp is a new message (a clock set back)",
       {message(1, 10), message(1, 20)},
       {message(1, 20), message(1, 30), message(1, 15)},
       {"1:30", "1:15"}},
      {"sequence numbers, where the middleware gives them, rather than timestamps",
       {message(1, 10, 1), message(1, 10, 2)},
       {message(1, 10, 1), message(1, 10, 2), message(1, 10, 3)},
       {"1:3"}},
      {"a message without timestamp or sequence number is never a repeat",
       {message(1, 0)},
       {message(1, 0), message(1, 0)},
       {"1:0", "1:0"}},
      {"nothing forwarded before", {}, {message(1, 10)}, {"1:10"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(forwarded_after(c.first, c.given), c.forwarded);
  }
}

// The bounds: the last kRemembered messages of a publisher, kPublishers publishers (the least
// recently heard forgotten first).
TEST(ForwardedLog, RemembersTheLastMessagesOfTheMostRecentPublishers) {
  ForwardedLog log;
  const int64_t count = static_cast<int64_t>(ForwardedLog::kRemembered) + 1;
  for (int64_t k = 1; k <= count; ++k) log.Note(message(0, k));
  for (uint8_t p = 1; p <= ForwardedLog::kPublishers; ++p) log.Note(message(p, 1));
  log.Handover();
  // Publisher 0 was heard least recently of the kPublishers + 1: it is forgotten.
  EXPECT_FALSE(log.Repeated(message(0, count)));
  for (uint8_t p = 1; p <= ForwardedLog::kPublishers; ++p) {
    EXPECT_TRUE(log.Repeated(message(p, 1))) << int(p);
  }

  ForwardedLog one;
  for (int64_t k = 1; k <= count; ++k) one.Note(message(0, k));
  one.Handover();
  EXPECT_FALSE(one.Repeated(message(0, 1)));  // the oldest went out of the window
  EXPECT_TRUE(one.Repeated(message(0, 2)));
  EXPECT_TRUE(one.Repeated(message(0, count)));
}

}  // namespace
