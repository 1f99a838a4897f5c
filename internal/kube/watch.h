// A watch: the event stream of a watch request, read in the caller's task.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "internal/base/context.h"
#include "internal/base/io.h"
#include "internal/json/splitter.h"

namespace kelvo::kube {

struct WatchEvent {
  // "ADDED", "MODIFIED", "DELETED", "BOOKMARK" or "ERROR".
  std::string type;
  // The event's object (a Status for ERROR); never null.
  std::shared_ptr<const nlohmann::json> object;
};

// The largest event a watch reads.
inline constexpr std::size_t kMaxWatchEvent = 64u << 20;

class Watch {
 public:
  // body: the answer's body; cancel ends the request (stop()).
  Watch(std::shared_ptr<Reader> body, CancelFunc cancel);
  ~Watch();
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;

  // The next event, or nullopt once the stream has closed: the server ended
  // it, the connection dropped, the context ended or stop() was called. A
  // value that is not an event, or one larger than 64 MiB, gives one ERROR
  // event with a Status ("unable to decode an event from the watch stream:
  // ..."), then closes.
  std::optional<WatchEvent> next();
  // Ends the stream; safe from any thread, more than once.
  void stop();

 private:
  std::unique_ptr<json::StreamSplitter> split_;
  CancelFunc cancel_;
  bool closed_ = false;
};

}  // namespace kelvo::kube
