// Session resolution: the context, server, API key, organisation and project
// of one command, combined from the global flags, the KELVO_ variables, the
// contexts file, the key store and the built-in defaults.
#pragma once

#include <functional>
#include <string>

#include "internal/base/error.h"

namespace kelvo::cli::core {

class App;

// The resolved settings of one command.
struct session {
  std::string Context;  // the context's name; empty when none is selected
  std::string Server;   // the API server URL, without trailing "/"
  std::string Token;    // the API key; empty when none is known
  std::string Org;      // the organisation label, or the org selector as typed
  std::string Project;  // the project (namespace of namespaced kinds)
};

// What resolution reads: the global flags, the KELVO_ variables, the path
// of the contexts file and the key lookup (loadKey).
struct ResolveInput {
  std::string flagContext, flagOrg, flagProject;
  std::string envContext, envOrg, envProject, envAPIURL, envBaseURL, envAPIKey;
  std::string configPath;
  std::function<Result<std::string>(const std::string& context)> loadKey;
  // Sign-in: the org selector may name an organisation that has no context
  // yet, and then selects none.
  bool signIn = false;
};

// The session of in. An org selector (--org, else KELVO_ORG) that matches no
// context's organisation label fails, unless in.signIn or the key is
// KELVO_API_KEY or no context would give a stored one: the key would
// otherwise be another organisation's. The error names the selector and
// the labels the file has.
Result<session> resolve(const ResolveInput& in);
// The not-logged-in check of requireSession on a resolved session.
Result<session> requireToken(Result<session> s);

// Reads the contexts file anew and resolves the session; needs no API key.
// Fails with loadConfig's error, "context %q not found in PATH" for a
// context named by --context or KELVO_CONTEXT that the file lacks, or the
// error of an org selector that matches no context (above).
Result<session> resolve(App& a);
// resolve for sign-in, whose org selector may name an organisation that
// has no context yet.
Result<session> resolveForSignIn(App& a);

// resolve, failing with "not logged in: run `kelvo login`, or set
// KELVO_API_KEY" when no API key is known.
Result<session> requireSession(App& a);

}  // namespace kelvo::cli::core
