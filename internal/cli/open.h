// `kelvo open`: from the terminal to the browser, to an object's page in the
// web console or to a preview link of a port of the object's container.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/kube/objectpath.h"

namespace kelvo::command {
class Command;
}

namespace kelvo::cli::core {
class App;
class getter;
}

namespace kelvo::cli {

// "open KIND/NAME [--vscode | --jupyter | --port N]": the console page, or
// with a port flag a fresh preview of that port, opened in the browser
// (http and https links only) or printed with --print or without a browser.
std::unique_ptr<command::Command> newOpenCmd(core::App& a);

// The console page of an object: the console origin, then the
// organisation, the project (for kinds without one the console section of
// the kind's categories: "billing", "settings" for "access", else
// "integrations"), the resource and the name, each one escaped path
// segment.
std::string consoleLink(core::getter& g, const Context& ctx, const kube::RESTMapping& m, std::string_view org,
                        std::string_view ns, std::string_view name);

// The discovery categories of a resource of kelvo.dev/v1; none when
// discovery fails or does not list it.
std::vector<std::string> categories(core::getter& g, const Context& ctx, std::string_view resource);

}  // namespace kelvo::cli
