// One open watch of the emulator's store: the store queues event lines and
// the connection that serves the watch drains them.
#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace kelvo::emulator {

// One open watch: the store queues event lines, the server drains them.
class Watch {
 public:
  // Queues one event line (with its trailing newline) and wakes the reader.
  void push(std::string line);
  // Ends the stream after the queued lines.
  void finish();
  // Takes the queued lines; sets `finished` when the stream is over.
  std::vector<std::string> take(bool& finished);
  // Called (from any thread) when something was queued or the stream ended.
  void setWake(std::function<void()> wake);

  // What the watch selects; set by the store before it is registered.
  std::string resourceKey;
  std::string ns;  // empty: every namespace
  std::string name;
  std::string labelSelector;
  std::string fieldSelector;
  bool bookmarks = false;
  std::string kind;
  std::string apiVersion;
  // Events carry Tables of one row (Accept "as=Table"); the first one
  // has the column definitions.
  bool table = false;
  bool columnsSent = false;

 private:
  std::function<void()> wakeLocked();
  std::mutex mu_;
  std::deque<std::string> lines_;
  bool finished_ = false;
  std::function<void()> wake_;
};

}  // namespace kelvo::emulator
