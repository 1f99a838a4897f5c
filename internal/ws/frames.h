// The frames of a WebSocket once its handshake is done, read and written by
// blocking calls straight on the connection, with no event loop between
// them and the socket. A caller waiting for a message that nobody reads
// yet reads it itself, and a small message that finds nothing queued before
// it is sent by its caller at once: a message on its own (a keystroke, its
// echo) then costs no hand-off to another thread on its way. Besides, a
// reader thread and a writer thread of the connection's own work at once,
// so a bulk stream each way costs each way's threads alone: the reader runs
// ahead of callers that fall behind a stream or stay away, and the writer
// sends behind them, each in a bounded queue, so a caller's own work (a
// file, a pipe) overlaps with the connection's. With TLS a caller seals its
// own frames as it queues them: sealing costs about what the send costs,
// and so the two run on two threads rather than one after the other. The
// client's connection (ws.cpp) and the emulator's server end share it; the
// role says who masks, and the server's end reads everything ahead (its
// handlers may stop reading, while the connection's end must still be
// known) unless told otherwise. Only files that build the connection include it.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <string>
#include <string_view>
#include <vector>

#include "internal/ws/ws.h"

namespace kelvo::ws {

class TlsSocket;

namespace detail {

// How a Channel call ended when it did not move bytes.
struct IOError {
  enum Kind { kEnd, kAborted, kFailed } kind = kFailed;
  std::string what;  // kFailed: the system's or TLS's text
};

// The bytes under the frames: TCP, or TLS records over it. One thread reads
// and another sends at the same time; abort may come from any thread.
class Channel {
 public:
  virtual ~Channel() = default;
  // At most n bytes into `to`, waiting for some: their count, or why none.
  virtual std::optional<IOError> readSome(char* to, std::size_t n, std::size_t& got) = 0;
  // About how many bytes a readSome would return without waiting (0 when
  // none, or unknown), counted only until there are `enough`: the socket's
  // own count costs a system call, which a stream's every message would
  // pay.
  virtual std::size_t pending(std::size_t /*enough*/) { return 0; }
  // With TLS, bytes are sealed into records before they are sent; seal
  // makes wire the records of the pieces (reusing its buffer). Records are
  // sent in the order they were sealed; one seal at a time.
  virtual bool sealing() const = 0;
  virtual std::optional<IOError> seal(std::span<const std::string_view> pieces, std::string& wire) = 0;
  // Sends every byte of the pieces, in order, waiting for room. A failure
  // ends the reading side too, once what was received has been read.
  virtual std::optional<IOError> send(std::span<const std::string_view> pieces) = 0;
  // Our end of the stream is done (the closing handshake's end).
  virtual void shutdownSend() = 0;
  // Wakes every wait; this and every later call fails with kAborted. With
  // drop, the peer sees the connection end too.
  virtual void abort(bool drop) = 0;
};

// A Channel over a connected socket (made non-blocking here), with TLS
// when tls is given: its handshake is done and nothing else uses either
// while the Channel lives. The socket is closed with the Channel when
// owned; tls stays the caller's.
std::unique_ptr<Channel> socketChannel(int fd, TlsSocket* tls, bool owned);

class Frames {
 public:
  enum class Role { kClient, kServer };
  // Who reads: callers for themselves, the reader thread reading ahead for
  // them only when they fall behind a stream, stay away or close
  // (kByCallers, a client's way); or the reader thread all the time, so
  // that the connection's end is known at once even when nobody reads
  // (kAhead, the server's end's way).
  enum class Reads { kByCallers, kAhead };

  // Starts reading and writing. leftover: bytes read past the handshake,
  // the first of the frames. Reads the role's way.
  Frames(Channel& channel, Role role, std::size_t readLimit, std::string leftover = {});
  Frames(Channel& channel, Role role, Reads reads, std::size_t readLimit, std::string leftover = {});
  // Aborts what is still under way.
  ~Frames();
  Frames(const Frames&) = delete;
  Frames& operator=(const Frames&) = delete;

  // The next whole message; at the end a CloseError (the peer's close, or
  // 1006 for a connection lost without one), the abort's cause, or the
  // protocol fault that ended it. Pings are answered as they are read. With
  // Reads::kByCallers and nothing read ahead, the caller reads the socket
  // itself.
  Result<Message> read();
  // As read, into m; m's buffer is kept for a later message.
  Status read(Message& m);
  // Queues one final binary frame (waiting while much is queued), or sends
  // a small one itself when nothing is queued; frames go out in the order
  // written. Once the peer has ended the connection
  // (its close frame, a fault of its frames, or the connection lost), the
  // error is that end as read returns it, also when our answering close or
  // a send cut short by the peer came first; after our own close, "websocket:
  // close sent".
  Status writeBinary(std::string_view data);
  // Sends a close frame after the frames written before it and waits for
  // the peer's answering close or the connection's end. Messages read from
  // then on are dropped once the read-ahead is full.
  Status close(int code, std::string_view reason);
  // Ends the connection without a close frame; blocked calls return with
  // cause, and so does every later call.
  void abort(Error cause);
  // Ends the connection's threads (aborting it unless it ended well): the
  // channel is no longer touched from then on, whoever calls in.
  void retire();
  // True once the connection is over: both close frames, an end or a
  // fault read, a failed write, or an abort.
  bool ended() const;
  // Called once, on whatever thread ends it, when the connection is over.
  void onEnd(std::function<void()> f);

 private:
  struct Header {
    bool fin = false;
    int opcode = 0;
    bool masked = false;
    unsigned char key[4] = {};
    std::uint64_t length = 0;
  };
  // A whole frame as it leaves: header, masking key and payload; with TLS
  // its records instead (sealed by whoever pushed it).
  struct Frame {
    std::unique_ptr<char[]> bytes;
    std::size_t capacity = 0;
    std::size_t size = 0;  // the frame's bytes, sealed or not
    std::string wire;
    std::optional<IOError> sealFailure;  // reported when its turn to be sent comes
    bool close = false;
    // The bytes its buffers hold while kept for a later frame.
    std::size_t held() const { return capacity + wire.capacity(); }
    // What it costs while queued to be sent: its bytes and its own
    // bookkeeping, so that a flood of empty frames fills the queue as a
    // stream of large ones does.
    std::size_t cost() const { return sizeof(Frame) + size; }
  };

  // A data frame's masking, undone by whoever takes its message.
  struct Masked {
    std::size_t at, size;
    unsigned char key[4];
  };
  struct Inbound {
    Message message;
    std::vector<Masked> masks;
    // What it costs while read ahead, as a Frame's cost: a flood of empty
    // messages fills the read-ahead too.
    std::size_t cost() const { return sizeof(Inbound) + message.data.size() + masks.capacity() * sizeof(Masked); }
  };

  // Who reads the frames at the moment: nobody, a caller for itself, or
  // the reader thread; and why the reader thread reads.
  enum class Reading { kNobody, kCaller, kThread };
  enum class Ahead { kEnd, kStream, kAway };

  Error abortedError() const;
  // The queues' waits and wake-ups (under mu_ for await).
  void notify(std::condition_variable& cv, bool all = false);
  template <class Pred>
  void await(std::condition_variable& cv, std::unique_lock<std::mutex>& lk, Pred pred);
  // --- On the reader thread.
  void readLoop();
  // Waits until the reader thread is to read (under mu_), and says why;
  // false once the connection is over.
  bool readAhead(std::unique_lock<std::mutex>& lk, Ahead& why);
  // --- By whoever reads (the reader thread or a caller).
  // The bytes received and not yet parsed, about, counted until `enough`.
  std::size_t atHand(std::size_t enough);
  Result<Inbound> readMessage();
  std::optional<Error> readHeader(Header& h);
  std::optional<Error> readPayload(char* to, std::size_t n);
  // At least n bytes in buf_[pos_, end_).
  std::optional<Error> fill(std::size_t n);
  // The connection's end as a read meets it.
  Error readFailure(const IOError& e);
  // A fault of the peer's frames (a Beast WebSocket error): the read ends
  // with it and a close frame with closeCode goes out.
  Error protocolFault(int beastError, int closeCode);
  // Sends a close with code unless one went out already, then ends the
  // read with end.
  Error endAfterClose(Error end, int code);
  // Records how the peer ended the connection (the first end counts) and
  // wakes the writes that wait to learn it.
  void peerEnded(const Error& end);
  // --- On the writer thread.
  void writeLoop();
  // Sends f (its records with TLS): on the writer thread, or on a caller's
  // that sends at once. sealFailed: f never had records to send.
  std::optional<IOError> transmit(Frame& f, bool& sealFailed);
  // What the end of f's send changes (under mu_); true when no frame may
  // follow it. Its buffers are kept for later frames.
  bool recordSent(Frame& f, const std::optional<IOError>& e, bool sealFailed);
  // Keeps f's buffers for a later frame while the spares allow (under mu_).
  void keepSpare(Frame&& f);
  // Frames opcode with payload and queues it, unless refuse (under mu_)
  // says otherwise: framed, masked and with TLS sealed on the calling
  // thread, and with atOnce sent from it when nothing is queued. Control
  // frames and the close come from here as well.
  Status push(int opcode, std::string_view payload, bool close, const std::function<std::optional<Error>()>& refuse,
              bool atOnce = false);
  // After a change of state (not under mu_): the client's half-close once
  // both close frames passed, and the end's callback once the connection
  // is over.
  void update();

  Channel& channel_;
  Role role_;
  bool callerReads_;  // Reads::kByCallers
  bool sealing_;  // TLS: each frame is sealed as it is queued
  std::size_t readLimit_;

  std::mutex writeMu_;  // one writeBinary or close at a time
  // Held from a frame's sealing to its place in the queue, so that records
  // leave in the order they were sealed; before mu_ when both are held.
  std::mutex sealMu_;
  // Under sealMu_: a masked frame's bytes on their way to being sealed.
  std::unique_ptr<char[]> masking_;
  std::size_t maskCapacity_ = 0;
  // Held by calls from outside the connection's threads that touch the
  // channel, so that none does once retire has begun.
  std::mutex channelMu_;
  mutable std::mutex mu_;
  std::condition_variable readable_, room_, writable_, changed_;
  // Under mu_.
  std::optional<Error> abortCause_;
  std::optional<Error> readEnd_;  // what every read returns once the inbox is empty
  // How the peer ended the connection, as soon as the reader knows it:
  // before our answer to it goes out and before readEnd_ is set.
  std::optional<Error> peerEnd_;
  std::optional<Error> writeFailed_;
  bool sendFailed_ = false;  // writeFailed_ came from the socket, not from TLS
  bool closeQueued_ = false;  // no data frame may follow
  bool closedByUs_ = false;  // our close went out before the peer ended anything
  bool closeSent_ = false;
  bool closeRead_ = false;
  bool draining_ = false;  // a close was asked for: a full inbox drops messages
  bool shutDown_ = false;
  bool ended_ = false;
  bool retired_ = false;
  Reading readingBy_ = Reading::kNobody;
  std::uint64_t readCalls_ = 0;  // reads begun so far
  int waiting_ = 0;  // callers waiting for a message someone else reads
  bool streaming_ = false;  // a caller found a stream at hand
  bool sendingAtOnce_ = false;  // a caller sends a frame itself
  int sealers_ = 0;  // callers sealing a frame (at most one at a time)
  bool sendsOver_ = false;  // a send failed, or the close went out
  std::deque<Inbound> inbox_;  // read, not yet taken
  std::size_t inBytes_ = 0;  // their costs in all
  std::deque<Frame> outbox_;  // written, not yet sent
  std::size_t outBytes_ = 0;  // their costs in all
  std::vector<Frame> spare_;  // buffers of sent frames
  std::vector<std::string> spareIn_;  // buffers of messages taken
  std::size_t spareBytes_ = 0, spareInBytes_ = 0;  // their capacities in all
  std::function<void()> onEnd_;

  // Whoever reads: bytes received and not yet parsed, buf_[pos_, end_).
  std::unique_ptr<char[]> buf_;
  std::size_t stageCapacity_ = 0;
  std::size_t pos_ = 0, end_ = 0;
  std::string partial_;  // the frames of the message being read
  std::vector<Masked> partialMasks_;  // and their masking
  bool partialBinary_ = true;
  bool inMessage_ = false;

  // Masking keys not used yet.
  std::mutex keyMu_;
  unsigned char keys_[256];
  std::size_t keyPos_ = sizeof keys_;

  std::thread reader_, writer_;
};

}  // namespace detail
}  // namespace kelvo::ws
