/*
 * Checks and stores the entries of the error-code catalogue and finds the parameters in their
 * templates. An entry passes checkDef before the lock is taken; the duplicate check and both
 * writes then share one exclusive lock. Readers take a shared lock and return copies. The free
 * Register wraps the member function for the process-wide catalogue and turns a rejected entry
 * into exit status 1. Templates follow a separate path: compileParamPattern must run before
 * TemplateParams, which otherwise ends the program.
 */
#include "api/apierrors/apierrors.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "internal/gotext/gotext.h"
#include "internal/platform/refdata/refdata.h"
#include "internal/transport/transport.h"

namespace kelvo::apierrors {
namespace {

// Keys every Status's details already has.
constexpr std::array<std::string_view, 6> kReservedDetailKeys = {"name", "group", "kind", "uid", "causes",
                                                                 "retryAfterSeconds"};

bool isUpper(char c) { return c >= 'A' && c <= 'Z'; }
bool isLower(char c) { return c >= 'a' && c <= 'z'; }
bool isAlnum(char c) { return isUpper(c) || isLower(c) || (c >= '0' && c <= '9'); }

// ^[A-Z][A-Za-z0-9]+$
bool isCode(std::string_view s) {
  if (s.size() < 2 || !isUpper(s[0])) return false;
  for (char c : s.substr(1)) {
    if (!isAlnum(c)) return false;
  }
  return true;
}

// ^[a-z][A-Za-z0-9]*$, and not a key of its own in every Status.
bool isDetailKey(std::string_view s) {
  if (s.empty() || !isLower(s[0])) return false;
  for (char c : s.substr(1)) {
    if (!isAlnum(c)) return false;
  }
  for (std::string_view r : kReservedDetailKeys) {
    if (s == r) return false;
  }
  return true;
}

// The checks before the lock, in order; the message of the first one broken.
std::optional<std::string> checkDef(const Def& d) {
  if (!isCode(d.Code)) return "apierrors: code " + gotext::quote(d.Code) + " is not CamelCase";
  if (d.HTTPStatus < 400 || d.HTTPStatus > 599 || transport::statusText(d.HTTPStatus).empty()) {
    return "apierrors: code " + d.Code + " has invalid HTTP status " + std::to_string(d.HTTPStatus);
  }
  if (d.Message.empty() || d.Summary.empty() || d.Area.empty()) {
    return "apierrors: code " + d.Code + " needs a message, a summary and an area";
  }
  for (const auto& [key, param] : d.Details) {
    if (!isDetailKey(key)) return "apierrors: code " + d.Code + " has invalid detail key " + gotext::quote(key);
  }
  return std::nullopt;
}

// Set by compileParamPattern and read without a lock, so it must be in place before other threads
// call TemplateParams.
std::unique_ptr<refdata::Pattern> paramPattern;

}  // namespace

Result<Code> Catalogue::Register(Def def) {
  if (auto bad = checkDef(def)) return fail(newError(std::move(*bad)));
  std::unique_lock lock(mu_);
  if (defs_.count(def.Code) != 0) return fail(newError("apierrors: code " + def.Code + " registered twice"));
  // Copied first because def is moved into the map below, while the code is still needed for the
  // return value.
  Code code = def.Code;
  order_.push_back(code);
  defs_.emplace(code, std::move(def));
  return code;
}

std::optional<Def> Catalogue::Lookup(std::string_view code) const {
  std::shared_lock lock(mu_);
  auto it = defs_.find(code);
  if (it == defs_.end()) return std::nullopt;
  return it->second;
}

std::vector<Def> Catalogue::Defs() const {
  std::shared_lock lock(mu_);
  std::vector<Def> out;
  out.reserve(order_.size());
  // Register adds each code to both containers under one lock and no member erases, so this find
  // has a hit.
  for (const Code& c : order_) out.push_back(defs_.find(c)->second);
  return out;
}

std::size_t Catalogue::size() const {
  std::shared_lock lock(mu_);
  return defs_.size();
}

Catalogue& catalogue() {
  static Catalogue c;
  return c;
}

Code Register(Def def) {
  auto code = catalogue().Register(std::move(def));
  if (!code) {
    std::fprintf(stderr, "fatal: %s\n", code.error().what().c_str());
    std::exit(1);
  }
  return *code;
}

namespace detail {
void compileParamPattern() {
  auto p = refdata::Pattern::compile("parameter", R"(\{([A-Za-z][A-Za-z0-9_]*)\})");
  if (!p) {
    std::fprintf(stderr, "fatal: apierrors: %s\n", p.error().what().c_str());
    std::exit(1);
  }
  paramPattern = std::make_unique<refdata::Pattern>(std::move(*p));
}
}  // namespace detail

std::vector<std::string> TemplateParams(std::string_view tmpl) {
  if (!paramPattern) {
    std::fprintf(stderr, "fatal: apierrors: TemplateParams before init\n");
    std::exit(1);
  }
  std::vector<std::string> out;
  std::string_view in = tmpl;
  while (auto m = paramPattern->submatches(in)) {
    out.emplace_back((*m)[1]);
    // Drops everything up to the end of the match. In "{a} {b}" the first match starts at offset 0
    // and is 3 characters long, which leaves " {b}". The pointer difference relies on the match
    // viewing the same buffer as in. A name that occurs twice is returned twice.
    in.remove_prefix(static_cast<std::size_t>((*m)[0].data() - in.data()) + (*m)[0].size());
  }
  return out;
}

}  // namespace kelvo::apierrors
