// The logs command and the log streaming primitive it shares with the Job
// follower of run: one GET of an object's log subresource, copied to a
// writer as it arrives; for Indexed Jobs one stream per index, merged line
// by line behind a shared writer.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/kube/builder.h"
#include "internal/kube/objectpath.h"

namespace kelvo::command {
class Command;
}

namespace kelvo::cli::core {
class App;
class getter;
}

namespace kelvo::cli {

// The query keys of the log subresource (follow, timestamps, tailLines,
// sinceSeconds, attempt, index, rank, process), one value each; the map
// keeps them in the sorted order the URL carries them in.
using logQuery = std::map<std::string, std::string>;

// A writer shared by several streams: each call of line is one write of a
// whole line under the lock, so lines of different streams never mix.
class lineWriter {
 public:
  explicit lineWriter(Writer& w) : w(w) {}
  // Writes one complete line (with its line break); a write error is
  // ignored.
  void line(std::string_view b);

 private:
  std::mutex mu;
  Writer& w;
};

// The writer of one stream of an Indexed Job: every complete line goes to
// the shared lineWriter with "[" index "] " in front.
class prefixed final : public Writer {
 public:
  prefixed(lineWriter& out, std::string prefix) : out(out), prefix(std::move(prefix)) {}
  // Buffers data and writes each complete line; never fails.
  Status write(std::string_view data) override;
  // Writes an unfinished last line with the prefix and a line break added;
  // nothing when no bytes are pending.
  void flush();

 private:
  lineWriter& out;
  std::string prefix;
  std::string buf;
};

// Builds `logs` (use "logs KIND/NAME [-f]").
std::unique_ptr<command::Command> newLogsCmd(core::App& a);

// Streams the log of one object to w: one GET of the object's path + "/log"
// with the query, through g's REST configuration (no Accept header). No
// error when ctx (or the run context) has ended, whether before the answer
// or during the copy; a transport failure otherwise; an answer of 400 or
// above as the API error of its body (at most 1 MiB read); else the copy's
// error (none when the stream ended normally).
Status copyLogs(core::getter& g, const Context& ctx, const kube::RESTMapping& mapping, std::string_view ns,
                std::string_view name, const logQuery& query, Writer& w);

// Every index of an Indexed Job (count from spec.completions, at least 1),
// each line prefixed "[i] ". With follow "true" up to 32 streams run at
// once and the first error of any is returned after all ended; otherwise
// one after the other, stopping at the first error. A non-Job fails with
// the usage error "--all-indexes applies to Jobs".
Status copyIndexLogs(core::getter& g, const Context& ctx, const kube::Info& info, const logQuery& query, Writer& w);

}  // namespace kelvo::cli
