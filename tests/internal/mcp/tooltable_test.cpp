// The run and write tools as the registry offers them: hints, scopes and
// input schemas.
#include <gtest/gtest.h>

#include "internal/json/nlohmann.h"
#include "tests/internal/mcp/tool_rig.h"

namespace kelvo::mcp {
namespace {

using testing::ToolRig;

// Joins the names with single spaces in the order given, so one string comparison checks both
// which tools are offered and in what order. An empty list gives an empty string.
std::string toolNames(const std::vector<const Tool*>& tools) {
  std::string out;
  for (const Tool* t : tools) out += (out.empty() ? "" : " ") + t->Name;
  return out;
}

// Lookup and Tools get an empty Scopes here, which hides nothing: the list at the end holds tools
// of each kind in the catalogue, reads and writes alike. The scope test below covers what a filled
// Scopes leaves over.
TEST(ToolTable, HintsOfTheRunAndWriteTools) {
  ToolRig rig;
  // The hints are compared as whole JSON texts, so key order and left-out keys count too. The
  // three read-only tools carry no destructiveHint at all, and openWorldHint stands on exec alone.
  const std::pair<const char*, const char*> want[] = {
      {"wait", R"({"idempotentHint":true,"readOnlyHint":true})"},
      {"outputs", R"({"idempotentHint":true,"readOnlyHint":true})"},
      {"exec", R"({"destructiveHint":true,"idempotentHint":false,"openWorldHint":true,"readOnlyHint":false})"},
      {"files", R"({"destructiveHint":true,"idempotentHint":false,"readOnlyHint":false})"},
      {"estimate", R"({"idempotentHint":true,"readOnlyHint":true})"},
      {"apply", R"({"destructiveHint":false,"idempotentHint":true,"readOnlyHint":false})"},
      {"delete", R"({"destructiveHint":true,"idempotentHint":true,"readOnlyHint":false})"},
      {"set_state", R"({"destructiveHint":true,"idempotentHint":true,"readOnlyHint":false})"},
      {"request", R"({"destructiveHint":false,"idempotentHint":true,"readOnlyHint":false})"},
      {"record", R"({"destructiveHint":false,"idempotentHint":true,"readOnlyHint":false})"},
  };
  for (const auto& [name, hints] : want) {
    const Tool* t = rig.reg.Lookup(name, Scopes());
    // An ASSERT, since the lines below read through the pointer; a missing tool ends the test here
    // with its name.
    ASSERT_NE(t, nullptr) << name;
    EXPECT_EQ(t->Annotations.json(), hints) << name;
    // For these ten tools the gate word is the tool's own name, the same word that the catalogue's
    // kinds put in their Tools.
    EXPECT_EQ(t->Kinds, name);
    // The flag that sorts a tool under read or write scopes must agree with the hint the client
    // sees. estimate counts as a read although it sends a POST, because that POST is a dry run.
    EXPECT_EQ(t->Write, !t->Annotations.readOnly) << name;
    EXPECT_FALSE(t->StdioOnly);
  }
  // The registry's order: read tools, run tools, write tools, the tools of
  // this machine's files (no kind lists team).
  EXPECT_EQ(toolNames(rig.reg.Tools(Scopes())),
            "whoami api_resources explain get describe events logs wait outputs exec files estimate apply delete "
            "set_state request record upload_source download_output cp");
}

// A tool with a gate word is offered when a kind that lists the word is also covered by a scope of
// the right verb. Write does not include read: jobs:write alone gives neither get nor estimate.
TEST(ToolTable, ScopesOfTheRunAndWriteTools) {
  ToolRig rig;
  struct Case {
    std::vector<std::string> scopes;
    std::string want;
  };
  // Offered under each of the scope sets below. There is no trailing space, so each row starts its
  // own part with one.
  const std::string ungated = "whoami api_resources explain";
  // In the last row pools:read brings get, describe and estimate, while sandboxes:write brings
  // exec, files, set_state, request, record and cp. apply stays out: Pool lists it but has the
  // read scope, and Sandbox has the write scope but does not list it. The tools for local files
  // follow another tool's word: upload_source comes where apply does, cp where files does, and
  // download_output where outputs does.
  const Case cases[] = {
      {{"jobs:read"}, ungated + " get describe logs wait outputs estimate download_output"},
      {{"jobs:write"}, ungated + " exec files apply delete set_state request upload_source cp"},
      {{"agentruns:write"}, ungated + " apply record upload_source"},
      {{"sandboxes:write", "pools:read"}, ungated + " get describe exec files estimate set_state request record cp"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(toolNames(rig.reg.Tools(Scopes(c.scopes))), c.want) << nlohmann::json(c.scopes).dump();
  }
}

TEST(ToolTable, SchemasOfTheRunAndWriteTools) {
  ToolRig rig;
  // The properties shared by the tools that act on a named object, as a fragment without outer
  // braces; a row adds more after a comma or closes it directly, as delete does. The enum holds
  // all four kinds of the catalogue, sorted, even for a tool such as wait that Job alone lists.
  const std::string ref = R"("kind":{"type":"string","description":"kind, plural or short name, from api_resources",)"
                          R"("enum":["AgentRun","Job","Pool","Sandbox"]},"name":{"type":"string","description":"object name"},)"
                          R"("project":{"type":"string","description":"project of a project-scoped kind"})";
  // estimate and apply take this in place of the fragment above, since kind, name and namespace
  // come from inside the manifest.
  const std::string manifest =
      R"("manifest":{"type":"object","description":"the object as JSON: apiVersion, kind, metadata, spec"})";
  const std::map<std::string, std::string> want = {
      {"wait", R"({"type":"object","properties":{)" + ref +
                   R"(,"for":{"type":"string","description":"what to wait for: condition=<Type>, phase=<Phase> or delete"},)"
                   R"("timeoutSeconds":{"type":"integer","description":"at most 60"}},"required":["kind","name","for"],)"
                   R"("additionalProperties":false})"},
      {"outputs", R"({"type":"object","properties":{)" + ref +
                      R"(,"output":{"type":"string","description":"omit to list the outputs; set to get a signed link valid 10 minutes"},)"
                      R"("index":{"type":"integer"}},"required":["kind","name"],"additionalProperties":false})"},
      {"exec", R"({"type":"object","properties":{)" + ref +
                   R"(,"command":{"type":["null","array"],"items":{"type":"string"}},"stdin":{"type":"string"},)"
                   R"("timeoutSeconds":{"type":"integer","description":"at most 300"},"index":{"type":"integer"}},)"
                   R"("required":["kind","name","command"],"additionalProperties":false})"},
      {"files", R"({"type":"object","properties":{)" + ref +
                    R"(,"op":{"type":"string","description":"read, write, list, stat or delete"},"path":{"type":"string"},)"
                    R"("content":{"type":"string","description":"base64, at most 1 MiB, for write"},)"
                    R"("expectedSHA256":{"type":"string"}},"required":["kind","name","op","path"],"additionalProperties":false})"},
      {"estimate", R"({"type":"object","properties":{)" + manifest +
                       R"(},"required":["manifest"],"additionalProperties":false})"},
      {"apply", R"({"type":"object","properties":{)" + manifest +
                    R"(,"confirmed":{"type":"boolean","description":"true only after the dry-run was shown and accepted"},)"
                    R"("etag":{"type":"string","description":"the etag of the accepted dry-run"},)"
                    R"("idempotencyKey":{"type":"string"}},"required":["manifest"],"additionalProperties":false})"},
      {"delete", R"({"type":"object","properties":{)" + ref + R"(},"required":["kind","name"],"additionalProperties":false})"},
      {"set_state", R"({"type":"object","properties":{)" + ref +
                        R"(,"state":{"type":"string","description":"the spec.state to set, such as Suspended or Running"}},)"
                        R"("required":["kind","name","state"],"additionalProperties":false})"},
      {"request", R"({"type":"object","properties":{)" + ref +
                      R"(,"action":{"type":"string","description":"restart, refresh-secrets, reload-sinks, verify, resend, start, reimport or approve-burst"}},)"
                      R"("required":["kind","name","action"],"additionalProperties":false})"},
      {"record", R"({"type":"object","properties":{)" + ref +
                     R"(,"subresource":{"type":"string","description":"messages, team-controls, resolutions, retries, redemptions or replays"},)"
                     R"("body":{"type":"object"},"idempotencyKey":{"type":"string"}},)"
                     R"("required":["kind","name","subresource","body"],"additionalProperties":false})"},
  };
  for (const auto& [name, schema] : want) {
    const Tool* t = rig.reg.Lookup(name, Scopes());
    ASSERT_NE(t, nullptr) << name;
    // Both sides are parsed, so spacing and escapes do not matter, but ordered_json keeps objects
    // as sequences and compares them in order: moving a property within a schema fails the test.
    EXPECT_EQ(nlohmann::ordered_json::parse(t->Schema.json()), nlohmann::ordered_json::parse(schema)) << name;
  }
}

}  // namespace
}  // namespace kelvo::mcp
