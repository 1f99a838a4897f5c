/*
 * Works out one link for a named resource, then prints it or hands it to the browser. Without a
 * port the link is a console page, assembled from the organisation, a section, the resource type
 * and the name; with a port it comes from a preview that the server creates on request. Links go
 * to the normal output and messages to the error output, so a script can capture the link alone.
 */
#include "internal/cli/open.h"

#include <algorithm>

#include <fmt/format.h>

#include "internal/cli/core/app.h"
#include "internal/cli/core/env.h"
#include "internal/cli/core/exit.h"
#include "internal/cli/core/getter.h"
#include "internal/cli/login.h"
#include "internal/cli/whoami.h"
#include "internal/command/command.h"
#include "internal/gotext/gotext.h"
#include "internal/json/nlohmann.h"
#include "internal/printers/terminal.h"

namespace kelvo::cli {

using core::App, core::usageErrorOf, core::getter, core::sessionGetter, core::objectPath, core::isWebURL;

namespace {

// The flag help in newOpenCmd repeats these two port numbers as text, so change them together.
constexpr int kVSCodePort = 8080;
constexpr int kJupyterPort = 8888;

struct openOptions {
  bool vscode = false;
  bool jupyter = false;
  int port = 0;
  bool print = false;
};

bool contains(const std::vector<std::string>& list, std::string_view word) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

// Changes ASCII letters only, independent of the locale: "Job" becomes "job" and other bytes stay
// as they are.
std::string lowerKind(std::string kind) {
  for (char& c : kind) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return kind;
}

// A new preview of a container port: the server's single-use link.
Result<std::string> previewLink(const Context& ctx, getter& g, const kube::Info& info, int port) {
  // The nested braces make a JSON object, {"port": 3000} for port 3000, not an array.
  nlohmann::json body = {{"port", port}}, answer;
  std::string path = objectPath(info.mapping, info.namespace_, info.name, {"previews"});
  if (auto st = g.rawJSON(ctx, "POST", path, {}, {}, &body, &answer); !st) return fail(st.error());
  // An answer that is not an object yields end() too, so it takes the same error path as one
  // without a url.
  auto url = answer.is_object() ? answer.find("url") : answer.end();
  if (url == answer.end() || !url->is_string() || url->get<std::string>().empty()) {
    return fail(newError("the server's preview answer has no url"));
  }
  return url->get<std::string>();
}

Status runOpen(App& a, const Context& ctx, const openOptions& o, const std::string& arg) {
  // A --port of 0 or less counts as not given, so it neither conflicts with another flag nor asks
  // for a preview.
  int choices = int(o.vscode) + int(o.jupyter) + int(o.port > 0);
  if (choices > 1) return fail(usageErrorOf("use one of --vscode, --jupyter and --port"));
  int port = o.vscode ? kVSCodePort : o.jupyter ? kJupyterPort : o.port;

  auto gs = sessionGetter(a);
  if (!gs) return fail(gs.error());
  getter& g = **gs;
  auto info = g.object({arg});
  if (!info) return fail(info.error());

  std::string link;
  if (port <= 0) {
    auto w = fetchWhoami(a, ctx, g);
    if (!w) return fail(w.error());
    // The organisation's name is preferred in the link, with the Org value as the fallback when
    // the name is empty.
    link = consoleLink(g, ctx, info->mapping, w->OrgName.empty() ? w->Org : w->OrgName, info->namespace_, info->name);
  } else {
    auto preview = previewLink(ctx, g, *info, port);
    if (!preview) return fail(preview.error());
    link = std::move(*preview);
  }
  // A link is text from the server; on a terminal its controls show.
  std::string shown = printers::shown(link, a.outSink());
  // Without a browser opener the command behaves as if --print had been given.
  if (o.print || !a.OpenBrowser) return a.out().write(shown + "\n");

  // Only web links reach the browser: a file: or custom-scheme link from a
  // server would be handed to whatever local program claims it.
  Status opened = isWebURL(link) ? a.OpenBrowser(link) : fail(newError("not an http or https link"));
  // Failing to open a browser is not an error of the command: the reason goes to the error output,
  // the link to the normal output, and the status is that of the writes.
  if (!opened) {
    if (auto st = a.errOut().write(
            printers::shown(fmt::format("Could not open a browser ({}); open this link:\n", opened.error().what()),
                        a.errSink()));
        !st) {
      return st;
    }
    return a.out().write(shown + "\n");
  }
  return a.errOut().write(
      printers::shown(fmt::format("Opened {}/{} in the browser.\n", lowerKind(info->mapping->kind), info->name),
                  a.errSink()));
}

}  // namespace

std::unique_ptr<command::Command> newOpenCmd(App& a) {
  auto cmd = std::make_unique<command::Command>("open KIND/NAME [--vscode | --jupyter | --port N]",
                                                "Open a resource's console page, or a port of its container, in the browser");
  cmd->longHelp =
      "Without a port flag, open shows the resource's console page. With --vscode, --jupyter or --port, it mints\n"
      "a preview of that container port (a single-use link valid for 60 seconds that signs the browser in for an "
      "hour)\nand opens it.";
  cmd->example = "  kelvo open job/train\n  kelvo open ws/lab --vscode\n  kelvo open sb/dev --port 3000 --print";
  cmd->args = command::exactArgs(1);
  auto o = std::make_shared<openOptions>();
  command::FlagSet& f = cmd->flags();
  f.boolVar(o->vscode, "vscode", "", false, "Open VS Code in the browser (port 8080)");
  f.boolVar(o->jupyter, "jupyter", "", false, "Open Jupyter (port 8888)");
  f.intVar(o->port, "port", "", 0, "Open this container port");
  f.boolVar(o->print, "print", "", false, "Print the link instead of opening a browser");
  cmd->run = [&a, o](command::Command& c, const std::vector<std::string>& args) -> Status {
    return runOpen(a, c.context(), *o, args[0]);
  };
  return cmd;
}

// A namespaced resource uses its namespace as the section, giving a path such as
// /acme/default/jobs/train. Others have no namespace, so a category picks a fixed section for
// them.
std::string consoleLink(getter& g, const Context& ctx, const kube::RESTMapping& m, std::string_view org,
                        std::string_view ns, std::string_view name) {
  std::string section(ns);
  if (!m.namespaced) {
    std::vector<std::string> cats = categories(g, ctx, m.resource);
    // The order matters: a resource in both categories lands under billing. An empty list, which
    // is also what a failed discovery gives, leads to integrations.
    section = contains(cats, "billing") ? "billing" : contains(cats, "access") ? "settings" : "integrations";
  }
  std::string link = consoleOrigin(g, ctx);
  for (std::string_view segment : {org, std::string_view(section), std::string_view(m.resource), name}) {
    // Each segment is escaped by itself, so the slashes added here remain the separators between
    // segments.
    link += "/" + gotext::pathEscape(segment);
  }
  return link;
}

// A failed lookup and an unknown resource both give an empty list, so callers cannot tell them
// apart from a resource without categories, and building a link does not fail because of
// discovery.
std::vector<std::string> categories(getter& g, const Context& ctx, std::string_view resource) {
  auto disc = g.ToDiscoveryClient();
  if (!disc) return {};
  auto list = (*disc)->serverResourcesForGroupVersion(ctx, "kelvo.dev/v1");
  if (!list) return {};
  for (const kube::APIResource& r : list->resources) {
    if (r.name == resource) return r.categories;
  }
  return {};
}

}  // namespace kelvo::cli
