/*
 * Gives tests scratch directories, file and shell-word helpers, fixed pseudo-random data, and ways
 * to wait for a state instead of pausing. TempDir gets its directory from makeUniqueDir below a
 * base read once at start, and clears it in its destructor. Waiting comes in two kinds: waitUntil
 * polls a condition against a scaled deadline, while WatchedWriter wakes its waiters at each
 * write, with its text guarded by one mutex.
 */
#include "tests/support/support.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "internal/base/native.h"
#include "tests/support/support_impl.h"

namespace kelvo::testsupport {

namespace fs = std::filesystem;

namespace {

// The temporary directory of the process as it started: tests point TMPDIR
// elsewhere (at a directory they count files in, or at none) for the code
// under test, and their own scratch directories stay out of that.
const std::string kTempBase = [] {
  std::error_code ec;
  fs::path p = fs::temp_directory_path(ec);
  return ec ? std::string("/tmp") : utf8Of(p);
}();

}  // namespace

TempDir::TempDir(std::string_view prefix) : path_(makeUniqueDir(utf8Of(nativePath(kTempBase) / nativePath(prefix)))) {}

TempDir::~TempDir() {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(nativePath(path_), ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    // The walk enters a directory only at the next increment, so the mode set here lets it in.
    // Symlinks are left out because permissions would act on their target, which may lie outside.
    if (it->is_directory(ec) && !it->is_symlink(ec)) fs::permissions(it->path(), fs::perms(0700), ec);
  }
  fs::remove_all(nativePath(path_), ec);
}

std::string TempDir::operator/(std::string_view rel) const { return path_ + "/" + std::string(rel); }

std::string TempDir::write(std::string_view rel, std::string_view content, mode_t mode) const {
  fs::path p = nativePath(path_) / nativePath(rel);
  fs::create_directories(p.parent_path());
  {
    // The inner scope closes the stream before the mode is set, so a new file can be given 0400
    // and still receive its content; setting it explicitly also keeps the umask out.
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f.write(content.data(), static_cast<std::streamsize>(content.size()));
  }
  std::error_code ec;
  fs::permissions(p, fs::perms(mode), ec);
  return utf8Of(p);
}

std::string shellQuote(std::string_view word) {
  std::string out = "'";
  for (char c : word) {
    if (c == '\'') {
      // Closes the quote, adds an escaped quote and opens again: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += "'";
  return out;
}

std::string slurp(const std::string& path) {
  std::ifstream in(nativePath(path), std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

double timeFactor() {
  const char* v = std::getenv("KELVO_TIME_FACTOR");
  double f = v != nullptr ? std::strtod(v, nullptr) : 1.0;
  // strtod gives 0 for text that is no number, so "abc" and "0.5" both end as 1, while "3" stays
  // 3.
  return f >= 1.0 ? f : 1.0;
}

bool waitUntil(const std::function<bool()>& ready, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + scaled(limit);
  // ready() is asked before the clock, so it runs at least once even with a limit of zero.
  while (!ready()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

bool peersRequired() {
  const char* v = std::getenv("KELVO_REQUIRE_PEERS");
  return v != nullptr && *v != '\0' && std::string_view(v) != "0";
}

std::string SilentListener::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

std::string randomData(std::size_t n, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; i += 8) {
    std::uint64_t v = rng();
    // The last piece may be short: with n = 10 the second round copies 2 bytes, not 8, and stays
    // inside s.
    std::memcpy(s.data() + i, &v, std::min<std::size_t>(8, n - i));
  }
  return s;
}

Status WatchedWriter::write(std::string_view data) {
  {
    std::lock_guard lk(mu_);
    text_.append(data);
  }
  changed_.notify_all();
  return {};
}

std::string WatchedWriter::str() const {
  std::lock_guard lk(mu_);
  return text_;
}

bool WatchedWriter::waitFor(const std::function<bool(const std::string&)>& pred, std::chrono::milliseconds limit) const {
  std::unique_lock lk(mu_);
  // pred runs with mu_ held, so it must not call str() or write() on this writer.
  return changed_.wait_for(lk, limit, [&] { return pred(text_); });
}

}  // namespace kelvo::testsupport
