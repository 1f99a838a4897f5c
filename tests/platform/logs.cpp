/*
 * Answers GET requests for an object's log from scripted output held in memory. Writers add
 * entries, end streams or raise a drop count; each change is made under the one mutex in Impl and
 * wakes the one condition variable, on which followers and the waitFor calls sleep. A request is
 * checked in handle, which returns a reply whose stream function does the sending: first the
 * filtered backlog, then, when following, whatever lies past its cursors, until the log ends, the
 * client goes or a drop is seen. Entries are never removed, so cursors may be plain indexes.
 */
#include "tests/platform/logs.h"

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <optional>

#include <fmt/format.h>

#include "internal/json/nlohmann.h"
#include "tests/platform/emulator.h"

namespace kelvo::emulator {

namespace {

using ObjectKey = std::tuple<std::string, std::string, std::string>;  // resource, ns, name

struct Entry {
  LogBook::Clock::time_point at;
  std::string text;
};

struct StreamData {
  std::vector<Entry> entries;
  bool closed = false;
};

struct ObjectLog {
  std::map<LogStream, StreamData> streams;
  bool closed = false;
  // Bumped by drop: answers begun under an older value end abruptly.
  std::uint64_t drops = 0;
};

// Go's RFC 3339 with nanoseconds: trailing zeros of the fraction dropped,
// no fraction at all for a whole second, always UTC.
std::string rfc3339Nano(LogBook::Clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  std::int64_t secs = ns / 1000000000;
  std::int64_t frac = ns % 1000000000;
  // Division truncates toward zero, so times before 1970 borrow a second: -500000000 ns becomes
  // secs -1 and frac 500000000, printed as 1969-12-31T23:59:59.5Z.
  if (frac < 0) {
    frac += 1000000000;
    secs -= 1;
  }
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (frac != 0) {
    // Padding to nine digits comes before the zeros are cut, or 5 ms would read as .5: 5000000
    // gives "005000000", then "005".
    std::string f = fmt::format("{:09}", frac);
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += "." + f;
  }
  return out + "Z";
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percentDecode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // An escape is decoded only when two hex digits follow; otherwise the percent sign is copied
    // as it stands, so "%2" and "%zz" come out unchanged.
    if (s[i] == '%' && i + 2 < s.size()) {
      int h = hexDigit(s[i + 1]), l = hexDigit(s[i + 2]);
      if (h >= 0 && l >= 0) {
        out.push_back(static_cast<char>(h * 16 + l));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

// Splits first and decodes each segment afterwards, so an encoded slash stays inside its segment:
// "/a%2Fb/c" gives "a/b" and "c". Empty segments are skipped.
std::vector<std::string> splitPath(std::string_view p) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < p.size()) {
    if (p[i] == '/') {
      ++i;
      continue;
    }
    auto j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    out.push_back(percentDecode(p.substr(i, j - i)));
    i = j;
  }
  return out;
}

// What a log request addresses.
struct Target {
  std::string group, version, resource, ns, name;
};

std::optional<Target> parseLogPath(const std::string& path) {
  auto seg = splitPath(path);
  // apis G V [namespaces NS] R NAME log
  if (seg.size() < 6 || seg[0] != "apis" || seg.back() != "log") return std::nullopt;
  Target t;
  t.group = seg[1];
  t.version = seg[2];
  // Eight segments carry a namespace, six do not and leave ns empty; other lengths are no log
  // path.
  if (seg.size() == 8 && seg[3] == "namespaces") {
    t.ns = seg[4];
    t.resource = seg[5];
    t.name = seg[6];
  } else if (seg.size() == 6) {
    t.resource = seg[3];
    t.name = seg[4];
  } else {
    return std::nullopt;
  }
  return t;
}

const ResourceInfo* findResource(const Target& t) {
  for (const auto& r : builtinResources()) {
    if (r.group == t.group && r.version == t.version && r.resource == t.resource) return &r;
  }
  return nullptr;
}

// One rendered line of backlog: its time, the stream order and the text.
struct Piece {
  LogBook::Clock::time_point at;
  // Running number in the order the pieces were built; it settles the order of lines with equal
  // times.
  std::size_t order;
  std::string prefix;
  std::string text;  // with its "\n" unless it is an unfinished last line
};

// Where an answer stands in one stream.
struct Cursor {
  std::size_t entry = 0;
  std::size_t offset = 0;
  bool atLineStart = true;
  std::string pending;  // an unfinished line held back (merged ranks only)
  LogBook::Clock::time_point pendingAt{};
};

std::optional<std::int64_t> parseInt(const std::string& s) {
  // At most 18 characters keeps the value below 10^18, so the multiplication below cannot overflow
  // an int64. A lone "-" and a leading "+" are refused.
  if (s.empty() || s.size() > 18) return std::nullopt;
  std::size_t i = 0;
  bool neg = false;
  if (s[0] == '-') {
    neg = true;
    i = 1;
  }
  if (i == s.size()) return std::nullopt;
  std::int64_t v = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    v = v * 10 + (s[i] - '0');
  }
  return neg ? -v : v;
}

}  // namespace

struct LogBook::Impl {
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::map<ObjectKey, ObjectLog> objects;
  std::size_t active = 0;
  std::size_t maxActive = 0;
  std::size_t served = 0;

  std::optional<Reply> handle(Server& server, const Request& req, const std::shared_ptr<Impl>& self);
};

// Shared ownership lets the route and answers in progress keep the state after the LogBook itself
// is gone.
LogBook::LogBook() : impl_(std::make_shared<Impl>()) {}
LogBook::~LogBook() = default;

void LogBook::append(const std::string& resource, const std::string& ns, const std::string& name,
                     std::string_view text, const LogStream& stream) {
  append(resource, ns, name, text, stream, Clock::now());
}

void LogBook::append(const std::string& resource, const std::string& ns, const std::string& name,
                     std::string_view text, const LogStream& stream, Clock::time_point at) {
  std::lock_guard lk(impl_->mu);
  // Indexing creates the object's log and the stream when they are new, so output can be scripted
  // before anything else mentions the object.
  impl_->objects[{resource, ns, name}].streams[stream].entries.push_back({at, std::string(text)});
  impl_->cv.notify_all();
}

void LogBook::close(const std::string& resource, const std::string& ns, const std::string& name) {
  std::lock_guard lk(impl_->mu);
  // Only marks the end: a later append is still stored and shows up in the backlog of later
  // requests.
  impl_->objects[{resource, ns, name}].closed = true;
  impl_->cv.notify_all();
}

void LogBook::close(const std::string& resource, const std::string& ns, const std::string& name,
                    const LogStream& stream) {
  std::lock_guard lk(impl_->mu);
  impl_->objects[{resource, ns, name}].streams[stream].closed = true;
  impl_->cv.notify_all();
}

void LogBook::drop(const std::string& resource, const std::string& ns, const std::string& name) {
  std::lock_guard lk(impl_->mu);
  impl_->objects[{resource, ns, name}].drops++;
  impl_->cv.notify_all();
}

std::size_t LogBook::active() const {
  std::lock_guard lk(impl_->mu);
  return impl_->active;
}

std::size_t LogBook::maxActive() const {
  std::lock_guard lk(impl_->mu);
  return impl_->maxActive;
}

std::size_t LogBook::served() const {
  std::lock_guard lk(impl_->mu);
  return impl_->served;
}

// served rises as soon as a path is recognised as a log path, so this can return true before the
// reply has been built.
bool LogBook::waitForServed(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(impl_->mu);
  return impl_->cv.wait_for(lk, timeout, [&] { return impl_->served >= n; });
}

// Counts answers streaming at the moment of the check; one that has already ended no longer counts
// here, though maxActive still reflects it.
bool LogBook::waitForActive(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(impl_->mu);
  return impl_->cv.wait_for(lk, timeout, [&] { return impl_->active >= n; });
}

std::optional<Reply> LogBook::Impl::handle(Server& server, const Request& req, const std::shared_ptr<Impl>& self) {
  auto t = parseLogPath(req.path);
  if (!t) return std::nullopt;
  {
    // The lock covers just the counter, so the object lookup below runs without holding the book's
    // mutex.
    std::lock_guard lk(mu);
    served++;
    cv.notify_all();
  }
  const ResourceInfo* info = findResource(*t);
  if (info == nullptr || std::find(info->subresources.begin(), info->subresources.end(), "log") ==
                             info->subresources.end()) {
    return replyStatus(404, "NotFound", "the server could not find the requested resource");
  }
  std::string apiVersion = t->group.empty() ? t->version : t->group + "/" + t->version;
  auto object = server.get(apiVersion, info->kind, t->ns, t->name);
  if (!object) {
    std::string qualified = t->group.empty() ? t->resource : t->resource + "." + t->group;
    return replyStatus(404, "NotFound", fmt::format("{} \"{}\" not found", qualified, t->name));
  }

  const bool follow = req.queryValue("follow") == "true";
  const bool timestamps = req.queryValue("timestamps") == "true";
  // Both stay unset when the key is absent or empty. tailLines=0 is valid and yields an empty
  // backlog, while sinceSeconds starts at 1.
  std::optional<std::int64_t> tail, since;
  if (std::string v = req.queryValue("tailLines"); !v.empty()) {
    tail = parseInt(v);
    if (!tail || *tail < 0) return replyStatus(400, "BadRequest", "tailLines must be a non-negative integer");
  }
  if (std::string v = req.queryValue("sinceSeconds"); !v.empty()) {
    since = parseInt(v);
    if (!since || *since < 1) return replyStatus(400, "BadRequest", "sinceSeconds must be greater than 0");
  }
  // A key naming the stream a request without it reads is that stream:
  // the current attempt, index 0 and rank 0 are the defaults, so output
  // appended without keys is also what those queries read.
  std::string current = "1";
  // Each level is checked before it is read; a missing status, attempts or integer current leaves
  // the attempt at "1".
  if (const auto* st = object->contains("status") ? &(*object)["status"] : nullptr;
      st != nullptr && st->is_object() && st->contains("attempts") && (*st)["attempts"].is_object()) {
    const auto& cur = (*st)["attempts"].value("current", nlohmann::json());
    if (cur.is_number_integer()) current = std::to_string(cur.get<std::int64_t>());
  }
  // Holds current by value because the stream function keeps a copy after handle returns. The
  // current attempt is therefore fixed per request: with current 2, attempt "2" becomes empty
  // while "1" stays "1".
  auto canonical = [current](LogStream s) {
    if (s.attempt == current) s.attempt.clear();
    if (s.index == "0") s.index.clear();
    if (s.rank == "0") s.rank.clear();
    return s;
  };
  LogStream want = canonical({req.queryValue("attempt"), req.queryValue("index"), req.queryValue("rank"),
                              req.queryValue("process")});
  // "all" passes through canonical untouched, since only rank "0" is cleared.
  const bool allRanks = want.rank == "all";
  ObjectKey key{t->resource, t->ns, t->name};

  Reply r;
  r.status = 200;
  r.contentType = "text/plain; charset=utf-8";
  // Captures by value, as handle's locals may be gone when this runs; self keeps the book's state
  // alive until the answer ends.
  r.stream = [self, key, want, canonical, allRanks, follow, timestamps, tail, since](StreamSink& sink) {
    Impl& im = *self;
    auto matches = [&](const LogStream& stream) {
      // The stored key is normalised like the requested one, so output appended under index "0"
      // and under no index both match. One request can thus read several streams, each with a
      // cursor of its own.
      LogStream s = canonical(stream);
      if (!allRanks) return s == want;
      return s.attempt == want.attempt && s.index == want.index && s.process == want.process;
    };
    auto rankPrefix = [&](const LogStream& s) {
      return allRanks ? "[" + (s.rank.empty() ? std::string("0") : s.rank) + "] " : std::string();
    };
    auto stamp = [&](Clock::time_point at) { return timestamps ? rfc3339Nano(at) + " " : std::string(); };

    // Held for the rest of the answer except while send writes and while the loop waits.
    std::unique_lock lk(im.mu);
    im.active++;
    im.maxActive = std::max(im.maxActive, im.active);
    im.cv.notify_all();
    // A map does not move its elements, so this reference survives the unlocks below. An object
    // without output gets an empty log here, which a follower can then wait on.
    ObjectLog& obj = im.objects[key];
    const std::uint64_t drops = obj.drops;
    std::map<LogStream, Cursor> cursors;

    // The backlog: every line so far, filtered by time and count.
    std::vector<Piece> pieces;
    std::size_t order = 0;
    // Without sinceSeconds the cutoff is the earliest time there is, so the filter below keeps
    // each line.
    const auto cutoff = since ? Clock::now() - std::chrono::seconds(*since) : Clock::time_point::min();
    for (auto& [s, data] : obj.streams) {
      if (!matches(s)) continue;
      Cursor& c = cursors[s];
      std::string line;
      Clock::time_point lineAt{};
      for (const Entry& e : data.entries) {
        for (char ch : e.text) {
          // A line takes the time of the entry holding its first character: "ab" at t1 and "c\n"
          // at t2 make one line, "abc\n", at t1.
          if (line.empty()) lineAt = e.at;
          line.push_back(ch);
          if (ch == '\n') {
            pieces.push_back({lineAt, order++, rankPrefix(s), std::move(line)});
            line.clear();
          }
        }
      }
      // Set under the same lock that read the backlog, so collect resumes exactly behind it and
      // nothing is lost or sent twice.
      c.entry = data.entries.size();
      if (!line.empty()) {
        if (allRanks) {
          // Merged ranks keep whole lines: the rest waits for its line end.
          c.pending = line;
          c.pendingAt = lineAt;
          c.atLineStart = true;
        } else {
          pieces.push_back({lineAt, order++, rankPrefix(s), std::move(line)});
          // The line has been opened already, so its continuation must not get a second timestamp
          // in the middle.
          c.atLineStart = false;
        }
      }
    }
    // Streams were read one after another; sorting by time merges them, so that tailLines keeps
    // the latest lines across all ranks.
    std::stable_sort(pieces.begin(), pieces.end(), [](const Piece& a, const Piece& b) {
      return a.at < b.at || (a.at == b.at && a.order < b.order);
    });
    // The time filter goes before the count: if 4 of 10 lines are recent, tailLines=5 returns
    // those 4.
    std::erase_if(pieces, [&](const Piece& p) { return p.at < cutoff; });
    if (tail && pieces.size() > static_cast<std::size_t>(*tail)) {
      pieces.erase(pieces.begin(), pieces.end() - static_cast<std::ptrdiff_t>(*tail));
    }
    std::string out;
    for (const Piece& p : pieces) out += p.prefix + stamp(p.at) + p.text;

    // With no matching stream yet this is false, so a follower waits for the first output;
    // otherwise each matching stream must be closed, unless the whole object is.
    auto finished = [&] {
      if (obj.closed) return true;
      bool any = false;
      for (auto& [s, data] : obj.streams) {
        if (!matches(s)) continue;
        any = true;
        if (!data.closed) return false;
      }
      return any;
    };
    // New output of every matching stream since the cursors.
    auto collect = [&] {
      std::string more;
      for (auto& [s, data] : obj.streams) {
        if (!matches(s)) continue;
        // A stream that first appears after the backlog gets a fresh cursor at entry 0 and is read
        // from its start.
        Cursor& c = cursors[s];
        for (; c.entry < data.entries.size(); ++c.entry) {
          const Entry& e = data.entries[c.entry];
          for (char ch : e.text) {
            // Merged ranks go out by whole lines so that they cannot mix within one: with "ab"
            // pending, "c\nd" sends "abc\n" and holds back "d".
            if (allRanks) {
              if (c.pending.empty()) c.pendingAt = e.at;
              c.pending.push_back(ch);
              if (ch == '\n') {
                more += rankPrefix(s) + stamp(c.pendingAt) + c.pending;
                c.pending.clear();
              }
              continue;
            }
            if (c.atLineStart) more += stamp(e.at);
            more.push_back(ch);
            c.atLineStart = ch == '\n';
          }
        }
      }
      return more;
    };
    // Sends last lines that never got their line end. Only merged ranks hold text back, so for
    // other requests this returns nothing.
    auto flushPending = [&] {
      std::string more;
      for (auto& [s, c] : cursors) {
        if (c.pending.empty()) continue;
        more += rankPrefix(s) + stamp(c.pendingAt) + c.pending;
        c.pending.clear();
      }
      return more;
    };

    bool ok = true;
    // Writes without the lock, so a slow client does not hold up append. The book may change
    // meanwhile, so callers must look at it again afterwards. Once a write fails, ok stays false.
    auto send = [&](std::string text) {
      if (text.empty()) return;
      lk.unlock();
      ok = sink.write(text) && ok;
      lk.lock();
    };
    send(std::move(out));
    bool aborted = false;
    if (follow) {
      while (ok && !sink.gone()) {
        // New output is sent before drops and finished are looked at, so what was collected still
        // reaches the client ahead of an abrupt end.
        send(collect());
        if (!ok) break;
        if (obj.drops != drops) {
          aborted = true;
          break;
        }
        if (finished()) {
          // The send above may have released the lock, and more output may have come in along with
          // the close, so the streams are read once more.
          send(collect());
          break;
        }
        // The wait needs its time limit: a client going away does not signal cv, and a notify that
        // came during a write has already passed.
        im.cv.wait_for(lk, std::chrono::milliseconds(50));
      }
    }
    if (!aborted) send(flushPending());
    // The loop above leaves by break rather than return, so that the count raised at the start is
    // lowered again.
    im.active--;
    im.cv.notify_all();
    lk.unlock();
    if (aborted) sink.abort();
  };
  return r;
}

namespace {

}  // namespace

std::shared_ptr<LogBook> sharedLogBook(Server& s) {
  return s.module<LogBook>([&] {
    auto book = std::make_shared<LogBook>();
    Server* server = &s;
    // The route holds impl_ rather than the book, and passes it on as self for the stream function
    // to keep.
    s.route("GET", "/apis/", [impl = book->impl_, server](const Request& req) -> std::optional<Reply> {
      return impl->handle(*server, req, impl);
    });
    return book;
  });
}

// The temporary shared_ptr ends here, so the reference lasts only as long as the server holds the
// book.
LogBook& logs(Server& s) { return *sharedLogBook(s); }

void installLogs(Server& s) { (void)logs(s); }

}  // namespace kelvo::emulator
