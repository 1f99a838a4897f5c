// The kubeconfig a user hands over when connecting a cluster, checked
// strictly and reduced to the three values the platform needs: the API
// server's https URL, the cluster's certificate-authority data and the
// ServiceAccount's bearer token. Nothing else in the user's file (other
// clusters and users, local file paths, login plug-ins) ever leaves the
// machine: what is sent is a fresh document built from those three values.
// Pure functions: no I/O, no state.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "internal/base/error.h"

namespace kelvo::providers::kubernetes {

// The result of the check. The values are secrets (the token above all):
// wipe() overwrites them with zeros, and the destructor calls it.
struct Kubeconfig {
  std::string Server;                    // https URL, one trailing "/" removed
  std::string CertificateAuthorityData;  // Base64 text as written, possibly empty
  std::string Token;

  Kubeconfig() = default;
  Kubeconfig(const Kubeconfig&) = default;
  Kubeconfig(Kubeconfig&&) = default;
  Kubeconfig& operator=(const Kubeconfig&) = default;
  Kubeconfig& operator=(Kubeconfig&&) = default;
  ~Kubeconfig() { wipe(); }
  void wipe();

  // A YAML kubeconfig with one cluster, one user and one context, all
  // named "kelvo", keys sorted; certificate-authority-data only when set.
  std::string Minimal() const;
};

// Checks a kubeconfig in the order below and returns its current server,
// CA data and token; the first failing check gives its message as a plain
// error (the caller adds the file name):
//   "the kubeconfig is not YAML"
//   "the kubeconfig has no current-context"
//   "the kubeconfig skips TLS verification; give the cluster's certificate-authority-data"
//   "the kubeconfig names a certificate-authority file; embed it as certificate-authority-data"
//   "the cluster's server must be an https URL of the API server"
//   "the cluster's certificate-authority-data is not base64"
//   "the current context names no cluster in the kubeconfig"
//   "the kubeconfig's user runs a login plugin; give it the Kelvo ServiceAccount's token"
//   "the kubeconfig's user has no token; give it the Kelvo ServiceAccount's token"
//   "the current context names no user in the kubeconfig"
//   "the kubeconfig's token is not a ServiceAccount token"
// The texts of the parsed document are wiped before it is let go.
Result<Kubeconfig> ParseKubeconfig(std::string_view bytes);

// The subject of a JSON Web Token and whether it names a ServiceAccount
// ("system:serviceaccount:NAMESPACE:NAME", both non-empty, no ":" in NAME).
// The token is recognised by form only: its signature is checked by the
// cluster whenever it is used.
std::pair<std::string, bool> ServiceAccount(std::string_view token);

// True when text is an https URL of an API server as the check wants it:
// scheme https (any case), a host, no user information, a path that is
// empty or "/", no query (not even a bare "?"), no fragment and no "#".
bool isServerURL(std::string_view text);

}  // namespace kelvo::providers::kubernetes
