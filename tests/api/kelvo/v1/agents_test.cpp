// The records of agents and models: their empty encodings, populated
// objects written back, and their edge cases (an Agent has no status).
#include <string>

#include <gtest/gtest.h>

#include "api/kelvo/v1/agent.h"
#include "api/kelvo/v1/agent_group.h"
#include "api/kelvo/v1/inference_endpoint.h"
#include "api/kelvo/v1/model.h"
#include "tests/api/kelvo/v1/record_checks.h"

namespace kelvo::api::v1 {
namespace {

// An empty encoding shows which keys a record writes with nothing set: strings as "", numbers as
// 0, flags as false and unset times as null. Keys missing from a row are left out when empty.
// AgentTurn, for example, writes prompt, model and routedBy, but not family, fallbackReason or
// costUSD, which appear in the populated run below.
TEST(AgentRecords, EmptyEncodings) {
  // A record that holds others repeats their text, so a new key that ModelCapabilities writes when
  // empty must also go into the ModelSpec and Model rows. Long rows are split into adjacent raw
  // strings, which are joined with nothing between them; a stray space at a split would change the
  // expected text.
  const Golden goldens[] = {
      row<AgentModel>("AgentModel", R"({})"),
      row<AgentSpec>("AgentSpec", R"({"network":{"egress":{}},"model":{}})"),
      row<AgentRunSpec>("AgentRunSpec", R"({"agent":""})"),
      row<AgentTurn>("AgentTurn", R"({"prompt":"","model":"","routedBy":"","modelCalls":0,"toolCalls":0,)"
          R"("inputTokens":0,"outputTokens":0})"),
      row<AgentRunSteps>("AgentRunSteps", R"({"total":0})"),
      row<AgentRunAnswer>("AgentRunAnswer", R"({"preview":"","size":0,"sha256":""})"),
      row<AgentRunStatus>("AgentRunStatus", R"({})"),
      row<Agent>("Agent", R"({"metadata":{"creationTimestamp":null},"spec":{"network":{"egress":{}},"model":{}}})"),
      row<AgentRun>("AgentRun", R"({"metadata":{"creationTimestamp":null},"spec":{"agent":""},"status":{}})"),
      row<AgentGroupEvaluation>("AgentGroupEvaluation", R"({"environment":"","tasks":0})"),
      row<AgentGroupLimits>("AgentGroupLimits", R"({})"),
      row<AgentGroupSpec>("AgentGroupSpec", R"({"agent":"","limits":{}})"),
      row<AgentGroupEvaluationStatus>("AgentGroupEvaluationStatus", R"({"initialized":false,"total":0,"pending":0,)"
          R"("passed":0,"incorrect":0,"invalidOutput":0,"failed":0,"cancelled":0,"missingAnswer":0,)"
          R"("infrastructureFailure":0})"),
      row<AgentGroupCounts>("AgentGroupCounts", R"({"total":0,"queued":0,"active":0,"waiting":0,"succeeded":0,)"
          R"("failed":0,"cancelled":0})"),
      row<AgentGroupBlocked>("AgentGroupBlocked", R"({"reason":"","count":0})"),
      row<AgentGroupStatus>("AgentGroupStatus", R"({"counts":{"total":0,"queued":0,"active":0,"waiting":0,)"
          R"("succeeded":0,"failed":0,"cancelled":0}})"),
      row<AgentGroup>("AgentGroup", R"({"metadata":{"creationTimestamp":null},"spec":{"agent":"","limits":{}},)"
          R"("status":{"counts":{"total":0,"queued":0,"active":0,"waiting":0,"succeeded":0,"failed":0,)"
          R"("cancelled":0}}})"),
      row<ModelModalities>("ModelModalities", R"({})"),
      row<ModelCapabilities>("ModelCapabilities", R"({"streaming":false,"tools":false,"jsonSchema":false,)"
          R"("reasoning":false,"promptCaching":false})"),
      row<ModelPricing>("ModelPricing", R"({})"),
      row<ModelSpec>("ModelSpec", R"({"id":"","capabilities":{"streaming":false,"tools":false,"jsonSchema":false,)"
          R"("reasoning":false,"promptCaching":false}})"),
      row<ModelStatus>("ModelStatus", R"({"available":false})"),
      row<Model>("Model", R"({"metadata":{"creationTimestamp":null},"spec":{"id":"",)"
          R"("capabilities":{"streaming":false,"tools":false,"jsonSchema":false,"reasoning":false,)"
          R"("promptCaching":false}},"status":{"available":false}})"),
      row<InferenceEndpointLimits>("InferenceEndpointLimits", R"({})"),
      row<InferenceEndpointSpec>("InferenceEndpointSpec", R"({"model":"","limits":{}})"),
      row<InferenceEndpointUsage>("InferenceEndpointUsage", R"({"requests":0,"errors":0,"inputTokens":0,)"
          R"("outputTokens":0,"costUSD":"","openHolds":0})"),
      row<InferenceEndpointStatus>("InferenceEndpointStatus", R"({})"),
      row<InferenceEndpoint>("InferenceEndpoint", R"({"metadata":{"creationTimestamp":null},"spec":{"model":"",)"
          R"("limits":{}},"status":{}})"),
  };
  // No count is passed along, so adding a row to the table needs no change here.
  expectGoldens(goldens);
}

// The values are non-empty because many keys are left out when empty, and a zero or "" there could
// vanish on the way back. Many strings repeat their own key, so a value written under the wrong
// key shows in the result.
TEST(AgentRecords, PopulatedObjectsRoundTrip) {
  // No status is given, since an Agent ignores one on reading and could not write it back. The env
  // entry has a name and no value, which covers a variable that is only partly filled.
  expectRoundTrip<Agent>(R"({
  "kind":"Agent", "apiVersion":"kelvo.dev/v1",
  "metadata":{"name":"n1","namespace":"default","creationTimestamp":"2024-05-01T10:00:00Z"},
  "spec":{
    "image":"image", "env":[{"name":"MODE"}], "secrets":[{"name":"db"}],
    "network":{"egress":{"policy":"AllowList","allow":["pypi.org"],"presets":["huggingface"]}}, "system":"system",
    "model":{
      "access":"access", "families":["families"], "name":"name", "apiKeySecret":"apiKeySecret",
      "protocol":"protocol", "baseURL":"baseURL", "apiKeyField":"apiKeyField", "sandbox":"sandbox",
      "workspace":"workspace", "port":3
    },
    "maxTokens":7, "maxToolCalls":3, "maxParallelAgents":3, "perRunMaxCostUSD":"1.25", "state":"state"
  }
})"
  );
  // The input is free-form JSON whose bytes are kept as read, so spaces put inside it would be
  // kept too, unlike the layout around it. The cost is text: "12.50" keeps its last zero, which a
  // number would lose.
  expectRoundTrip<AgentRun>(R"({
  "kind":"AgentRun", "apiVersion":"kelvo.dev/v1",
  "metadata":{"name":"n1","namespace":"default","creationTimestamp":"2024-05-01T10:00:00Z"},
  "spec":{
    "agent":"agent", "input":{"a":[1,"two"]}, "keepAlive":true, "parallelism":3,
    "deadline":"2024-05-01T10:00:00Z", "group":"group", "taskKey":"taskKey", "dependsOn":["dependsOn"],
    "state":"state"
  },
  "status":{
    "phase":"Running", "observedGeneration":7, "reason":"reason", "message":"message", "revision":7,
    "sandbox":"sandbox",
    "turns":[
      {
        "prompt":"prompt", "model":"model", "family":"family", "routedBy":"routedBy",
        "fallbackReason":"fallbackReason", "modelCalls":3, "toolCalls":3, "inputTokens":7, "outputTokens":7,
        "costUSD":"1.25"
      }
    ],
    "steps":{"total":3}, "answer":{"preview":"preview","size":7,"sha256":"sha256"}, "cost":{"totalUSD":"12.50"},
    "dispatches":3, "startTime":"2024-05-01T10:00:00Z", "completionTime":"2024-05-01T10:00:00Z"
  }
})"
  );
  // The records carry counts without checking that they add up: total is 3 here, while the six
  // states beside it in counts come to 18. The timeout is spelled the way Go prints a duration of
  // 90 minutes, and 0.5 has an exact binary value, so neither changes form when written.
  expectRoundTrip<AgentGroup>(R"({
  "kind":"AgentGroup", "apiVersion":"kelvo.dev/v1",
  "metadata":{"name":"n1","namespace":"default","creationTimestamp":"2024-05-01T10:00:00Z"},
  "spec":{
    "agent":"agent",
    "evaluation":{"environment":"environment","split":"split","tasks":3,"repetitions":3,"timeout":"1h30m0s","seed":7},
    "limits":{"maxActive":3,"maxPending":3}, "maxCostUSD":"1.25", "sealed":true, "state":"state"
  },
  "status":{
    "phase":"Running", "observedGeneration":7, "reason":"reason", "message":"message",
    "evaluation":{
      "initialized":true, "environmentDigest":"environmentDigest", "agentUID":"agentUID", "agentRevision":7,
      "total":3, "pending":3, "passed":3, "incorrect":3, "invalidOutput":3, "failed":3, "cancelled":3,
      "missingAnswer":3, "infrastructureFailure":3, "passRate":0.5, "meanReward":0.5
    },
    "counts":{"total":3,"queued":3,"active":3,"waiting":3,"succeeded":3,"failed":3,"cancelled":3},
    "blockedReasons":[{"reason":"reason","count":3}], "cleanup":"cleanup", "cost":{"totalUSD":"12.50"},
    "startTime":"2024-05-01T10:00:00Z", "completionTime":"2024-05-01T10:00:00Z"
  }
})"
  );
  // The condition spells out its null time and its empty reason and message, because those keys
  // are written even when they hold nothing. The prices are decimal text, while
  // audioMinimumSeconds and the token limits are plain numbers.
  expectRoundTrip<Model>(R"({
  "kind":"Model", "apiVersion":"kelvo.dev/v1",
  "metadata":{"name":"n1","namespace":"default","creationTimestamp":"2024-05-01T10:00:00Z"},
  "spec":{
    "id":"id", "displayName":"displayName", "family":"family", "description":"description",
    "operations":["operations"], "imageTokenAllowance":7, "contextTokens":7, "maxOutputTokens":7,
    "modalities":{"input":["input"],"output":["output"]},
    "capabilities":{"streaming":true,"tools":true,"jsonSchema":true,"reasoning":true,"promptCaching":true},
    "pricing":{
      "inputPerMillionTokensUSD":"1.25", "outputPerMillionTokensUSD":"1.25",
      "cacheReadPerMillionTokensUSD":"1.25", "cacheWritePerMillionTokensUSD":"1.25", "audioPerSecondUSD":"1.25",
      "audioMinimumSeconds":7, "speechPerMillionCharactersUSD":"1.25", "pricebookVersion":"pricebookVersion"
    },
    "aliases":["aliases"], "preview":true, "deprecationTime":"2024-05-01T10:00:00Z"
  },
  "status":{
    "phase":"Running", "available":true,
    "conditions":[{"type":"Ready","status":"True","lastTransitionTime":null,"reason":"","message":""}]
  }
})"
  );
  // The model appears in both spec and status as separate fields, and each must come back in its
  // own place. The 24-hour usage is left out of an empty status, so it has to be given here to be
  // covered at all.
  expectRoundTrip<InferenceEndpoint>(R"({
  "kind":"InferenceEndpoint", "apiVersion":"kelvo.dev/v1",
  "metadata":{"name":"n1","namespace":"default","creationTimestamp":"2024-05-01T10:00:00Z"},
  "spec":{
    "model":"model", "deployment":"deployment", "limits":{"rpm":7,"tpm":7,"maxConcurrent":7},
    "allowedKeys":["allowedKeys"], "maxCostUSD":"1.25", "state":"state"
  },
  "status":{
    "phase":"Running",
    "conditions":[{"type":"Ready","status":"True","lastTransitionTime":null,"reason":"","message":""}],
    "observedGeneration":7, "reason":"reason", "message":"message", "model":"model",
    "usage24h":{"requests":7,"errors":7,"inputTokens":7,"outputTokens":7,"costUSD":"1.25","openHolds":7}
  }
})"
  );
}

// Each case pairs a sentence stating the rule with a lambda that checks it. A failed ASSERT
// returns from its own lambda only, not from the test body, and it needs that lambda to return
// void.
TEST(AgentRecords, EdgeCases) {
  const Check cases[] = {
      {"an Agent has no status: none is written, and one read is ignored, in a list too",
       [] {
         AgentList list;
         // The item carries a status with a phase, yet the read must succeed: an unknown key is
         // skipped rather than reported as an error.
         ASSERT_TRUE(records::fromJSON(
             R"({"kind":"AgentList","items":[{"metadata":{"name":"a"},"spec":{"system":"be brief"},"status":{"phase":"Ready"}}]})",
             list));
         // This is an ASSERT because the next line indexes items[0], which must exist.
         ASSERT_EQ(list.items.size(), 1u);
         EXPECT_EQ(list.items[0].spec.System, "be brief");
         // The text written differs from the text read in more than the lost status. The list
         // gains an empty metadata, and the item gains a null creationTimestamp and the empty
         // network and model. The item had no kind, so none is written for it.
         EXPECT_EQ(records::toJSON(list),
                   R"({"kind":"AgentList","metadata":{},"items":[{"metadata":{"name":"a","creationTimestamp":null},)"
                   R"("spec":{"network":{"egress":{}},"system":"be brief","model":{}}}]})");
       }},
      {"a run's answer and steps are left out until it has them; a present empty answer is written whole",
       [] {
         AgentRunStatus s;
         s.Phase = "Running";
         // With only the phase set, neither steps nor answer appears, not even as null.
         EXPECT_EQ(records::toJSON(s), R"({"phase":"Running"})");
         // Assigning an empty record makes the field present, and presence, not content, decides
         // whether it is written.
         s.Answer = AgentRunAnswer{};
         s.Steps = AgentRunSteps{};
         // Steps comes before answer although it was set second: key order belongs to the record,
         // not to the order of assignment.
         EXPECT_EQ(records::toJSON(s), R"({"phase":"Running","steps":{"total":0},"answer":{"preview":"","size":0,"sha256":""}})");
       }},
      {"an endpoint's present zero limits are kept",
       [] {
         InferenceEndpointSpec spec;
         // The three limits cover three situations: rpm is present and zero, tpm is absent, and
         // maxConcurrent is present with a value.
         ASSERT_TRUE(records::fromJSON(R"({"model":"m","limits":{"rpm":0,"maxConcurrent":8}})", spec));
         // Comparing with an optional that holds 0 fails for an empty optional as well as for
         // another number, so a zero read as absent would be caught.
         EXPECT_EQ(spec.Limits.RPM, std::optional<std::int64_t>(0));
         EXPECT_FALSE(spec.Limits.TPM.has_value());
         // Writing must keep the same distinction, with rpm as 0 and no tpm key between the other
         // two.
         EXPECT_EQ(records::toJSON(spec), R"({"model":"m","limits":{"rpm":0,"maxConcurrent":8}})");
       }},
      {"an evaluation's pass rate and mean reward are written when present, zero included",
       [] {
         AgentGroupEvaluationStatus e;
         // Only the pass rate is set, so the expected text also shows that an unset mean reward is
         // left out, while the plain counters are written as 0.
         e.PassRate = 0;
         EXPECT_EQ(records::toJSON(e),
                   R"({"initialized":false,"total":0,"pending":0,"passed":0,"incorrect":0,"invalidOutput":0,"failed":0,)"
                   R"("cancelled":0,"missingAnswer":0,"infrastructureFailure":0,"passRate":0})");
       }},
      {"a run's input keeps its bytes",
       [] {
         AgentRunSpec spec;
         // The space after the colon inside input is what this case turns on. Parsing the value
         // and encoding it again would drop it, so its return shows that the raw text was stored.
         ASSERT_TRUE(records::fromJSON(R"({"agent":"a","input":{"task": "fix the bug"}})", spec));
         EXPECT_EQ(records::toJSON(spec), R"({"agent":"a","input":{"task": "fix the bug"}})");
       }},
  };
  runChecks(cases);
}

}  // namespace
}  // namespace kelvo::api::v1
