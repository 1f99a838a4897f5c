/*
 * Turns a --for text into a check and runs that check on one object until it passes or the time
 * runs out. The text is parsed before a session is opened, so a malformed one fails early. After
 * the lookup the wait takes one of three ways: a single check when no time is given, waitGone for
 * deletions, or watchObject under a deadline. An empty check marks a deletion wait, so it has to
 * be tested for emptiness before it is called.
 */
#include "internal/cli/wait.h"

#include <fmt/format.h>

#include "internal/base/clock.h"
#include "internal/base/strings.h"
#include "internal/cli/core/app.h"
#include "internal/cli/core/exit.h"
#include "internal/cli/core/getter.h"
#include "internal/gotext/gotext.h"
#include "internal/json/document.h"
#include "internal/json/nlohmann.h"
#include "internal/printers/terminal.h"
#include "internal/text/jsonpath/jsonpath.h"

namespace kelvo::cli {

using core::App, core::exitWith, core::usageErrorOf, core::usagef, core::getter, core::sessionGetter;

namespace {

// A value as text: strings unchanged, numbers in their shortest form,
// booleans as true or false.
std::string valueText(const nlohmann::json& v) { return jsonpath::goText(v); }

// Gives null both for a non-object and for a missing key, so lookups can be chained on partly
// filled objects. The pointer points into obj and is good only while obj lives unchanged.
const nlohmann::json* field(const nlohmann::json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// Name and status are moved into the check, which outlives the text they were parsed from. Absent
// conditions mean "not yet", so the wait goes on instead of failing.
doneCheck conditionCheck(std::string name, std::string status) {
  return [name = std::move(name), status = std::move(status)](nlohmann::json obj) {
    const nlohmann::json* st = field(obj, "status");
    const nlohmann::json* conds = st ? field(*st, "conditions") : nullptr;
    if (conds == nullptr || !conds->is_array()) return false;
    static const nlohmann::json missing;
    for (const auto& c : *conds) {
      if (!c.is_object()) continue;
      const nlohmann::json* t = field(c, "type");
      const nlohmann::json* s = field(c, "status");
      // An entry of the right type but another status doesn't end the search; a later entry may
      // still match.
      if (gotext::equalFold(valueText(t ? *t : missing), name) && gotext::equalFold(valueText(s ? *s : missing), status)) {
        return true;
      }
    }
    return false;
  };
}

}  // namespace

Result<doneCheck> waitMatcher(std::string_view forText) {
  if (forText == "delete") return doneCheck();
  if (forText.starts_with("condition=")) {
    std::string_view rest = forText.substr(10);
    std::string_view name = rest, status;
    // Splits at the first '='. "condition=Ready=False" gives name "Ready" and status "False",
    // while "condition=Ready" and "condition=Ready=" both leave status empty, which becomes "True"
    // below.
    if (auto eq = rest.find('='); eq != std::string_view::npos) {
      name = rest.substr(0, eq);
      status = rest.substr(eq + 1);
    }
    return conditionCheck(std::string(name), status.empty() ? "True" : std::string(status));
  }
  if (forText.starts_with("jsonpath=")) {
    std::string_view rest = forText.substr(9);
    // Searching for "}=" and not for '=' alone lets the path hold its own '=' in a filter. For
    // "{.status.phase}=Succeeded" the cut falls on the brace, which is put back onto expr, and cut
    // + 2 starts at "Succeeded".
    auto cut = rest.find("}=");
    if (cut == std::string_view::npos) return fail(usageErrorOf("--for=jsonpath needs '{.path}'=VALUE"));
    std::string expr = std::string(trimChars(rest.substr(0, cut), "'")) + "}";
    std::string want(trimChars(rest.substr(cut + 2), "'\""));
    auto jp = jsonpath::JSONPath::parse("wait", expr);
    if (!jp) return fail(usagef("--for: {}", jp.error().what()));
    jp->allowMissingKeys(true);
    return doneCheck([jp = std::move(*jp), want = std::move(want)](nlohmann::json obj) {
      auto r = jp.findResults(obj);
      // A failed evaluation or an empty result means "not yet" and keeps the wait going.
      if (!r || r->sets.empty() || r->sets.front().empty() || r->sets.front().front() == nullptr) return false;
      return jsonpath::goText(*r->sets.front().front()) == want;
    });
  }
  return fail(usageErrorOf("--for must be condition=NAME, jsonpath='{...}'=VALUE or delete"));
}

namespace {

struct waitOptions {
  std::string forText;
  Duration timeout = kDefaultWaitTimeout;
};

Status runWait(App& a, const Context& ctx, const waitOptions& o, const std::vector<std::string>& args) {
  auto matcher = waitMatcher(o.forText);
  if (!matcher) return fail(matcher.error());
  auto gs = sessionGetter(a);
  if (!gs) return fail(gs.error());
  getter& g = **gs;
  auto info = g.object(args);
  if (!info) return fail(info.error());
  std::string ref = asciiLower(info->mapping->kind) + "/" + info->name;
  // No time to wait: the object just looked up is the one check. (A
  // deadline already past would end every request before its answer.)
  if (o.timeout <= Duration::zero() && info->object) {
    // The lookup has just returned the object, so it isn't gone yet. This branch also keeps the
    // empty check from being called, which would throw.
    if (!*matcher) {
      return fail(exitWith(124, errorf("timed out waiting for {}/{} to be deleted", info->mapping->resource, info->name)));
    }
    if ((*matcher)(json::toValue(*info->object))) {
      return a.out().write(printers::shown(ref, a.outSink()) + " condition met\n");
    }
    return fail(exitWith(124, errorf("timed out waiting for {}", ref)));
  }
  // Gets ctx and the plain timeout because waitGone sets its own deadline.
  if (!*matcher) return waitGone(a, ctx, g, *info, o.timeout);

  auto [tctx, cancel] = withTimeout(ctx, *a.Clock, o.timeout);
  Status st = watchObject(a, tctx, g, info->mapping->resource, info->namespace_, info->name, *matcher);
  // Must be read before cancel(), which ends tctx itself and would make every failure look like a
  // time-out.
  bool timedOut = tctx.done();
  cancel();
  // Success is tested first, so a condition met just as the deadline passes still counts.
  if (st) return a.out().write(printers::shown(ref, a.outSink()) + " condition met\n");
  if (timedOut) return fail(exitWith(124, errorf("timed out waiting for {}", ref)));
  return st;
}

}  // namespace

std::unique_ptr<command::Command> newWaitCmd(App& a) {
  auto cmd = std::make_unique<command::Command>("wait KIND/NAME --for=condition=C|jsonpath='{...}'=VALUE|delete",
                                                "Wait until a resource meets a condition");
  cmd->example = "  kelvo wait job/x --for=jsonpath='{.status.phase}'=Succeeded --timeout 1h";
  cmd->args = command::rangeArgs(1, 2);
  // Shared by the flags, which write into it, and the run closure, which keeps it alive until the
  // command runs.
  auto o = std::make_shared<waitOptions>();
  cmd->flags().stringVar(o->forText, "for", "", "", "condition=NAME[=STATUS], jsonpath='{.path}'=VALUE, or delete");
  cmd->flags().durationVar(o->timeout, "timeout", "", kDefaultWaitTimeout, "Give up after this long (exit 124)");
  cmd->run = [&a, o](command::Command& c, const std::vector<std::string>& args) -> Status {
    return runWait(a, c.context(), *o, args);
  };
  return cmd;
}

}  // namespace kelvo::cli
