#include "internal/nodes/nodes.h"

#include <array>

#include "internal/platform/refdata/refdata.h"

namespace kelvo::nodes {

namespace {

// The script with its four holes. The digest cases are the only part that is
// not a quoted value: their architecture names are checked instead. sum is
// unset first so that one inherited from the environment cannot stand in for
// a missing digest; "set -u" then stops the script at the check.
constexpr std::string_view kSkeleton = R"sh(#!/bin/sh
set -eu
unset sum
case "$(uname -m)" in
  x86_64|amd64) arch=amd64 ;;
  aarch64|arm64) arch=arm64 ;;
  *) echo "unsupported arch" >&2; exit 1 ;;
esac
case "$arch" in
{{digests}}esac
mkdir -p /opt/kelvo/bin /etc/kelvo
url=$(printf '%s' {{agent_url}} | sed "s/ARCH/$arch/g")
curl -fsSL --retry 5 --retry-connrefused -o /opt/kelvo/bin/kelvod.tmp "$url"
printf '%s  %s\n' "$sum" /opt/kelvo/bin/kelvod.tmp | sha256sum -c -
chmod 0755 /opt/kelvo/bin/kelvod.tmp
mv /opt/kelvo/bin/kelvod.tmp /opt/kelvo/bin/kelvod
(umask 0377; printf '%s' {{token}} > /etc/kelvo/bootstrap-token)
cat > /etc/kelvo/kelvod.env <<'KELVO_ENV'
KELVO_GATEWAY_URL={{gateway_url}}
KELVO_BOOTSTRAP_TOKEN_FILE=/etc/kelvo/bootstrap-token
KELVO_ENV
set -a
. /etc/kelvo/kelvod.env
exec /opt/kelvo/bin/kelvod
)sh";

constexpr std::array<std::string_view, 4> kHoles = {"{{digests}}", "{{agent_url}}", "{{token}}",
                                                     "{{gateway_url}}"};

struct Skeleton {
  std::string text;
};

refdata::Startup<Skeleton> skeleton("nodes");

Status checkValue(std::string_view what, std::string_view v) {
  if (v.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
    return fail(errorf("bootstrap script: {} holds a line break or NUL", what));
  }
  return {};
}

bool archName(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

// The skeleton with each hole replaced by its value, in one pass over the
// skeleton alone: a value that holds another hole's marker stays text, and
// is never filled (which would put that value unquoted inside this one).
std::string fill(std::string_view text, const std::array<std::string, kHoles.size()>& values) {
  std::string out;
  for (std::size_t at = 0;;) {
    std::size_t next = std::string_view::npos;
    std::size_t which = 0;
    for (std::size_t i = 0; i < kHoles.size(); ++i) {
      auto pos = text.find(kHoles[i], at);
      if (pos < next) {
        next = pos;
        which = i;
      }
    }
    if (next == std::string_view::npos) {
      out.append(text.substr(at));
      return out;
    }
    out.append(text.substr(at, next - at));
    out.append(values[which]);
    at = next + kHoles[which].size();
  }
}

}  // namespace

std::string shellQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  out.push_back('\'');
  return out;
}

Result<std::string> renderBootstrap(const BootstrapInput& in) {
  std::string cases;
  for (const auto& [arch, digest] : in.Digests) {  // a std::map: sorted by name
    if (!archName(arch)) return fail(errorf("bootstrap script: architecture {} is not [a-z0-9_]+", shellQuote(arch)));
    if (auto st = checkValue("a digest", digest); !st) return fail(st.error());
    cases += "  " + arch + ") sum=" + shellQuote(digest) + " ;;\n";
  }
  for (auto [what, value] : {std::pair<std::string_view, std::string_view>{"the agent URL", in.AgentURL},
                             {"the token", in.Token},
                             {"the gateway URL", in.GatewayURL}}) {
    if (auto st = checkValue(what, value); !st) return fail(st.error());
  }
  return fill(skeleton.get().text,
              {cases, shellQuote(in.AgentURL), shellQuote(in.Token), shellQuote(in.GatewayURL)});
}

Status init() {
  return skeleton.init([]() -> Result<Skeleton> {
    std::string text(kSkeleton);
    for (auto hole : kHoles) {
      auto first = text.find(hole);
      if (first == std::string::npos || text.find(hole, first + 1) != std::string::npos) {
        return fail(errorf("bootstrap skeleton must hold {} exactly once", hole));
      }
    }
    return Skeleton{std::move(text)};
  });
}

}  // namespace kelvo::nodes
