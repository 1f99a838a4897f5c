// The emulator's log subresource: GET .../<resource>/<name>/log with the
// query keys follow, timestamps, tailLines, sinceSeconds, attempt, index,
// rank and process, served from a book of scripted output per object that
// tests (and the Job simulation) append to and end.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace kelvo::emulator {

class Server;

// Which stream of an object output belongs to, by the values of the query
// keys that select it; an empty field is the stream a request without that
// key reads (e.g. the current attempt, no index, rank not given). A query
// that names the default itself (the current attempt, status.attempts.current
// or 1 when absent; index 0; rank 0) reads that same stream.
struct LogStream {
  std::string attempt;
  std::string index;
  std::string rank;
  std::string process;
  bool operator<(const LogStream& o) const {
    return std::tie(attempt, index, rank, process) < std::tie(o.attempt, o.index, o.rank, o.process);
  }
  bool operator==(const LogStream& o) const = default;
};

// The scripted output of every object of one server. Safe to use from any
// thread; followers wake on every change.
class LogBook {
 public:
  using Clock = std::chrono::system_clock;

  // Appends text exactly as given (include "\n" for whole lines; partial
  // lines are allowed) to one stream of the object, stamped with the time.
  void append(const std::string& resource, const std::string& ns, const std::string& name,
              std::string_view text, const LogStream& stream = {});
  void append(const std::string& resource, const std::string& ns, const std::string& name,
              std::string_view text, const LogStream& stream, Clock::time_point at);
  // Ends every stream of the object: followers get the rest and the answer
  // ends; later follow requests get the backlog and end at once.
  void close(const std::string& resource, const std::string& ns, const std::string& name);
  // Ends one stream of the object only.
  void close(const std::string& resource, const std::string& ns, const std::string& name,
             const LogStream& stream);
  // Makes the answers of following requests of the object end abruptly
  // (connection closed without the end of the chunked body) once they have
  // sent what there is; later requests are served normally.
  void drop(const std::string& resource, const std::string& ns, const std::string& name);

  // Log answers being streamed now, and the most at any one time so far.
  std::size_t active() const;
  std::size_t maxActive() const;
  // Waits until at least n answers are being streamed; false on time-out.
  bool waitForActive(std::size_t n, std::chrono::milliseconds timeout) const;
  // Log requests answered so far (any status).
  std::size_t served() const;
  // Waits until at least n log requests were answered; false on time-out.
  bool waitForServed(std::size_t n, std::chrono::milliseconds timeout) const;

  struct Impl;
  LogBook();
  ~LogBook();

 private:
  friend LogBook& logs(Server& s);
  friend std::shared_ptr<LogBook> sharedLogBook(Server& s);
  std::shared_ptr<Impl> impl_;
};

// Registers the log subresource on s (once; later calls do nothing) and
// returns its book. Unknown objects answer 404 with a NotFound Status; a
// bad tailLines or sinceSeconds answers 400.
LogBook& logs(Server& s);
// The same, shared: for code that may outlive the server's routes.
std::shared_ptr<LogBook> sharedLogBook(Server& s);
// The same, for the emulator binary's start-up list.
void installLogs(Server& s);

}  // namespace kelvo::emulator
