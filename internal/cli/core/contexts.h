// The contexts file: a kubeconfig in the client directory (or KELVO_CONFIG)
// in which sign-in records one context per organisation, each with an exec
// user that runs `kelvo auth token --context NAME`.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/kube/kubeconfig.h"

namespace kelvo::cli::core {

class App;

// The platform's public API; its cluster entry is named "kelvo".
inline constexpr std::string_view kDefaultAPIURL = "https://api.kelvo.dev";

// The extension of a context that names its organisation.
inline constexpr std::string_view kOrgExtension = "kelvo.dev/org";

// The organisation extension's content: the organisation label and the name
// of the context's API key object on the server (empty after token sign-in).
struct orgRef {
  std::string Org;
  std::string Key;
};

// KELVO_CONFIG when set, else "config" in the client directory.
std::string configPath(const App& a);

// The contexts file; a missing file is an empty configuration. Any other
// failure, a file that does not parse included, is "read PATH: cause".
Result<kube::Config> loadConfig(const App& a);
Result<kube::Config> loadConfigFile(const std::string& path);

// Writes the configuration atomically, the file 0600 in a directory made
// 0700 (and every directory of the client directory down to it tightened to
// 0700; privateRoot names that directory for saveConfigFile). Returns the
// first failure.
Status saveConfig(const App& a, const kube::Config& c);
Status saveConfigFile(const std::string& path, const kube::Config& c, const std::string& privateRoot = {});

// Changes the contexts file while holding its lock (FILE.lock, as kubectl
// takes it): loads the file, applies change and saves it. Another kelvo or
// kubectl changing the file waits its turn, so no change is lost; change's
// failure is returned and nothing is written. The wait ends with the run
// context. Under the lock, the temporary copies of the file that a killed
// writer left are removed.
Status modifyConfig(App& a, const std::function<Status(kube::Config&)>& change);

// The org label and key name of a context's organisation extension; empty
// texts when there is no entry or extension, or it does not decode.
orgRef contextRef(const kube::ContextEntry* c);

// The DNS-label form of a name used for contexts and organisation labels:
// a-z, 0-9 and "-" stay, A-Z are lowered, every other code point (or
// undecodable byte) becomes "-"; outer dashes go; "kelvo" when empty.
std::string contextName(std::string_view s);

// The cluster entry's name for a server: "kelvo" for the default API URL,
// else the URL's host with its port, else the text itself.
std::string clusterName(std::string_view server);

// Writes the cluster, context and exec user of a context into c, replacing
// any entries of those names whole. Writes no file; keeps the current
// context.
void setContext(kube::Config& c, const std::string& name, const std::string& server,
                const orgRef& ref, const std::string& ns);

// The start-up notices about legacy settings, on the App's error stream.
void warnLegacy(App& a);
// The same from explicit settings: KELVO_BASE_URL, KELVO_API_URL,
// KELVO_CONFIG, the client directory and the contexts file's path.
void warnLegacy(const std::string& baseURL, const std::string& apiURL, const std::string& configEnv,
                const std::string& kelvoDir, const std::string& configFile, Writer& errOut);

// The console origin guessed from an API URL (api.H → console.H,
// api-H → console-H, path dropped); unparsable text comes back unchanged.
std::string consoleURL(std::string_view apiURL);

}  // namespace kelvo::cli::core
