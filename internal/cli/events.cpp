/*
 * Turns the events command into either one list request or a watch, both narrowed by a field
 * selector rather than by a namespace argument. The command's flags fill a shared options record,
 * from which the runner builds the selector, resolves the events mapping and client, and picks a
 * printer. A null printer stands for the built-in table throughout, so list and watch both branch
 * on it. The watch prints each event as it arrives and turns an ERROR event into the command's
 * error, while a stream that just ends counts as success.
 */
#include "internal/cli/events.h"

#include <fmt/format.h>

#include "internal/cli/core/app.h"
#include "internal/cli/core/exit.h"
#include "internal/cli/core/getter.h"
#include "internal/cli/describe.h"
#include "internal/cli/get.h"
#include "internal/cli/watch.h"
#include "internal/command/command.h"
#include "internal/gotext/gotext.h"
#include "internal/json/document.h"
#include "internal/json/nlohmann.h"
#include "internal/kube/dynamic.h"
#include "internal/printers/printers.h"
#include "internal/printers/terminal.h"
#include "internal/text/jsonpath/jsonpath.h"

namespace kelvo::cli {

using core::App, core::noArgs, core::getter, core::sessionGetter, core::nestedString;

namespace {

using nlohmann::json;

// Filled by flag parsing and read when the command runs; an empty forObject means the whole
// project, an empty output the built-in table.
struct eventsOptions {
  std::string forObject;
  bool watch = false;
  std::string output;
};

// s and blanks up to width code points, then one blank.
void appendPadded(std::string& out, std::string_view s, std::size_t width) {
  // A text longer than width is kept whole and pushes the later columns right. With width 8,
  // "Normal" gets two blanks of padding and the separating one, 9 code points in all.
  out += s;
  for (std::size_t n = gotext::runeCount(s); n < width; ++n) out += ' ';
  out += ' ';
}

// The message comes last and unpadded, so it may have any length without trailing blanks. When the
// first four cells fit, it starts after 7 + 9 + 25 + 33 = 74 code points.
std::string row(std::string_view age, std::string_view type, std::string_view reason, std::string_view object,
                std::string_view message) {
  std::string out;
  appendPadded(out, age, 6);
  appendPadded(out, type, 8);
  appendPadded(out, reason, 24);
  appendPadded(out, object, 32);
  out += message;
  out += '\n';
  return out;
}

Status runEvents(App& a, const Context& ctx, const eventsOptions& o) {
  auto gs = sessionGetter(a);
  if (!gs) return fail(gs.error());
  getter& g = **gs;
  // The requests below pass an empty namespace, so this term alone keeps the answer to the
  // session's project. With --for job/finetune in project p and a mapping of kind Job it grows to
  // "involvedObject.namespace=p,involvedObject.kind=Job,involvedObject.name=finetune".
  std::string selector = "involvedObject.namespace=" + g.s.Project;
  if (!o.forObject.empty()) {
    auto info = g.object({o.forObject});
    if (!info) return fail(info.error());
    // Kind and name are taken from the resolved object, not from the argument as typed, because
    // the selector compares them with what the event records.
    selector += ",involvedObject.kind=" + info->mapping->kind + ",involvedObject.name=" + info->name;
  }
  auto mapping = g.resourceFor("events");
  if (!mapping) return fail(mapping.error());
  auto dyn = g.dynamic();
  if (!dyn) return fail(dyn.error());
  std::unique_ptr<printers::ResourcePrinter> printer;
  // Both no format and "wide" leave printer null, which selects the built-in table here and in
  // watchEvents.
  if (!o.output.empty() && o.output != "wide") {
    auto p = objectPrinter(a, o.output);
    if (!p) return fail(p.error());
    printer = std::move(*p);
  }
  // The printer is only lent: this function keeps ownership until the watch returns.
  if (o.watch) return watchEvents(a, ctx, *dyn, *mapping, selector, printer.get(), o.output);

  kube::ListOptions lo;
  lo.fieldSelector = selector;
  auto list = dyn->resource(*mapping, "").list(ctx, lo);
  if (!list) return fail(list.error());
  json items = json::array();
  // An answer without an items array is treated as an empty list, not as an error.
  if (auto it = list->find("items"); it != list->end() && it->is_array()) items = std::move(*it);
  if (!printer) {
    printEvents(a, items);
    return {};
  }
  std::vector<kube::Info> infos;
  for (auto& item : items) {
    kube::Info info;
    info.mapping = *mapping;
    info.name = nestedString(item, {"metadata", "name"});
    info.object = kelvo::json::rootOf(kelvo::json::fromValue(item));
    infos.push_back(std::move(info));
  }
  return printers::printInfos(*printer, infos, o.output, a.out());
}

}  // namespace

Error watchFailure(const json& object) {
  if (object.is_object()) {
    // A Status carries its message at the top level too; any other object
    // with one is read the same way.
    if (std::string m = nestedString(object, {"message"}); !m.empty() || nestedString(object, {"kind"}) == "Status") {
      // A Status is recognised by its kind even when its message is empty; the text is then
      // "watch: " alone.
      return errorf("watch: {}", m);
    }
  }
  return errorf("watch: {}", jsonpath::goText(object));
}

Status printEventRow(App& a, const json& event) {
  // Points into event, without a copy, and stays null when event is no object or has no
  // involvedObject; the OBJECT cell is then "/".
  const json* involved = nullptr;
  if (event.is_object()) {
    if (auto it = event.find("involvedObject"); it != event.end()) involved = &*it;
  }
  // OBJECT is the involved object's reference in refOf's form.
  std::string object = involved != nullptr ? kube::refOf({{"kind", nestedString(*involved, {"kind"})},
                                                          {"metadata", {{"name", nestedString(*involved, {"name"})}}}})
                                           : std::string("/");
  // Each cell is cut at its first line break, so that the rows after a
  // message of many lines stay aligned, and padded as it is shown.
  auto cell = [to = a.outSink()](std::string_view s) { return printers::shownCell(s, to); };
  return a.out().write(row(eventAge(a, event), cell(nestedString(event, {"type"})), cell(nestedString(event, {"reason"})),
                           cell(object), cell(nestedString(event, {"message"}))));
}

Status watchEvents(App& a, const Context& ctx, const kube::DynamicClient& d, const kube::RESTMapping& events,
                   const std::string& fieldSelector, printers::ResourcePrinter* printer, const std::string& format) {
  kube::ListOptions lo;
  lo.fieldSelector = fieldSelector;
  auto w = openWatch(ctx, d, events, "", lo);
  if (!w) return fail(w.error());
  std::unique_ptr<kube::Watch> watch = std::move(*w);
  // The watch ends with ctx (openWatch binds the stream to it) and is
  // stopped on every way out with its owner.
  if (printer == nullptr) {
    // Written before the first event is awaited, so the heading shows even while nothing has
    // happened. It goes through the same row function as the events, which keeps the widths equal.
    if (auto st = a.out().write(row("AGE", "TYPE", "REASON", "OBJECT", "MESSAGE")); !st) return st;
  }
  while (auto ev = watch->next()) {
    // Tested before anything is printed, since the object of an ERROR event describes the failure
    // and is no event to show.
    if (ev->type == "ERROR") return fail(watchFailure(*ev->object));
    // A bookmark only reports how far the watch has come, so it gives no row. Other types, such as
    // ADDED, MODIFIED and DELETED, print alike.
    if (ev->type == "BOOKMARK" || !ev->object->is_object()) continue;
    if (printer == nullptr) {
      if (auto st = printEventRow(a, *ev->object); !st) return st;
      continue;
    }
    kube::Info info;
    info.mapping = events;
    info.object = kelvo::json::rootOf(kelvo::json::fromValue(*ev->object));
    // Each event is printed as a list of one, so that it appears on arrival instead of waiting for
    // the stream to end.
    if (auto st = printers::printInfos(*printer, {info}, format, a.out()); !st) return st;
  }
  return {};
}

std::unique_ptr<command::Command> newEventsCmd(App& a) {
  auto cmd = std::make_unique<command::Command>("events [--for KIND/NAME] [-w]",
                                                "List events in the project, or for one object, and watch for new ones");
  cmd->example =
      "  kelvo events\n"
      "  kelvo events --for job/finetune -w\n"
      "  kelvo events -w -o json";
  cmd->args = noArgs;
  // Shared because the flags write into it and the run closure reads it after this function has
  // returned. The App is captured by reference and has to outlive the command.
  auto o = std::make_shared<eventsOptions>();
  command::FlagSet& fs = cmd->flags();
  fs.stringVar(o->forObject, "for", "", "", "Only events about KIND/NAME");
  fs.boolVar(o->watch, "watch", "w", false, "Print the events, then each new one as it is recorded");
  fs.stringVar(o->output, "output", "o", "",
               "Output format: json, yaml, name, jsonpath=..., go-template=... or custom-columns=...");
  cmd->run = [&a, o](command::Command& c, const std::vector<std::string>&) -> Status {
    return runEvents(a, c.context(), *o);
  };
  return cmd;
}

}  // namespace kelvo::cli
