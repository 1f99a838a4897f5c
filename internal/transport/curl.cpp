// The real client on libcurl. libcurl and its tree of libraries (TLS, HTTP/2,
// IDN, ...) are loaded at the first request, not at start: most commands of a
// command line never make one, and the dynamic loader's work for that tree
// would otherwise be most of their run time.
#include <curl/curl.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "internal/base/dynlib.h"
#include "internal/base/strings.h"
#include "internal/gotext/gotext.h"
#include "internal/transport/redirects.h"
#include "internal/transport/system.h"
#include "internal/transport/transport.h"
#include "internal/transport/urlparts.h"

namespace kelvo::transport {

namespace {

// The entry points of libcurl the transport uses.
struct CurlLib {
  decltype(&::curl_global_init) global_init;
  decltype(&::curl_share_init) share_init;
  decltype(&::curl_share_setopt) share_setopt;
  decltype(&::curl_share_cleanup) share_cleanup;
  decltype(&::curl_multi_init) multi_init;
  decltype(&::curl_multi_cleanup) multi_cleanup;
  decltype(&::curl_multi_add_handle) multi_add_handle;
  decltype(&::curl_multi_remove_handle) multi_remove_handle;
  decltype(&::curl_multi_perform) multi_perform;
  decltype(&::curl_multi_poll) multi_poll;
  decltype(&::curl_multi_wakeup) multi_wakeup;
  decltype(&::curl_multi_info_read) multi_info_read;
  decltype(&::curl_multi_strerror) multi_strerror;
  decltype(&::curl_easy_init) easy_init;
  decltype(&::curl_easy_cleanup) easy_cleanup;
  decltype(&::curl_easy_setopt) easy_setopt;
  decltype(&::curl_easy_getinfo) easy_getinfo;
  decltype(&::curl_easy_pause) easy_pause;
  decltype(&::curl_easy_strerror) easy_strerror;
  decltype(&::curl_slist_append) slist_append;
  decltype(&::curl_slist_free_all) slist_free_all;
};

Status bindCurl(SharedLibrary& so, CurlLib& lib) {
  so.bind("curl_global_init", lib.global_init)
      .bind("curl_share_init", lib.share_init)
      .bind("curl_share_setopt", lib.share_setopt)
      .bind("curl_share_cleanup", lib.share_cleanup)
      .bind("curl_multi_init", lib.multi_init)
      .bind("curl_multi_cleanup", lib.multi_cleanup)
      .bind("curl_multi_add_handle", lib.multi_add_handle)
      .bind("curl_multi_remove_handle", lib.multi_remove_handle)
      .bind("curl_multi_perform", lib.multi_perform)
      .bind("curl_multi_poll", lib.multi_poll)
      .bind("curl_multi_wakeup", lib.multi_wakeup)
      .bind("curl_multi_info_read", lib.multi_info_read)
      .bind("curl_multi_strerror", lib.multi_strerror)
      .bind("curl_easy_init", lib.easy_init)
      .bind("curl_easy_cleanup", lib.easy_cleanup)
      .bind("curl_easy_setopt", lib.easy_setopt)
      .bind("curl_easy_getinfo", lib.easy_getinfo)
      .bind("curl_easy_pause", lib.easy_pause)
      .bind("curl_easy_strerror", lib.easy_strerror)
      .bind("curl_slist_append", lib.slist_append)
      .bind("curl_slist_free_all", lib.slist_free_all);
  if (auto st = so.status(); !st) return st;
  if (CURLcode rc = lib.global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
    return fail(so.failure(fmt::format("did not start: {}", lib.easy_strerror(rc))));
  }
  return {};
}

// Each library is opened once per process; its outcome is kept.
Result<const CurlLib*> loadCurl(const std::string& soname) {
  return loadLibrary<CurlLib>(soname, "HTTP", bindCurl);
}

Error causeOf(const Context& ctx) {
  if (auto c = ctx.cause()) return *c;
  return canceledError();
}

std::string envOr(const std::string& given, const char* name) {
  if (!given.empty()) return given;
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

// DNS answers and TLS sessions shared by the exchanges of one transport.
// Connections are not shared this way (libcurl's shared connection cache is
// unsafe between threads); idle multi handles keep theirs instead.
class Share {
 public:
  explicit Share(const CurlLib& lib) : lib_(lib) {
    sh_ = lib_.share_init();
    lib_.share_setopt(sh_, CURLSHOPT_LOCKFUNC, &Share::lock);
    lib_.share_setopt(sh_, CURLSHOPT_UNLOCKFUNC, &Share::unlock);
    lib_.share_setopt(sh_, CURLSHOPT_USERDATA, this);
    lib_.share_setopt(sh_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    lib_.share_setopt(sh_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  ~Share() { lib_.share_cleanup(sh_); }
  Share(const Share&) = delete;
  Share& operator=(const Share&) = delete;
  CURLSH* get() const { return sh_; }

 private:
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* p) {
    static_cast<Share*>(p)->mu_[static_cast<int>(data) % kLocks].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* p) {
    static_cast<Share*>(p)->mu_[static_cast<int>(data) % kLocks].unlock();
  }
  static constexpr int kLocks = 16;
  const CurlLib& lib_;
  CURLSH* sh_;
  std::mutex mu_[kLocks];
};

// Multi handles of finished exchanges with their open connections, so the
// next request of the transport can reuse one; each is used by one
// exchange at a time.
class MultiPool {
 public:
  MultiPool(const CurlLib& lib, std::size_t maxIdle) : lib_(lib), maxIdle_(maxIdle) {}
  ~MultiPool() {
    for (CURLM* m : idle_) lib_.multi_cleanup(m);
  }
  CURLM* take() {
    std::lock_guard lk(mu_);
    if (idle_.empty()) return lib_.multi_init();
    CURLM* m = idle_.back();
    idle_.pop_back();
    return m;
  }
  void give(CURLM* m) {
    {
      std::lock_guard lk(mu_);
      if (idle_.size() < maxIdle_) {
        idle_.push_back(m);
        return;
      }
    }
    lib_.multi_cleanup(m);
  }
  const CurlLib& lib() const { return lib_; }

 private:
  const CurlLib& lib_;
  std::size_t maxIdle_;
  std::mutex mu_;
  std::vector<CURLM*> idle_;
};

// The multi handle a context's end wakes; cleared before the handle goes.
struct Wake {
  std::mutex mu;
  CURLM* multi = nullptr;
  decltype(&::curl_multi_wakeup) wakeup = nullptr;
};

// One request on the wire: its own multi handle, driven by whichever thread
// waits for headers or reads the body.
class Exchange {
 public:
  Exchange(const Context& ctx, const CurlOptions& o, std::shared_ptr<Share> share, std::shared_ptr<MultiPool> pool)
      : lib(pool->lib()), share_(std::move(share)), pool_(std::move(pool)), ctx_(ctx), limit_(o.bufferLimit),
        handshakeLimit_(o.tlsHandshakeTimeout), headerLimit_(o.responseHeaderTimeout), guard_(o.dialGuard) {
    multi = pool_->take();
    easy = lib.easy_init();
    errbuf[0] = '\0';
    wake_ = std::make_shared<Wake>();
    wake_->multi = multi;
    wake_->wakeup = lib.multi_wakeup;
    stopWake_ = ctx_.afterFunc([w = wake_] {
      std::lock_guard lk(w->mu);
      if (w->multi != nullptr) w->wakeup(w->multi);
    });
  }
  ~Exchange() {
    stopWake_();
    {
      std::lock_guard lk(wake_->mu);
      wake_->multi = nullptr;
    }
    if (added_) lib.multi_remove_handle(multi, easy);
    lib.easy_cleanup(easy);
    // Only a transfer that ended cleanly leaves a connection worth keeping.
    if (done && result == CURLE_OK) {
      pool_->give(multi);
    } else {
      lib.multi_cleanup(multi);
    }
    lib.slist_free_all(headers);
  }
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  void start() {
    lib.multi_add_handle(multi, easy);
    added_ = true;
  }

  // Runs the transfer until enough() holds, the transfer ends, the context
  // ends (then the context's cause) or a TLS handshake outlasts its limit.
  template <class Pred>
  Status drive(Pred enough) {
    for (;;) {
      if (ctx_.done()) return fail(causeOf(ctx_));
      if (enough() || done) return {};
      int running = 0;
      CURLMcode mc = lib.multi_perform(multi, &running);
      if (mc != CURLM_OK) return fail(errorf("{}", lib.multi_strerror(mc)));
      int left = 0;
      while (CURLMsg* m = lib.multi_info_read(multi, &left)) {
        if (m->msg == CURLMSG_DONE) {
          done = true;
          result = m->data.result;
        }
      }
      if (enough() || done) return {};
      int waitMs = 1000;
      if (auto left = handshakeLeft()) {
        if (*left <= Duration::zero()) return fail(newError("net/http: TLS handshake timeout"));
        auto ms = std::chrono::ceil<std::chrono::milliseconds>(*left).count();
        waitMs = static_cast<int>(std::min<decltype(ms)>(waitMs, ms));
      }
      if (auto left = headerWaitLeft()) {
        if (*left <= Duration::zero()) return fail(newError("net/http: timeout awaiting response headers"));
        auto ms = std::chrono::ceil<std::chrono::milliseconds>(*left).count();
        waitMs = static_cast<int>(std::min<decltype(ms)>(waitMs, ms));
      }
      lib.multi_poll(multi, nullptr, 0, waitMs, nullptr);
    }
  }

  // libcurl calls this as it sets up a TLS session, just before the
  // handshake; a reused connection has none.
  static CURLcode onTLSStart(CURL*, void*, void* ud) {
    static_cast<Exchange*>(ud)->handshakeStart_ = std::chrono::steady_clock::now();
    return CURLE_OK;
  }

  // libcurl calls this for every connection it opens: the guard sees the
  // address about to be dialled before the socket exists.
  static curl_socket_t onOpenSocket(void* ud, curlsocktype, curl_sockaddr* a) {
    auto* ex = static_cast<Exchange*>(ud);
    if (ex->guard_) {
      if (auto st = ex->guard_(sys::dialTarget(*a)); !st) {
        if (!ex->guardError) ex->guardError = st.error();
        return CURL_SOCKET_BAD;
      }
    }
    return sys::openSocket(*a);
  }
  bool guarded() const { return static_cast<bool>(guard_); }

  std::size_t buffered() const { return buf.size() - pos; }
  Duration handshakeLimit() const { return handshakeLimit_; }
  const Context& ctx() const { return ctx_; }

  static size_t onHeader(char* p, size_t size, size_t n, void* ud) {
    auto* ex = static_cast<Exchange*>(ud);
    std::string_view line(p, size * n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.rfind("HTTP/", 0) == 0) {
      auto sp = line.find(' ');
      ex->status = sp == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
      ex->header = Header();
      ex->headersDone = false;
      ex->holdsBack = false;
    } else if (line.empty()) {
      if (ex->status >= 200 || ex->status == 101) {
        ex->headersDone = true;
        // An answer longer than the buffer limit cannot wait whole in the
        // buffer anyway: before a reader asks, only its first piece is kept.
        std::string length = ex->header.get("Content-Length");
        char* end = nullptr;
        unsigned long long n = length.empty() ? 0 : std::strtoull(length.c_str(), &end, 10);
        ex->holdsBack = end != nullptr && *end == '\0' && n > ex->limit_;
      }
    } else if (line.front() == ' ' || line.front() == '\t') {
      // An obsolete folded continuation of the previous field.
      if (!ex->header.fields().empty()) {
        auto last = ex->header.fields().back();
        ex->header.del(last.first);
        ex->header.add(last.first, last.second + " " + std::string(line.substr(1)));
      }
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
      ex->header.add(std::string(line.substr(0, colon)), std::string(value));
    }
    return size * n;
  }

  static size_t onWrite(char* p, size_t size, size_t n, void* ud) {
    auto* ex = static_cast<Exchange*>(ud);
    std::size_t len = size * n;
    // A reader waiting with room takes the bytes straight into its buffer:
    // a large answer is then copied once, into memory the reader chose.
    if (ex->target != nullptr && ex->buffered() == 0) {
      std::size_t k = std::min(len, ex->targetRoom);
      std::memcpy(ex->target, p, k);
      ex->target += k;
      ex->targetRoom -= k;
      ex->delivered += k;
      if (ex->targetRoom == 0) ex->target = nullptr;
      p += k;
      len -= k;
      if (len == 0) return size * n;
    }
    if (ex->buffered() >= ex->limit_ || (ex->holdsBack && ex->buffered() > 0)) {
      // Nothing of this piece may be taken, or libcurl hands it over again.
      if (len != size * n) {
        ex->buf.append(p, len);
        return size * n;
      }
      ex->paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    if (ex->pos == ex->buf.size()) {
      ex->buf.clear();
      ex->pos = 0;
    } else if (ex->pos >= ex->limit_) {
      ex->buf.erase(0, ex->pos);
      ex->pos = 0;
    }
    ex->buf.append(p, len);
    return size * n;
  }

  static size_t onRead(char* p, size_t size, size_t n, void* ud) {
    auto* ex = static_cast<Exchange*>(ud);
    auto got = ex->upload->read(p, size * n);
    if (!got) {
      ex->uploadError = got.error();
      return CURL_READFUNC_ABORT;
    }
    return *got;
  }

  const CurlLib& lib;
  CURLM* multi;
  CURL* easy;
  curl_slist* headers = nullptr;
  char errbuf[CURL_ERROR_SIZE];
  std::shared_ptr<Reader> upload;
  std::optional<Error> uploadError;
  // The first refusal of the dial guard.
  std::optional<Error> guardError;

  int status = 0;
  Header header;
  bool headersDone = false;
  bool holdsBack = false;
  bool done = false;
  CURLcode result = CURLE_OK;

  std::string buf;
  std::size_t pos = 0;
  bool paused = false;
  // Where a waiting reader wants the next bytes, the room left there, and
  // how many it has been given.
  char* target = nullptr;
  std::size_t targetRoom = 0;
  std::size_t delivered = 0;

 private:
  std::shared_ptr<Share> share_;  // outlives the easy handle that uses it
  std::shared_ptr<MultiPool> pool_;
  Context ctx_;
  std::size_t limit_;
  std::shared_ptr<Wake> wake_;
  std::function<bool()> stopWake_;
  bool added_ = false;
  Duration handshakeLimit_;
  std::optional<std::chrono::steady_clock::time_point> handshakeStart_;
  Duration headerLimit_;
  std::optional<std::chrono::steady_clock::time_point> headerWaitStart_;
  std::function<Status(const DialTarget&)> guard_;

  // The time left for the answer's headers once the request is under way
  // (libcurl is past connecting); none before, after the headers, or
  // without a limit.
  std::optional<Duration> headerWaitLeft() {
    if (headerLimit_ <= Duration::zero() || headersDone) return std::nullopt;
    if (!headerWaitStart_) {
      curl_off_t pretransfer = 0;
      if (lib.easy_getinfo(easy, CURLINFO_PRETRANSFER_TIME_T, &pretransfer) != CURLE_OK || pretransfer <= 0) {
        return std::nullopt;
      }
      headerWaitStart_ = std::chrono::steady_clock::now();
    }
    return headerLimit_ - (std::chrono::steady_clock::now() - *headerWaitStart_);
  }

  // The time left to a TLS handshake under way; none when no handshake has
  // started, it has completed, or there is no limit.
  std::optional<Duration> handshakeLeft() const {
    if (!handshakeStart_ || handshakeLimit_ <= Duration::zero()) return std::nullopt;
    curl_off_t appConnect = 0;
    if (lib.easy_getinfo(easy, CURLINFO_APPCONNECT_TIME_T, &appConnect) == CURLE_OK && appConnect > 0) {
      return std::nullopt;
    }
    return handshakeLimit_ - (std::chrono::steady_clock::now() - *handshakeStart_);
  }
};

Error describeFailure(Exchange& ex, const URLParts& u, bool inBody);

// The failure of an exchange in the words Go's transport uses, with the
// causes that tell how far it came.
Error exchangeError(Exchange& ex, const URLParts& u, bool inBody) {
  if (ex.ctx().done()) return causeOf(ex.ctx());
  if (ex.uploadError) return *ex.uploadError;
  if (ex.guardError && ex.result == CURLE_COULDNT_CONNECT) {
    return wrapWith(ex.guardError->what(), *ex.guardError, errDial());
  }
  Error e = describeFailure(ex, u, inBody);
  switch (ex.result) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
      return wrapWith(e.what(), errDial());
    case CURLE_OPERATION_TIMEDOUT: {
      curl_off_t pretransfer = 0;
      ex.lib.easy_getinfo(ex.easy, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
      return pretransfer <= 0 ? wrapWith(e.what(), errDial()) : e;
    }
    default:
      return e;
  }
}

Error describeFailure(Exchange& ex, const URLParts& u, bool inBody) {
  long osErrno = 0;
  ex.lib.easy_getinfo(ex.easy, CURLINFO_OS_ERRNO, &osErrno);
  std::string detail = ex.errbuf[0] != '\0' ? std::string(ex.errbuf) : ex.lib.easy_strerror(ex.result);
  switch (ex.result) {
    case CURLE_COULDNT_CONNECT: {
      char* ip = nullptr;
      ex.lib.easy_getinfo(ex.easy, CURLINFO_PRIMARY_IP, &ip);
      std::string addr = u.hostPort();
      if (ip != nullptr && *ip != '\0') {
        std::string s(ip);
        addr = (s.find(':') != std::string::npos ? "[" + s + "]" : s) + ":" + u.effectivePort();
      }
      return errorf("dial tcp {}: connect: {}", addr, osErrno != 0 ? sys::errorText(osErrno) : "connection refused");
    }
    case CURLE_COULDNT_RESOLVE_HOST:
      return errorf("dial tcp: lookup {}: no such host", u.host);
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
      if (osErrno != 0) return errorf("{}: {}", ex.result == CURLE_SEND_ERROR ? "write" : "read", sys::errorText(osErrno));
      return newError(lowerFirst(detail));
    case CURLE_GOT_NOTHING:
      return newError("EOF");
    case CURLE_PARTIAL_FILE:
      return newError(inBody ? "unexpected EOF" : "EOF");
    case CURLE_PEER_FAILED_VERIFICATION: {
      auto fault = CertificateFault::kOther;
      if (detail.find("issuer") != std::string::npos || detail.find("self") != std::string::npos) {
        fault = CertificateFault::kUnknownAuthority;
      } else if (detail.find("name") != std::string::npos) {
        fault = CertificateFault::kOtherHost;
      }
      return certificateError(fault, u.host, lowerFirst(detail));
    }
    case CURLE_SSL_CONNECT_ERROR:
      return errorf("tls: {}", lowerFirst(detail));
    case CURLE_OPERATION_TIMEDOUT:
      return errorf("dial tcp {}: i/o timeout", u.hostPort());
    default:
      return newError(lowerFirst(detail));
  }
}

class CurlBody final : public Reader {
 public:
  CurlBody(std::unique_ptr<Exchange> ex, URLParts u) : ex_(std::move(ex)), u_(std::move(u)) {}

  Result<std::size_t> read(char* out, std::size_t n) override {
    if (n == 0) return std::size_t{0};
    for (;;) {
      if (ex_->ctx().done()) return fail(causeOf(ex_->ctx()));
      if (ex_->buffered() > 0) {
        std::size_t k = std::min(n, ex_->buffered());
        std::memcpy(out, ex_->buf.data() + ex_->pos, k);
        ex_->pos += k;
        if (ex_->buffered() == 0 && ex_->paused) {
          ex_->paused = false;
          ex_->lib.easy_pause(ex_->easy, CURLPAUSE_CONT);
        }
        return k;
      }
      if (ex_->done) {
        if (ex_->result == CURLE_OK) return std::size_t{0};
        return fail(exchangeError(*ex_, u_, true));
      }
      ex_->target = out;
      ex_->targetRoom = n;
      ex_->delivered = 0;
      auto st = ex_->drive([&] { return ex_->delivered > 0 || ex_->buffered() > 0; });
      ex_->target = nullptr;
      ex_->targetRoom = 0;
      if (!st) return fail(st.error());
      if (ex_->delivered > 0) return ex_->delivered;
    }
  }

 private:
  std::unique_ptr<Exchange> ex_;
  URLParts u_;
};

bool sendsBody(const std::string& method) { return method == "POST" || method == "PUT" || method == "PATCH"; }

class CurlTransport final : public RoundTripper {
 public:
  CurlTransport(CurlOptions o, Redirects redirects) : o_(std::move(o)), redirects_(redirects) {
    if (!o_.proxy) o_.proxy = ProxyEnv::fromEnvironment();
    o_.caFile = envOr(o_.caFile, "SSL_CERT_FILE");
    o_.caDir = envOr(o_.caDir, "SSL_CERT_DIR");
  }

  Result<Response> roundTrip(Request& req) override {
    if (req.ctx.done()) return fail(causeOf(req.ctx));
    URLParts u;
    if (!splitURL(req.url, u)) {
      auto sep = req.url.find("://");
      return fail(errorf("unsupported protocol scheme \"{}\"", sep == std::string::npos ? "" : req.url.substr(0, sep)));
    }
    if (u.scheme != "http" && u.scheme != "https") return fail(errorf("unsupported protocol scheme \"{}\"", u.scheme));
    if (auto st = checkHeader(req.header); !st) return fail(st.error());
    auto lib = ready();
    if (!lib) return fail(wrapWith(lib.error().what(), errNotSent()));

    std::string url = req.url;
    std::string method = req.method.empty() ? "GET" : req.method;
    Header header = req.header;
    std::string body = req.body;
    std::shared_ptr<Reader> reader = req.bodyReader;
    int redirects = 0;
    for (;;) {
      auto ex = std::make_unique<Exchange>(req.ctx, o_, share_, pool_);
      auto proxy = proxyFor(url, *o_.proxy);
      if (!proxy) return fail(proxy.error());
      setup(*ex, url, method, header, body, reader, req.contentLength, *proxy);
      ex->start();
      auto st = ex->drive([&] { return ex->headersDone; });
      if (!st) return fail(st.error());
      if (!ex->headersDone) {
        if (ex->result == CURLE_OK) return fail(newError("EOF"));
        return fail(exchangeError(*ex, u, false));
      }
      int status = ex->status;
      if (o_.followRedirects && (status == 301 || status == 302 || status == 303 || status == 307 || status == 308)) {
        char* loc = nullptr;
        ex->lib.easy_getinfo(ex->easy, CURLINFO_REDIRECT_URL, &loc);
        URLParts next;
        bool keepsBody = status == 307 || status == 308;
        bool replayable = !reader || !keepsBody;
        bool parsed = loc != nullptr && *loc != '\0' && splitURL(loc, next);
        bool follow = false;
        if (parsed && redirects_ == Redirects::SameOrigin) {
          follow = next.sameOrigin(u);
        } else if (parsed && redirects_ == Redirects::Any) {
          follow = next.scheme == "http" || next.scheme == "https";
        }
        if (follow && replayable && !ex->header.get("Location").empty()) {
          if (++redirects >= 10) return fail(newError("stopped after 10 redirects"));
          URLParts from;
          if (splitURL(url, from) && !next.sameOrigin(from)) {
            header.del("Authorization");
            header.del("Cookie");
          }
          url = loc;
          if (!keepsBody) {
            if (method != "GET" && method != "HEAD") method = "GET";
            body.clear();
            reader.reset();
            header.del("Content-Type");
            header.del("Content-Length");
          }
          continue;
        }
      }
      Response resp;
      resp.status = status;
      resp.header = ex->header;
      resp.url = url;
      resp.body = std::make_shared<CurlBody>(std::move(ex), u);
      return resp;
    }
  }

 private:
  // The library and the transport's shared state, made at the first request.
  Result<const CurlLib*> ready() {
    std::call_once(ready_, [this] {
      loaded_ = loadCurl(o_.library);
      if (!*loaded_) return;
      share_ = std::make_shared<Share>(***loaded_);
      pool_ = std::make_shared<MultiPool>(***loaded_, o_.maxIdleConnections);
    });
    return *loaded_;
  }

  void setup(Exchange& ex, const std::string& url, const std::string& method, const Header& header,
             const std::string& body, const std::shared_ptr<Reader>& reader, std::int64_t contentLength,
             const std::string& proxy) {
    const CurlLib& c = ex.lib;
    CURL* e = ex.easy;
    c.easy_setopt(e, CURLOPT_URL, url.c_str());
    c.easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    c.easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    c.easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    // The path goes out as built, like Go's client: no squashing of "/../".
    c.easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
    c.easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    c.easy_setopt(e, CURLOPT_ERRORBUFFER, ex.errbuf);
    c.easy_setopt(e, CURLOPT_HEADERFUNCTION, &Exchange::onHeader);
    c.easy_setopt(e, CURLOPT_HEADERDATA, &ex);
    c.easy_setopt(e, CURLOPT_WRITEFUNCTION, &Exchange::onWrite);
    c.easy_setopt(e, CURLOPT_WRITEDATA, &ex);
    c.easy_setopt(e, CURLOPT_SHARE, share_->get());
    // Set even when empty: an empty proxy turns off libcurl's own reading
    // of the environment, whose rules differ from ours.
    c.easy_setopt(e, CURLOPT_PROXY, proxy.c_str());
    c.easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    c.easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    c.easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!o_.caPEM.empty()) {
      // The given authorities alone: no bundle file and no directory beside them.
      curl_blob blob{const_cast<char*>(o_.caPEM.data()), o_.caPEM.size(), CURL_BLOB_COPY};
      c.easy_setopt(e, CURLOPT_CAINFO, static_cast<char*>(nullptr));
      c.easy_setopt(e, CURLOPT_CAPATH, static_cast<char*>(nullptr));
      c.easy_setopt(e, CURLOPT_CAINFO_BLOB, &blob);
    } else {
      if (!o_.caFile.empty()) c.easy_setopt(e, CURLOPT_CAINFO, o_.caFile.c_str());
      if (!o_.caDir.empty()) c.easy_setopt(e, CURLOPT_CAPATH, o_.caDir.c_str());
      if (long native = sys::systemAuthorities(); native != 0) c.easy_setopt(e, CURLOPT_SSL_OPTIONS, native);
    }
    if (o_.tls12Minimum) c.easy_setopt(e, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    if (ex.guarded()) {
      c.easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &Exchange::onOpenSocket);
      c.easy_setopt(e, CURLOPT_OPENSOCKETDATA, &ex);
    }
    auto millis = [](Duration d) { return static_cast<long>(std::chrono::ceil<std::chrono::milliseconds>(d).count()); };
    if (o_.connectTimeout > Duration::zero()) c.easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, millis(o_.connectTimeout));
    if (o_.timeout > Duration::zero()) c.easy_setopt(e, CURLOPT_TIMEOUT_MS, millis(o_.timeout));
    if (o_.keepAlive > Duration::zero()) {
      long secs = std::max(1L, millis(o_.keepAlive) / 1000);
      c.easy_setopt(e, CURLOPT_TCP_KEEPIDLE, secs);
      c.easy_setopt(e, CURLOPT_TCP_KEEPINTVL, secs);
    }
    if (o_.idleConnectionTimeout > Duration::zero()) {
      c.easy_setopt(e, CURLOPT_MAXAGE_CONN, std::max(1L, millis(o_.idleConnectionTimeout) / 1000));
    }
    // Marks the start of each TLS handshake, which drive() bounds in time.
    if (ex.handshakeLimit() > Duration::zero()) {
      c.easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &Exchange::onTLSStart);
      c.easy_setopt(e, CURLOPT_SSL_CTX_DATA, &ex);
    }
    c.easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
    // libcurl sends a request again when a reused connection turns out to be
    // closed; that is only safe for requests that may be repeated (Go's rule:
    // the safe methods, or any request carrying an idempotency key). Others
    // go on a fresh connection, so they are never sent twice.
    bool replayable = method == "GET" || method == "HEAD" || method == "OPTIONS" || method == "TRACE" ||
                      header.has("Idempotency-Key") || header.has("X-Idempotency-Key");
    c.easy_setopt(e, CURLOPT_FRESH_CONNECT, replayable ? 0L : 1L);

    bool chunked = false;
    if (method == "HEAD") {
      c.easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else if (reader) {
      ex.upload = reader;
      c.easy_setopt(e, CURLOPT_POST, 1L);
      c.easy_setopt(e, CURLOPT_READFUNCTION, &Exchange::onRead);
      c.easy_setopt(e, CURLOPT_READDATA, &ex);
      c.easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(contentLength));
      chunked = contentLength < 0;
      if (method != "POST") c.easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
    } else if (!body.empty() || sendsBody(method)) {
      c.easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
      c.easy_setopt(e, CURLOPT_COPYPOSTFIELDS, body.c_str());
      if (method != "POST") c.easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
    } else if (method == "GET") {
      c.easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else {
      c.easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
    }

    for (const auto& [name, value] : header.fields()) {
      // "Name;" is libcurl's form for a field with an empty value.
      std::string line = value.empty() ? name + ";" : name + ": " + value;
      ex.headers = c.slist_append(ex.headers, line.c_str());
    }
    // libcurl adds fields of its own that Go's client does not send.
    if (!header.has("Accept")) ex.headers = c.slist_append(ex.headers, "Accept:");
    if (!header.has("Expect")) ex.headers = c.slist_append(ex.headers, "Expect:");
    if (!header.has("Content-Type")) ex.headers = c.slist_append(ex.headers, "Content-Type:");
    if (chunked && !header.has("Transfer-Encoding")) {
      ex.headers = c.slist_append(ex.headers, "Transfer-Encoding: chunked");
    }
    c.easy_setopt(e, CURLOPT_HTTPHEADER, ex.headers);
  }

  CurlOptions o_;
  Redirects redirects_;
  std::once_flag ready_;
  std::optional<Result<const CurlLib*>> loaded_;
  std::shared_ptr<Share> share_;
  std::shared_ptr<MultiPool> pool_;
};

}  // namespace

const Error& errDial() {
  static const Error e = newError("dial failed");
  return e;
}

const Error& errCertificateVerify() {
  static const Error e = newError("certificate verification failed");
  return e;
}

Error certificateError(CertificateFault fault, std::string_view host, std::string_view detail) {
  std::string why;
  switch (fault) {
    case CertificateFault::kUnknownAuthority:
      why = "x509: certificate signed by unknown authority";
      break;
    case CertificateFault::kOtherHost:
      why = fmt::format("x509: certificate is not valid for {}", host);
      break;
    case CertificateFault::kOther:
      why = detail;
      break;
  }
  return wrapWith("tls: failed to verify certificate: " + why, errCertificateVerify());
}

const Error& errNotSent() {
  static const Error e = newError("request not sent");
  return e;
}

RoundTripperPtr newCurlTransport(CurlOptions options) {
  return std::make_shared<CurlTransport>(std::move(options), Redirects::SameOrigin);
}

RoundTripperPtr newCurlTransport(CurlOptions options, Redirects redirects) {
  return std::make_shared<CurlTransport>(std::move(options), redirects);
}

}  // namespace kelvo::transport
