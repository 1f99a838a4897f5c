#include "internal/cli/core/env.h"

#include <cctype>
#include <string_view>

#include "internal/base/env.h"
#include "internal/cli/core/app.h"
#include "internal/cli/core/env_impl.h"
#include "internal/proc/proc.h"
#include "internal/transport/urlparts.h"

namespace kelvo::cli::core {

std::optional<std::string> getEnv(const std::string& name) { return kelvo::getEnv(name); }

Result<Env> readEnv(const EnvLookup& lookup) {
  Env env;
  struct Field {
    std::string_view tag;
    std::string Env::*field;
  };
  static constexpr Field fields[] = {
      {"API_KEY", &Env::APIKey}, {"API_URL", &Env::APIURL},   {"BASE_URL", &Env::BaseURL},
      {"ORG", &Env::Org},        {"PROJECT", &Env::Project}, {"CONTEXT", &Env::Context},
      {"CONFIG", &Env::Config},  {"REPOSITORY_PASSWORD_LABEL", &Env::RepositoryPasswordLabel},
      {"OBJECT_STORE_STALL_TIMEOUT", &Env::ObjectStoreStallTimeout},
  };
  // Every field is text, so any value the environment can hold is taken.
  for (const Field& f : fields) {
    if (auto v = lookup("KELVO_" + std::string(f.tag))) env.*f.field = std::move(*v);
  }
  env.Lookup = lookup;
  return env;
}

std::optional<std::string> Env::lookup(const std::string& name) const {
  if (!Lookup) return std::nullopt;
  return Lookup(name);
}

// Go's rules: a name with a slash is taken as it is; PATH entries that are
// not absolute are skipped, so the working directory never decides.
Result<std::string> lookPath(const std::string& name) { return proc::findProgram(name); }

Status detail::refuseOtherSchemes(const std::string& url) {
  std::string_view u = url;
  auto hasScheme = [&](std::string_view scheme) {
    if (u.size() < scheme.size()) return false;
    for (std::size_t i = 0; i < scheme.size(); ++i) {
      if (std::tolower(static_cast<unsigned char>(u[i])) != scheme[i]) return false;
    }
    return true;
  };
  if (!hasScheme("http://") && !hasScheme("https://")) {
    return fail(errorf("refusing to open {}: only http and https URLs are opened", url));
  }
  return {};
}

bool isWebURL(std::string_view url) {
  transport::URLParts u;
  if (!transport::splitURL(url, u) || u.host.empty()) return false;
  return u.scheme == "http" || u.scheme == "https";
}

}  // namespace kelvo::cli::core
