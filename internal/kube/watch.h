// A watch: the event stream of a watch request, read in the caller's task.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "internal/base/context.h"
#include "internal/base/io.h"

namespace kelvo::kube {

struct WatchEvent {
  // "ADDED", "MODIFIED", "DELETED", "BOOKMARK" or "ERROR".
  std::string type;
  // The event's object (a Status for ERROR); never null.
  std::shared_ptr<const nlohmann::json> object;
};

// Splits a stream of JSON values (newline-delimited or just concatenated)
// into one text per value. Values larger than maxValue fail.
class JSONStreamSplitter {
 public:
  explicit JSONStreamSplitter(std::shared_ptr<Reader> in, std::size_t maxValue = 64u << 20)
      : in_(std::move(in)), max_(maxValue) {}
  // The next value's text; nullopt at a clean end of stream. A stream that
  // ends inside a value fails with "unexpected EOF".
  Result<std::optional<std::string>> next();

 private:
  std::shared_ptr<Reader> in_;
  std::size_t max_;
  std::string buf_;
  std::size_t pos_ = 0;
  bool eof_ = false;
};

class Watch {
 public:
  // body: the answer's body; cancel ends the request (stop()).
  Watch(std::shared_ptr<Reader> body, CancelFunc cancel);
  ~Watch();
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;

  // The next event, or nullopt once the stream has closed: the server ended
  // it, the connection dropped, the context ended or stop() was called. A
  // value that is not an event gives one ERROR event with a Status
  // ("unable to decode an event from the watch stream: ..."), then closes.
  std::optional<WatchEvent> next();
  // Ends the stream; safe from any thread, more than once.
  void stop();

 private:
  std::unique_ptr<JSONStreamSplitter> split_;
  CancelFunc cancel_;
  bool closed_ = false;
};

}  // namespace kelvo::kube
