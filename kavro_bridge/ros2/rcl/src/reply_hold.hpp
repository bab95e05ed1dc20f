// A service's replies to clients whose reply reader has not matched its reply writer yet.
//
// Contract: Send() never waits. A reply goes out at once when the client's reply reader is
// matched and nothing is held for that client; otherwise it is held, in order, and goes out
// from Flush() once the reader matches. The context's discovery thread calls Flush() when the
// reply writer matches a reader (its listener triggers `wake`) and when the first hold is due.
// A held reply is dropped, with a warning line, `kHoldFor` after it was sent or when `kMaxHeld`
// others are held before it; silently when its client's request writer has gone (a client
// that went away gets nothing, as before). Send() and Flush() may run on any threads.
#ifndef KAVRO_RCL_REPLY_HOLD_HPP_
#define KAVRO_RCL_REPLY_HOLD_HPP_

#include <dds/dds.h>

#include <chrono>
#include <deque>
#include <mutex>
#include <string>

#include "raw_type.hpp"

namespace kavro_rcl {

class ReplyHold {
 public:
  static constexpr std::chrono::seconds kHoldFor{2};
  static constexpr size_t kMaxHeld = 64;

  // `request_reader` and `reply_writer` are the service's; `service_name` names it in lines.
  ReplyHold(dds_entity_t request_reader, dds_entity_t reply_writer, std::string service_name);
  ~ReplyHold();
  ReplyHold(const ReplyHold&) = delete;
  ReplyHold& operator=(const ReplyHold&) = delete;

  // Writes or holds `reply` (its reference passes here) for the client `client_id`, whose
  // request writer has the instance handle `client_writer`. The DDS error of a write now.
  dds_return_t Send(const std::string& client_id, dds_instance_handle_t client_writer,
                    RawSerdata* reply);
  // Sends the held replies whose readers matched and drops those due; the time until the next
  // is due (DDS_INFINITY when nothing is held).
  dds_duration_t Flush();

  // Whether anything is held (for tests).
  bool Holding();

 private:
  struct Held {
    std::string client_id;
    dds_instance_handle_t client_writer;
    RawSerdata* reply;
    std::chrono::steady_clock::time_point due;
  };
  dds_duration_t FlushLocked();
  void Drop(Held* held, const char* why);

  const dds_entity_t request_reader_;
  const dds_entity_t reply_writer_;
  const std::string service_name_;
  std::mutex mutex_;
  std::deque<Held> held_;  // in the order sent
};

}  // namespace kavro_rcl

#endif  // KAVRO_RCL_REPLY_HOLD_HPP_
