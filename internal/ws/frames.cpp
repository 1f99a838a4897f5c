#include "internal/ws/frames.h"

#include <openssl/rand.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>

#include <boost/beast/websocket/error.hpp>
#include <fmt/format.h>

#include "internal/gotext/gotext.h"

namespace kelvo::ws::detail {

namespace {

namespace wse = boost::beast::websocket;

enum Opcode : int { kContinuation = 0, kText = 1, kBinary = 2, kClose = 8, kPing = 9, kPong = 10 };

// Bytes received ahead of the frame being parsed; a large payload is read
// past it, straight into its message.
constexpr std::size_t kStage = 32u << 10;
// Below this, the rest of a payload comes through the staging buffer with
// whatever follows it, rather than by a read of its own.
constexpr std::size_t kSmallRest = 4096;
// The most that messages read ahead of the callers cost (their bytes and
// bookkeeping); a larger message is still read whole, alone.
constexpr std::size_t kReadAhead = 4u << 20;
// The most that frames written and not yet sent cost before a write waits.
constexpr std::size_t kWriteBehind = 1u << 20;
// A side that waits for room in a full queue is woken once the queue has
// gone below half its bound, not as each message leaves: a fast producer
// then wakes once per half a queue rather than once per message, each
// wake-up a wait for a processor on a busy machine.
constexpr std::size_t kReadAheadLow = kReadAhead / 2;
constexpr std::size_t kWriteBehindLow = kWriteBehind / 2;
// A caller that reads a message itself and finds this much more at hand,
// or a message this large, is behind a stream: the reader thread reads it
// ahead meanwhile, and goes on while the messages are this large, waiting
// for them if need be, so that their opening overlaps with the caller's
// use of them; a small message that finds nothing behind it hands the
// reading back to the callers.
constexpr std::size_t kStreamAtHand = 64u << 10;
// A client's callers that have not come to read for this long are away:
// the reader thread reads ahead for them (and answers pings) until they
// come back.
constexpr auto kCallerAway = std::chrono::milliseconds(50);
// A message up to this size that finds nothing queued before it is sent by
// the caller's thread at once, rather than handed to the writer thread;
// larger ones leave the caller to make the next while the writer sends.
constexpr std::size_t kSendAtOnce = 16u << 10;
// The most buffers kept for the next frames sent, and for the next messages
// read, each way at most kSpareBytes of them in all: about what a full
// read-ahead gives back once its caller catches up, so that a stream takes
// its buffers back whatever its messages' size (a megabyte each, say),
// rather than each message paying for fresh pages.
constexpr std::size_t kSpare = 16;
constexpr std::size_t kSpareBytes = 2 * kReadAhead;

unsigned char byteAt(const char* p) { return static_cast<unsigned char>(*p); }

std::size_t headerSize(std::size_t n, bool masked) {
  return 2 + (n < 126 ? 0 : n <= 0xffff ? 2 : 8) + (masked ? 4 : 0);
}

// One final frame's header; masked with key when key is given.
void writeHeader(unsigned char* to, int opcode, std::size_t size, const unsigned char* key) {
  *to++ = static_cast<unsigned char>(0x80 | opcode);
  unsigned char maskBit = key ? 0x80 : 0;
  if (size < 126) {
    *to++ = static_cast<unsigned char>(maskBit | size);
  } else if (size <= 0xffff) {
    *to++ = maskBit | 126;
    for (int shift = 8; shift >= 0; shift -= 8) *to++ = static_cast<unsigned char>(size >> shift);
  } else {
    *to++ = maskBit | 127;
    for (int shift = 56; shift >= 0; shift -= 8) *to++ = static_cast<unsigned char>(static_cast<std::uint64_t>(size) >> shift);
  }
  if (key) std::memcpy(to, key, 4);
}

// Copies n bytes masked with key, eight at a time; to may be from.
void maskCopy(char* to, const char* from, std::size_t n, const unsigned char key[4]) {
  std::uint32_t k4;
  std::memcpy(&k4, key, 4);
  const std::uint64_t k8 = static_cast<std::uint64_t>(k4) << 32 | k4;
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t v;
    std::memcpy(&v, from + i, 8);
    v ^= k8;
    std::memcpy(to + i, &v, 8);
  }
  for (; i < n; ++i) to[i] = static_cast<char>(from[i] ^ key[i % 4]);
}

bool validCloseCode(int code) {
  if (code >= 1000 && code <= 1003) return true;
  if (code >= 1007 && code <= 1013) return true;
  return code >= 3000 && code <= 4999;
}

// Whether s is all whole UTF-8 sequences, as Go's utf8.ValidString.
bool validUTF8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    auto d = gotext::decodeRune(s.substr(i));
    if (d.size == 1) return false;  // a sequence of several bytes decodes to more than one
    i += d.size;
  }
  return true;
}

std::string closePayload(int code, std::string_view reason) {
  std::string p;
  p += static_cast<char>(code >> 8);
  p += static_cast<char>(code & 0xff);
  p.append(reason.substr(0, 123));
  return p;
}

}  // namespace

void Frames::notify(std::condition_variable& cv, bool all) {
  if (all) {
    cv.notify_all();
  } else {
    cv.notify_one();
  }
}

template <class Pred>
void Frames::await(std::condition_variable& cv, std::unique_lock<std::mutex>& lk, Pred pred) {
  // No spinning before the sleep: on a busy machine a spinning waiter takes
  // the processor from the thread it waits for, and the queues are deep
  // enough that a waiter sleeps once per batch, not per message.
  cv.wait(lk, pred);
}

Frames::Frames(Channel& channel, Role role, std::size_t readLimit, std::string leftover)
    : Frames(channel, role, role == Role::kClient ? Reads::kByCallers : Reads::kAhead, readLimit, std::move(leftover)) {}

Frames::Frames(Channel& channel, Role role, Reads reads, std::size_t readLimit, std::string leftover)
    : channel_(channel),
      role_(role),
      callerReads_(reads == Reads::kByCallers),
      sealing_(channel.sealing()),
      readLimit_(readLimit) {
  stageCapacity_ = std::max(kStage, leftover.size());
  buf_ = std::make_unique<char[]>(stageCapacity_);
  std::memcpy(buf_.get(), leftover.data(), leftover.size());
  end_ = leftover.size();
  reader_ = std::thread([this] { readLoop(); });
  writer_ = std::thread([this] { writeLoop(); });
}

Frames::~Frames() { retire(); }

Error Frames::abortedError() const { return abortCause_.value_or(errorf("websocket: connection aborted")); }

Result<Message> Frames::read() {
  Message m;
  if (auto st = read(m); !st) return fail(st.error());
  return m;
}

Status Frames::read(Message& m) {
  std::unique_lock lk(mu_);
  ++readCalls_;
  Inbound got;
  for (;;) {
    if (abortCause_) return fail(*abortCause_);
    if (!inbox_.empty()) {
      got = std::move(inbox_.front());
      inbox_.pop_front();
      bool wasHigh = inBytes_ >= kReadAheadLow;
      inBytes_ -= got.cost();
      if (wasHigh && inBytes_ < kReadAheadLow) notify(room_);
      break;
    }
    if (readEnd_) return fail(*readEnd_);
    if (callerReads_ && readingBy_ == Reading::kNobody && !retired_) {
      // Nothing is read ahead and nobody reads: this caller reads the next
      // message itself, so a message waiting for it costs no other
      // thread's wake-up on its way.
      readingBy_ = Reading::kCaller;
      lk.unlock();
      auto direct = readMessage();
      // Much more at hand is a stream: the reader thread reads it ahead
      // while this caller hands the message on.
      bool stream = direct && (direct->message.data.size() >= kStreamAtHand || atHand(kStreamAtHand) >= kStreamAtHand);
      lk.lock();
      readingBy_ = Reading::kNobody;
      if (retired_) notify(changed_, true);
      if (waiting_ > 0) notify(readable_, true);  // another caller may read next
      if (draining_ || sendFailed_) notify(room_);
      if (direct) {
        got = std::move(*direct);
        if (stream) {
          streaming_ = true;
          notify(room_);
        }
        break;
      }
      continue;  // readEnd_ or abortCause_ holds why
    }
    ++waiting_;
    await(readable_, lk, [&] {
      return abortCause_ || !inbox_.empty() || readEnd_ || (callerReads_ && readingBy_ == Reading::kNobody && !retired_);
    });
    --waiting_;
  }
  m.binary = got.message.binary;
  m.data.swap(got.message.data);
  if (std::size_t c = got.message.data.capacity();
      spareIn_.size() < kSpare && c > 0 && spareInBytes_ + c <= kSpareBytes) {
    spareInBytes_ += c;
    spareIn_.push_back(std::move(got.message.data));
  }
  lk.unlock();
  // A client's frames are unmasked here rather than by the reader, which
  // has the records to open.
  for (const auto& k : got.masks) maskCopy(m.data.data() + k.at, m.data.data() + k.at, k.size, k.key);
  return Status{};
}

std::size_t Frames::atHand(std::size_t enough) {
  std::size_t staged = end_ - pos_;
  return staged >= enough ? staged : staged + channel_.pending(enough - staged);
}

bool Frames::readAhead(std::unique_lock<std::mutex>& lk, Ahead& why) {
  // Whether the reader thread reads, and why: to see the connection's end
  // during a close or after a send the peer cut short (the rest of what it
  // sent is read: the socket holds no more than that); for a caller that
  // fell behind a stream; for callers that stayed away from read for a
  // while (pings are answered, and the read-ahead fills); and always for
  // the server's end, whose handlers may never read again.
  using clock = std::chrono::steady_clock;
  std::uint64_t calls = readCalls_;
  constexpr auto kSeen = clock::time_point::max();
  auto absent = kSeen;  // since when no caller was seen
  for (;;) {
    if (abortCause_ || retired_ || readEnd_) return false;
    bool must = draining_ || sendFailed_;
    bool room = must || inBytes_ < kReadAhead;
    if (room && readingBy_ == Reading::kNobody) {
      if (must || !callerReads_) {
        why = Ahead::kEnd;
        return true;
      }
      if (streaming_) {
        streaming_ = false;
        why = Ahead::kStream;
        return true;
      }
    }
    if (callerReads_) {
      bool seen = readingBy_ == Reading::kCaller || waiting_ > 0 || readCalls_ != calls;
      calls = readCalls_;
      auto now = clock::now();
      if (seen) {
        absent = kSeen;
      } else if (absent == kSeen) {
        absent = now;
      } else if (room && now - absent >= kCallerAway) {
        why = Ahead::kAway;
        return true;
      }
      // Timed: callers say nothing when they go away.
      room_.wait_for(lk, kCallerAway);
    } else {
      await(room_, lk, [&] {
        return abortCause_ || retired_ || readEnd_ ||
               (readingBy_ == Reading::kNobody && (inBytes_ < kReadAhead || draining_ || sendFailed_));
      });
    }
  }
}

void Frames::readLoop() {
  std::unique_lock lk(mu_);
  Ahead why;
  while (readAhead(lk, why)) {
    readingBy_ = Reading::kThread;
    std::uint64_t calls = readCalls_;
    lk.unlock();
    bool ok = true;
    for (;;) {
      auto m = readMessage();
      if (!m) {
        ok = false;  // readEnd_ holds why, unless aborted
        break;
      }
      bool more;
      bool large = m->message.data.size() >= kStreamAtHand;
      {
        std::lock_guard g(mu_);
        // After a close was asked for, the caller may never read again.
        if (!(draining_ && inBytes_ >= kReadAhead)) {
          inBytes_ += m->cost();
          inbox_.push_back(std::move(*m));
        }
        more = !abortCause_ && !retired_ && (inBytes_ < kReadAhead || draining_ || sendFailed_);
        // A stream is read while its bytes are here; callers that came
        // back read for themselves from the next message on.
        if (why == Ahead::kAway && (waiting_ > 0 || readCalls_ != calls)) why = Ahead::kStream;
      }
      notify(readable_, true);
      if (!more) break;
      if (why == Ahead::kStream && !large && atHand(1) == 0) break;
    }
    lk.lock();
    readingBy_ = Reading::kNobody;
    notify(readable_, true);
    if (!ok) break;
  }
  readingBy_ = Reading::kNobody;
  lk.unlock();
  notify(readable_, true);
  notify(changed_, true);
}

Result<Frames::Inbound> Frames::readMessage() {
  for (;;) {
    Header h;
    if (auto e = readHeader(h)) return fail(*e);
    if (h.opcode >= kClose) {
      std::string payload(h.length, '\0');
      if (auto e = readPayload(payload.data(), payload.size())) return fail(*e);
      if (h.masked) maskCopy(payload.data(), payload.data(), payload.size(), h.key);
      if (h.opcode == kPing) {
        (void)push(kPong, payload, false, [&]() -> std::optional<Error> {
          if (closeQueued_ || abortCause_) return abortedError();
          // A peer that reads nothing of ours while it pings gets no more
          // answers than fit the queue, rather than a queue without end.
          if (outBytes_ >= kWriteBehind) return errorf("websocket: pong not queued");
          return std::nullopt;
        });
        continue;
      }
      if (h.opcode == kPong) continue;
      int code = kCloseNoStatus;
      std::string reason;
      if (payload.size() == 1) return fail(protocolFault(static_cast<int>(wse::error::bad_close_size), 1002));
      if (payload.size() >= 2) {
        code = byteAt(&payload[0]) << 8 | byteAt(&payload[1]);
        if (!validCloseCode(code)) return fail(protocolFault(static_cast<int>(wse::error::bad_close_code), 1002));
        reason = payload.substr(2);
        if (!validUTF8(reason)) return fail(protocolFault(static_cast<int>(wse::error::bad_close_payload), 1002));
      }
      {
        std::lock_guard lk(mu_);
        closeRead_ = true;
      }
      // The answer echoes the code; a close without one is answered 1000.
      return fail(endAfterClose(Error(std::make_shared<CloseError>(code, reason)),
                                code == kCloseNoStatus ? kCloseNormal : code));
    }
    if (h.opcode == kContinuation) {
      if (!inMessage_) return fail(protocolFault(static_cast<int>(wse::error::bad_continuation), 1002));
    } else {
      if (inMessage_) return fail(protocolFault(static_cast<int>(wse::error::bad_data_frame), 1002));
      partial_.clear();
      partialMasks_.clear();
      // A buffer of a message taken before: its pages are there already,
      // and its length covers this one's mostly, so nothing is zeroed.
      {
        std::lock_guard lk(mu_);
        if (!spareIn_.empty()) {
          partial_ = std::move(spareIn_.back());
          spareIn_.pop_back();
          spareInBytes_ -= partial_.capacity();
        }
      }
      partialBinary_ = h.opcode == kBinary;
      inMessage_ = true;
    }
    std::size_t at = h.opcode == kContinuation ? partial_.size() : 0;
    if (h.length > readLimit_ - at) return fail(protocolFault(static_cast<int>(wse::error::message_too_big), 1009));
    partial_.resize(at + h.length);
    if (auto e = readPayload(partial_.data() + at, h.length)) return fail(*e);
    if (h.masked && h.length > 0) {
      if (partialBinary_) {
        partialMasks_.push_back({at, static_cast<std::size_t>(h.length), {h.key[0], h.key[1], h.key[2], h.key[3]}});
      } else {
        maskCopy(partial_.data() + at, partial_.data() + at, h.length, h.key);  // its text is checked below
      }
    }
    if (!h.fin) continue;
    inMessage_ = false;
    Inbound m{{partialBinary_, std::move(partial_)}, std::move(partialMasks_)};
    partial_ = std::string();
    partialMasks_ = {};
    if (!m.message.binary && !validUTF8(m.message.data)) {
      return fail(protocolFault(static_cast<int>(wse::error::bad_frame_payload), 1007));
    }
    return m;
  }
}

std::optional<Error> Frames::readHeader(Header& h) {
  if (auto e = fill(2)) return e;
  unsigned char b0 = byteAt(&buf_[pos_]), b1 = byteAt(&buf_[pos_ + 1]);
  int len7 = b1 & 0x7f;
  h.fin = (b0 & 0x80) != 0;
  h.opcode = b0 & 0x0f;
  h.masked = (b1 & 0x80) != 0;
  std::size_t need = 2 + (len7 == 126 ? 2 : len7 == 127 ? 8 : 0) + (h.masked ? 4 : 0);
  if (auto e = fill(need)) return e;
  const auto* p = reinterpret_cast<const unsigned char*>(&buf_[pos_ + 2]);
  pos_ += need;
  if (len7 == 126) {
    h.length = static_cast<std::uint64_t>(p[0]) << 8 | p[1];
    p += 2;
    if (h.length < 126) return protocolFault(static_cast<int>(wse::error::bad_size), 1002);
  } else if (len7 == 127) {
    h.length = 0;
    for (int i = 0; i < 8; ++i) h.length = h.length << 8 | p[i];
    p += 8;
    if (h.length <= 0xffff || h.length >> 63) return protocolFault(static_cast<int>(wse::error::bad_size), 1002);
  } else {
    h.length = static_cast<std::uint64_t>(len7);
  }
  if (h.masked) std::memcpy(h.key, p, 4);
  if (b0 & 0x70) return protocolFault(static_cast<int>(wse::error::bad_reserved_bits), 1002);
  switch (h.opcode) {
    case kContinuation:
    case kText:
    case kBinary:
    case kClose:
    case kPing:
    case kPong:
      break;
    default:
      return protocolFault(static_cast<int>(wse::error::bad_opcode), 1002);
  }
  if (h.opcode >= kClose) {
    if (!h.fin) return protocolFault(static_cast<int>(wse::error::bad_control_fragment), 1002);
    if (h.length > 125) return protocolFault(static_cast<int>(wse::error::bad_control_size), 1002);
  }
  // A server masks nothing, and a client everything.
  if (role_ == Role::kClient && h.masked) return protocolFault(static_cast<int>(wse::error::bad_masked_frame), 1002);
  if (role_ == Role::kServer && !h.masked) {
    return protocolFault(static_cast<int>(wse::error::bad_unmasked_frame), 1002);
  }
  return std::nullopt;
}

std::optional<Error> Frames::fill(std::size_t n) {
  if (end_ - pos_ >= n) return std::nullopt;
  if (pos_ > 0) {
    std::memmove(buf_.get(), buf_.get() + pos_, end_ - pos_);
    end_ -= pos_;
    pos_ = 0;
  }
  while (end_ < n) {
    std::size_t got = 0;
    if (auto e = channel_.readSome(buf_.get() + end_, stageCapacity_ - end_, got)) return readFailure(*e);
    end_ += got;
  }
  return std::nullopt;
}

std::optional<Error> Frames::readPayload(char* to, std::size_t n) {
  std::size_t have = std::min(n, end_ - pos_);
  std::memcpy(to, buf_.get() + pos_, have);
  pos_ += have;
  if (n - have < kSmallRest) {
    if (auto e = fill(n - have)) return e;
    std::memcpy(to + have, buf_.get() + pos_, n - have);
    pos_ += n - have;
    return std::nullopt;
  }
  while (have < n) {
    std::size_t got = 0;
    if (auto e = channel_.readSome(to + have, n - have, got)) return readFailure(*e);
    have += got;
  }
  return std::nullopt;
}

Error Frames::readFailure(const IOError& e) {
  Error end = e.kind == IOError::kEnd ? Error(std::make_shared<CloseError>(kCloseAbnormal, "unexpected EOF"))
                                      : errorf("websocket: read: {}", e.what);
  {
    std::lock_guard lk(mu_);
    if (abortCause_ || e.kind == IOError::kAborted) return abortedError();
    if (!readEnd_) readEnd_ = end;
  }
  peerEnded(end);
  update();
  return end;
}

void Frames::peerEnded(const Error& end) {
  {
    std::lock_guard lk(mu_);
    if (!peerEnd_) peerEnd_ = end;
  }
  notify(changed_, true);
}

Error Frames::protocolFault(int beastError, int closeCode) {
  return endAfterClose(
      errorf("websocket: read: {}", wse::make_error_code(static_cast<wse::error>(beastError)).message()), closeCode);
}

Error Frames::endAfterClose(Error end, int code) {
  // Known before our answer can refuse a write: the caller learns the
  // peer's end, not ours.
  peerEnded(end);
  (void)push(kClose, closePayload(code, {}), true,
             [&] { return closeQueued_ ? std::optional<Error>(end) : std::nullopt; });
  {
    // Told once the close frame has left (or cannot), so that a caller who
    // drops the connection at the end does not drop the close with it.
    std::unique_lock lk(mu_);
    changed_.wait(lk, [&] { return closeSent_ || writeFailed_ || abortCause_ || retired_; });
    if (!readEnd_) readEnd_ = end;
  }
  notify(readable_, true);
  update();
  return end;
}

std::optional<IOError> Frames::transmit(Frame& f, bool& sealFailed) {
  sealFailed = f.sealFailure.has_value();
  if (sealFailed) return f.sealFailure;
  std::string_view whole = sealing_ ? std::string_view(f.wire) : std::string_view(f.bytes.get(), f.size);
  return channel_.send({&whole, 1});
}

void Frames::keepSpare(Frame&& f) {
  if (spare_.size() >= kSpare || spareBytes_ + f.held() > kSpareBytes) return;
  spareBytes_ += f.held();
  spare_.push_back(std::move(f));
}

bool Frames::recordSent(Frame& done, const std::optional<IOError>& e, bool sealFailed) {
  if (e && e->kind != IOError::kAborted && !writeFailed_ && !abortCause_) {
    writeFailed_ = errorf("websocket: write: {}", e->what);
    sendFailed_ = !sealFailed;
  }
  if (!e && done.close) closeSent_ = true;
  bool last = e || done.close;  // nothing follows a close
  if (last) {
    outbox_.clear();
    outBytes_ = 0;
    sendsOver_ = true;
  } else {
    keepSpare(std::move(done));
  }
  return last;
}

void Frames::writeLoop() {
  for (;;) {
    Frame* f;
    {
      std::unique_lock lk(mu_);
      await(writable_, lk,
            [&] { return abortCause_ || retired_ || sendsOver_ || (!outbox_.empty() && !sendingAtOnce_); });
      if (abortCause_ || retired_ || sendsOver_) break;
      f = &outbox_.front();  // stays put while others are queued behind it
    }
    // Sent here while the caller makes and seals the next frame.
    bool sealFailed = false;
    std::optional<IOError> e = transmit(*f, sealFailed);
    bool last, tell;
    {
      std::lock_guard lk(mu_);
      bool wasHigh = outBytes_ >= kWriteBehindLow;
      Frame done = std::move(outbox_.front());
      outbox_.pop_front();
      outBytes_ -= done.cost();
      last = recordSent(done, e, sealFailed);
      tell = last || (wasHigh && outBytes_ < kWriteBehindLow);
    }
    if (tell) notify(changed_, true);
    if (e) notify(room_, true);
    update();
    if (last) break;
  }
  notify(changed_, true);
}

Status Frames::push(int opcode, std::string_view payload, bool close,
                    const std::function<std::optional<Error>()>& refuse, bool atOnce) {
  Frame f;
  {
    std::lock_guard lk(mu_);
    if (!spare_.empty()) {
      f = std::move(spare_.back());
      spare_.pop_back();
      spareBytes_ -= f.held();
    }
  }
  // Framed (and masked) here, on the caller's thread.
  std::size_t n = payload.size();
  bool masked = role_ == Role::kClient;
  std::size_t header = headerSize(n, masked);
  unsigned char key[4];
  if (masked) {
    // Masking keys come from the random source a few dozen at a time.
    std::lock_guard lk(keyMu_);
    if (keyPos_ == sizeof keys_) {
      if (RAND_bytes(keys_, sizeof keys_) != 1) return fail(errorf("websocket: no random masking key"));
      keyPos_ = 0;
    }
    std::memcpy(key, keys_ + keyPos_, 4);
    keyPos_ += 4;
  }
  f.size = header + n;
  f.close = close;
  f.sealFailure.reset();
  if (!sealing_) {
    if (f.capacity < f.size) {
      f.capacity = f.size;
      f.bytes = std::make_unique_for_overwrite<char[]>(f.capacity);
    }
    writeHeader(reinterpret_cast<unsigned char*>(f.bytes.get()), opcode, n, masked ? key : nullptr);
    if (masked) {
      maskCopy(f.bytes.get() + header, payload.data(), n, key);
    } else {
      std::memcpy(f.bytes.get() + header, payload.data(), n);
    }
  }
  // Frames are sealed and queued in one order, whoever pushes them.
  std::unique_lock order(sealMu_);
  std::unique_lock lk(mu_);
  std::optional<Error> e = retired_ ? std::optional<Error>(abortedError()) : refuse();
  if (e) {
    keepSpare(std::move(f));
    return fail(*e);
  }
  if (close) closeQueued_ = true;
  if (sealing_) {
    // Sealed on the caller's thread, straight from its bytes when nothing
    // is masked: the writer thread is left the sends alone, and each byte
    // is copied once on its way to OpenSSL's records.
    ++sealers_;
    lk.unlock();
    unsigned char head[14];
    writeHeader(head, opcode, n, masked ? key : nullptr);
    std::string_view pieces[2] = {{reinterpret_cast<const char*>(head), header}, payload};
    std::size_t count = 2;
    if (masked) {
      if (maskCapacity_ < f.size) {
        maskCapacity_ = f.size;
        masking_ = std::make_unique_for_overwrite<char[]>(maskCapacity_);
      }
      std::memcpy(masking_.get(), head, header);
      maskCopy(masking_.get() + header, payload.data(), n, key);
      pieces[0] = {masking_.get(), f.size};
      count = 1;
    }
    f.sealFailure = channel_.seal({pieces, count}, f.wire);
    if (masked && maskCapacity_ > kSpareBytes) {
      masking_.reset();
      maskCapacity_ = 0;
    }
    lk.lock();
    --sealers_;
    if (retired_) {
      notify(changed_, true);
      return fail(abortedError());
    }
  }
  if (atOnce && !close && outbox_.empty() && !sendingAtOnce_ && !sendsOver_) {
    // Nothing is queued before it and the writer thread is idle: sent from
    // here, in the order of the frames all the same, without waking it. A
    // failure is the next write's, as for a frame the writer sends.
    sendingAtOnce_ = true;
    lk.unlock();
    order.unlock();
    bool sealFailed = false;
    std::optional<IOError> sent = transmit(f, sealFailed);
    lk.lock();
    sendingAtOnce_ = false;
    bool last = recordSent(f, sent, sealFailed);
    bool queued = !outbox_.empty();
    if (retired_) notify(changed_, true);
    lk.unlock();
    if (queued || last) notify(writable_);
    if (sent) {
      notify(changed_, true);
      notify(room_, true);
    }
    update();
    return Status{};
  }
  outBytes_ += f.cost();
  outbox_.push_back(std::move(f));
  notify(writable_);
  return Status{};
}

Status Frames::writeBinary(std::string_view data) {
  std::lock_guard one(writeMu_);
  // Whatever the order in which the peer's close, our answer to it and a
  // failed send were seen, the peer's end is what the caller gets.
  auto refusal = [&]() -> std::optional<Error> {
    if (abortCause_) return *abortCause_;
    if (closedByUs_) return errorf("websocket: close sent");
    if (peerEnd_) return *peerEnd_;
    if (writeFailed_) return *writeFailed_;
    if (closeQueued_ || readEnd_) return errorf("websocket: close sent");
    return std::nullopt;
  };
  {
    std::unique_lock lk(mu_);
    await(changed_, lk, [&] { return refusal() || outBytes_ < kWriteBehind; });
    // A send the peer cut short (it closed, then dropped the connection):
    // the reader comes to the peer's end in what is left to read.
    if (sendFailed_) await(changed_, lk, [&] { return abortCause_ || retired_ || peerEnd_; });
    if (auto e = refusal()) return fail(*e);
  }
  return push(kBinary, data, false, refusal, data.size() <= kSendAtOnce);
}

Status Frames::close(int code, std::string_view reason) {
  std::lock_guard one(writeMu_);
  {
    std::lock_guard lk(mu_);
    if (abortCause_) return fail(*abortCause_);
    if (writeFailed_ || (readEnd_ && !closeRead_)) return Status{};  // over already
    draining_ = true;
  }
  notify(room_, true);
  auto st = push(kClose, closePayload(code, reason), true, [&]() -> std::optional<Error> {
    if (abortCause_) return *abortCause_;
    if (closeQueued_) return errorf("websocket: close sent");
    if (!peerEnd_) closedByUs_ = true;
    return std::nullopt;
  });
  std::unique_lock lk(mu_);
  if (!st && !closeQueued_) return st;
  // What was written goes out before the close frame; then the peer's
  // answer, or the end.
  changed_.wait(lk, [&] { return abortCause_ || writeFailed_ || closeSent_; });
  if (writeFailed_ && !closeSent_) return fail(*writeFailed_);
  changed_.wait(lk, [&] { return abortCause_ || closeRead_ || readEnd_; });
  return Status{};
}

void Frames::abort(Error cause) {
  {
    std::lock_guard c(channelMu_);
    {
      std::lock_guard lk(mu_);
      if (retired_) return;
      if (!abortCause_) abortCause_ = std::move(cause);
    }
    channel_.abort(true);
  }
  notify(readable_, true);
  notify(room_, true);
  notify(writable_, true);
  notify(changed_, true);
  update();
}

void Frames::retire() {
  {
    std::lock_guard c(channelMu_);
    std::lock_guard lk(mu_);
    if (!retired_) {
      retired_ = true;
      bool over = ended_;
      if (!over && !abortCause_) abortCause_ = errorf("websocket: connection aborted");
      if (!readEnd_) readEnd_ = abortedError();
      // A connection that ended well keeps its socket for the TLS close.
      channel_.abort(!over);
    }
  }
  notify(readable_, true);
  notify(room_, true);
  notify(writable_, true);
  notify(changed_, true);
  {
    // A caller that reads, seals or sends for itself leaves the channel at
    // once, since it was aborted.
    std::unique_lock lk(mu_);
    changed_.wait(lk, [&] { return readingBy_ != Reading::kCaller && !sendingAtOnce_ && sealers_ == 0; });
  }
  if (reader_.joinable()) reader_.join();
  if (writer_.joinable()) writer_.join();
}

bool Frames::ended() const {
  std::lock_guard lk(mu_);
  return ended_;
}

void Frames::onEnd(std::function<void()> f) {
  {
    std::lock_guard lk(mu_);
    if (!ended_) {
      onEnd_ = std::move(f);
      return;
    }
  }
  f();
}

void Frames::update() {
  bool shut = false;
  std::function<void()> done;
  {
    std::lock_guard lk(mu_);
    // The client's end of the closing handshake.
    if (role_ == Role::kClient && closeSent_ && closeRead_ && !shutDown_) {
      shutDown_ = true;
      shut = true;
    }
    bool over = abortCause_ || writeFailed_ || (readEnd_ && (!closeQueued_ || closeSent_));
    if (over && !ended_) {
      ended_ = true;
      done = std::move(onEnd_);
    }
  }
  if (shut) {
    std::lock_guard c(channelMu_);
    std::lock_guard lk(mu_);
    if (!retired_) channel_.shutdownSend();
  }
  if (done) done();
}

}  // namespace kelvo::ws::detail
