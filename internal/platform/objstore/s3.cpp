/*
 * Speaks the S3 protocol over the transport layer and makes presigned URLs. FromGrant settles the
 * host, the addressing style and the defaults once. Operations that contact the store end up in
 * Impl::call, which signs, sends, retries and turns bad answers into APIErrors; callXml parses the
 * answer on top of it, and mapErr gives callers the errors they test for. Presigning shares the
 * addressing and signing input but sends nothing. Each attempt has a stall watch and a context of
 * its own, which pass to the answer's body and end when that body is dropped.
 */
#include "internal/platform/objstore/s3.h"

#include <expat.h>

#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>
#include <random>

#include <fmt/format.h>

#include "internal/base/strings.h"
#include "internal/codec/base64.h"
#include "internal/codec/hex.h"
#include "internal/digest/digest.h"
#include "internal/gotext/gotext.h"
#include "internal/platform/objstore/sigv4.h"
#include "internal/transport/urlparts.h"

namespace kelvo::objstore {

namespace {

constexpr std::size_t kErrorBodyLimit = 1 << 20;
// The payload hash call() sends when the body has no bytes; other bodies are hashed piece by
// piece.
const char kEmptyHash[] = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// A parsed XML answer: elements with their text and children (names
// without namespace handling; S3 answers use one default namespace).
struct XmlNode {
  std::string name;
  // Character data directly inside the element, joined across its children: x, then a child
  // holding y, then z gives this element xz and the child y.
  std::string text;
  std::vector<XmlNode> children;

  // Returns the first match among the direct children. The pointer goes stale when the children
  // vector changes.
  const XmlNode* child(std::string_view n) const {
    for (const auto& c : children) {
      if (c.name == n) return &c;
    }
    return nullptr;
  }
  // A missing child and an empty one both give an empty string, so callers cannot tell them apart.
  std::string childText(std::string_view n) const {
    const XmlNode* c = child(n);
    return c != nullptr ? c->text : std::string();
  }
};

// S3 answers nest a few elements deep. A tree nested as deep as a long
// answer allows would exhaust the stack when it is freed, one frame per
// element.
constexpr std::size_t kMaxXmlDepth = 1000;

Result<XmlNode> parseXml(std::string_view doc) {
  struct State {
    XML_Parser parser;
    XmlNode root;
    // The open elements from the root down to the innermost one; new children and text go to the
    // back.
    std::vector<XmlNode*> stack;
    bool tooDeep = false;
  } st;
  XML_Parser p = XML_ParserCreate("UTF-8");
  if (p == nullptr) return fail(newError("xml: out of memory"));
  st.parser = p;
  XML_SetUserData(p, &st);
  XML_SetElementHandler(
      p,
      [](void* ud, const XML_Char* name, const XML_Char**) {
        auto* s = static_cast<State*>(ud);
        if (s->tooDeep) return;
        // The root counts as the first level, so 1000 nested elements are accepted and the next
        // one stops the parser.
        if (s->stack.size() >= kMaxXmlDepth) {
          s->tooDeep = true;
          XML_StopParser(s->parser, XML_FALSE);
          return;
        }
        if (s->stack.empty()) {
          s->root.name = name;
          s->stack.push_back(&s->root);
          return;
        }
        s->stack.back()->children.push_back(XmlNode{name, {}, {}});
        // Growing a children vector may move the siblings in it, but those are closed and off the
        // stack. The elements on the stack are ancestors, whose own vectors stay untouched while a
        // descendant is open, so the pointers hold.
        s->stack.push_back(&s->stack.back()->children.back());
      },
      [](void* ud, const XML_Char*) {
        auto* s = static_cast<State*>(ud);
        // Expat may still deliver pending callbacks after XML_StopParser. The refused element was
        // not pushed, so a pop here would take its parent off instead.
        if (!s->tooDeep) s->stack.pop_back();
      });
  XML_SetCharacterDataHandler(p, [](void* ud, const XML_Char* s, int len) {
    auto* st2 = static_cast<State*>(ud);
    // Expat may hand over one run of text in several calls, hence the append.
    if (!st2->tooDeep && !st2->stack.empty()) st2->stack.back()->text.append(s, static_cast<std::size_t>(len));
  });
  bool ok = XML_Parse(p, doc.data(), static_cast<int>(doc.size()), 1) == XML_STATUS_OK;
  // Depth is asked first, because expat itself would merely report that parsing was aborted.
  std::string why = st.tooDeep ? "exceeded max depth" : ok ? "" : XML_ErrorString(XML_GetErrorCode(p));
  ok = ok && !st.tooDeep;
  XML_ParserFree(p);
  if (!ok) return fail(errorf("xml: {}", why));
  return std::move(st.root);
}

TimePoint fromUnix(std::time_t secs, long nanos) {
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(std::chrono::seconds(secs) +
                                                                    std::chrono::nanoseconds(nanos)));
}

// "Wed, 21 Oct 2015 07:28:00 GMT"; zero when it does not parse. Names of
// days and months in any case, as strptime's %a and %b read them.
TimePoint parseHTTPDate(const std::string& s) {
  static constexpr std::string_view kDays[] = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};
  static constexpr std::string_view kMonths[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                                 "jul", "aug", "sep", "oct", "nov", "dec"};
  char day[4] = {}, month[4] = {};
  int d = 0, y = 0, h = 0, mi = 0, sec = 0, end = -1;
  // sscanf counts conversions, so a result of 7 does not show that the closing GMT matched. end
  // does: it is set after it, stays -1 otherwise, and must equal the length, which also refuses
  // trailing text.
  if (std::sscanf(s.c_str(), "%3[A-Za-z], %2d %3[A-Za-z] %4d %2d:%2d:%2d GMT%n", day, &d, month, &y, &h, &mi, &sec,
                  &end) != 7 ||
      end != static_cast<int>(s.size())) {
    return {};
  }
  auto index = [](const auto& names, std::string_view name) {
    for (std::size_t i = 0; i < std::size(names); ++i) {
      if (names[i] == asciiLower(name)) return static_cast<int>(i);
    }
    return -1;
  };
  // An unknown month gives -1 + 1 = 0, which the check below refuses.
  int m = index(kMonths, month) + 1;
  // Second 60 is let through for leap seconds and counts as the first second of the following
  // minute.
  if (index(kDays, day) < 0 || m == 0 || d < 1 || d > 31 || h > 23 || mi > 59 || sec > 60 || h < 0 || mi < 0 ||
      sec < 0) {
    return {};
  }
  // For 00:01:40 on 2 January 1970 this is 1 day, so 86400 + 100 = 86500 seconds.
  std::int64_t days = gotext::daysFromCivil(y, static_cast<unsigned>(m), static_cast<unsigned>(d));
  return fromUnix(static_cast<std::time_t>(days * 86400 + h * 3600 + mi * 60 + sec), 0);
}

TimePoint parseISODate(const std::string& s) {
  auto t = gotext::parseRFC3339(s);
  return t ? *t : TimePoint{};
}

// A request body held in memory as a list of pieces, so a large body that
// cannot seek costs its own size once, without the copies of a growing
// buffer. A body the caller holds in memory (a ViewReader) is not copied:
// its pieces are views of the caller's bytes.
struct Payload {
  // Empty when the payload is a view; the caller's bytes must then outlive the last attempt.
  std::vector<std::string> owned;
  // The bytes in sending order, without empty pieces. Where they point into owned, the payload may
  // be moved but not copied, since a copy's views would still refer to the original's strings.
  std::vector<std::string_view> pieces;
  std::size_t size = 0;

  static Payload of(std::string s) {
    Payload p;
    p.size = s.size();
    if (!s.empty()) {
      p.owned.push_back(std::move(s));
      p.pieces.emplace_back(p.owned.back());
    }
    return p;
  }
  // The views of owned stay valid when a Payload moves: the vector's
  // elements stay where they are.
  static Payload view(std::string_view v) {
    Payload p;
    p.size = v.size();
    if (!v.empty()) p.pieces.push_back(v);
    return p;
  }
};

// A 20 MiB body from a stream becomes pieces of 8, 8 and 4 MiB.
constexpr std::size_t kPayloadPiece = 8 << 20;

Result<Payload> readPayload(Reader& r) {
  if (auto* v = dynamic_cast<ViewReader*>(&r)) return Payload::view(v->rest());
  Payload p;
  for (;;) {
    std::string piece(kPayloadPiece, '\0');
    std::size_t len = 0;
    // A read may return less than asked for, so the piece is filled in a loop; zero bytes mean the
    // end of the body.
    while (len < piece.size()) {
      auto n = r.read(piece.data() + len, piece.size() - len);
      if (!n) return fail(n.error());
      if (*n == 0) break;
      len += *n;
    }
    piece.resize(len);
    p.size += len;
    if (len > 0) p.owned.push_back(std::move(piece));
    // A piece that is not full marks the end. A body of exactly 8 MiB takes one more round, whose
    // empty piece is not stored.
    if (len < kPayloadPiece) break;
  }
  // The views are taken after the last push, because growing owned moves its strings, and a short
  // string keeps its bytes inside the object that moves.
  p.pieces.assign(p.owned.begin(), p.owned.end());
  return p;
}

// Reads a payload the caller keeps alive, so each attempt streams it
// without a copy.
class PayloadReader final : public Reader {
 public:
  explicit PayloadReader(const Payload& p) : p_(p) {}
  Result<std::size_t> read(char* buf, std::size_t n) override {
    // Steps over finished pieces first, so that a return of zero is left for the real end of the
    // body.
    while (i_ < p_.pieces.size() && off_ == p_.pieces[i_].size()) {
      ++i_;
      off_ = 0;
    }
    if (i_ == p_.pieces.size()) return std::size_t{0};
    std::string_view piece = p_.pieces[i_];
    n = std::min(n, piece.size() - off_);
    std::copy_n(piece.data() + off_, n, buf);
    off_ += n;
    return n;
  }

 private:
  // Borrowed, not owned: the payload has to live until the request is over. The position is the
  // reader's own, so a new reader starts again at the first byte.
  const Payload& p_;
  std::size_t i_ = 0, off_ = 0;
};

// Fails a transfer that moves no byte for its limit (none when zero or
// less). It counts only while the client waits on the store (the request
// on its way, a read of the answer), so a caller that takes its time
// between reads is no stall. One timer at a time, re-armed for what is left
// when bytes moved meanwhile.
class Stall final : public std::enable_shared_from_this<Stall> {
 public:
  Stall(Clock& clock, Duration limit, CancelCauseFunc cancel, Error why)
      : clock_(clock), limit_(limit), cancel_(std::move(cancel)), why_(std::move(why)) {}

  // Starts the idle time anew, so the pause since the previous wait does not count. A timer left
  // over from that wait is kept, not doubled; when it fires, check() re-arms it for what remains.
  void begin() {
    std::lock_guard lk(mu_);
    waiting_ = true;
    since_ = clock_.now();
    if (!armed_ && !stopped_ && limit_ > Duration::zero()) arm(limit_);
  }
  void moved() {
    std::lock_guard lk(mu_);
    since_ = clock_.now();
  }
  // Leaves the timer running. If it fires while nobody waits, check() lets it lapse and the next
  // begin() arms a new one.
  void end() {
    std::lock_guard lk(mu_);
    waiting_ = false;
  }
  // Final: no later begin() arms the timer again, and a check() already on its way finds stopped_
  // set and does not cancel.
  void stop() {
    std::lock_guard lk(mu_);
    stopped_ = true;
    if (timer_) timer_->stop();
  }

 private:
  void arm(Duration d) {
    armed_ = true;
    // A weak reference, so that a pending timer does not keep the watch alive. It requires the
    // watch to be owned by a shared_ptr, and arm() to be called with mu_ held.
    std::weak_ptr<Stall> self = weak_from_this();
    timer_ = clock_.afterFunc(d, [self] {
      if (auto s = self.lock()) s->check();
    });
  }
  void check() {
    {
      std::lock_guard lk(mu_);
      armed_ = false;
      if (stopped_ || !waiting_) return;
      // With a limit of 30 s and bytes last moved at 20 s, the timer firing at 30 s finds 10 s
      // idle and is set again for 20 s, to fire at 50 s.
      Duration idle = clock_.now() - since_;
      if (idle < limit_) {
        arm(limit_ - idle);
        return;
      }
      stopped_ = true;
    }
    // Called without the lock, so that whatever the cancellation sets off may call back into the
    // watch without deadlocking.
    cancel_(why_);
  }

  Clock& clock_;
  const Duration limit_;
  const CancelCauseFunc cancel_;
  const Error why_;
  std::mutex mu_;
  // waiting_ holds between begin() and end(), armed_ while a timer is pending, and stopped_ from
  // stop() or a detected stall onwards.
  bool waiting_ = false, armed_ = false, stopped_ = false;
  TimePoint since_;
  std::shared_ptr<Timer> timer_;
};

// A request body whose every read tells the stall watch that bytes moved.
class MovingReader final : public Reader {
 public:
  MovingReader(std::unique_ptr<Reader> inner, std::shared_ptr<Stall> stall)
      : inner_(std::move(inner)), stall_(std::move(stall)) {}
  Result<std::size_t> read(char* buf, std::size_t n) override {
    auto got = inner_->read(buf, n);
    // The transport asking for more of the upload is taken as progress; the end of the body and a
    // failed read are not.
    if (got && *got > 0) stall_->moved();
    return got;
  }

 private:
  std::unique_ptr<Reader> inner_;
  std::shared_ptr<Stall> stall_;
};

// An answer's body read under the stall watch; the watch and the request's
// context end with it.
class WatchedBody final : public Reader {
 public:
  WatchedBody(Body inner, std::shared_ptr<Stall> stall, CancelCauseFunc release)
      : inner_(std::move(inner)), stall_(std::move(stall)), release_(std::move(release)) {}
  ~WatchedBody() override {
    // The inner body goes first, while its context is still live; then the watch stops and the
    // context is released.
    inner_.reset();
    stall_->stop();
    release_(canceledError());
  }
  // Each read is a wait of its own, so the limit applies to one read and not to the whole
  // download.
  Result<std::size_t> read(char* buf, std::size_t n) override {
    stall_->begin();
    auto got = inner_->read(buf, n);
    stall_->end();
    return got;
  }

 private:
  Body inner_;
  std::shared_ptr<Stall> stall_;
  CancelCauseFunc release_;
};

bool isDNSBucket(const std::string& b) {
  if (b.size() < 3 || b.size() > 63) return false;
  for (char c : b) {
    // Dots and capitals are refused too, so a bucket named my.bucket is put in the path and not in
    // front of the host, where it would add another label.
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return b.front() != '-' && b.back() != '-';
}

bool retryableStatus(int status, const std::string& code) {
  if (status == 500 || status == 502 || status == 503 || status == 504) return true;
  // The code is looked at as well because some passing conditions come with a status outside the
  // list above, such as RequestTimeout with a 400.
  return code == "SlowDown" || code == "RequestTimeout" || code == "Throttling" || code == "ThrottlingException" ||
         code == "RequestTimeTooSkewed" || code == "InternalError";
}

// The error mapping of every object operation.
Error mapErr(const Error& e) {
  if (const auto* api = e.as<APIError>()) {
    // NoSuchKey comes from an error body; NotFound is also the name call() forms from a bare 404,
    // as a HEAD gets it.
    if (api->code() == "NoSuchKey" || api->code() == "NotFound") {
      return wrapWith(ErrObjectNotFound().what() + ": " + e.what(), ErrObjectNotFound(), e);
    }
    // The status is tested besides the codes, so a 412 with any other code still counts as a
    // failed precondition.
    if (api->code() == "PreconditionFailed" || api->code() == "ConditionalRequestConflict" || api->status() == 412) {
      return wrapWith(ErrPrecondition().what() + ": " + e.what(), ErrPrecondition(), e);
    }
  }
  return e;
}

struct Answer {
  int status = 0;
  transport::Header header;
  Body body;
};

ObjectInfo infoOfHeaders(const std::string& bucket, const std::string& key, const transport::Header& h) {
  ObjectInfo info;
  info.Bucket = bucket;
  info.Key = key;
  // For a ranged Get this is the length of the part sent, not of the whole object. A missing or
  // malformed length leaves Size as it was.
  if (auto n = gotext::parseInt(h.get("Content-Length")); n) info.Size = *n;
  info.ETag = h.get("ETag");
  info.ContentType = h.get("Content-Type");
  info.LastModified = parseHTTPDate(h.get("Last-Modified"));
  return info;
}

// A 200 answer whose XML body is an <Error> (copies and completions may
// fail that way after the headers went out).
Status errorInBody(const std::string& op, const XmlNode& doc) {
  // call() takes the 200 for a success, so the name of the root element is the one sign of failure
  // here.
  if (doc.name != "Error") return {};
  return fail(Error(std::make_shared<APIError>(op, 200, doc.childText("Code"), doc.childText("Message"))));
}

}  // namespace

const Error& ErrObjectNotFound() {
  static const Error e = newError("object not found");
  return e;
}
const Error& ErrPrecondition() {
  static const Error e = newError("object precondition failed");
  return e;
}
const Error& ErrStalled() {
  static const Error e = newError("object store stalled");
  return e;
}

std::string APIError::text() const {
  // Code and message are added when present, for example "s3 GetObject: status 404: NoSuchKey: "
  // followed by the message.
  std::string s = fmt::format("s3 {}: status {}", op_, status_);
  if (!code_.empty()) s += ": " + code_;
  if (!message_.empty()) s += ": " + message_;
  return s;
}

struct S3::Impl {
  SigningCredentials creds;
  std::string region;
  std::string scheme = "https";
  std::string host;      // as sent in Host
  std::string basePath;  // of a custom endpoint, without a trailing "/"
  bool pathStyle = false;
  ClientOptions opts;

  // Host and encoded path as both the URL and the signature use them; if the two differed, the
  // store would refuse the request.
  struct Target {
    std::string host;
    std::string path;  // encoded
    std::string url(const std::string& scheme, const QueryList& q) const {
      std::string u = scheme + "://" + host + path;
      // Writes the query in its canonical form, so that the parameters go out encoded and ordered
      // as in the signing form.
      if (!q.empty()) u += "?" + canonicalQuery(q);
      return u;
    }
  };

  Target target(const std::string& bucket, const std::string& key) const {
    Target t;
    std::string encKey = uriEncode(key, true);
    // For bucket b1x and key k, a custom endpoint with base path /store gives /store/b1x/k on its
    // own host, and the default one gives /k on the host prefixed with "b1x.". An empty key leaves
    // a closing slash in each case.
    if (pathStyle || !isDNSBucket(bucket)) {
      t.host = host;
      t.path = basePath + "/" + uriEncode(bucket, false);
      if (!key.empty() || pathStyle) t.path += "/" + encKey;
      if (key.empty() && !pathStyle) t.path += "/";
    } else {
      t.host = bucket + "." + host;
      t.path = "/" + encKey;
    }
    return t;
  }

  // What a stalled request was doing: the operation, the bucket and the key
  // or the prefix listed, and the store.
  Error stalled(const std::string& op, const std::string& bucket, const std::string& key, const QueryList& query,
                const std::string& host) const {
    // Names bucket/key, or for a listing, which has no key, bucket/prefix.
    std::string what = bucket;
    if (!key.empty()) what += "/" + key;
    for (const auto& [name, value] : query) {
      if (key.empty() && name == "prefix" && !value.empty()) what += "/" + value;
    }
    return wrapWith(fmt::format("s3 {} {}: the object store at {} moved no byte for {}", op, what, host,
                                gotext::formatDuration(opts.stallLimit)),
                    ErrStalled());
  }

  // Signatures carry a date the store compares with its own, so this is the wall clock unless
  // signingTime replaces it; waits and stalls run on waitClock.
  TimePoint signingNow() const { return opts.signingTime ? opts.signingTime() : std::chrono::system_clock::now(); }

  // Leaves the payload hash unset: call() fills it in, while presign() has no body to hash.
  SignInput signInput(const std::string& method, const Target& t, const QueryList& q, const HeaderList& hs) const {
    SignInput in;
    in.method = method;
    in.host = t.host;
    in.encodedPath = t.path;
    in.query = q;
    in.headers = hs;
    in.region = region;
    in.time = signingNow();
    return in;
  }

  // One operation's request with its retries; answers outside 200–206 are
  // APIErrors (the error body parsed), transport failures pass through.
  Result<Answer> call(const Context& ctx, const std::string& op, const std::string& method, const std::string& bucket,
                      const std::string& key, const QueryList& query, HeaderList headers,
                      const Payload& body = {}) const {
    Target t = target(bucket, key);
    std::string payloadHash = kEmptyHash;
    if (body.size > 0) {
      digest::Sha256 h;
      for (const auto& piece : body.pieces) h.update(piece);
      payloadHash = codec::hex(h.finish());
    }
    // These headers are the same for every attempt and are added once; the date and the signature
    // are made anew in the loop.
    headers.emplace_back("x-amz-content-sha256", payloadHash);
    if (!creds.sessionToken.empty()) headers.emplace_back("x-amz-security-token", creds.sessionToken);
    std::mt19937_64 rng(std::random_device{}());
    Error last = newError("no attempt");
    // At least one attempt is made, even when maxAttempts is zero or negative.
    for (int attempt = 0; attempt < std::max(1, opts.maxAttempts); ++attempt) {
      if (attempt > 0) {
        double f = std::uniform_real_distribution<double>(0, 1)(rng);
        // The wait is random between zero and a doubling bound: up to 2 s before the second
        // attempt, 4 s before the third, 8 s before the fourth, each cut to maxBackoff.
        auto delay = std::chrono::duration_cast<Duration>(std::chrono::duration<double>(f * double(1 << attempt)));
        if (delay > opts.maxBackoff) delay = opts.maxBackoff;
        if (!opts.waitClock->sleep(ctx, delay)) return fail(ctx.cause().value_or(canceledError()));
      }
      HeaderList hs = headers;
      // Signed again for each attempt, as the time is part of the signature and may be old after
      // the backoff.
      SignInput in = signInput(method, t, query, hs);
      in.payloadHash = payloadHash;
      // The date header must show the very time that is signed, so it is taken from in.time, and
      // the header list is handed over again with it included.
      hs.emplace_back("x-amz-date", amzDate(in.time));
      in.headers = hs;
      Signature sig = sign(in, creds);
      // Each attempt runs on a context of its own, which the stall watch
      // ends and which lasts as long as the answer's body.
      auto [actx, release] = withCancelCause(ctx);
      // The stall error is made up front, so that the watch can end the attempt with a cause
      // naming the operation and the object.
      auto stall = std::make_shared<Stall>(*opts.waitClock, opts.stallLimit, release, stalled(op, bucket, key, query, t.host));
      transport::Request req;
      req.method = method;
      req.url = t.url(scheme, query);
      req.ctx = actx;
      // A PUT or POST without bytes still gets a reader and a length of 0.
      if (body.size > 0 || method == "PUT" || method == "POST") {
        // A new reader for each attempt sends the payload from its first byte again, without a
        // copy.
        req.bodyReader = std::make_shared<MovingReader>(std::make_unique<PayloadReader>(body), stall);
        req.contentLength = static_cast<std::int64_t>(body.size);
      }
      req.header.set("Host", t.host);
      for (const auto& [k, v] : hs) req.header.set(k, v);
      // Set last and left out of hs, since the signature cannot cover itself.
      req.header.set("Authorization", sig.authorization);
      stall->begin();
      auto resp = transport::send(*opts.transport, req);
      stall->end();
      if (!resp) {
        stall->stop();
        release(canceledError());
        last = resp.error();
        // Asks the caller's context, not the attempt's: a stalled attempt ends only actx and is
        // tried again, while a cancelled caller or a request the transport reports as not sent
        // ends the call.
        if (ctx.done() || resp.error().is(transport::errNotSent())) return fail(last);
        continue;
      }
      if (resp->body) {
        // From here the body owns the watch and the context, so dropping it, here or at the
        // caller, ends both.
        resp->body = std::make_shared<WatchedBody>(resp->body, stall, release);
      } else {
        stall->stop();
        release(canceledError());
      }
      if (resp->status >= 200 && resp->status <= 206) return Answer{resp->status, std::move(resp->header), resp->body};
      std::string code, message;
      if (resp->body && method != "HEAD") {
        std::string text;
        char buf[16384];
        // Stops at 1 MiB, overshooting by less than one buffer. A body cut short or not in XML
        // yields no code, and the status names the error instead.
        while (text.size() < kErrorBodyLimit) {
          auto n = resp->body->read(buf, sizeof buf);
          if (!n || *n == 0) break;
          text.append(buf, *n);
        }
        if (auto doc = parseXml(text); doc && doc->name == "Error") {
          code = doc->childText("Code");
          message = doc->childText("Message");
        }
      }
      if (code.empty()) {
        // A bare answer (HEAD has no body) is named by its status.
        std::string phrase = transport::statusText(resp->status);
        // Drops the spaces from the phrase: 404 "Not Found" becomes NotFound, which mapErr()
        // recognizes.
        for (char c : phrase) {
          if (c != ' ') code.push_back(c);
        }
      }
      last = Error(std::make_shared<APIError>(op, resp->status, code, message));
      // A retried answer goes out of scope at the end of this round, so its body and context are
      // released before the backoff.
      if (!retryableStatus(resp->status, code)) return fail(last);
    }
    return fail(last);
  }

  Result<XmlNode> callXml(const Context& ctx, const std::string& op, const std::string& method,
                          const std::string& bucket, const std::string& key, const QueryList& query,
                          HeaderList headers, const Payload& body = {}) const {
    auto a = call(ctx, op, method, bucket, key, query, std::move(headers), body);
    if (!a) return fail(a.error());
    if (!a->body) return fail(errorf("s3 {}: empty answer", op));
    // The body is read after call() has returned, so a failure here goes to the caller without
    // another attempt.
    auto text = readAll(*a->body);
    if (!text) return fail(text.error());
    auto doc = parseXml(*text);
    if (!doc) return fail(doc.error().wrap(fmt::format("s3 {}", op)));
    return doc;
  }

  std::string presign(const std::string& method, const std::string& bucket, const std::string& key, QueryList q,
                      HeaderList hs, Duration validity) const {
    Target t = target(bucket, key);
    SignInput in = signInput(method, t, std::move(q), std::move(hs));
    // The signer returns the full query including the given parameters, and the URL is put
    // together as for a sent request; nothing goes over the network.
    return t.url(scheme, presignQuery(std::move(in), creds, validity));
  }
};

Result<std::shared_ptr<S3>> FromGrant(const Context&, const BucketGrant& grant, ClientOptions options) {
  auto impl = std::make_shared<S3::Impl>();
  impl->creds = {grant.AccessKeyID, grant.SecretAccessKey, grant.SessionToken};
  impl->region = grant.Region;
  if (!grant.Endpoint.empty()) {
    transport::URLParts u;
    // Accepts http and https without user information; what follows the host must be empty or
    // start with a slash, because it becomes the base path.
    if (!transport::splitURL(grant.Endpoint, u) || (u.scheme != "http" && u.scheme != "https") ||
        !u.userinfo.empty() || (!u.rest.empty() && u.rest[0] != '/')) {
      // The refused endpoint may hold credentials, so it is redacted before it enters the message.
      return fail(errorf("objstore: aws config: invalid endpoint {}", gotext::quote(transport::redactedURL(grant.Endpoint))));
    }
    impl->scheme = u.scheme;
    // A default port is left out of the host, which is signed as it stands: https with 443 gives
    // the bare name, https with 9000 keeps ":9000".
    bool defaultPort = u.port.empty() || u.port == (u.scheme == "https" ? "443" : "80");
    // A host containing a colon is an IPv6 address, which needs brackets to keep it apart from the
    // port.
    impl->host = u.host.find(':') != std::string::npos ? "[" + u.host + "]" : u.host;
    if (!defaultPort) impl->host += ":" + u.port;
    impl->basePath = u.rest;
    while (!impl->basePath.empty() && impl->basePath.back() == '/') impl->basePath.pop_back();
    // A custom endpoint has the bucket in the path, so its host name needs no entry for each
    // bucket.
    impl->pathStyle = true;
  } else {
    // The region is needed to form the host name here; with an endpoint of its own a grant may
    // leave it empty.
    if (grant.Region.empty()) return fail(newError("objstore: aws config: no region"));
    impl->host = "s3." + grant.Region + ".amazonaws.com";
  }
  if (!options.transport) options.transport = transport::newCurlTransport();
  if (!options.waitClock) options.waitClock = realClock();
  impl->opts = std::move(options);
  return std::make_shared<S3>(impl);
}

Result<ObjectInfo> S3::Put(const Context& ctx, const std::string& bucket, const std::string& key, Reader& body,
                           const PutOptions& opts) {
  // The whole body is taken in before sending: its hash goes into the signed headers, and a retry
  // has to send it again.
  auto data = readPayload(body);
  if (!data) return fail(data.error());
  HeaderList hs;
  if (!opts.ContentType.empty()) hs.emplace_back("Content-Type", opts.ContentType);
  // Encodes the string's bytes as they are, so SHA256 must hold the raw digest and not its hex
  // form.
  if (!opts.SHA256.empty()) hs.emplace_back("x-amz-checksum-sha256", codec::base64(opts.SHA256));
  // Asks the store to create the object only if the key is free; otherwise the refusal reaches the
  // caller as ErrPrecondition.
  if (opts.IfNoneMatch) hs.emplace_back("If-None-Match", "*");
  auto a = impl_->call(ctx, "PutObject", "PUT", bucket, key, {}, hs, *data);
  if (!a) return fail(mapErr(a.error()));
  ObjectInfo info;
  info.Bucket = bucket;
  info.Key = key;
  // Size and content type repeat what was sent, and LastModified stays unset, as no further
  // request is made.
  info.Size = static_cast<std::int64_t>(data->size);
  info.ETag = a->header.get("ETag");
  info.ContentType = opts.ContentType;
  return info;
}

Result<GetResult> S3::Get(const Context& ctx, const std::string& bucket, const std::string& key, const Range* range) {
  HeaderList hs;
  if (range != nullptr) {
    std::string r = "bytes=" + std::to_string(range->Start) + "-";
    // Both ends are inclusive, so 0 and 99 ask for 100 bytes; a negative End leaves the range open
    // to the end of the object.
    if (range->End >= 0) r += std::to_string(range->End);
    hs.emplace_back("Range", r);
  }
  auto a = impl_->call(ctx, "GetObject", "GET", bucket, key, {}, hs);
  if (!a) return fail(mapErr(a.error()));
  GetResult g;
  g.info = infoOfHeaders(bucket, key, a->header);
  // Callers get a readable body even when the transport delivered none.
  g.body = a->body ? a->body : transport::stringBody("");
  return g;
}

Result<ObjectInfo> S3::Head(const Context& ctx, const std::string& bucket, const std::string& key) {
  auto a = impl_->call(ctx, "HeadObject", "HEAD", bucket, key, {}, {});
  if (!a) return fail(mapErr(a.error()));
  return infoOfHeaders(bucket, key, a->header);
}

Status S3::Delete(const Context& ctx, const std::string& bucket, const std::string& key) {
  auto a = impl_->call(ctx, "DeleteObject", "DELETE", bucket, key, {}, {});
  if (!a) return fail(mapErr(a.error()));
  return {};
}

Result<ListPage> S3::List(const Context& ctx, const std::string& bucket, const std::string& prefix,
                          const std::string& after, int max) {
  // Zero or negative values ask for one key, and larger ones than 1000 are cut to the most S3
  // returns in a page.
  max = std::clamp(max, 1, 1000);
  QueryList q{{"list-type", "2"}, {"prefix", prefix}, {"max-keys", std::to_string(max)}};
  if (!after.empty()) q.emplace_back("start-after", after);
  auto doc = impl_->callXml(ctx, "ListObjectsV2", "GET", bucket, "", q, {});
  if (!doc) return fail(mapErr(doc.error()));
  ListPage page;
  for (const auto& c : doc->children) {
    if (c.name != "Contents") continue;
    ObjectInfo info;
    info.Bucket = bucket;
    info.Key = c.childText("Key");
    if (auto n = gotext::parseInt(c.childText("Size")); n) info.Size = *n;
    info.ETag = c.childText("ETag");
    info.LastModified = parseISODate(c.childText("LastModified"));
    page.items.push_back(std::move(info));
  }
  // The last key of the page serves as after for the next call. It stays unset on the final page,
  // and also on an empty one, which offers no key to go on from.
  if (doc->childText("IsTruncated") == "true" && !page.items.empty()) page.nextAfter = page.items.back().Key;
  return page;
}

Result<std::string> S3::PresignGet(const Context&, const std::string& bucket, const std::string& key,
                                   Duration validity) {
  return impl_->presign("GET", bucket, key, {}, {}, validity);
}

Result<std::string> S3::PresignPut(const Context&, const std::string& bucket, const std::string& key,
                                   Duration validity, const std::string& sha256) {
  HeaderList hs;
  if (!sha256.empty()) hs.emplace_back("x-amz-checksum-sha256", codec::base64(sha256));
  return impl_->presign("PUT", bucket, key, {}, hs, validity);
}

Result<std::string> S3::CreateMultipart(const Context& ctx, const std::string& bucket, const std::string& key,
                                        const std::string& contentType) {
  HeaderList hs;
  if (!contentType.empty()) hs.emplace_back("Content-Type", contentType);
  // The uploads parameter has no value; its presence is what makes this POST open an upload.
  auto doc = impl_->callXml(ctx, "CreateMultipartUpload", "POST", bucket, key, {{"uploads", ""}}, hs);
  if (!doc) return fail(mapErr(doc.error()));
  return doc->childText("UploadId");
}

Result<std::string> S3::PresignPart(const Context&, const std::string& bucket, const std::string& key,
                                    const std::string& uploadID, std::int32_t number, Duration validity) {
  // The part number and upload ID are in the signed query, so each URL serves one part of one
  // upload.
  return impl_->presign("PUT", bucket, key, {{"partNumber", std::to_string(number)}, {"uploadId", uploadID}}, {},
                        validity);
}

Result<ObjectInfo> S3::CompleteMultipart(const Context& ctx, const std::string& bucket, const std::string& key,
                                         const std::string& uploadID, const std::vector<Part>& parts) {
  std::string body = "<CompleteMultipartUpload xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">";
  // ETags usually come with their quotes, which would go into the XML raw without this. The
  // ampersand is replaced character by character, so entities written here are not escaped twice.
  auto escape = [](const std::string& s) {
    std::string out;
    for (char c : s) {
      switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        default: out.push_back(c);
      }
    }
    return out;
  };
  // Parts are written in the order given; S3 expects ascending part numbers, so the caller has to
  // supply them that way.
  for (const auto& p : parts) {
    body += "<Part><ETag>" + escape(p.ETag) + "</ETag><PartNumber>" + std::to_string(p.Number) + "</PartNumber></Part>";
  }
  body += "</CompleteMultipartUpload>";
  auto doc = impl_->callXml(ctx, "CompleteMultipartUpload", "POST", bucket, key, {{"uploadId", uploadID}},
                            {{"Content-Type", "application/xml"}}, Payload::of(std::move(body)));
  if (!doc) return fail(mapErr(doc.error()));
  if (auto st = errorInBody("CompleteMultipartUpload", *doc); !st) return fail(mapErr(st.error()));
  // The returned size, type and date come from the finished object through a separate request.
  return Head(ctx, bucket, key);
}

Status S3::AbortMultipart(const Context& ctx, const std::string& bucket, const std::string& key,
                          const std::string& uploadID) {
  auto a = impl_->call(ctx, "AbortMultipartUpload", "DELETE", bucket, key, {{"uploadId", uploadID}}, {});
  if (!a) return fail(mapErr(a.error()));
  return {};
}

Result<ObjectInfo> S3::Copy(const Context& ctx, const std::string& bucket, const std::string& source,
                            const std::string& dest) {
  // The ETag and size found here fix the version to copy; the copy requests below carry that ETag
  // as a condition, so a source replaced meanwhile makes them fail.
  auto src = Head(ctx, bucket, source);
  if (!src) return fail(src.error());
  std::string copySource = gotext::pathEscape(bucket + "/" + source);
  const ClientOptions& o = impl_->opts;
  // Up to this limit the store copies the object in one request; larger sources go through the
  // multipart way below.
  if (src->Size <= o.singleCopyLimit) {
    auto doc = impl_->callXml(ctx, "CopyObject", "PUT", bucket, dest, {},
                              {{"x-amz-copy-source", copySource}, {"x-amz-copy-source-if-match", src->ETag}});
    if (!doc) return fail(mapErr(doc.error()));
    if (auto st = errorInBody("CopyObject", *doc); !st) return fail(mapErr(st.error()));
    return Head(ctx, bucket, dest);
  }
  // The upload creates a new object, so the source's content type is passed on explicitly; the
  // single copy sends none.
  auto upload = CreateMultipart(ctx, bucket, dest, src->ContentType);
  if (!upload) return fail(upload.error());
  // Every way out but completion aborts the upload, even after the caller
  // gave up, so no parts are left behind to be billed.
  auto abort = [&] {
    auto [actx, cancel] = withTimeout(Context::background(), *o.waitClock, std::chrono::seconds(60));
    (void)AbortMultipart(actx, bucket, dest, *upload);
    cancel();
  };
  std::vector<Part> parts;
  // Advances by copyPartSize, which must be positive. A size of 25 with parts of 10 gives the
  // ranges 0-9, 10-19 and 20-24, as the ends are inclusive.
  for (std::int64_t start = 0; start < src->Size; start += o.copyPartSize) {
    // Checked before each part, so with a limit of 3 a source needing a fourth part is given up
    // after three were copied.
    if (static_cast<int>(parts.size()) >= o.maxCopyParts) {
      abort();
      return fail(newError("object exceeds multipart copy limit"));
    }
    std::int64_t end = std::min(src->Size, start + o.copyPartSize) - 1;
    auto number = static_cast<std::int32_t>(parts.size() + 1);
    auto doc = impl_->callXml(ctx, "UploadPartCopy", "PUT", bucket, dest,
                              {{"partNumber", std::to_string(number)}, {"uploadId", *upload}},
                              {{"x-amz-copy-source", copySource},
                               {"x-amz-copy-source-if-match", src->ETag},
                               {"x-amz-copy-source-range", fmt::format("bytes={}-{}", start, end)}});
    if (!doc) {
      abort();
      return fail(mapErr(doc.error()));
    }
    // A part copy can also fail inside a 200 answer; without this check an empty ETag would enter
    // the list of parts.
    if (auto st = errorInBody("UploadPartCopy", *doc); !st) {
      abort();
      return fail(mapErr(st.error()));
    }
    // Number and ETag together identify the part when the upload is completed; the numbers start
    // at 1 and follow the ranges.
    parts.push_back(Part{number, doc->childText("ETag")});
  }
  // Looks at the source once more before completing, so a source that changed or vanished during
  // the copy ends in an abort instead of a finished object.
  auto again = Head(ctx, bucket, source);
  if (!again) {
    abort();
    return fail(again.error());
  }
  if (again->ETag != src->ETag || again->Size != src->Size) {
    abort();
    return fail(ErrPrecondition());
  }
  auto done = CompleteMultipart(ctx, bucket, dest, *upload, parts);
  if (!done) abort();
  return done;
}

}  // namespace kelvo::objstore
