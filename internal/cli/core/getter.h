// The per-command access object to the platform's API: the REST
// configuration of a session with the client's transport chain, a discovery
// client cached on disk, the REST mapper, the resource builder, the dynamic
// client and the plain JSON calls.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/cli/core/session.h"
#include "internal/kube/builder.h"
#include "internal/kube/discovery.h"
#include "internal/kube/dynamic.h"
#include "internal/kube/kubeconfig.h"
#include "internal/kube/restconfig.h"
#include "internal/kube/restmapper.h"

namespace kelvo::cli::core {

class App;

// A new REST configuration of s: host, bearer token, user agent "kelvo/" +
// Version, the App clock, and the chain (from the outside in) bearer and
// user agent, the App's Transport hook, statusCapture, the run-context
// binding, the TLS transport. Never fails.
kube::RESTConfig restConfig(App& a, const session& s);

class getter {
 public:
  getter(App& a, session s) : a(a), s(std::move(s)) {}
  getter(const getter&) = delete;
  getter& operator=(const getter&) = delete;

  App& a;
  session s;
  // A console origin fixed in advance (login's --console-url); else empty.
  std::string console;

  // A new REST configuration of the session each time.
  kube::RESTConfig ToRESTConfig() const;
  // The discovery client cached under the client directory, made on first
  // use (once, also when tasks share the getter); a creation error is
  // returned and nothing is kept.
  Result<std::shared_ptr<kube::DiscoveryClient>> ToDiscoveryClient();
  // The REST mapper over the discovery client, made on first use; the
  // discovery client's error is returned.
  Result<std::shared_ptr<kube::RESTMapper>> ToRESTMapper();
  // An empty client configuration; the contexts file is never read here.
  kube::Config ToRawKubeConfigLoader() const;

  // A resource builder preset: this getter's mapper and dynamic client,
  // objects required, the session's project as default namespace, continue
  // on error, lists flattened. Manifests from web addresses are fetched
  // without the session's credentials.
  kube::Builder builder();
  // Exactly one resource info for KIND/NAME or KIND NAME; zero or several
  // give the usage error "expected one KIND/NAME, got N objects", the
  // builder's own errors come back unchanged.
  Result<kube::Info> object(const std::vector<std::string>& args);
  // A dynamic client on the session's configuration (its own limiter).
  Result<kube::DynamicClient> dynamic() const;
  // The REST mapping of a resource argument (plural, singular, short name
  // or kind, optionally qualified by version and group); the mapper's
  // errors unchanged.
  Result<kube::RESTMapping> resourceFor(std::string_view arg);

  // One JSON call below the server URL (defined with the idempotency keys
  // in rawjson.cpp): body encoded first, Accept and Content-Type JSON, the
  // caller's headers, a generated Idempotency-Key on a POST without one, no
  // limiter. No answer: the key notice (for a generated key only) and the
  // transport error; an answer outside 200–206: its apiError
  // (kube::statusFromAnswer); a non-empty answer is
  // decoded into result when given.
  Status rawJSON(const Context& ctx, const std::string& verb, const std::string& path,
                 const kube::QueryValues& query = {},
                 const std::vector<std::pair<std::string, std::string>>& headers = {},
                 const nlohmann::json* body = nullptr, nlohmann::json* result = nullptr);
  // The same call with the answer kept as the JSON text received (checked
  // to be JSON when not empty).
  Status rawJSONText(const Context& ctx, const std::string& verb, const std::string& path,
                     const kube::QueryValues& query, const std::vector<std::pair<std::string, std::string>>& headers,
                     const nlohmann::json* body, std::string& raw);
  // GET of a text answer, at most 4 MiB of it; an answer outside 200–206:
  // its apiError.
  Result<std::string> getText(const Context& ctx, const std::string& path);

  // The name of a Process of object (exec.cpp): a value that is no whole
  // number is the name; a number N gives SHORT-NAME-N with the first short
  // name discovery lists for the object's resource, else RESOURCE-NAME-N.
  // Discovery's error is returned.
  Result<std::string> processName(const kube::Info& object, std::string_view value);

 private:
  // The run context (background before Run has set one).
  Context runCtx() const;

  std::mutex mu_;
  std::shared_ptr<kube::DiscoveryClient> disc_;
  std::shared_ptr<kube::RESTMapper> mapper_;
};

// A new getter of s with nothing cached.
std::shared_ptr<getter> newGetter(App& a, session s);

// Resolves the session (an API key required: "not logged in: run `kelvo
// login`, or set KELVO_API_KEY") and returns its getter, or that error.
Result<std::shared_ptr<getter>> sessionGetter(App& a);

// The REST path of an object (escaped segments; see kube::objectPath).
using kube::objectPath;
using kube::nestedString;
using kube::refOf;

}  // namespace kelvo::cli::core
