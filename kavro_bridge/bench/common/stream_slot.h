#pragma once

// The simulator side's hold on the bridge's topic stream: TopicCall hands its stream here
// (Serve), writers borrow the newest one (Write). A stream leaves only once no writer holds it,
// so a write never touches a stream whose call has returned.

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "kavro_sim_msgs.grpc.pb.h"

namespace kavro_bench {

class StreamSlot {
 public:
  using Stream =
      grpc::ServerReaderWriter<kavro_sim_msgs::TopicMessage, kavro_sim_msgs::TopicMessage>;

  // The body of TopicCall: the stream becomes the newest, its messages are read and discarded
  // until it ends.
  grpc::Status Serve(Stream* rw) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stream_ = rw;
      ++streams_;
    }
    cv_.notify_all();
    kavro_sim_msgs::TopicMessage in;
    while (rw->Read(&in)) {
    }
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [&] { return !writing_; });
    if (stream_ == rw) stream_ = nullptr;
    return grpc::Status::OK;
  }

  // Waits until `n` streams have come in all and one is open.
  bool WaitForStreams(int n, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return streams_ >= n && stream_ != nullptr; });
  }
  int streams() {
    std::lock_guard<std::mutex> lock(mutex_);
    return streams_;
  }

  // Runs `write(stream)` on the newest stream, held for the whole call (one writer at a time);
  // false when there is none.
  template <typename Writer>
  bool Write(Writer write) {
    Stream* rw;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      cv_.wait(lock, [&] { return !writing_; });
      if (stream_ == nullptr) return false;
      rw = stream_;
      writing_ = true;
    }
    write(rw);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      writing_ = false;
    }
    cv_.notify_all();
    return true;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  Stream* stream_ = nullptr;  // the newest open stream
  int streams_ = 0;           // that ever came
  bool writing_ = false;
};

}  // namespace kavro_bench
