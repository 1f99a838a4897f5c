#include "internal/stream/remotecommand.h"

#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "internal/gotext/gotext.h"
#include "internal/kube/status.h"
#include "internal/stream/pump.h"
#include "internal/ws/ws.h"

namespace kelvo::stream {

namespace {

enum Channel : unsigned char { kStdin = 0, kStdout = 1, kStderr = 2, kError = 3, kResize = 4, kClose = 255 };

// The input chunk sent in one message.
constexpr std::size_t kChunk = 256 * 1024;

// The first error of the copy threads.
class FirstError {
 public:
  void set(Error e) {
    std::lock_guard lk(mu_);
    if (!err_) err_ = std::move(e);
  }
  std::optional<Error> get() const {
    std::lock_guard lk(mu_);
    return err_;
  }

 private:
  mutable std::mutex mu_;
  std::optional<Error> err_;
};

// A send refused because the server closed: the reader meets the same close
// after what the server sent before it (the Status among it), and tells.
bool closedByServer(const Error& e) { return e.as<ws::CloseError>() != nullptr; }

void copyInput(ws::Conn& conn, Reader& in, const StopPipe& stop, FirstError& failed) {
  std::vector<char> buf(kChunk + 1);
  buf[0] = static_cast<char>(kStdin);
  for (;;) {
    if (in.fd() >= 0 ? !stop.waitReadable(in.fd()) : stop.stopped()) return;
    auto n = in.read(buf.data() + 1, kChunk);
    // A read error ends the input as its end does: the remote side sees EOF.
    if (!n || *n == 0) break;
    if (auto st = conn.writeBinary(std::string_view(buf.data(), *n + 1)); !st) {
      if (!stop.stopped() && !closedByServer(st.error())) failed.set(st.error());
      return;
    }
  }
  const char eof[2] = {static_cast<char>(kClose), static_cast<char>(kStdin)};
  if (auto st = conn.writeBinary(std::string_view(eof, 2)); !st && !stop.stopped() && !closedByServer(st.error())) {
    failed.set(st.error());
  }
}

void sendSizes(ws::Conn& conn, SizeQueue& sizes, FirstError& failed) {
  while (auto size = sizes.next()) {
    std::string msg(1, static_cast<char>(kResize));
    msg += sizeMessage(*size);
    if (auto st = conn.writeBinary(msg); !st) {
      if (!closedByServer(st.error())) failed.set(st.error());
      return;
    }
  }
}

// The outcome the Status on the error channel reports; nullopt while its
// JSON is still incomplete and more may follow.
std::optional<Status> statusOutcome(const std::string& text, bool final) {
  kube::apiStatus st;
  if (!kube::decodeStatus(text, st)) {
    if (!final) return std::nullopt;
    return fail(errorf("error stream protocol error: the Status does not read: {}", gotext::quote(text)));
  }
  if (st.status == "Success") return Status{};
  if (st.status == "Failure") {
    if (st.reason == "NonZeroExitCode") {
      if (st.details) {
        for (const auto& c : st.details->causes) {
          if (c.reason != "ExitCode") continue;
          auto code = gotext::parseUint(c.message, 8);
          if (!code) return fail(errorf("error stream protocol error: invalid exit code value {}", gotext::quote(c.message)));
          return fail(Error(std::make_shared<ExitCodeError>(static_cast<int>(*code))));
        }
      }
      return fail(errorf("error stream protocol error: no exit code in the Status"));
    }
    if (st.message.empty()) return fail(errorf("error stream protocol error: unknown error"));
    return fail(errorf("{}", st.message));
  }
  return fail(errorf("error stream protocol error: unknown error"));
}

}  // namespace

std::string ExitCodeError::text() const { return fmt::format("command terminated with exit code {}", code_); }

std::string sizeMessage(TerminalSize size) {
  return fmt::format("{{\"Width\":{},\"Height\":{}}}", size.width, size.height);
}

Status remoteCommand(ws::Conn& conn, const StreamOptions& o) {
  FirstError failed;
  StopPipe stop;
  std::jthread input, resize;
  if (o.in) input = std::jthread([&] { copyInput(conn, *o.in, stop, failed); });
  if (o.sizes) resize = std::jthread([&] { sendSizes(conn, *o.sizes, failed); });

  std::string statusText;
  std::optional<Status> outcome;
  ws::Message msg;  // one buffer for every message, handed back as the next is read
  while (!outcome) {
    if (auto e = failed.get()) {
      outcome = fail(*e);
      break;
    }
    auto got = conn.read(msg);
    if (!got) {
      if (!statusText.empty()) {
        outcome = statusOutcome(statusText, true);
      } else if (auto e = failed.get()) {
        outcome = fail(*e);
      } else {
        outcome = fail(got.error().wrap("the stream ended before the remote command's exit status"));
      }
      break;
    }
    std::string_view data = msg.data;
    if (data.empty()) continue;
    auto channel = static_cast<unsigned char>(data[0]);
    data.remove_prefix(1);
    switch (channel) {
      case kStdout:
        if (o.out && !data.empty()) {
          if (auto st = o.out->write(data); !st) outcome = fail(st.error());
        }
        break;
      case kStderr:
        if (o.err && !data.empty()) {
          if (auto st = o.err->write(data); !st) outcome = fail(st.error());
        }
        break;
      case kError:
        statusText.append(data);
        outcome = statusOutcome(statusText, false);
        break;
      default:
        break;  // channels this client does not read
    }
  }
  stop.stop();
  if (o.sizes) o.sizes->stop();
  // The copy threads may wait on a send: the connection's end releases it.
  conn.abort();
  return *outcome;
}

}  // namespace kelvo::stream
