#include "internal/workspaces/sshcli/proxy.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "internal/base/clock.h"
#include "internal/base/strings.h"
#include "internal/gotext/gotext.h"
#include "internal/json/nlohmann.h"

namespace kelvo::sshcli {
namespace {

constexpr std::size_t kChunk = 32 * 1024;
constexpr Duration kDefaultRetry = std::chrono::seconds(2);

// A member of a JSON object as Go's decoder finds it: the exact key, else
// one that equals it ignoring case.
const nlohmann::json* member(const nlohmann::json& obj, std::string_view key) {
  if (auto it = obj.find(key); it != obj.end()) return &*it;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (asciiLower(it.key()) == key) return &*it;
  }
  return nullptr;
}

// A string member into out; false when the member is there and neither a
// string nor null (the body then does not decode as a refusal).
bool stringMember(const nlohmann::json& obj, std::string_view key, std::string& out) {
  const nlohmann::json* v = member(obj, key);
  if (v == nullptr || v->is_null()) return true;
  if (!v->is_string()) return false;
  out = v->get<std::string>();
  return true;
}

struct refusalBody {
  std::string code, reason, message, errorCode, errorMessage;
};

std::optional<refusalBody> decodeRefusal(std::string_view body) {
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  refusalBody r;
  if (const auto* code = member(j, "code"); code != nullptr && code->is_string()) r.code = code->get<std::string>();
  if (!stringMember(j, "reason", r.reason) || !stringMember(j, "message", r.message)) return std::nullopt;
  if (const auto* e = member(j, "error"); e != nullptr && !e->is_null()) {
    if (!e->is_object()) return std::nullopt;
    if (!stringMember(*e, "code", r.errorCode) || !stringMember(*e, "message", r.errorMessage)) return std::nullopt;
  }
  return r;
}

// The notice's message: one trailing full stop removed.
std::string startingMessage(std::string m) {
  if (!m.empty() && m.back() == '.') m.pop_back();
  return m;
}

Error notStarted(Duration limit) {
  return errorf("workspace did not start within {}", gotext::formatDuration(limit));
}

// The close codes of the gateway, for errors that are closes.
Status mapClose(const Status& st) {
  if (st) return st;
  const auto* ce = st.error().as<ws::CloseError>();
  if (ce == nullptr) return st;
  switch (ce->code()) {
    case ws::kCloseNormal:
    case ws::kCloseGoingAway:
    case ws::kCloseNoStatus:
      return {};
    case 4401:
      return fail(newError("the credential expired: run `kelvo login` and reconnect"));
    case 4429:
      return fail(newError("the organization is over its egress quota; reconnecting fails until the quota resets"));
    default:
      return st;
  }
}

// OpenSSH writes each packet whole and keeps what its ProxyCommand's pipe
// does not take in buffers that it grows, moves and shrinks again; with the
// room of half its channel window in the pipe, its writes go through while
// the proxy sends what it read before. Pipes only, and never smaller: a
// refusal (the user's pipe quota) leaves the pipe as it was.
void roomyPipe(int fd) {
#ifdef F_SETPIPE_SZ
  constexpr int kPipeRoom = 1 << 20;
  struct stat st{};
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) return;
  if (::fcntl(fd, F_GETPIPE_SZ) < kPipeRoom) (void)::fcntl(fd, F_SETPIPE_SZ, kPipeRoom);
#else
  (void)fd;
#endif
}

// What the two copy tasks report, once each, and what the waiter watches.
struct Reports {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Status> received;
  std::optional<Status> sent;  // success: the end of input
  bool ctxDone = false;
  bool closeWaitOver = false;

  void set(std::optional<Status>& slot, Status st) {
    {
      std::lock_guard lk(mu);
      if (!slot) slot = std::move(st);
    }
    cv.notify_all();
  }
  void flag(bool& b) {
    {
      std::lock_guard lk(mu);
      b = true;
    }
    cv.notify_all();
  }
};

Result<std::shared_ptr<ws::Conn>> dialGateway(const Proxy& p, Clock& clock, const Context& ctx,
                                              const std::string& gateway, const std::string& token) {
  const Duration limit = p.Timeout == Duration::zero() ? kConnectLimit : p.Timeout;
  const TimePoint deadline = clock.now() + limit;
  // The limit holds for the waits; the connection itself is bound to ctx
  // alone, since a connected session has no time limit.
  auto [waitCtx, cancelWait] = withDeadline(ctx, clock, deadline);
  struct release {
    CancelFunc& f;
    ~release() { f(); }
  } releaseWait{cancelWait};

  ws::DialOptions o = p.Dialer.value_or(ws::DialOptions{});
  o.header = transport::Header{};
  o.header.set("Authorization", "Bearer " + token);
  o.protocols.clear();
  o.maxErrorBody = kMaxRefusalBody;
  if (!o.clock) o.clock = p.Clock;
  const Duration handshake = o.handshakeTimeout;

  bool waited = false;
  for (;;) {
    ws::DialOptions attempt = o;
    Duration left = deadline - clock.now();
    if (left <= Duration::zero()) return fail(notStarted(limit));
    attempt.handshakeTimeout = std::min(handshake, left);
    auto conn = ws::dial(ctx, gateway, std::move(attempt));
    if (conn) {
      if (waited && p.Status != nullptr) (void)p.Status->write("ready.\n");
      return std::shared_ptr<ws::Conn>(std::move(*conn));
    }
    const auto* answer = conn.error().as<ws::DialError>();
    if (answer == nullptr) {
      if (ctx.done() || clock.now() >= deadline) return fail(notStarted(limit));
      return fail(conn.error());
    }
    APIError refusal = readRefusal(*answer);
    if (refusal.Status != 503) return fail(Error(std::make_shared<APIError>(std::move(refusal))));
    if (!waited && p.Status != nullptr) {
      (void)p.Status->write("kelvo: " + startingMessage(refusal.Message) + "; waiting... ");
    }
    waited = true;
    Duration wait = retryAfter(answer->header());
    bool slept = p.Sleep ? static_cast<bool>(p.Sleep(waitCtx, wait)) : clock.sleep(waitCtx, wait);
    if (!slept || waitCtx.done()) return fail(notStarted(limit));
  }
}

}  // namespace

Duration retryAfter(const transport::Header& header) {
  const std::string value = header.get("Retry-After");
  std::string_view digits = trimSpace(value);
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return kDefaultRetry;
  }
  std::int64_t n = 0;
  for (char c : digits) {
    n = n * 10 + (c - '0');
    if (n > 30) break;  // more than the cap is the cap, however many digits follow
  }
  if (negative) return n == 0 ? Duration::zero() : kDefaultRetry;
  return std::min<Duration>(std::chrono::seconds(n), kMaxRetryAfter);
}

APIError readRefusal(const ws::DialError& answer) {
  std::string_view body = answer.body();
  if (body.size() > kMaxRefusalBody) body = body.substr(0, kMaxRefusalBody);
  std::string code, message;
  if (auto r = decodeRefusal(body)) {
    code = !r->reason.empty() ? r->reason : r->code;
    message = r->message;
    if (!r->errorCode.empty()) code = r->errorCode;
    if (!r->errorMessage.empty()) message = r->errorMessage;
  } else {
    message = std::string(trimSpace(body));
  }
  if (message.empty()) {
    std::string reason = answer.reason().empty() ? transport::statusText(answer.status()) : answer.reason();
    message = fmt::format("gateway answered {} {}", answer.status(), reason);
  }
  return APIError(answer.status(), std::move(code), std::move(message));
}

Status Proxy::Run(const Context& ctx, const std::string& gateway, const std::string& token,
                  std::shared_ptr<Reader> input, std::shared_ptr<Writer> output) const {
  std::shared_ptr<kelvo::Clock> clock = Clock ? Clock : realClock();
  auto dialed = dialGateway(*this, *clock, ctx, gateway, token);
  if (!dialed) return fail(dialed.error());
  std::shared_ptr<ws::Conn> conn = std::move(*dialed);
  struct closeOnReturn {
    ws::Conn& c;
    ~closeOnReturn() { c.abort(); }
  } closer{*conn};

  roomyPipe(input->fd());
  roomyPipe(output->fd());

  auto reports = std::make_shared<Reports>();
  auto unwatch = ctx.afterFunc([reports] { reports->flag(reports->ctxDone); });

  // The only reader of the connection. It ends when the connection does.
  std::thread([conn, output, reports] {
    for (;;) {
      auto m = conn->read();
      if (!m) return reports->set(reports->received, fail(m.error()));
      if (!m->binary) continue;
      if (auto st = output->write(m->data); !st) return reports->set(reports->received, st);
    }
  }).detach();

  // The only writer. Blocked on input, it holds what it uses until the
  // input ends or the process does.
  std::thread([conn, input, reports] {
    std::array<char, kChunk> buf;
    for (;;) {
      auto n = input->read(buf.data(), buf.size());
      if (n && *n > 0) {
        if (auto st = conn->writeBinary(std::string_view(buf.data(), *n)); !st) {
          return reports->set(reports->sent, st);
        }
        continue;
      }
      // Reported before the close goes out: a gateway that never answers
      // it must not hold up the 5 s wait.
      reports->set(reports->sent, n ? kelvo::Status{} : kelvo::Status(fail(n.error())));
      (void)conn->close(ws::kCloseNormal);
      return;
    }
  }).detach();

  std::unique_lock lk(reports->mu);
  reports->cv.wait(lk, [&] { return reports->ctxDone || reports->received || reports->sent; });
  kelvo::Status result;
  if (reports->ctxDone) {
    result = fail(ctx.cause().value_or(canceledError()));
  } else if (reports->received) {
    result = mapClose(*reports->received);
  } else if (!*reports->sent) {
    // A send refused because the gateway closed carries that close.
    result = mapClose(*reports->sent);
  } else {
    lk.unlock();
    auto timer = clock->afterFunc(kCloseWait, [reports] { reports->flag(reports->closeWaitOver); });
    lk.lock();
    reports->cv.wait(lk, [&] { return reports->ctxDone || reports->received || reports->closeWaitOver; });
    timer->stop();
    if (reports->received) {
      result = mapClose(*reports->received);
    } else if (reports->ctxDone) {
      result = fail(ctx.cause().value_or(canceledError()));
    }
  }
  lk.unlock();
  unwatch();
  return result;
}

}  // namespace kelvo::sshcli
