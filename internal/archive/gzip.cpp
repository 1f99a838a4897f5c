/*
 * Compresses a byte stream into one gzip member by passing it through a ring of reusable chunk
 * slots. The calling thread copies input into the current slot and queues full ones, worker
 * threads deflate them in whatever order they finish, and one writer thread emits them by sequence
 * number and frees each slot for refilling. One mutex guards the slot states, the queue and the
 * first failure. Closing a healthy stream queues the last chunk, waits for the writer to finish
 * and joins the threads.
 */
#include "internal/archive/gzip.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <libdeflate.h>
#include <zlib.h>

namespace kelvo::archive {
namespace {

constexpr std::size_t kWindow = 32 * 1024;

// A slot cycles through these in order. Filling gives its buffers to the producer, Queued to a
// worker and Done to the writer, so they are used without the lock; only the change of state needs
// it.
enum class SlotState { Free, Filling, Queued, Done };

struct Chunk {
  SlotState state = SlotState::Free;
  std::uint64_t seq = 0;
  bool last = false;
  std::vector<char> in;
  std::size_t inLen = 0;
  std::vector<unsigned char> dict;
  std::vector<unsigned char> out;
  std::size_t outLen = 0;
  std::uint32_t crc = 0;
  std::optional<std::string> err;
};

}  // namespace

struct GzipWriter::State {
  Writer& out;
  GzipOptions opt;
  std::vector<Chunk> slots;
  std::mutex mu;
  std::condition_variable workCv;  // workers: a chunk is queued, or stop
  std::condition_variable doneCv;  // writer: a chunk is compressed, or stop
  std::condition_variable freeCv;  // producer: a slot is free, or failure
  std::deque<Chunk*> queue;
  bool stop = false;
  std::optional<Error> failure;  // first error of out or of a worker
  bool finished = false;         // the writer has written the trailer
  std::vector<std::thread> workers;
  std::thread writer;

  // Producer side, touched only by the caller's thread.
  Chunk* cur = nullptr;
  Chunk* held = nullptr;  // a full chunk kept back until we know it is not the last
  std::uint64_t nextSeq = 0;

  State(Writer& o, GzipOptions op) : out(o), opt(op) {
    if (opt.threads == 0) opt.threads = std::max(1u, std::thread::hardware_concurrency());
    // The lower bound lets a full chunk supply a whole 32 KiB dictionary; the upper one keeps
    // lengths within zlib's 32-bit counters. A request for 1000 bytes becomes 32768.
    opt.chunkSize = std::clamp(opt.chunkSize, kWindow, std::size_t{64} << 20);
    // Sized before any thread starts and not resized later, because cur, held and the queue point
    // into it. Four threads give 10 slots, so chunk 13 uses slot 3.
    slots.resize(2 * opt.threads + 2);
    for (unsigned i = 0; i < opt.threads; ++i) workers.emplace_back([this] { workLoop(); });
    writer = std::thread([this] { writeLoop(); });
  }

  ~State() {
    {
      std::lock_guard lk(mu);
      stop = true;
    }
    workCv.notify_all();
    doneCv.notify_all();
    freeCv.notify_all();
    for (auto& t : workers) t.join();
    writer.join();
  }

  // Call with mu held. Later errors are dropped, and the producer is woken because acquire also
  // waits for a failure.
  void setFailure(Error e) {
    if (!failure) failure = std::move(e);
    freeCv.notify_all();
  }

  Status acquire() {
    Chunk& c = slots[nextSeq % slots.size()];
    std::unique_lock lk(mu);
    freeCv.wait(lk, [&] { return c.state == SlotState::Free || failure.has_value(); });
    if (failure) return fail(*failure);
    c.state = SlotState::Filling;
    lk.unlock();
    c.seq = nextSeq++;
    c.last = false;
    c.inLen = 0;
    c.err.reset();
    if (c.in.size() != opt.chunkSize) c.in.resize(opt.chunkSize);
    // The dictionary is copied now: the previous slot may be refilled while
    // this chunk is still being compressed.
    c.dict.clear();
    // cur is still the previous chunk and not yet submitted, so its input is intact. The first
    // chunk has no predecessor and gets no dictionary.
    if (cur != nullptr) {
      std::size_t n = std::min(kWindow, cur->inLen);
      c.dict.assign(cur->in.data() + cur->inLen - n, cur->in.data() + cur->inLen);
    }
    cur = &c;
    return {};
  }

  void submit(Chunk* c, bool last) {
    {
      std::lock_guard lk(mu);
      c->last = last;
      c->state = SlotState::Queued;
      queue.push_back(c);
    }
    workCv.notify_one();
  }

  // Makes room in cur. A full chunk is held back until more data comes, so
  // that only the true last chunk ends the deflate stream.
  Status ensureSpace() {
    if (cur != nullptr && cur->inLen < opt.chunkSize) return {};
    if (cur != nullptr) held = cur;
    return acquire();
  }

  void took(std::size_t n) {
    cur->inLen += n;
    if (n > 0 && held != nullptr) {
      submit(held, false);
      held = nullptr;
    }
  }

  void workLoop() {
    z_stream z{};
    // Negative window bits select raw deflate with a 2^15 = 32768 byte window, since writeLoop
    // adds the gzip header and trailer itself.
    bool ready = deflateInit2(&z, opt.level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) == Z_OK;
    for (;;) {
      Chunk* c;
      {
        std::unique_lock lk(mu);
        workCv.wait(lk, [&] { return stop || !queue.empty(); });
        if (stop) break;
        c = queue.front();
        queue.pop_front();
      }
      if (!ready) {
        // The chunk still becomes Done below; otherwise the writer would wait for its sequence
        // number until stop.
        c->err = "gzip: cannot initialise the compressor";
      } else {
        compress(z, *c);
      }
      {
        std::lock_guard lk(mu);
        c->state = SlotState::Done;
      }
      doneCv.notify_all();
    }
    if (ready) deflateEnd(&z);
  }

  static void compress(z_stream& z, Chunk& c) {
    // The reset also forgets the last chunk's dictionary, so this chunk's own must be set after it
    // and before the first deflate call.
    deflateReset(&z);
    if (!c.dict.empty()) deflateSetDictionary(&z, c.dict.data(), static_cast<uInt>(c.dict.size()));
    std::size_t bound = deflateBound(&z, static_cast<uLong>(c.inLen)) + 64;
    if (c.out.size() < bound) c.out.resize(bound);
    z.next_in = reinterpret_cast<Bytef*>(c.in.data());
    z.avail_in = static_cast<uInt>(c.inLen);
    std::size_t done = 0;
    // A sync flush ends on a byte boundary without a final block, so the next chunk's output can
    // simply follow. Only Z_FINISH ends the deflate stream.
    int flush = c.last ? Z_FINISH : Z_SYNC_FLUSH;
    for (;;) {
      if (c.out.size() - done < 64) c.out.resize(c.out.size() * 2);
      z.next_out = c.out.data() + done;
      z.avail_out = static_cast<uInt>(c.out.size() - done);
      int rc = deflate(&z, flush);
      done = c.out.size() - z.avail_out;
      if (rc == Z_STREAM_END) break;
      if (rc != Z_OK && rc != Z_BUF_ERROR) {
        c.err = "gzip: compression failed";
        return;
      }
      // Consumed input alone does not end a flush: with the output full, zlib may still hold
      // bytes, so the loop goes round with a larger buffer.
      if (!c.last && z.avail_in == 0 && z.avail_out > 0) break;
    }
    c.outLen = done;
    c.crc = libdeflate_crc32(0, c.in.data(), c.inLen);
  }

  void writeLoop() {
    static const unsigned char header[10] = {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 4, 255};
    bool ok = true;
    if (Status s = out.write(std::string_view(reinterpret_cast<const char*>(header), sizeof header)); !s) {
      std::lock_guard lk(mu);
      setFailure(s.error());
      ok = false;
    }
    std::uint32_t crc = 0;
    std::uint64_t size = 0;
    for (std::uint64_t seq = 0;; ++seq) {
      Chunk& c = slots[seq % slots.size()];
      {
        std::unique_lock lk(mu);
        // seq is read only once the state is Done, when the producer no longer writes it.
        doneCv.wait(lk, [&] { return stop || (c.state == SlotState::Done && c.seq == seq); });
        if (stop) return;
      }
      // After an error the loop goes on freeing slots without writing, so that it still reaches
      // the last chunk and sets finished, which close may be waiting for.
      if (ok && c.err) {
        std::lock_guard lk(mu);
        setFailure(newError(*c.err));
        ok = false;
      }
      if (ok) {
        Status s = out.write(std::string_view(reinterpret_cast<const char*>(c.out.data()), c.outLen));
        if (!s) {
          std::lock_guard lk(mu);
          setFailure(s.error());
          ok = false;
        }
      }
      // Joins the checksums of adjacent chunks without rereading their bytes; the length of the
      // second one is needed for that.
      crc = static_cast<std::uint32_t>(crc32_combine(crc, c.crc, static_cast<z_off_t>(c.inLen)));
      size += c.inLen;
      // Read before the slot is freed, as the producer may refill it straight after.
      bool last = c.last;
      {
        std::lock_guard lk(mu);
        c.state = SlotState::Free;
      }
      freeCv.notify_all();
      if (last) break;
    }
    if (ok) {
      unsigned char trailer[8];
      // The trailer holds the size modulo 2^32, low byte first: 5 GiB is stored as 1073741824.
      std::uint32_t isize = static_cast<std::uint32_t>(size);
      for (int i = 0; i < 4; ++i) {
        trailer[i] = static_cast<unsigned char>(crc >> (8 * i));
        trailer[4 + i] = static_cast<unsigned char>(isize >> (8 * i));
      }
      if (Status s = out.write(std::string_view(reinterpret_cast<const char*>(trailer), 8)); !s) {
        std::lock_guard lk(mu);
        setFailure(s.error());
      }
    }
    {
      std::lock_guard lk(mu);
      finished = true;
    }
    freeCv.notify_all();
  }
};

GzipWriter::GzipWriter(Writer& out, GzipOptions options) : s_(std::make_unique<State>(out, options)) {}

// Defined here because unique_ptr needs the complete State to delete it.
GzipWriter::~GzipWriter() = default;

Status GzipWriter::write(std::string_view data) {
  if (!s_) return fail(newError("gzip: write after close"));
  while (!data.empty()) {
    if (Status st = s_->ensureSpace(); !st) return st;
    Chunk& c = *s_->cur;
    // With 262144-byte chunks and 200000 bytes already in cur, a write of 100000 puts 62144 here
    // and 37856 in the next chunk.
    std::size_t n = std::min(data.size(), s_->opt.chunkSize - c.inLen);
    std::memcpy(c.in.data() + c.inLen, data.data(), n);
    s_->took(n);
    total_ += n;
    data.remove_prefix(n);
  }
  return {};
}

Status GzipWriter::close() {
  if (!s_) return fail(newError("gzip: already closed"));
  State& s = *s_;
  Status result;
  {
    std::lock_guard lk(s.mu);
    if (s.failure) result = fail(*s.failure);
  }
  // Without any input there is no chunk yet; an empty one is still needed to carry the end of the
  // deflate stream.
  if (result && s.cur == nullptr) result = s.acquire();
  if (result) {
    if (s.held != nullptr && s.cur->inLen == 0) {
      // The held chunk turned out to be the last: give the empty one back.
      {
        std::lock_guard lk(s.mu);
        s.cur->state = SlotState::Free;
      }
      --s.nextSeq;
      s.submit(s.held, true);
    } else {
      if (s.held != nullptr) s.submit(s.held, false);
      s.submit(s.cur, true);
    }
    s.held = nullptr;
    std::unique_lock lk(s.mu);
    s.freeCv.wait(lk, [&] { return s.finished; });
    if (s.failure) result = fail(*s.failure);
  }
  // Joins the threads, so out is not used after close returns, even on failure. The null s_ makes
  // later calls fail.
  s_.reset();
  return result;
}

}  // namespace kelvo::archive
