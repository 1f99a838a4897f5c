/*
 * Checks in tables how an ssh host alias becomes a Target, how a Target and a server address
 * become the WebSocket address, and how the command's workspace argument is read. Accepted input
 * is compared with the exact result and refused input with the exact error text, so a change of
 * wording fails here too. The node names are made with ids::encodeSuffix, which relies on the
 * identifier tables built before the tests run.
 */
#include "internal/workspaces/sshcli/target.h"

#include <gtest/gtest.h>

#include "internal/platform/ids/ids.h"

namespace kelvo::sshcli {
namespace {

// A valid node identifier's suffix, and the alias label that carries it.
std::string nodeSuffix() {
  ids::UUID u{};
  // Gives the bytes different values, 3, 20, 37 and so on. The cast wraps those past 255: at index
  // 15, 17 * 15 + 3 = 258 becomes 2.
  for (std::size_t i = 0; i < u.size(); ++i) u[i] = static_cast<std::uint8_t>(17 * i + 3);
  return ids::encodeSuffix(u);
}

TEST(ParseTarget, Table) {
  const std::string suffix = nodeSuffix();
  // The alias writes "nod-" because an underscore is not allowed in a host label; the parsed
  // Target has "nod_" again.
  const std::string node = "nod-" + suffix;
  const std::string bare = ErrNotSSHHost().what();
  // Refused ordinary names are quoted in front of the error, while names ending in exactly
  // ".kelvo-host" get the bare error. That is how the table shows which branch refused a name.
  auto quoted = [&](const std::string& host) { return "\"" + host + "\": " + bare; };
  struct Case {
    std::string host;
    Target want;      // when err is empty
    std::string err;  // the exact error
  };
  // The 64-letter label is one over the DNS limit of 63. In "nod-nod-" the second prefix replaces
  // four characters of the suffix, so its length is right and only its content is wrong.
  const Case cases[] = {
      {"lab.ml.acme.kelvo", {"lab", "ml", "acme", false}, ""},
      {"Lab.ML.Acme.KELVO", {"lab", "ml", "acme", false}, ""},
      {"a-1.p-2.o-3.kelvo", {"a-1", "p-2", "o-3", false}, ""},
      {"lab.ml.acme.kelvo.extra", {}, quoted("lab.ml.acme.kelvo.extra")},
      {"lab.ml.kelvo", {}, quoted("lab.ml.kelvo")},
      {"lab..acme.kelvo", {}, quoted("lab..acme.kelvo")},
      {"lab_1.ml.acme.kelvo", {}, quoted("lab_1.ml.acme.kelvo")},
      {"-lab.ml.acme.kelvo", {}, quoted("-lab.ml.acme.kelvo")},
      {std::string(64, 'a') + ".ml.acme.kelvo", {}, quoted(std::string(64, 'a') + ".ml.acme.kelvo")},
      {"lab\n.ml.acme.kelvo", {}, "\"lab\\n.ml.acme.kelvo\": " + bare},
      {"", {}, quoted("")},
      // Reserved hosts: exact case, the first nod- swapped back.
      {node + ".ml.acme.kelvo-host", {"nod_" + suffix, "ml", "acme", true}, ""},
      {"NOD-" + suffix + ".ml.acme.kelvo-host", {}, bare},
      {node + ".ml.acme.KELVO-HOST", {}, quoted(node + ".ml.acme.KELVO-HOST")},
      {node + ".ML.acme.kelvo-host", {}, bare},
      {"nod-" + suffix.substr(0, 25) + ".ml.acme.kelvo-host", {}, bare},
      {"nod-nod-" + suffix.substr(4) + ".ml.acme.kelvo-host", {}, bare},
      {"nod-.ml.acme.kelvo-host", {}, bare},
      {"nod.ml.acme.kelvo-host", {}, bare},
      {"job-" + suffix + ".ml.acme.kelvo-host", {}, bare},
      {node + ".ml.kelvo-host", {}, bare},
      {node + ".ml..kelvo-host", {}, bare},
  };
  for (const auto& c : cases) {
    auto got = ParseTarget(c.host);
    if (c.err.empty()) {
      ASSERT_TRUE(got) << c.host << ": " << got.error().what();
      EXPECT_EQ(*got, c.want) << c.host;
    } else {
      ASSERT_FALSE(got) << c.host;
      EXPECT_EQ(got.error().what(), c.err) << c.host;
      // The error must still be recognized as ErrNotSSHHost when the host is quoted in front of
      // it, as callers may test for the kind and not the text.
      EXPECT_TRUE(got.error().is(ErrNotSSHHost())) << c.host;
    }
  }
}

TEST(TargetURL, Table) {
  const Target ws{"lab", "ml", "acme", false};
  const Target host{"nod_x", "ml", "acme", true};
  struct Case {
    Target target;
    const char* server;
    const char* want;
  };
  const Case cases[] = {
      {ws, "https://api.kelvo.dev:8443/", "wss://api.kelvo.dev:8443/apis/kelvo.dev/v1/namespaces/ml/workspaces/lab/ssh"},
      {ws, "https://api.kelvo.dev///", "wss://api.kelvo.dev/apis/kelvo.dev/v1/namespaces/ml/workspaces/lab/ssh"},
      {ws, "http://127.0.0.1:8080", "ws://127.0.0.1:8080/apis/kelvo.dev/v1/namespaces/ml/workspaces/lab/ssh"},
      {ws, "api.kelvo.dev", "api.kelvo.dev/apis/kelvo.dev/v1/namespaces/ml/workspaces/lab/ssh"},
      {ws, "HTTPS://api", "HTTPS://api/apis/kelvo.dev/v1/namespaces/ml/workspaces/lab/ssh"},
      {ws, "https://api/prefix/", "wss://api/prefix/apis/kelvo.dev/v1/namespaces/ml/workspaces/lab/ssh"},
      {host, "https://api", "wss://api/apis/kelvo.dev/v1/namespaces/ml/reservedhosts/nod_x/ssh"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.target.URL(c.server), c.want) << c.server;
}

TEST(ParseRef, Table) {
  struct Case {
    const char* arg;
    const char* want;  // the name, or the exact error
    bool ok;
  };
  // The kind before the first slash ignores case, while the name keeps its own. "workspace/a/b"
  // therefore fails on the name "a/b", and "/lab" fails on its empty kind.
  const Case cases[] = {
      {"lab", "lab", true},
      {"Lab", "Lab", true},
      {"workspace/lab", "lab", true},
      {"WS/lab", "lab", true},
      {"Workspaces/My-Lab", "My-Lab", true},
      {"workspace/", "invalid workspace name \"\"", false},
      {"", "invalid workspace name \"\"", false},
      {"workspace/a.b", "invalid workspace name \"a.b\"", false},
      {"workspace/a b", "invalid workspace name \"a b\"", false},
      {"workspace/a/b", "invalid workspace name \"a/b\"", false},
      {"a.b", "invalid workspace name \"a.b\"", false},
      {"sandbox/lab", "kelvo ssh connects to Workspaces: want workspace/<name>, got \"sandbox/lab\"", false},
      {"/lab", "kelvo ssh connects to Workspaces: want workspace/<name>, got \"/lab\"", false},
  };
  for (const auto& c : cases) {
    auto got = ParseRef(c.arg);
    ASSERT_EQ(bool(got), c.ok) << c.arg;
    // The `want` column holds either the name or the error text, so the same comparison serves
    // accepted and refused arguments.
    EXPECT_EQ(got ? *got : got.error().what(), c.want) << c.arg;
  }
}

}  // namespace
}  // namespace kelvo::sshcli
