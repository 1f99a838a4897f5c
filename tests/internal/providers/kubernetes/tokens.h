// Service-account tokens as a cluster hands them out, for the kubeconfig
// tests and their peer test.
#pragma once

#include <string>
#include <string_view>

#include "internal/codec/base64.h"
#include "internal/json/nlohmann.h"

namespace kelvo::providers::kubernetes::tokens {

// The URL-safe form, with the padding a careless writer leaves on.
inline std::string base64URL(std::string_view in, bool pad) {
  std::string out = codec::base64URL(in);
  if (pad) out.append((4 - out.size() % 4) % 4, '=');
  return out;
}

inline std::string jwt(const std::string& sub, bool pad = false) {
  return base64URL(R"({"alg":"RS256"})", false) + "." + base64URL(nlohmann::json{{"sub", sub}}.dump(), pad) + ".c2ln";
}

inline const std::string kToken = jwt("system:serviceaccount:kelvo:kelvo-agent");

}  // namespace kelvo::providers::kubernetes::tokens
