#include "internal/snapshot/tarzst/tarzst.h"

#include <zstd.h>

#include <algorithm>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "internal/archive/libarchive.h"
#include "internal/codec/path.h"
#include "internal/digest/digest.h"
#include "internal/gotext/gotext.h"

namespace kelvo::tarzst {

using archive::LibArchive;
using snapshot::ErrCorrupt;
using snapshot::ErrInvalidPath;
using snapshot::ErrSnapshotMissing;

namespace {

constexpr std::size_t kManifestLimit = 1 << 20;
constexpr int kLevel = 3;
constexpr std::size_t kPipeLimit = 8 << 20;
constexpr std::size_t kChunk = 1 << 17;

std::string objectKey(const std::string& id) { return "tarzst/" + id + ".tar.zst"; }
std::string manifestKey(const std::string& id) { return "tarzst/" + id + ".json"; }

Error corrupt(const std::string& id, const Error& cause) {
  return wrapWith(fmt::format("{}: {}: {}", ErrCorrupt().what(), id, cause.what()), ErrCorrupt(), cause);
}

const Error& errClosedPipe() {
  static const Error e = newError("io: read/write on closed pipe");
  return e;
}

const Error& errUnexpectedEOF() {
  static const Error e = newError("unexpected EOF");
  return e;
}

// An in-memory pipe between the writer task and the upload. Writes block
// while kPipeLimit bytes wait; closing one end with an error makes the other
// end's calls fail with it.
class Pipe {
 public:
  Status write(std::string_view data) {
    std::unique_lock lk(mu_);
    while (!data.empty()) {
      cv_.wait(lk, [&] { return readClosed_ || buffered_ < kPipeLimit; });
      if (readClosed_) return fail(readErr_.value_or(errClosedPipe()));
      std::size_t n = std::min(data.size(), kPipeLimit - buffered_);
      chunks_.emplace_back(data.substr(0, n));
      buffered_ += n;
      data.remove_prefix(n);
      cv_.notify_all();
    }
    return {};
  }
  Result<std::size_t> read(char* buf, std::size_t n) {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return readClosed_ || writeClosed_ || !chunks_.empty(); });
    if (readClosed_) return fail(errClosedPipe());
    if (chunks_.empty()) {
      if (writeErr_) return fail(*writeErr_);
      return std::size_t{0};
    }
    std::string& front = chunks_.front();
    std::size_t k = std::min(n, front.size() - offset_);
    std::copy_n(front.data() + offset_, k, buf);
    offset_ += k;
    buffered_ -= k;
    if (offset_ == front.size()) {
      chunks_.pop_front();
      offset_ = 0;
    }
    cv_.notify_all();
    return k;
  }
  void closeWrite(std::optional<Error> err) {
    std::lock_guard lk(mu_);
    writeClosed_ = true;
    writeErr_ = std::move(err);
    cv_.notify_all();
  }
  void closeRead(std::optional<Error> err) {
    std::lock_guard lk(mu_);
    readClosed_ = true;
    readErr_ = std::move(err);
    chunks_.clear();
    buffered_ = 0;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> chunks_;
  std::size_t offset_ = 0;
  std::size_t buffered_ = 0;
  bool writeClosed_ = false, readClosed_ = false;
  std::optional<Error> writeErr_, readErr_;
};

// The upload's side of the pipe. The digest of the object is taken here, as
// the upload reads it, so the writer task only compresses: the two run side
// by side instead of one after the other.
class PipeReader final : public Reader {
 public:
  PipeReader(Pipe& p, digest::Sha256& hash) : p_(p), hash_(hash) {}
  Result<std::size_t> read(char* buf, std::size_t n) override {
    auto got = p_.read(buf, n);
    if (got && *got > 0) hash_.update(std::string_view(buf, *got));
    return got;
  }

 private:
  Pipe& p_;
  digest::Sha256& hash_;
};

// The compressed side of a save: tar bytes in, Zstandard frames out to the
// pipe.
class ZstdSink {
 public:
  explicit ZstdSink(Pipe& pipe) : pipe_(pipe), cctx_(ZSTD_createCCtx()), out_(kChunk, '\0') {
    if (cctx_ != nullptr) {
      ZSTD_CCtx_setParameter(cctx_, ZSTD_c_compressionLevel, kLevel);
      // Compression on worker threads where the library has them; the
      // stream stays one standard frame.
      unsigned workers = std::min(8u, std::max(1u, std::thread::hardware_concurrency()));
      ZSTD_CCtx_setParameter(cctx_, ZSTD_c_nbWorkers, static_cast<int>(workers));
    }
  }
  ~ZstdSink() { ZSTD_freeCCtx(cctx_); }
  bool ok() const { return cctx_ != nullptr; }

  Status push(std::string_view data, ZSTD_EndDirective mode) {
    ZSTD_inBuffer in{data.data(), data.size(), 0};
    for (;;) {
      ZSTD_outBuffer out{out_.data(), out_.size(), 0};
      std::size_t left = ZSTD_compressStream2(cctx_, &out, &in, mode);
      if (ZSTD_isError(left)) return fail(errorf("zstd: {}", ZSTD_getErrorName(left)));
      if (out.pos > 0) {
        if (auto st = pipe_.write(std::string_view(out_.data(), out.pos)); !st) return st;
      }
      bool done = mode == ZSTD_e_end ? left == 0 : in.pos == in.size;
      if (done) return {};
    }
  }

  // The first failure of a write callback, reported as it is.
  std::optional<Error> failure;

 private:
  Pipe& pipe_;
  ZSTD_CCtx* cctx_;
  std::string out_;
};

// The tar writer's client: where its blocks go.
struct WriteState {
  const LibArchive& la;
  ZstdSink& sink;
};

la_ssize_t onTarWrite(struct archive* a, void* client, const void* buf, size_t len) {
  auto* w = static_cast<WriteState*>(client);
  auto st = w->sink.push(std::string_view(static_cast<const char*>(buf), len), ZSTD_e_continue);
  if (!st) {
    if (!w->sink.failure) w->sink.failure = st.error();
    w->la.set_error(a, EIO, "%s", st.error().what().c_str());
    return -1;
  }
  return static_cast<la_ssize_t>(len);
}

struct ArchiveWriter {
  explicit ArchiveWriter(const LibArchive& la) : la(la), a(la.write_new()) {}
  ~ArchiveWriter() { la.write_free(a); }
  ArchiveWriter(const ArchiveWriter&) = delete;
  ArchiveWriter& operator=(const ArchiveWriter&) = delete;
  const LibArchive& la;
  struct archive* a;
};

struct EntryGuard {
  explicit EntryGuard(const LibArchive& la) : la(la), e(la.entry_new()) {}
  ~EntryGuard() { la.entry_free(e); }
  EntryGuard(const EntryGuard&) = delete;
  EntryGuard& operator=(const EntryGuard&) = delete;
  const LibArchive& la;
  struct archive_entry* e;
};

// Whole seconds since the epoch (rounded down) and the nanoseconds past them.
std::pair<std::int64_t, std::int64_t> splitTime(TimePoint t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  std::int64_t s = ns / 1000000000;
  std::int64_t rem = ns % 1000000000;
  if (rem < 0) {
    rem += 1000000000;
    --s;
  }
  return {s, rem};
}

// Nearest second, as the tar writer rounds.
std::int64_t roundedSeconds(TimePoint t) {
  auto [s, rem] = splitTime(t);
  return rem >= 500000000 ? s + 1 : s;
}

// Reads the content of a regular file of its recorded size into out,
// grown as needed and never shrunk (fresh memory and its zeroing cost as
// much as the read): exactly that many bytes, or the error the tar writer
// fails with. An error of opening is returned as it is; one of reading, or
// an end before the size, as "read NAME: CAUSE".
Status readContent(const rootdir::Root& root, const snapshot::Entry& e, std::string& out) {
  auto f = root.openRead(e.Name);
  if (!f) return fail(f.error());
  const auto size = static_cast<std::size_t>(e.Info.size);
  if (out.size() < size) out.resize(size);
  std::size_t got = 0;
  while (got < size) {
    auto n = f->read(out.data() + got, size - got);
    if (!n) return fail(n.error().wrap(fmt::format("read {}", e.Name)));
    if (*n == 0) return fail(errUnexpectedEOF().wrap(fmt::format("read {}", e.Name)));
    got += *n;
  }
  return {};
}

// The tar header of e, as the writer makes it from the file's information.
void describe(const LibArchive& la, struct archive_entry* h, const snapshot::Entry& e) {
  const auto& info = e.Info;
  std::string name = e.Name;
  if (info.isDir()) {
    name += "/";
    la.entry_set_filetype(h, AE_IFDIR);
  } else if (info.isSymlink()) {
    la.entry_set_filetype(h, AE_IFLNK);
    la.entry_copy_symlink(h, e.Link.c_str());
  } else {
    la.entry_set_filetype(h, AE_IFREG);
    la.entry_set_size(h, info.size);
  }
  la.entry_copy_pathname(h, name.c_str());
  la.entry_set_perm(h, info.mode & 07777);
  la.entry_set_mtime(h, static_cast<time_t>(roundedSeconds(info.mtime)), 0);
}

// The tar stream's bytes of entries made apart from the stream: a tar
// writer of its own writes each entry's header, content and padding into
// out, entry by entry, never its end of archive.
class EntryMaker {
 public:
  explicit EntryMaker(const LibArchive& la) : la_(la), a_(la.write_new()) {
    la.write_set_format_pax_restricted(a_);
    la.write_add_filter_none(a_);
    la.write_set_bytes_per_block(a_, 0);
    ok_ = la.write_open2(a_, this, nullptr, &EntryMaker::onWrite, nullptr, nullptr) == ARCHIVE_OK;
  }
  ~EntryMaker() {
    out_ = nullptr;  // what closing writes is no entry's
    la_.write_free(a_);
  }
  EntryMaker(const EntryMaker&) = delete;
  EntryMaker& operator=(const EntryMaker&) = delete;

  // Appends the bytes of e (a small regular file, a directory or a link)
  // to out; fails as the stream's writer does.
  Status make(const rootdir::Root& root, const snapshot::Entry& e, std::string& out) {
    if (!ok_) return fail(error("open"));
    if (e.Info.isRegular()) {
      if (auto st = readContent(root, e, content_); !st) return st;
    }
    EntryGuard h(la_);
    describe(la_, h.e, e);
    out_ = &out;
    if (la_.write_header(a_, h.e) < ARCHIVE_WARN) return fail(error("write header"));
    const auto size = static_cast<std::size_t>(e.Info.isRegular() ? e.Info.size : 0);
    if (size > 0 && la_.write_data(a_, content_.data(), size) != static_cast<la_ssize_t>(size)) {
      return fail(error("write"));
    }
    if (la_.write_finish_entry(a_) < ARCHIVE_WARN) return fail(error("write"));
    out_ = nullptr;
    return {};
  }

 private:
  static la_ssize_t onWrite(struct archive*, void* client, const void* buf, size_t len) {
    auto* m = static_cast<EntryMaker*>(client);
    if (m->out_ != nullptr) m->out_->append(static_cast<const char*>(buf), len);
    return static_cast<la_ssize_t>(len);
  }
  Error error(const char* what) const {
    const char* why = la_.error_string(a_);
    return errorf("archive/tar: {}: {}", what, why != nullptr ? why : "failed");
  }
  const LibArchive& la_;
  struct archive* a_;
  bool ok_ = false;
  std::string* out_ = nullptr;
  std::string content_;
};

// The entries of a save other than large files, made ahead of the tar
// stream by a few threads in selection order: opening, reading and closing
// tens of thousands of small files one after the other, and the tar
// writer's work on each header, took the stream's thread more than three
// quarters of its time, while compressing waited for it. What is made
// ahead sits in a ring of buffers used again, bounded in entries and
// bytes; the threads are woken when a good part of the ring is free, not
// for every entry taken.
class MadeAhead {
 public:
  static constexpr std::int64_t kMaxFile = 1 << 20;
  MadeAhead(const LibArchive& la, const rootdir::Root& root, const std::vector<snapshot::Entry>& entries)
      : la_(la), root_(root), entries_(entries) {
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (handles(entries[i])) order_.push_back(i);
    }
    if (order_.size() < 2) return;
    ring_.resize(std::min(kRing, order_.size()));
    // Beside the stream's thread and the compressor's, which take little.
    unsigned n = std::clamp(std::thread::hardware_concurrency(), 3u, 8u) - 2;
    for (unsigned k = 0; k < n; ++k) threads_.emplace_back([this] { run(); });
  }
  ~MadeAhead() {
    {
      std::lock_guard lk(mu_);
      stopped_ = true;
    }
    room_.notify_all();
  }
  MadeAhead(const MadeAhead&) = delete;
  MadeAhead& operator=(const MadeAhead&) = delete;

  static bool handles(const snapshot::Entry& e) { return !e.Info.isRegular() || e.Info.size <= kMaxFile; }

  // The tar bytes of entry i, one that handles() takes, or the error of
  // making them; those entries are taken in order. The view lasts until
  // the next call. Makes the entry here when no thread does.
  Result<std::string_view> take(std::size_t i) {
    std::size_t k = taken_++;
    if (threads_.empty()) {
      if (!own_) own_.emplace(la_);
      ownBytes_.clear();
      if (auto st = own_->make(root_, entries_[i], ownBytes_); !st) return fail(st.error());
      return std::string_view(ownBytes_);
    }
    std::unique_lock lk(mu_);
    if (k > 0) release(k - 1);
    Slot& slot = ring_[k % ring_.size()];
    // Threads that wait are woken when the ring has room for a good many
    // entries or its bytes are half gone, and always before this waits.
    bool wake = waiting_ > 0 && (!slot.done || next_ + std::min(kWake, ring_.size() / 2) <= consumed_ + ring_.size() ||
                                 buffered_ <= kAheadBytes / 2);
    if (!slot.done) {
      room_.notify_all();
      wake = false;
      ready_.wait(lk, [&] { return slot.done; });
    }
    lk.unlock();
    if (wake) room_.notify_all();
    if (!slot.st) return fail(slot.st.error());
    return std::string_view(slot.bytes);
  }

 private:
  static constexpr std::size_t kRing = 4096;
  static constexpr std::int64_t kAheadBytes = 64 << 20;
  static constexpr std::size_t kWake = 256;
  struct Slot {
    std::string bytes;
    Status st;
    bool done = false;
  };

  std::int64_t weight(std::size_t k) const {
    const snapshot::Entry& e = entries_[order_[k]];
    return e.Info.isRegular() ? e.Info.size : 0;
  }

  // Gives slot k back to the threads.
  void release(std::size_t k) {
    Slot& slot = ring_[k % ring_.size()];
    slot.done = false;
    slot.st = {};
    buffered_ -= weight(k);
    consumed_ = k + 1;
  }

  void run() {
    archive::Utf8Names utf8;
    EntryMaker maker(la_);
    std::unique_lock lk(mu_);
    for (;;) {
      auto free = [&] {
        return stopped_ || next_ == order_.size() || (next_ < consumed_ + ring_.size() && buffered_ < kAheadBytes);
      };
      if (!free()) {
        ++waiting_;
        room_.wait(lk, free);
        --waiting_;
      }
      if (stopped_ || next_ == order_.size()) return;
      std::size_t k = next_++;
      buffered_ += weight(k);
      Slot& slot = ring_[k % ring_.size()];
      std::string bytes = std::move(slot.bytes);
      lk.unlock();
      bytes.clear();
      Status st = maker.make(root_, entries_[order_[k]], bytes);
      lk.lock();
      slot.bytes = std::move(bytes);
      slot.st = std::move(st);
      slot.done = true;
      if (k == consumed_) ready_.notify_one();
    }
  }

  const LibArchive& la_;
  const rootdir::Root& root_;
  const std::vector<snapshot::Entry>& entries_;
  std::vector<std::size_t> order_;  // indexes of the entries made ahead
  std::size_t taken_ = 0;           // the stream's next place in order_
  std::optional<EntryMaker> own_;   // when no thread makes them
  std::string ownBytes_;
  std::mutex mu_;
  std::condition_variable room_, ready_;
  std::vector<Slot> ring_;     // entry k of order_ in slot k % size
  std::size_t next_ = 0;       // the next entry a thread claims
  std::size_t consumed_ = 0;   // entries whose slot is free again
  std::int64_t buffered_ = 0;  // content bytes claimed and not yet given back
  int waiting_ = 0;            // threads waiting for room
  bool stopped_ = false;
  std::vector<std::jthread> threads_;  // last: joined before the rest goes
};

// Writes the tar stream of the entries through sink: the entries made
// ahead as they come, large files through the stream's own tar writer,
// which also ends the archive. A file that cannot be opened fails with the
// opening error; one that ends before its recorded size with "read NAME:
// unexpected EOF".
Status writeTar(const LibArchive& la, const rootdir::Root& root, const std::vector<snapshot::Entry>& entries,
                ZstdSink& sink) {
  archive::Utf8Names utf8;
  ArchiveWriter w(la);
  la.write_set_format_pax_restricted(w.a);
  la.write_add_filter_none(w.a);
  la.write_set_bytes_per_block(w.a, 0);
  auto archiveError = [&](const char* what) -> Error {
    if (sink.failure) return *sink.failure;
    const char* why = la.error_string(w.a);
    return errorf("archive/tar: {}: {}", what, why != nullptr ? why : "failed");
  };
  WriteState client{la, sink};
  if (la.write_open2(w.a, &client, nullptr, &onTarWrite, nullptr, nullptr) != ARCHIVE_OK) {
    return fail(archiveError("open"));
  }
  MadeAhead ahead(la, root, entries);
  std::string buf(kChunk, '\0');
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const snapshot::Entry& e = entries[i];
    if (MadeAhead::handles(e)) {
      auto bytes = ahead.take(i);
      if (!bytes) return fail(bytes.error());
      if (auto st = sink.push(*bytes, ZSTD_e_continue); !st) return st;
      continue;
    }
    // Opened before its header goes out, so a file that cannot be opened
    // leaves no header behind.
    auto file = root.openRead(e.Name);
    if (!file) return fail(file.error());
    EntryGuard h(la);
    describe(la, h.e, e);
    if (la.write_header(w.a, h.e) < ARCHIVE_WARN) return fail(archiveError("write header"));
    // Exactly the size recorded at selection: libarchive would pad a short
    // file with zeros and cut a long one without a word.
    std::int64_t left = e.Info.size;
    while (left > 0) {
      auto n = file->read(buf.data(), static_cast<std::size_t>(std::min<std::int64_t>(left, buf.size())));
      if (!n) return fail(n.error().wrap(fmt::format("read {}", e.Name)));
      if (*n == 0) return fail(errUnexpectedEOF().wrap(fmt::format("read {}", e.Name)));
      if (la.write_data(w.a, buf.data(), *n) != static_cast<la_ssize_t>(*n)) return fail(archiveError("write"));
      left -= static_cast<std::int64_t>(*n);
    }
    // Its padding now, before the next entry's bytes.
    if (la.write_finish_entry(w.a) < ARCHIVE_WARN) return fail(archiveError("write"));
  }
  if (la.write_close(w.a) != ARCHIVE_OK) return fail(archiveError("close"));
  return sink.push({}, ZSTD_e_end);
}

// The raw object through the hasher into the Zstandard decoder.
class Decompressor {
 public:
  Decompressor(snapshot::Body raw, digest::Sha256& hash) : raw_(std::move(raw)), hash_(hash), in_(kChunk, '\0') {
    d_ = ZSTD_createDStream();
  }
  ~Decompressor() { ZSTD_freeDStream(d_); }
  bool ok() const { return d_ != nullptr; }

  // Up to n decompressed bytes; 0 at the clean end of the object. A damaged
  // or cut stream fails with corrupt=true, a failing read of the object
  // with its own error.
  Result<std::size_t> read(char* dst, std::size_t n, bool& corrupt) {
    corrupt = false;
    for (;;) {
      if (inBuf_.pos == inBuf_.size && !rawEOF_) {
        auto got = raw_->read(in_.data(), in_.size());
        if (!got) return fail(got.error());
        if (*got == 0) {
          rawEOF_ = true;
        } else {
          hash_.update(std::string_view(in_.data(), *got));
          inBuf_ = ZSTD_inBuffer{in_.data(), *got, 0};
        }
      }
      if (inBuf_.pos == inBuf_.size && rawEOF_) {
        if (frameOpen_) {
          corrupt = true;
          return fail(errUnexpectedEOF());
        }
        return std::size_t{0};
      }
      ZSTD_outBuffer out{dst, n, 0};
      std::size_t r = ZSTD_decompressStream(d_, &out, &inBuf_);
      if (ZSTD_isError(r)) {
        corrupt = true;
        return fail(errorf("zstd: {}", ZSTD_getErrorName(r)));
      }
      frameOpen_ = r != 0;
      if (out.pos > 0) return out.pos;
    }
  }

 private:
  snapshot::Body raw_;
  digest::Sha256& hash_;
  ZSTD_DStream* d_ = nullptr;
  std::string in_;
  ZSTD_inBuffer inBuf_{nullptr, 0, 0};
  bool rawEOF_ = false;
  bool frameOpen_ = false;
};

struct ReadState {
  const LibArchive& la;
  Pipe* plain;  // the decompressed stream
  std::string out = std::string(kChunk, '\0');
  std::optional<Error> failure;  // the real cause behind a failed callback
};

la_ssize_t onTarRead(struct archive* a, void* client, const void** buf) {
  auto* st = static_cast<ReadState*>(client);
  auto n = st->plain->read(st->out.data(), st->out.size());
  if (!n) {
    st->failure = n.error();
    st->la.set_error(a, EIO, "%s", n.error().what().c_str());
    return -1;
  }
  *buf = st->out.data();
  return static_cast<la_ssize_t>(*n);
}

struct ArchiveReader {
  explicit ArchiveReader(const LibArchive& la) : la(la), a(la.read_new()) {}
  ~ArchiveReader() { la.read_free(a); }
  ArchiveReader(const ArchiveReader&) = delete;
  ArchiveReader& operator=(const ArchiveReader&) = delete;
  const LibArchive& la;
  struct archive* a;
};

// One tar entry's content: exactly the header's size, counted here, every
// failure in the shared vocabulary of a damaged snapshot.
class EntryContent final : public Reader {
 public:
  EntryContent(struct archive* a, std::int64_t size, ReadState& st, const std::string& id)
      : a_(a), left_(size), st_(st), id_(id) {}
  Result<std::size_t> read(char* buf, std::size_t n) override {
    if (left_ <= 0) return std::size_t{0};
    la_ssize_t r = st_.la.read_data(a_, buf, static_cast<std::size_t>(std::min<std::int64_t>(n, left_)));
    if (r < 0) return fail(corrupt(id_, st_.failure.value_or(errorf("archive/tar: {}", errText()))));
    if (r == 0) return fail(corrupt(id_, errUnexpectedEOF()));
    left_ -= r;
    return static_cast<std::size_t>(r);
  }

 private:
  std::string errText() const {
    const char* s = st_.la.error_string(a_);
    return s != nullptr ? s : "read failed";
  }
  struct archive* a_;
  std::int64_t left_;
  ReadState& st_;
  const std::string& id_;
};

using EntryFunc = std::function<Status(const LibArchive&, struct archive_entry*, Reader&)>;

// Reads the snapshot of m through fn and checks the digest of the whole
// stored object.
Status readSnapshot(const Context& ctx, snapshot::Store& store, const snapshot::Manifest& m, const EntryFunc& fn) {
  auto loaded = archive::loadLibArchive();
  if (!loaded) return fail(loaded.error());
  const LibArchive& la = **loaded;
  auto raw = store.Get(ctx, objectKey(m.ID));
  if (!raw) return fail(raw.error().wrap(fmt::format("read snapshot {}", m.ID)));
  archive::Utf8Names utf8;
  digest::Sha256 hash;
  Decompressor dec(*raw, hash);
  if (!dec.ok()) return fail(newError("zstd: cannot create a decoder"));
  // The object is read, hashed and decompressed on a task of its own, into
  // a pipe the tar reader reads here, so that work and the writing of the
  // entries run side by side. It reads the object to its end whatever the
  // tar stream holds, so the digest covers the whole object.
  Pipe plain;
  std::jthread decoder([&] {
    std::string buf(kChunk, '\0');
    for (;;) {
      bool corruptStream = false;
      auto n = dec.read(buf.data(), buf.size(), corruptStream);
      if (!n) {
        plain.closeWrite(n.error());
        return;
      }
      if (*n == 0) break;
      if (!plain.write(std::string_view(buf.data(), *n))) return;
    }
    plain.closeWrite(std::nullopt);
  });
  // Any way out stops the decoder before it is joined.
  struct StopDecoder {
    Pipe& p;
    ~StopDecoder() { p.closeRead(std::nullopt); }
  } stop{plain};
  ReadState st{la, &plain};
  ArchiveReader r(la);
  la.read_support_format_tar(r.a);
  auto streamError = [&]() -> Error {
    if (st.failure) return corrupt(m.ID, *st.failure);
    const char* why = la.error_string(r.a);
    return corrupt(m.ID, errorf("archive/tar: {}", why != nullptr ? why : "invalid header"));
  };
  if (la.read_open(r.a, &st, nullptr, &onTarRead, nullptr) != ARCHIVE_OK) return fail(streamError());
  for (;;) {
    struct archive_entry* e = nullptr;
    int rc = la.read_next_header(r.a, &e);
    if (rc == ARCHIVE_EOF) break;
    if (rc < ARCHIVE_WARN) return fail(streamError());
    EntryContent content(r.a, la.entry_size_is_set(e) ? la.entry_size(e) : 0, st, m.ID);
    if (auto s = fn(la, e, content); !s) return s;
  }
  // The digest covers the whole object: what the decoder has not given out
  // yet, then whatever raw bytes follow.
  for (;;) {
    auto n = plain.read(st.out.data(), st.out.size());
    if (!n) return fail(corrupt(m.ID, n.error()));
    if (*n == 0) break;
  }
  decoder.join();
  if (hash.finish() != m.SHA256) {
    return fail(wrapWith(fmt::format("{}: {}: digest mismatch", ErrCorrupt().what(), m.ID), ErrCorrupt()));
  }
  return {};
}

Result<snapshot::Manifest> readManifest(const Context& ctx, snapshot::Store& store, const std::string& id) {
  if (!validID(id)) {
    return fail(wrapWith(fmt::format("{}: {}", ErrSnapshotMissing().what(), gotext::quote(id)), ErrSnapshotMissing()));
  }
  auto body = store.Get(ctx, manifestKey(id));
  if (!body) return fail(body.error().wrap(fmt::format("read snapshot manifest {}", id)));
  std::string text;
  std::string buf(64 << 10, '\0');
  while (text.size() < kManifestLimit) {
    auto n = (*body)->read(buf.data(), std::min(buf.size(), kManifestLimit - text.size()));
    if (!n) return fail(n.error().wrap(fmt::format("read snapshot manifest {}", id)));
    if (*n == 0) break;
    text.append(buf.data(), *n);
  }
  auto m = decodeManifest(text);
  if (!m) {
    return fail(wrapWith(fmt::format("{}: manifest {}: {}", ErrCorrupt().what(), id, m.error().what()), ErrCorrupt(),
                         m.error()));
  }
  return m;
}

bool hasDotDotElement(std::string_view name) {
  std::size_t i = 0;
  while (i <= name.size()) {
    auto slash = name.find('/', i);
    if (slash == std::string_view::npos) slash = name.size();
    if (name.substr(i, slash - i) == "..") return true;
    i = slash + 1;
  }
  return false;
}

}  // namespace

bool validID(std::string_view id) {
  return !id.empty() && id.find('/') == std::string_view::npos && id.find('\\') == std::string_view::npos &&
         id[0] != '.';
}

std::string idAt(TimePoint t) {
  auto [secs, frac] = splitTime(t);
  auto c = gotext::civilTimeOf(secs);
  return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}.{:09}Z", c.year, c.month, c.day, c.hour, c.minute, c.second,
                     frac);
}

Result<snapshot::Manifest> Snapshotter::Save(const Context& ctx, const snapshot::Grant& grant, const std::string& dir,
                                             const std::vector<std::string>& paths,
                                             const snapshot::SaveOptions& opts) {
  auto root = rootdir::Root::open(dir);
  if (!root) return fail(root.error().wrap("open snapshot root"));
  auto sel = snapshot::Select(*root, paths);
  if (!sel) return fail(sel.error());
  if (opts.MaxBytes > 0 && sel->bytes > opts.MaxBytes) {
    return fail(wrapWith(fmt::format("{}: {} bytes selected, limit {}", snapshot::ErrTooLarge().what(), sel->bytes,
                                     opts.MaxBytes),
                         snapshot::ErrTooLarge()));
  }
  TimePoint now = clock_->now();
  std::string id = opts.Name.empty() ? idAt(now) : opts.Name;
  if (!validID(id)) {
    return fail(wrapWith(fmt::format("{}: snapshot name {}", ErrInvalidPath().what(), gotext::quote(id)),
                         ErrInvalidPath()));
  }
  auto loaded = archive::loadLibArchive();
  if (!loaded) return fail(loaded.error());
  auto store = opener_->Open(ctx, grant);
  if (!store) return fail(store.error().wrap("open repository"));

  Pipe pipe;
  digest::Sha256 hash;
  Status written;
  {
    std::jthread writer([&] {
      ZstdSink sink(pipe);
      written = sink.ok() ? writeTar(**loaded, *root, sel->entries, sink) : fail(newError("zstd: cannot create an encoder"));
      pipe.closeWrite(written ? std::nullopt : std::optional<Error>(written.error()));
    });
    PipeReader body(pipe, hash);
    Status put = (*store)->Put(ctx, objectKey(id), body);
    pipe.closeRead(put ? std::nullopt : std::optional<Error>(put.error()));
    writer.join();
    std::optional<Error> err;
    if (!put) {
      err = put.error();
    } else if (!written && !written.error().is(errClosedPipe())) {
      err = written.error();
    }
    if (err) return fail(err->wrap(fmt::format("upload snapshot {}", id)));
  }

  snapshot::Manifest m;
  m.Format = snapshot::kFormatTarzst;
  m.ID = id;
  m.Bytes = sel->bytes;
  for (const auto& e : sel->entries) {
    if (e.Info.isRegular()) ++m.Files;
  }
  m.Paths = paths;
  m.SHA256 = hash.finish();
  m.CreatedAt = now;
  StringReader manifest(encodeManifest(m));
  if (auto st = (*store)->Put(ctx, manifestKey(id), manifest); !st) {
    return fail(st.error().wrap(fmt::format("upload snapshot manifest {}", id)));
  }
  return m;
}

Status Snapshotter::Restore(const Context& ctx, const snapshot::Grant& grant, const std::string& id,
                            const std::string& dir, const snapshot::RestoreOptions& opts) {
  auto store = opener_->Open(ctx, grant);
  if (!store) return fail(store.error().wrap("open repository"));
  auto m = readManifest(ctx, **store, id);
  if (!m) return fail(m.error());
  auto root = snapshot::OpenRestoreDir(dir, opts.Overwrite);
  if (!root) return fail(root.error());
  std::set<std::string> seen;
  return readSnapshot(ctx, **store, *m, [&](const LibArchive& la, struct archive_entry* e, Reader& content) -> Status {
    const char* raw = la.entry_pathname_utf8(e);
    if (raw == nullptr) raw = la.entry_pathname(e);
    std::string header = raw != nullptr ? raw : "";
    std::string_view name = header;
    if (!name.empty() && name.back() == '/') name.remove_suffix(1);
    std::string clean = codec::pathClean(name);
    // Absolute names, ".." elements, backslashes (a separator elsewhere)
    // and second entries of one name never reach the restore directory.
    if (!rootdir::validPath(clean) || clean == "." || hasDotDotElement(name) ||
        name.find('\\') != std::string_view::npos) {
      return fail(wrapWith(fmt::format("{}: entry {}", ErrCorrupt().what(), gotext::quote(header)), ErrCorrupt()));
    }
    if (la.entry_hardlink(e) != nullptr) return {};
    mode_t type = la.entry_filetype(e);
    if (type != AE_IFREG && type != AE_IFLNK && type != AE_IFDIR) return {};
    if (!seen.insert(clean).second) {
      return fail(
          wrapWith(fmt::format("{}: duplicate entry {}", ErrCorrupt().what(), gotext::quote(header)), ErrCorrupt()));
    }
    mode_t perm = la.entry_perm(e) & 0777;
    if (type == AE_IFREG) {
      TimePoint mtime(std::chrono::duration_cast<TimePoint::duration>(std::chrono::seconds(la.entry_mtime(e)) +
                                                                      std::chrono::nanoseconds(la.entry_mtime_nsec(e))));
      return snapshot::RestoreFile(*root, clean, perm, mtime, content);
    }
    if (type == AE_IFLNK) {
      const char* target = la.entry_symlink_utf8(e);
      if (target == nullptr) target = la.entry_symlink(e);
      return snapshot::RestoreSymlink(*root, clean, target != nullptr ? target : "");
    }
    return snapshot::RestoreDir(*root, clean, perm);
  });
}

Status Snapshotter::Verify(const Context& ctx, const snapshot::Grant& grant, const std::string& id) {
  auto store = opener_->Open(ctx, grant);
  if (!store) return fail(store.error().wrap("open repository"));
  auto m = readManifest(ctx, **store, id);
  if (!m) return fail(m.error());
  return readSnapshot(ctx, **store, *m, [](const LibArchive&, struct archive_entry*, Reader&) -> Status { return {}; });
}

Status Snapshotter::Delete(const Context& ctx, const snapshot::Grant& grant, const std::string& id) {
  if (!validID(id)) {
    return fail(wrapWith(fmt::format("{}: {}", ErrSnapshotMissing().what(), gotext::quote(id)), ErrSnapshotMissing()));
  }
  auto store = opener_->Open(ctx, grant);
  if (!store) return fail(store.error().wrap("open repository"));
  if (auto st = (*store)->Delete(ctx, objectKey(id)); !st) {
    return fail(st.error().wrap(fmt::format("delete snapshot {}", id)));
  }
  if (auto st = (*store)->Delete(ctx, manifestKey(id)); !st) {
    return fail(st.error().wrap(fmt::format("delete snapshot manifest {}", id)));
  }
  return {};
}

Result<snapshot::MaintainResult> Snapshotter::Maintain(const Context& ctx, const snapshot::Grant& grant,
                                                       const std::vector<std::string>& keep) {
  auto store = opener_->Open(ctx, grant);
  if (!store) return fail(store.error().wrap("open repository"));
  auto objects = (*store)->List(ctx, "tarzst/");
  if (!objects) return fail(objects.error().wrap("list snapshots"));
  TimePoint cutoff = clock_->now() - Grace;
  std::set<std::string> kept(keep.begin(), keep.end());
  snapshot::MaintainResult res;
  for (const auto& o : *objects) {
    std::string_view id = o.Key;
    auto dropPrefix = [&](std::string_view p) {
      if (id.substr(0, p.size()) == p) id.remove_prefix(p.size());
    };
    auto dropSuffix = [&](std::string_view s) {
      if (id.size() >= s.size() && id.substr(id.size() - s.size()) == s) id.remove_suffix(s.size());
    };
    dropPrefix("tarzst/");
    dropSuffix(".tar.zst");
    dropSuffix(".json");
    if (kept.count(std::string(id)) != 0 || !(o.Modified < cutoff)) {
      res.Bytes += o.Size;
      continue;
    }
    if (auto st = (*store)->Delete(ctx, o.Key); !st) {
      return fail(st.error().wrap(fmt::format("delete {}", o.Key)));
    }
    ++res.DeletedObjects;
  }
  return res;
}

}  // namespace kelvo::tarzst
