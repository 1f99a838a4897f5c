/*
 * Checks slash-separated paths and builds the errors that report a failed operation on one. The
 * checks work on the text alone and never touch the file system. Errors are PathError nodes
 * holding an operation, a path and an errno value, where 0 stands for a path that leaves its
 * parent. The message, the cause and errnoOf all depend on that convention.
 */
#include "internal/rootdir/rootdir.h"

#include <cerrno>
#include <cstring>

#include "internal/rootdir/rootdir_impl.h"

namespace kelvo::rootdir {

namespace {

std::string reasonOf(int err) {
  // Codes the handle reports itself, which not every C library names.
  if (err == ELOOP) return "too many levels of symbolic links";
  if (err == EOPNOTSUPP) return "operation not supported";
  std::string s = std::strerror(err);
  // The system's phrases read lower-case inside our messages.
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z')) {
    // Turns "No such file" into "no such file"; a phrase that starts with two capitals is left
    // alone.
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  }
  return s;
}

char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (upper(a[i]) != upper(b[i])) return false;
  }
  return true;
}

}  // namespace

namespace detail {

Error pathErr(std::string_view op, std::string_view name, int err) {
  return Error(std::make_shared<PathError>(std::string(op), std::string(name), err));
}

Error escapeErr(std::string_view op, std::string_view name) { return pathErr(op, name, 0); }

// Expects a cleaned path, where ".." can stand only at the front. A name such as "..a" does not
// count.
bool escapes(const std::string& clean) {
  return clean == ".." || clean.rfind("../", 0) == 0 || (!clean.empty() && clean[0] == '/');
}

// The parts are views into clean, which must outlive them. "a/b" gives "a" and "b"; "." gives
// none.
std::vector<std::string_view> splitPath(std::string_view clean) {
  std::vector<std::string_view> parts;
  if (clean == ".") return parts;
  std::size_t start = 0;
  while (start <= clean.size()) {
    auto slash = clean.find('/', start);
    if (slash == std::string_view::npos) slash = clean.size();
    parts.push_back(clean.substr(start, slash - start));
    start = slash + 1;
  }
  return parts;
}

}  // namespace detail

bool validPath(std::string_view p) {
  if (p == ".") return true;
  if (p.empty()) return false;
  std::size_t i = 0;
  for (;;) {
    auto slash = p.find('/', i);
    std::string_view elem = p.substr(i, slash == std::string_view::npos ? std::string_view::npos : slash - i);
    // The empty test also refuses "/a", "a/" and "a//b".
    if (elem.empty() || elem == "." || elem == "..") return false;
    if (slash == std::string_view::npos) return true;
    i = slash + 1;
  }
}

bool windowsDeviceName(std::string_view elem) {
  // The system reads a device name before any extension (or stream) and
  // without the spaces that end it.
  std::string_view base = elem.substr(0, elem.find_first_of(".:"));
  while (!base.empty() && base.back() == ' ') base.remove_suffix(1);
  for (std::string_view d : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"}) {
    if (equalFold(base, d)) return true;
  }
  // The size test comes first so that a character is left after the three letters: "COM1" matches,
  // while "COM" and "COM10" do not.
  if (base.size() < 4 || !(equalFold(base.substr(0, 3), "COM") || equalFold(base.substr(0, 3), "LPT"))) return false;
  std::string_view n = base.substr(3);
  // The superscript digits take two bytes each in UTF-8, so they are compared as strings.
  return (n.size() == 1 && n[0] >= '1' && n[0] <= '9') || n == "\u00b9" || n == "\u00b2" || n == "\u00b3";
}

const Error& errPathEscapes() {
  static const Error e = newError("path escapes from parent");
  return e;
}

PathError::PathError(std::string op, std::string path, int err) : op_(std::move(op)), path_(std::move(path)), err_(err) {}

std::string PathError::text() const {
  return op_ + " " + path_ + ": " + (err_ == 0 ? errPathEscapes().what() : reasonOf(err_));
}

// Only an escaping path has a cause node; a system error is told apart by its number through
// errnoOf.
const ErrorNode* PathError::cause() const { return err_ == 0 ? errPathEscapes().node() : nullptr; }

// Returns 0 both for other kinds of error and for an escaping path.
int errnoOf(const Error& e) {
  const PathError* p = e.as<PathError>();
  return p != nullptr ? p->err() : 0;
}

bool isNotExist(const Error& e) { return errnoOf(e) == ENOENT; }

}  // namespace kelvo::rootdir
