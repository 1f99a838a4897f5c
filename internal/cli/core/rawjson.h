// Idempotency keys of requests that create things and the notice that names
// a key when such a request got no answer. The JSON calls themselves are
// methods of getter (getter.h).
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "internal/base/error.h"
#include "internal/kube/builder.h"
#include "internal/kube/dynamic.h"
#include "internal/kube/rawjson.h"

namespace kelvo::cli::core {

class App;

// The last segment of a path by slash-path rules (trailing slashes ignored,
// "" gives ".", slashes only give "/"): the site word of a generated key.
using kube::postSite;

// A resource client whose POST requests carry Idempotency-Key with its key;
// every other verb passes through without it.
using keyedClient = kube::ResourceClient;

// A resource helper for the info's resource (namespaced when its mapping
// is) whose POSTs carry a new key "kelvo-" + site + "-" + UUID, and that
// key. The caller sets field manager and dry run per call.
std::pair<keyedClient, std::string> keyedHelper(const kube::DynamicClient& d, const kube::Info& info,
                                                std::string_view site);

// Writes "The outcome of WHAT is unknown; its Idempotency-Key is KEY.\n" on
// ErrOut when err is set and is not an API error (the server did not
// answer); otherwise writes nothing.
void reportUncertain(App& a, const Status& err, std::string_view what, std::string_view key);
void reportUncertain(App& a, const Error& err, std::string_view what, std::string_view key);

}  // namespace kelvo::cli::core
