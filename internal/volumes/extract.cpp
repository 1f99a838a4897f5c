/*
 * Expands an archive into a rooted directory, one libarchive header at a time. Extract opens the
 * file, enables the allowed filters and formats, and passes each header to a single extractor,
 * whose member() checks names and limits before it touches the destination and whose writeFile()
 * streams the contents. The running totals live in that extractor, so one instance has to serve
 * the whole archive. The first error ends the loop, and the totals so far go back with it.
 */
#include "internal/volumes/extract.h"

#include <unistd.h>

#include <limits>
#include <memory>
#include <vector>

#include "internal/archive/libarchive.h"
#include "internal/base/file.h"
#include "internal/codec/path.h"
#include "internal/gotext/gotext.h"
#include "internal/volumes/system.h"

namespace kelvo::volumes {

namespace {

constexpr int kDefaultMembers = 10000;
constexpr std::int64_t kDefaultMetadata = 16777216;
constexpr std::size_t kCopyBuffer = 256 << 10;

using archive::LibArchive;
using Support = LibArchive::Support LibArchive::*;

// The filters this build of libarchive decodes itself. One it lacks would
// answer ARCHIVE_WARN and run an outside program instead: those stay off.
const std::vector<Support>& inProcessFilters(const LibArchive& la) {
  // Probed once, on the first call. Each filter gets a throwaway reader, because a filter that
  // answers ARCHIVE_WARN is still enabled on the reader it was tried on.
  static const std::vector<Support> list = [&] {
    std::vector<Support> out;
    for (Support f : {&LibArchive::read_support_filter_gzip, &LibArchive::read_support_filter_bzip2,
                      &LibArchive::read_support_filter_xz, &LibArchive::read_support_filter_lzma,
                      &LibArchive::read_support_filter_zstd, &LibArchive::read_support_filter_lz4}) {
      struct archive* probe = la.read_new();
      if ((la.*f)(probe) == ARCHIVE_OK) out.push_back(f);
      la.read_free(probe);
    }
    return out;
  }();
  return list;
}

// The formats read; mtree (which names local files), raw and empty never.
constexpr Support kFormats[] = {&LibArchive::read_support_format_tar, &LibArchive::read_support_format_zip,
                                &LibArchive::read_support_format_7zip, &LibArchive::read_support_format_rar,
                                &LibArchive::read_support_format_rar5};

// Read with the system's separator as "/", one leading "./" dropped, then
// cleaned.
std::string memberPath(std::string_view name) {
  std::string slashed = rootdir::slashSeparated(name);
  std::string_view v = slashed;
  if (v.substr(0, 2) == "./") v.remove_prefix(2);
  return codec::pathClean(v);
}

std::string escapes(std::string_view name) { return gotext::quote(std::string(name)); }

// Presents the current member's data as a Reader, so writeFile copies archive data and an already
// extracted file the same way. Use it before the next header is read: the archive has one
// position, which that call moves on.
class MemberData final : public Reader {
 public:
  MemberData(const LibArchive& la, struct archive* a, std::string name) : la_(la), a_(a), name_(std::move(name)) {}
  Result<std::size_t> read(char* buf, std::size_t n) override {
    la_ssize_t got = la_.read_data(a_, buf, n);
    // Every negative code fails the read, warnings included; 0 is the end of the data.
    if (got < 0) return fail(errorf("read {}: {}", name_, archive::errorText(la_, a_, "unreadable member data")));
    return static_cast<std::size_t>(got);
  }

 private:
  const LibArchive& la_;
  struct archive* a_;
  std::string name_;
};

// Carries the limits and totals from member to member. It holds la, ctx, dest and before by
// reference, so they must outlive it.
class extractor {
 public:
  extractor(const LibArchive& la, const Context& ctx, const rootdir::Root& dest, ExtractLimits lim,
            const BeforeMember& before)
      : la(la), ctx_(ctx), dest(dest), lim(lim), before(before) {
    // Only exactly 0 selects a default. A negative bound is kept, and the first member already
    // exceeds it.
    if (this->lim.MaxMembers == 0) this->lim.MaxMembers = kDefaultMembers;
    if (this->lim.MaxMetadata == 0) this->lim.MaxMetadata = kDefaultMetadata;
  }

  Status member(struct archive* a, struct archive_entry* e) {
    if (auto err = ctx_.err()) return fail(*err);
    // Counted before anything can fail, so errors number members from 1 and skipped members use up
    // the limit too.
    ++members;
    // libarchive gives no name (or link target) it could not convert; the
    // member is refused rather than dropped, so no revision silently lacks it.
    auto unreadable = [&](const char* what) {
      return fail(errorf("archive member {}: its {} cannot be read: {}", members, what,
                         archive::errorText(la, a, "not valid in its encoding")));
    };
    const char* rawName = la.entry_pathname_utf8(e);
    if (rawName == nullptr) rawName = la.entry_pathname(e);
    if (rawName == nullptr) return unreadable("name");
    std::string name = rawName;
    mode_t type = la.entry_filetype(e);
    // A symbolic link's target is read only for that type, while a hard link is looked for on
    // every member, since it shows as a link name and not as a type. An empty link below means a
    // member with contents of its own, or a directory.
    const char* sym = type == AE_IFLNK ? la.entry_symlink_utf8(e) : nullptr;
    if (type == AE_IFLNK && sym == nullptr) sym = la.entry_symlink(e);
    if (type == AE_IFLNK && sym == nullptr) return unreadable("link target");
    const char* hard = la.entry_hardlink_utf8(e);
    if (hard == nullptr) hard = la.entry_hardlink(e);
    std::string link = sym != nullptr ? sym : hard != nullptr ? hard : "";

    // Name and link target both count: "a/b" linking to "c" adds 4. The checks come after the
    // additions, so with a limit of 10000 the 10000th member passes and the next one fails.
    metadata += static_cast<std::int64_t>(name.size() + link.size());
    if (members > lim.MaxMembers) {
      return fail(wrapWith(fmt::format("{}: more than {} members", ErrExtractLimits().what(), lim.MaxMembers),
                           ErrExtractLimits()));
    }
    if (metadata > lim.MaxMetadata) {
      return fail(wrapWith(fmt::format("{}: more than {} bytes of names", ErrExtractLimits().what(), lim.MaxMetadata),
                           ErrExtractLimits()));
    }
    std::string path = memberPath(name);
    // This is the destination itself, so there is nothing to create.
    if (path == ".") return {};
    if (!rootdir::validPath(path)) {
      return fail(wrapWith(fmt::format("{}: {}", ErrMemberEscapes().what(), escapes(name)), ErrMemberEscapes()));
    }
    std::string parent = codec::pathDir(path);
    // The callback runs before mkdirAll, so directories it puts in place are found there instead
    // of being made anew.
    if (auto st = tell(path, MemberUse::Reveal); !st) return st;
    if (parent != ".") {
      if (auto st = dest.mkdirAll(parent, 0755); !st) return st;
    }
    // The mode recorded for a directory is not used.
    if (type == AE_IFDIR) return dest.mkdirAll(path, 0755);
    auto linkEscapes = [&] {
      return fail(wrapWith(fmt::format("{}: {} links to {}", ErrMemberEscapes().what(), escapes(name), escapes(link)),
                           ErrMemberEscapes()));
    };
    if (type == AE_IFLNK) {
      // The target is judged from the directory holding the link: for a link at a/l, "../c" means
      // c and stays inside, while "../../c" leaves.
      if (!rootdir::linkStaysInside(parent, link)) return linkEscapes();
      // The old entry has to go before the link can take its name. A failed remove is ignored,
      // since nothing may be there.
      if (auto st = tell(path, MemberUse::Replace); !st) return st;
      (void)dest.remove(path);
      return dest.symlink(link, path);
    }
    mode_t perm = la.entry_perm(e);
    if (link.empty()) {
      // Devices, pipes and sockets are skipped without an error, though their parent directories
      // exist by now.
      if (type != AE_IFREG) return {};
      MemberData data(la, a, name);
      return writeFile(path, perm, data);
    }
    // Unlike a symbolic link's, a hard link's target is named from the archive's root, so it is
    // cleaned and checked like a member name.
    std::string target = memberPath(link);
    if (!rootdir::validPath(target)) return linkEscapes();
    if (auto st = tell(target, MemberUse::Read); !st) return st;
    // The target must already be in the destination, from an earlier member or put there by the
    // callback. It is copied, not linked, so its bytes count again towards MaxBytes.
    auto src = dest.openRead(target);
    if (!src) return fail(wrapWith(fmt::format("hard link {}: {}", escapes(name), src.error().what()), src.error()));
    return writeFile(path, perm, *src);
  }

  Status tell(const std::string& path, MemberUse use) { return before ? before(path, use) : Status{}; }

  Status writeFile(const std::string& path, mode_t perm, Reader& content) {
    // Removing the old entry and creating exclusively means the data goes to a new file, never
    // through a symbolic link left at that path or into a file that shares its contents.
    if (auto st = tell(path, MemberUse::Replace); !st) return st;
    (void)dest.remove(path);
    // Only the owner's execute bit survives: 0744 becomes 0755 and 0640 becomes 0644.
    auto f = dest.createExclusive(path, (perm & 0100) != 0 ? 0755 : 0644);
    if (!f) return fail(f.error());
    bool limited = lim.MaxBytes > 0;
    std::int64_t room = limited ? lim.MaxBytes - res.Bytes : 0;
    // One byte more than the room is asked for, to tell a full fit from an excess. With MaxBytes
    // 100 and 90 written, room is 10 and allowed 11: a member of 10 bytes ends normally, a longer
    // one reaches 11 and fails below.
    std::int64_t allowed = limited ? room + 1 : std::numeric_limits<std::int64_t>::max();
    std::int64_t copied = 0;
    Status copy;
    if (buf.empty()) buf.resize(kCopyBuffer);
    while (copied < allowed) {
      // Checked for each chunk, so cancelling also stops a large member midway.
      if (auto err = ctx_.err()) {
        copy = fail(*err);
        break;
      }
      std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(allowed - copied, buf.size()));
      auto n = content.read(buf.data(), want);
      if (!n) {
        copy = fail(n.error());
        break;
      }
      if (*n == 0) break;
      if (auto st = f->write(std::string_view(buf.data(), *n)); !st) {
        copy = st;
        break;
      }
      copied += static_cast<std::int64_t>(*n);
    }
    // Closed on every way out of the loop before any error is returned. The counts are updated on
    // failure as well, because the partial file stays.
    Status closed = f->close();
    res.Bytes += copied;
    ++res.Files;
    if (limited && copied > room) {
      return fail(wrapWith(fmt::format("{}: more than {} expanded bytes", ErrExtractLimits().what(), lim.MaxBytes),
                           ErrExtractLimits()));
    }
    if (!copy) return copy;
    return closed;
  }

  const LibArchive& la;
  const Context& ctx_;
  const rootdir::Root& dest;
  ExtractLimits lim;
  const BeforeMember& before;
  ExtractResult res;
  int members = 0;
  std::int64_t metadata = 0;
  std::string buf;  // one copy buffer for every member
};

}  // namespace

// Built on first use, so it does not depend on the order in which globals are initialised.
const Error& ErrExtractLimits() {
  static const Error e = newError("volumes: archive exceeds the extraction limits");
  return e;
}
const Error& ErrMemberEscapes() {
  static const Error e = newError("volumes: archive member path leaves the destination");
  return e;
}
const Error& ErrUnsupportedArchive() {
  static const Error e = newError("volumes: not a supported archive (.zip, .tar, .tar.gz, .tgz, .tar.zst)");
  return e;
}

std::pair<ExtractResult, Status> Extract(const Context& ctx, const std::string& path, const rootdir::Root& dest,
                                         ExtractLimits limits, const BeforeMember& before) {
  auto loaded = archive::loadLibArchive();
  if (!loaded) return {{}, fail(loaded.error())};
  const LibArchive& la = **loaded;
  // libarchive converts zip names flagged as UTF-8 and PAX names to the
  // thread's locale, which must be able to hold them.
  archive::Utf8Names utf8;
  // libarchive does not close a descriptor it was given, so each return after a successful open
  // must close it.
  int fd = sys::openArchive(path);
  if (fd < 0) return {{}, fail(pathError("open", path, errno))};
  std::unique_ptr<struct archive, int (*)(struct archive*)> a(la.read_new(), la.read_free);
  for (Support f : inProcessFilters(la)) (la.*f)(a.get());
  for (Support f : kFormats) (la.*f)(a.get());
  auto unsupported = [&] {
    return fail(wrapWith(fmt::format("{}: {}", ErrUnsupportedArchive().what(), codec::pathBase(path)),
                         ErrUnsupportedArchive()));
  };
  if (la.read_open_fd(a.get(), fd, 64 << 10) != ARCHIVE_OK) {
    ::close(fd);
    return {{}, unsupported()};
  }
  extractor x(la, ctx, dest, limits, before);
  Status result;
  for (bool first = true;; first = false) {
    struct archive_entry* e = nullptr;
    int rc = la.read_next_header(a.get(), &e);
    if (rc == ARCHIVE_EOF) break;
    // ARCHIVE_RETRY is greater than ARCHIVE_WARN, so it needs its own test. A header that comes
    // with ARCHIVE_WARN is usable and goes on to member().
    if (rc == ARCHIVE_RETRY) continue;
    if (rc < ARCHIVE_WARN) {
      // No format recognised at the first header means this is not a supported archive; any other
      // failure means a damaged one.
      if (first && la.format(a.get()) == 0) {
        result = unsupported();
      } else {
        result = fail(errorf("read archive {}: {}", codec::pathBase(path), archive::errorText(la, a.get(), "malformed archive")));
      }
      break;
    }
    if (auto st = x.member(a.get(), e); !st) {
      result = st;
      break;
    }
  }
  // The reader is freed first, while the descriptor it reads from is still open.
  a.reset();
  ::close(fd);
  return {x.res, result};
}

}  // namespace kelvo::volumes
