// The HTTP exchanges of one emulator connection: requests in, scripted
// faults, plain, streamed and watch answers out.
#include <charconv>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/chunk_encode.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "tests/platform/connection.h"
#include "tests/platform/tunnel_session.h"
#include "tests/platform/websocket_session.h"
#include "tests/platform/watch.h"

// GCC 12 takes the coroutine frames' recycling allocator (aligned_alloc
// under Asio's operator new) for a mismatch with its operator delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace kelvo::emulator {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using namespace net::experimental::awaitable_operators;

namespace {

// Awaited operations yield a tuple with the error code first instead of throwing, so a failed read
// or write comes back as a value. This also matters for the "||" races below: a failed read
// completes its side of the race rather than raising an exception.
constexpr auto kTuple = net::as_tuple(net::use_awaitable);

// The answer to a HEAD: the headers of the answer a GET would get, with
// the Content-Length the reply names (or the length of its body) and no
// body.
net::awaitable<bool> writeHead(AnyStream& s, unsigned version, bool keepAlive, const Reply& reply,
                               const std::string& rid) {
  // The body type is empty, so the reply's text cannot be sent by mistake; only its size is used,
  // for the length below.
  http::response<http::empty_body> res{static_cast<http::status>(reply.status), version};
  if (!reply.contentType.empty()) res.set(http::field::content_type, reply.contentType);
  res.set("X-Request-Id", rid);
  bool length = false;
  for (const auto& [k, v] : reply.headers) {
    res.set(k, v);
    // The name is compared without regard to case, since a reply may spell it "content-length".
    // Once it is seen, the size of the body must not overwrite it.
    length = length || equalFoldASCII(k, "Content-Length");
  }
  if (!length) res.content_length(reply.body.size());
  res.keep_alive(keepAlive);
  http::response_serializer<http::empty_body> sr{res};
  auto [ec, n] = co_await http::async_write_header(s, sr, kTuple);
  co_return !ec && keepAlive;
}

// Sends a reply whose body is complete. The result tells serveConnection whether another request
// may follow: false after a write error or when the request did not ask to keep the connection.
net::awaitable<bool> write(AnyStream& s, unsigned version, bool keepAlive, const Reply& reply,
                           const std::string& rid) {
  http::response<http::string_body> res{static_cast<http::status>(reply.status), version};
  if (!reply.contentType.empty()) res.set(http::field::content_type, reply.contentType);
  res.set("X-Request-Id", rid);
  for (const auto& [k, v] : reply.headers) res.set(k, v);
  res.body() = reply.body;
  res.keep_alive(keepAlive);
  // Must come after the body is assigned, because it derives the message's framing, such as
  // Content-Length, from the body's size.
  res.prepare_payload();
  auto [ec, n] = co_await http::async_write(s, res, kTuple);
  co_return !ec && keepAlive;
}

// Relays what a producer thread puts in the sink to the client as HTTP chunks. The thread and this
// coroutine meet only in the QueueSink: the thread queues parts and the wake ends the timer wait
// here. A normal end sends the last chunk and may keep the connection; an abort, a failed write or
// a shutdown returns false without it.
net::awaitable<bool> streamed(Server::Impl& impl, AnyStream& s, unsigned version, bool keepAlive,
                              const Reply& reply, const std::string& rid) {
  auto sink = std::make_shared<QueueSink>();
  auto waker = makeWaker(co_await net::this_coro::executor);
  // Set before the producer starts, so that its first output already has something to wake.
  sink->setWake(wakeOf(waker));
  impl.startStream(sink, reply.stream);

  http::response<http::empty_body> res{static_cast<http::status>(reply.status), version};
  if (!reply.contentType.empty()) res.set(http::field::content_type, reply.contentType);
  res.set("X-Request-Id", rid);
  for (const auto& [k, v] : reply.headers) res.set(k, v);
  res.chunked(true);
  res.keep_alive(keepAlive);
  http::response_serializer<http::empty_body> sr{res};
  auto [ec, n] = co_await http::async_write_header(s, sr, kTuple);
  bool ok = !ec;
  bool aborted = false;
  while (ok) {
    bool done = false;
    auto parts = sink->take(done, aborted);
    for (const auto& part : parts) {
      // In chunked coding a chunk of size zero means the end of the body, so an empty part must
      // not be written.
      if (part.empty()) continue;
      auto [wec, wn] = co_await net::async_write(s, http::make_chunk(net::buffer(part)), kTuple);
      if (wec) {
        ok = false;
        break;
      }
    }
    // Checked after the parts are written, so output queued before the producer ended or aborted
    // still reaches the client.
    if (!ok || aborted || done) break;
    if (impl.stopped) {
      ok = false;
      break;
    }
    // More may have been queued during the writes, so the sink is asked again; the wait begins
    // only after a take that returned nothing.
    if (!parts.empty()) continue;
    // Wait for more output, and notice a client that leaves meanwhile.
    waker->timer.expires_at(net::steady_timer::time_point::max());
    char byte;
    auto result = co_await (s.async_read_some(net::buffer(&byte, 1), kTuple) ||
                            waker->timer.async_wait(kTuple));
    // Index 0 means the read finished first, with an error or with a byte. Either ends the stream,
    // as no input is expected during the answer.
    if (result.index() == 0) ok = false;
  }
  // Runs on every way out of the loop, so a producer that asks gone() learns that its output has
  // no reader; then the wake callback, tied to this coroutine's timer, is dropped.
  sink->markGone();
  sink->setWake({});
  // Leaving out the last chunk lets the client tell a cut-off body from a complete one.
  if (!ok || aborted) co_return false;
  auto [lec, ln] = co_await net::async_write(s, http::make_chunk_last(), kTuple);
  co_return !lec && keepAlive;
}

// Sends the events of a watch as chunks until the watch finishes, its timeout passes, the server
// stops or a write fails. All but the failed write close the body properly with a last chunk.
net::awaitable<bool> watchStream(Server::Impl& impl, AnyStream& s, unsigned version,
                                 const Reply& reply, const std::string& rid) {
  auto watch = reply.watch;
  auto waker = makeWaker(co_await net::this_coro::executor);
  watch->setWake(wakeOf(waker));
  // Without a watchTimeout the deadline is the clock's greatest time, so the comparison in the
  // loop does not end the watch.
  auto deadline = net::steady_timer::time_point::max();
  if (reply.watchTimeout) deadline = net::steady_timer::clock_type::now() + *reply.watchTimeout;

  http::response<http::empty_body> res{http::status::ok, version};
  res.set(http::field::content_type, "application/json");
  res.set("X-Request-Id", rid);
  res.chunked(true);
  http::response_serializer<http::empty_body> sr{res};
  auto [ec, n] = co_await http::async_write_header(s, sr, kTuple);
  bool ok = !ec;
  while (ok) {
    bool finished = false;
    auto lines = watch->take(finished);
    for (const auto& line : lines) {
      auto [wec, wn] = co_await net::async_write(s, http::make_chunk(net::buffer(line)), kTuple);
      if (wec) {
        ok = false;
        break;
      }
    }
    if (!ok || finished || impl.stopped) break;
    if (net::steady_timer::clock_type::now() >= deadline) break;
    // A wake-up that came while the lines were written found no waiter:
    // look at the queue again before sleeping.
    if (!lines.empty()) continue;
    waker->timer.expires_at(deadline);
    // The result is ignored: whether a wake or the deadline ended the wait, the next round takes
    // the queue first and then checks the time, so lines that arrived just before the deadline are
    // still sent.
    co_await waker->timer.async_wait(kTuple);
  }
  watch->setWake({});
  impl.endWatch(watch);
  if (!ok) co_return false;
  auto [lec, ln] = co_await net::async_write(s, http::make_chunk_last(), kTuple);
  co_return !lec;
}

// Holds a request until it is released or the client leaves; false when
// the client left.
net::awaitable<bool> hold(Server::Impl& impl, AnyStream& s) {
  auto waker = makeWaker(co_await net::this_coro::executor);
  // The generation is taken once, and the loop compares against it, so a wake-up alone does not
  // let the request go on; holdReleased decides.
  std::uint64_t gen = impl.beginHold(wakeOf(waker));
  bool gone = false;
  for (;;) {
    if (impl.holdReleased(gen)) break;
    char byte;
    auto result = co_await (s.async_read_some(net::buffer(&byte, 1), kTuple) ||
                            waker->timer.async_wait(kTuple));
    if (result.index() == 0) {
      gone = true;  // the client closed (or sent more than it should)
      break;
    }
    waker->timer.expires_at(net::steady_timer::time_point::max());
  }
  // Pairs with beginHold on both ways out, and reports whether the client left.
  impl.endHold(gone);
  co_return !gone;
}

Request toRequest(const http::request<http::string_body>& raw) {
  Request req;
  req.method = std::string(raw.method_string());
  std::string target(raw.target());
  auto qpos = target.find('?');
  // Without a '?' qpos is npos and substr takes the whole target. The path is decoded and the
  // query stays raw: "/a%20b?x=%31" gives path "/a b" and query "x=%31".
  req.path = percentDecode(target.substr(0, qpos), false);
  if (qpos != std::string::npos) req.query = target.substr(qpos + 1);
  for (const auto& f : raw) {
    std::string name(f.name_string());
    std::string value(f.value());
    if (equalFoldASCII(name, "Authorization")) {
      auto blank = value.find(' ');
      // Keeps the scheme and hides the credential: "Bearer abc" becomes "Bearer <redacted>", and a
      // value without a blank becomes "<redacted>" alone.
      value = (blank == std::string::npos ? std::string() : value.substr(0, blank + 1)) + "<redacted>";
    }
    req.headers.push_back({name, value});
  }
  req.body = raw.body();
  return req;
}

net::awaitable<bool> serve(Server::Impl& impl, AnyStream& s, http::request<http::string_body>& raw,
                           beast::flat_buffer& buffer) {
  Request req = toRequest(raw);
  // The header is passed from the raw message because req.headers holds only the redacted value.
  // req.authorization is filled in after this call, so it is still unset in the request that admit
  // journals.
  Admission admission = impl.admit(req, std::string(raw[http::field::authorization]));
  req.authorization = std::string(raw[http::field::authorization]);
  const std::string& rid = admission.requestId;
  bool keepAlive = raw.keep_alive();
  unsigned version = raw.version();

  // Respond, Oversized and Drop end the exchange here, while Delay and Hold only postpone it and
  // fall through to the normal answer.
  if (const auto& fault = admission.fault) {
    switch (fault->action) {
      case Fault::Action::Respond: {
        Reply r;
        r.status = fault->status;
        r.contentType = fault->contentType;
        r.body = fault->body;
        r.headers = fault->headers;
        co_return co_await write(s, version, keepAlive, r, rid);
      }
      case Fault::Action::Oversized:
        co_return co_await write(s, version, keepAlive, Server::Impl::oversized(*fault), rid);
      case Fault::Action::Drop:
        co_return false;
      case Fault::Action::Delay: {
        net::steady_timer t(co_await net::this_coro::executor, fault->delay);
        co_await t.async_wait(kTuple);
        break;
      }
      case Fault::Action::Hold:
        if (!co_await hold(impl, s)) co_return false;
        break;
    }
  }

  // The answer is computed on another executor while this coroutine is suspended. The lambda may
  // borrow req and admission because their frame stays alive until the spawned coroutine has
  // finished.
  Reply reply = co_await net::co_spawn(
      answerExecutor(impl), [&]() -> net::awaitable<Reply> { co_return impl.answer(req, admission); },
      net::use_awaitable);
  // The first kind that is set decides who takes over the connection; tunnel, bridge and WebSocket
  // also get the buffer, which may hold bytes the client sent after the request.
  if (!reply.tunnel.empty()) co_return co_await serveTunnel(s, raw, buffer, reply.tunnel, rid);
  if (!reply.bridge.empty()) co_return co_await serveBridge(impl, s, raw, buffer, reply.bridge, rid);
  if (reply.webSocket) co_return co_await serveWebSocket(impl, s, raw, buffer, reply, rid);
  if (reply.watch) co_return co_await watchStream(impl, s, version, reply, rid);
  if (reply.stream) co_return co_await streamed(impl, s, version, keepAlive, reply, rid);
  if (raw.method() == http::verb::head) co_return co_await writeHead(s, version, keepAlive, reply, rid);
  co_return co_await write(s, version, keepAlive, reply, rid);
}

// A request whose body is over the limit: the 413 Status goes out at once,
// then the rest of the body is read and dropped until the client has sent
// it or gives up, so that the client reads the answer instead of a reset
// connection. The connection ends afterwards.
net::awaitable<void> tooLarge(Server::Impl& impl, AnyStream& s, const http::request_parser<http::string_body>& parser,
                              beast::flat_buffer& buffer) {
  const auto& head = parser.get();
  Request req;
  req.method = std::string(head.method_string());
  std::string target(head.target());
  auto qpos = target.find('?');
  req.path = percentDecode(target.substr(0, qpos), false);
  if (qpos != std::string::npos) req.query = target.substr(qpos + 1);
  std::string rid = impl.record(req);
  Reply reply;
  reply.status = 413;
  reply.body = statusBody(413, "RequestEntityTooLarge",
                          "Request entity too large: limit is " + std::to_string(impl.opts.maxBody),
                          StatusExtras{.fix = "send a smaller body", .requestId = rid});
  reply.headers.push_back({"Connection", "close"});
  co_await write(s, head.version(), false, reply, rid);
  // The greatest value stands for an unknown length, as with a chunked body; the reading below
  // then ends by a closed connection, an error or the deadline.
  std::uint64_t left = std::numeric_limits<std::uint64_t>::max();
  // A declared length over the limit fails the read before the parser calls
  // its header done: the length is then the header's own.
  if (parser.is_header_done()) {
    if (auto declared = parser.content_length_remaining()) left = *declared;
  } else if (auto cl = head.find(http::field::content_length); cl != head.end()) {
    std::uint64_t declared = 0;
    auto text = cl->value();
    if (std::from_chars(text.data(), text.data() + text.size(), declared).ec == std::errc()) left = declared;
  }
  // Buffered bytes count as already read. The min keeps the unsigned value from wrapping: 5000
  // left with 1200 buffered gives 3800, and 1000 left with 1200 buffered gives 0.
  left -= std::min<std::uint64_t>(left, buffer.size());
  buffer.consume(buffer.size());
  // One timer for the whole loop, not for each read, so a client that sends slowly cannot hold the
  // connection beyond 30 seconds.
  net::steady_timer deadline(co_await net::this_coro::executor, std::chrono::seconds(30));
  std::vector<char> sink(64 * 1024);
  while (left > 0) {
    auto result = co_await (s.async_read_some(net::buffer(sink), kTuple) || deadline.async_wait(kTuple));
    if (result.index() != 0) break;
    auto [ec, n] = std::get<0>(result);
    if (ec || n == 0) break;
    left -= std::min<std::uint64_t>(left, n);
  }
}

}  // namespace

// Serves the requests of one connection in turn, each answered before the next is read, until an
// exchange returns false or a read fails, which includes the client closing.
net::awaitable<void> serveConnection(Server::Impl& impl, ByteStream& stream) {
  AnyStream s(stream);
  // Lives outside the loop because a read may take in the start of the next request; those bytes
  // must be there for the next round.
  beast::flat_buffer buffer;
  for (;;) {
    // A parser handles a single message, so each request needs a new one, with the body limit set
    // before reading.
    http::request_parser<http::string_body> parser;
    parser.body_limit(impl.opts.maxBody);
    auto [ec, n] = co_await http::async_read(s, buffer, parser, kTuple);
    if (ec == http::error::body_limit) {
      co_await tooLarge(impl, s, parser, buffer);
      break;
    }
    if (ec) break;
    auto raw = parser.release();
    if (!co_await serve(impl, s, raw, buffer)) break;
  }
}

}  // namespace kelvo::emulator
