/*
 * Prints a readable report on one object, and on its newest attempt and its events. The command
 * fetches the object, and describe then runs the blocks in a fixed order over its JSON. The blocks
 * look fields up through at, objectAt and listAt, and what is absent or of the wrong type is
 * mostly left out, so a sparse object gives a short report. Server text passes through put or cell
 * on its way to the output. A block's tab writer holds rows back to align them, so it must be
 * flushed before the next block writes.
 */
#include "internal/cli/describe.h"

#include <cstdlib>

#include <fmt/format.h>

#include "internal/base/clock.h"
#include "internal/cli/core/app.h"
#include "internal/cli/core/display.h"
#include "internal/cli/core/getter.h"
#include "internal/command/command.h"
#include "internal/gotext/gotext.h"
#include "internal/json/document.h"
#include "internal/json/nlohmann.h"
#include "internal/printers/printers.h"
#include "internal/printers/terminal.h"
#include "internal/tabwriter/tabwriter.h"
#include "internal/text/jsonpath/jsonpath.h"

namespace kelvo::cli {

using core::App, core::getter, core::sessionGetter, core::nestedString, core::newestAttempt, core::estimateLine,
      core::segmentLine;

namespace {

using nlohmann::json;

// A field of an object; null when obj is not an object or lacks it.
const json* field(const json& obj, std::string_view key) {
  // The pointer leads into obj and is good only while obj lives unchanged. A field holding JSON
  // null gives a real pointer to that null, so callers who care must test for it.
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// Walks down one key at a time; a missing key, or a step through something that is no object, ends
// in null. An empty path gives obj itself.
const json* at(const json& obj, std::initializer_list<std::string_view> path) {
  const json* cur = &obj;
  for (auto key : path) {
    cur = field(*cur, key);
    if (cur == nullptr) return nullptr;
  }
  return cur;
}

// A value of another type is treated like a missing one, while an empty object still counts as
// present.
const json* objectAt(const json& obj, std::initializer_list<std::string_view> path) {
  const json* v = at(obj, path);
  return v != nullptr && v->is_object() ? v : nullptr;
}

// An empty list counts as missing, so callers print no heading without rows under it.
const json* listAt(const json& obj, std::initializer_list<std::string_view> path) {
  const json* v = at(obj, path);
  return v != nullptr && v->is_array() && !v->empty() ? v : nullptr;
}

// The text of a value, or "" for an absent field or a null.
std::string textOrEmpty(const json* v) {
  if (v == nullptr || v->is_null()) return "";
  return jsonpath::goText(*v);
}
std::string textOrEmpty(const json& obj, std::string_view key) { return textOrEmpty(field(obj, key)); }

// A workload writes status messages and event texts: they are server text,
// shown as such, and on a terminal must not send control sequences.
void put(App& a, std::string_view text) { (void)a.out().write(printers::shown(text, a.outSink())); }

// The elastic tab writer of one aligned block, and where it goes.
struct shownBlock {
  tabwriter::TabWriter tw;
  printers::Sink to;
  Status flush() { return tw.flush(); }
};
// A writer of its own gives each block its own column widths, so a long value in one does not
// spread the columns of another. The sink travels along because cell needs it to decide how text
// is shown.
shownBlock block(App& a, int padding = 2) {
  return {tabwriter::TabWriter(a.out(), 0, 8, padding, ' ', 0), a.outSink()};
}

// Server text in a cell of a block: cut at its first line break, so that
// one message of many lines does not break the alignment of the rows after
// it, and shown.
std::string cell(const shownBlock& w, std::string_view text) { return printers::shownCell(text, w.to); }
// A line of a block, its server text already in cells.
void line(shownBlock& w, std::string_view text) { (void)w.tw.write(text); }

// A missing or unreadable timestamp leaves the zero time standing, so the result is not empty. The
// fraction of a second is cut: 10:00:00.75 prints as 10:00:00.
std::string createdText(const json& obj) {
  gotext::Instant when{-62135596800, 0};  // Go's zero time, 0001-01-01T00:00:00Z
  if (std::string ts = nestedString(obj, {"metadata", "creationTimestamp"}); !ts.empty()) {
    if (auto t = gotext::parseRFC3339Instant(ts)) when = *t;
  }
  return gotext::formatRFC3339(gotext::Instant{when.seconds, 0});
}

// The Labels line: "" when a label holds anything but text or null, which
// leaves the line out.
std::string labelsText(const json& obj) {
  const json* labels = objectAt(obj, {"metadata", "labels"});
  if (labels == nullptr) return "";
  std::map<std::string, std::string> m;
  for (const auto& [k, v] : labels->items()) {
    // A null label still appears, as "key=" with nothing behind it.
    if (v.is_null()) {
      m[k] = "";
    } else if (v.is_string()) {
      m[k] = v.get<std::string>();
    } else {
      return "";
    }
  }
  return kvs(m);
}

// Earlier texts win, so the order of the arguments is the order of preference.
std::string firstNonEmpty(std::initializer_list<std::string> texts) {
  for (const auto& t : texts) {
    if (!t.empty()) return t;
  }
  return "";
}

void describeHead(App& a, const json& obj) {
  auto w = block(a);
  // A row without a value is left out unless always is set, which is how Created asks to be kept.
  auto row = [&](std::string_view label, const std::string& value, bool always = false) {
    if (value.empty() && !always) return;
    line(w, fmt::format("{}:\t{}\n", label, cell(w, value)));
  };
  row("Name", nestedString(obj, {"metadata", "name"}));
  row("Project", nestedString(obj, {"metadata", "namespace"}));
  row("Kind", nestedString(obj, {"kind"}));
  row("UID", nestedString(obj, {"metadata", "uid"}));
  row("Labels", labelsText(obj));
  row("Created", createdText(obj), true);
  std::string phase = nestedString(obj, {"status", "phase"});
  // The reason is added to the phase: "Failed" with reason "Timeout" reads "Failed (Timeout)".
  // With a reason but no phase the row holds only the bracketed part.
  if (std::string reason = nestedString(obj, {"status", "reason"}); !reason.empty()) phase += " (" + reason + ")";
  row("Phase", phase);
  row("Message", nestedString(obj, {"status", "message"}));
  row("Fix", nestedString(obj, {"status", "fix"}));
  // Only current decides whether the row appears: 2 and 3 give "2 of 3", and a missing max leaves
  // the place after "of" empty.
  if (at(obj, {"status", "attempts", "current"}) != nullptr) {
    row("Attempt", nestedNumber(obj, {"status", "attempts", "current"}).first + " of " +
                       nestedNumber(obj, {"status", "attempts", "max"}).first);
  }
  // The reference recorded in status goes before the image asked for in spec; a known digest
  // follows after " @ ".
  std::string image = firstNonEmpty({nestedString(obj, {"status", "image", "reference"}), nestedString(obj, {"spec", "image"})});
  if (std::string digest = nestedString(obj, {"status", "image", "digest"}); !digest.empty()) image += " @ " + digest;
  row("Image", image);
  // The commit is preferred, then the blob in status, and last the blob named in spec.
  row("Source", firstNonEmpty({nestedString(obj, {"status", "source", "commit"}), nestedString(obj, {"status", "source", "blob"}),
                               nestedString(obj, {"spec", "source", "blob"})}));
  if (const json* res = objectAt(obj, {"spec", "resources"})) row("Resources", kvs(stringify(*res)));
  if (const json* est = objectAt(obj, {"status", "estimate"})) row("Estimate", estimateLine(*est));
  (void)w.flush();
}

void describeCheckpoint(App& a, const json& obj) {
  const json* cp = objectAt(obj, {"status", "checkpoint"});
  if (cp == nullptr) return;
  put(a, "Checkpoint:\n  " + kvs(stringify(*cp)) + "\n");
}

// The text of a number read from any value's text, as strconv.ParseFloat
// reads it.
std::optional<double> numberOf(const std::string& text) {
  if (text.empty()) return std::nullopt;
  auto v = gotext::parseFloat(text);
  if (!v) return std::nullopt;
  return *v;
}

}  // namespace

// Gives an empty map for anything but an object. The map is sorted by key, which fixes the order
// in which kvs prints the pairs.
std::map<std::string, std::string> stringify(const json& m) {
  std::map<std::string, std::string> out;
  if (!m.is_object()) return out;
  for (const auto& [k, v] : m.items()) out[k] = jsonpath::goText(v);
  return out;
}

// Joins pairs with one blank in key order: b=2 and a=1 come out as "a=1 b=2". Values are not
// quoted, so a blank inside one looks like the gap between pairs.
std::string kvs(const std::map<std::string, std::string>& m) {
  std::string out;
  for (const auto& [k, v] : m) {
    if (!out.empty()) out += ' ';
    out += k + "=" + v;
  }
  return out;
}

// The flag tells a missing field from one that is there: a JSON null returns its text with true, a
// path that breaks off returns "" with false. Despite the name, the value may be of another type
// than a number.
std::pair<std::string, bool> nestedNumber(const json& m, const std::vector<std::string>& path) {
  const json* cur = &m;
  for (const auto& key : path) {
    cur = field(*cur, key);
    if (cur == nullptr) return {"", false};
  }
  return {jsonpath::goText(*cur), true};
}

// The rate is a fraction shown as a percentage: 40 tasks, 30 passed, passRate 0.75 and 2 errors
// give "40 tasks · 30 passed (75.0%) · 2 errors". A rate that does not read as a number is left
// out, while a missing count leaves its place blank.
std::string phaseLine(const json& phase) {
  std::string out = textOrEmpty(phase, "tasks") + " tasks · " + textOrEmpty(phase, "passed") + " passed";
  if (const json* rate = field(phase, "passRate")) {
    if (auto v = numberOf(jsonpath::goText(*rate))) out += fmt::format(" ({:.1f}%)", *v * 100);
  }
  return out + " · " + textOrEmpty(phase, "errors") + " errors";
}

// Works only on the JSON it is given; events are printed apart from it because they need a
// session. A null attempt means there is none to show.
void describe(App& a, const json& obj, const json& attempt) {
  describeHead(a, obj);
  describePlacement(a, obj, attempt);
  describeCheckpoint(a, obj);
  describeCost(a, obj);
  describeResults(a, obj);
  describeStranded(a, obj);
  describeConditions(a, obj);
}

// Takes the first placement it finds: the attempt's, then the object's own, then the preview in
// the estimate. The note in the heading names the first and the last of these sources, and the
// object's own goes without one.
void describePlacement(App& a, const json& obj, const json& attempt) {
  const json* placement = nullptr;
  std::string note;
  if (!attempt.is_null()) {
    if ((placement = objectAt(attempt, {"status", "placement"})) != nullptr) {
      // The note is joined to the heading without passing through cell, so the attempt's name is
      // made fit for display here.
      note = " (attempt " + printers::shownCell(nestedString(attempt, {"metadata", "name"}), a.outSink()) + ")";
    }
  }
  if (placement == nullptr) placement = objectAt(obj, {"status", "placement"});
  if (placement == nullptr) {
    if ((placement = objectAt(obj, {"status", "estimate", "placementPreview"})) != nullptr) note = " (preview)";
  }
  if (placement == nullptr) return;
  auto w = block(a, 1);
  line(w, "Placement:" + note + "\n");
  // The list fixes both the choice and the order of the rows; other placement fields are not
  // printed. A field that is present but null still gets its row.
  for (std::string_view key : {"offering", "regionClass", "interruptible", "rateUSDPerHour", "warmReuse", "hedged",
                               "candidates", "profile", "cloudAccount"}) {
    if (const json* v = field(*placement, key)) line(w, fmt::format("  {}:\t{}\n", key, cell(w, jsonpath::goText(*v))));
  }
  if (const json* ex = objectAt(*placement, {"explain"})) {
    const json* own = field(*placement, "profile");
    // The profile under explain stands in only when the placement's own is missing or null;
    // otherwise the same label would come twice with two values.
    if (const json* p = field(*ex, "profile"); p != nullptr && (own == nullptr || own->is_null())) {
      line(w, "  profile:\t" + cell(w, jsonpath::goText(*p)) + "\n");
    }
    if (const json* scores = objectAt(*ex, {"scores"})) {
      std::string text;
      // Scores share one row in this order, with absent ones skipped: fit 0.9 and health 0.8 give
      // "fit 0.9 · health 0.8".
      for (std::string_view key : {"fit", "timeToResult", "costToComplete", "recoveryValue", "health"}) {
        const json* v = field(*scores, key);
        if (v == nullptr) continue;
        if (!text.empty()) text += " · ";
        text += fmt::format("{} {}", key, jsonpath::goText(*v));
      }
      line(w, "  scores:\t" + cell(w, text) + "\n");
    }
    if (const json* fallbacks = listAt(*ex, {"fallbacks"})) {
      std::string text;
      for (const auto& f : *fallbacks) {
        if (!text.empty()) text += ", ";
        text += jsonpath::goText(f);
      }
      line(w, "  fallbacks:\t" + cell(w, text) + "\n");
    }
    if (const json* rejected = listAt(*ex, {"rejected"})) {
      line(w, "  rejected:\n");
      for (const auto& r : *rejected) {
        // A missing member prints as "<nil>", the way Go prints a nil value, so both columns stay
        // filled. An entry that is no object gives "<nil>" twice.
        auto member = [&](std::string_view key) {
          const json* v = field(r, key);
          return v == nullptr ? std::string("<nil>") : jsonpath::goText(*v);
        };
        line(w, "    " + cell(w, member("offeringClass")) + "\t" + cell(w, member("reason")) + "\n");
      }
    }
  }
  (void)w.flush();
}

void describeCost(App& a, const json& obj) {
  const json* cost = objectAt(obj, {"status", "cost"});
  if (cost == nullptr) return;
  std::string out = "Cost:\n";
  // Pairs the field name with its printed label, in print order; an amount that is empty loses its
  // line.
  for (auto [key, label] : {std::pair<std::string_view, std::string_view>{"totalUSD", "so far"},
                            {"heldUSD", "held"},
                            {"limitUSD", "limit"},
                            {"rateUSDPerHour", "rate/h"}}) {
    std::string v = nestedString(*cost, {std::string(key)});
    // The label and its colon are padded to 9 characters, which lines up the dollar signs without
    // a tab writer: "so far:" has 7 characters and gets two more blanks.
    if (!v.empty()) out += fmt::format("  {:<9} ${}\n", std::string(label) + ":", v);
  }
  if (const json* seg = objectAt(*cost, {"bySegment"})) out += "  segments: " + segmentLine(*seg) + "\n";
  put(a, out);
}

// Stage, summary and outputs share one writer, so their columns align with each other; when none
// is present the flush has nothing to print.
void describeResults(App& a, const json& obj) {
  auto w = block(a);
  if (std::string stage = nestedString(obj, {"status", "progress", "stage"}); !stage.empty()) {
    line(w, "Stage:\t" + cell(w, stage) + "\n");
  }
  if (const json* summary = objectAt(obj, {"status", "summary"})) {
    line(w, "Summary:\n");
    for (std::string_view key : {"baseline", "evaluation"}) {
      if (const json* p = objectAt(*summary, {key})) line(w, fmt::format("  {}:\t{}\n", key, cell(w, phaseLine(*p))));
    }
    if (const json* cmp = objectAt(*summary, {"comparison"})) {
      std::string change = textOrEmpty(*cmp, "changePP");
      std::string reason = textOrEmpty(*cmp, "reason");
      // With a change of 5.2 and reason "more passed" the cell reads "5.2 pp · more passed";
      // without a change the reason stands alone.
      line(w, "  comparison:\t" + cell(w, change.empty() ? reason : change + " pp · " + reason) + "\n");
    }
  }
  if (const json* outputs = listAt(obj, {"status", "outputs"})) {
    line(w, "Outputs:\n");
    for (const auto& o : *outputs) {
      // An entry that is no object keeps an empty row, so the number of rows still matches the
      // list.
      if (!o.is_object()) {
        line(w, "  \t\n");
        continue;
      }
      std::string size = textOrEmpty(o, "sizeBytes");
      // Without a size the cell stays empty instead of reading " bytes".
      line(w, "  " + cell(w, textOrEmpty(o, "name")) + "\t" + cell(w, size.empty() ? "" : size + " bytes") + "\n");
    }
  }
  (void)w.flush();
}

// Prints a line "location/name" per machine; a part that is missing leaves its side of the slash
// empty.
void describeStranded(App& a, const json& obj) {
  const json* machines = listAt(obj, {"status", "machinesMayBeRunning"});
  if (machines == nullptr) return;
  std::string out = "Machines that may still run (delete them in your cloud's console):\n";
  for (const auto& m : *machines) out += "  " + textOrEmpty(m, "location") + "/" + textOrEmpty(m, "name") + "\n";
  put(a, out);
}

void describeConditions(App& a, const json& obj) {
  const json* conditions = listAt(obj, {"status", "conditions"});
  if (conditions == nullptr) return;
  // The heading goes straight to the output and does not take part in the alignment; it comes out
  // first because the rows wait in the writer until the flush.
  put(a, "Conditions:\n");
  auto w = block(a);
  line(w, "  TYPE\tSTATUS\tREASON\tMESSAGE\n");
  // A missing member, or an entry that is no object, gives empty cells, so the columns keep their
  // places.
  for (const auto& c : *conditions) {
    line(w, "  " + cell(w, textOrEmpty(c, "type")) + "\t" + cell(w, textOrEmpty(c, "status")) + "\t" +
                cell(w, textOrEmpty(c, "reason")) + "\t" + cell(w, textOrEmpty(c, "message")) + "\n");
  }
  (void)w.flush();
}

// Events are an extra: when the mapping, the client or the list fails, this returns without a
// word, and the description already printed still counts as a success.
void describeEvents(App& a, const Context& ctx, getter& g, const json& obj) {
  auto mapping = g.resourceFor("events");
  if (!mapping) return;
  auto dyn = g.dynamic();
  if (!dyn) return;
  kube::ListOptions lo;
  // Events are matched by the object they are about, for example
  // "involvedObject.kind=AgentRun,involvedObject.name=run-1". The namespace is added only when the
  // object has one.
  lo.fieldSelector = "involvedObject.kind=" + nestedString(obj, {"kind"}) +
                     ",involvedObject.name=" + nestedString(obj, {"metadata", "name"});
  if (std::string ns = nestedString(obj, {"metadata", "namespace"}); !ns.empty()) {
    lo.fieldSelector += ",involvedObject.namespace=" + ns;
  }
  auto list = dyn->resource(*mapping, "").list(ctx, lo);
  if (!list) return;
  const json* items = field(*list, "items");
  printEvents(a, items != nullptr && items->is_array() ? *items : json::array());
}

void printEvents(App& a, const json& events) {
  if (!events.is_array() || events.empty()) {
    put(a, "Events: <none>\n");
    return;
  }
  put(a, "Events:\n");
  auto w = block(a);
  line(w, "  TYPE\tREASON\tAGE\tMESSAGE\n");
  for (const auto& e : events) {
    // The age is computed here and is not server text, so it goes in without cell.
    line(w, "  " + cell(w, nestedString(e, {"type"})) + "\t" + cell(w, nestedString(e, {"reason"})) + "\t" +
                eventAge(a, e) + "\t" + cell(w, nestedString(e, {"message"})) + "\n");
  }
  (void)w.flush();
}

// A lastTime that is missing or unreadable leaves the column empty. The age is measured on the
// App's clock, not the system's directly.
std::string eventAge(App& a, const json& event) {
  std::string last = nestedString(event, {"lastTime"});
  if (last.empty()) return "";
  auto t = gotext::parseRFC3339(last);
  if (!t) return "";
  return printers::humanDuration(a.Clock->since(*t));
}

std::unique_ptr<command::Command> newDescribeCmd(App& a) {
  auto cmd = std::make_unique<command::Command>(
      "describe KIND/NAME", "Show everything about one resource: attempts, placement, checkpoint, cost, conditions and events");
  cmd->args = command::rangeArgs(1, 2);
  // The App is held by reference and must outlive the command. Only a failed session or object
  // lookup makes the command fail.
  cmd->run = [&a](command::Command& c, const std::vector<std::string>& args) -> Status {
    auto gs = sessionGetter(a);
    if (!gs) return fail(gs.error());
    getter& g = **gs;
    auto info = g.object(args);
    if (!info) return fail(info.error());
    // Without an object the JSON is null; the lookups then find nothing, and the report shrinks to
    // little more than the Created row with its zero time.
    json obj = info->object ? kelvo::json::toValue(*info->object) : json();
    auto attempt = newestAttempt(a, c.context(), g, obj);
    // A failed search for the newest attempt is not reported: null is passed on, and
    // describePlacement falls back to the object's own placement.
    describe(a, obj, attempt ? *attempt : json());
    describeEvents(a, c.context(), g, obj);
    return {};
  };
  return cmd;
}

}  // namespace kelvo::cli
