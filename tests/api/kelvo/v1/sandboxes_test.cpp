// The records of Sandboxes, Attempts, Images and Environments: their empty
// encodings, populated objects written back, and their edge cases.
#include <string>

#include <gtest/gtest.h>

#include "api/kelvo/v1/attempt.h"
#include "api/kelvo/v1/environment.h"
#include "api/kelvo/v1/image.h"
#include "api/kelvo/v1/job.h"
#include "api/kelvo/v1/sandbox.h"
#include "tests/api/kelvo/v1/record_checks.h"

namespace kelvo::api::v1 {
namespace {

// A Sandbox's image is plain text, always written; its resources, network,
// lifecycle and continuity are records, written as {} when empty.
TEST(SandboxRecords, EmptyEncodings) {
  // Each row pairs a record with the JSON expected when none of its fields is set, so the keys in
  // the text are the ones written even when empty. PipInstall keeps its list as null and
  // SandboxAttempt keeps an empty name and a zero epoch, while AttemptStatus leaves everything out
  // and gives {}.
  const Golden goldens[] = {
      row<SandboxLifecycleSpec>("SandboxLifecycleSpec", R"({})"),
      row<SandboxContinuity>("SandboxContinuity", R"({})"),
      row<SandboxSpec>("SandboxSpec", R"({"image":"","resources":{},"network":{"egress":{}},"lifecycle":{},)"
          R"("continuity":{}})"),
      row<SandboxAttempt>("SandboxAttempt", R"({"name":"","epoch":0})"),
      row<SandboxSnapshot>("SandboxSnapshot", R"({"time":null,"reason":""})"),
      row<SandboxStatus>("SandboxStatus", R"({})"),
      row<Sandbox>("Sandbox", R"({"metadata":{"creationTimestamp":null},"spec":{"image":"","resources":{},)"
          R"("network":{"egress":{}},"lifecycle":{},"continuity":{}},"status":{}})"),
      row<AttemptCursor>("AttemptCursor", R"({"completed":0,"total":0})"),
      row<AttemptRestore>("AttemptRestore", R"({})"),
      row<AttemptGang>("AttemptGang", R"({"id":"","rank":0,"size":0,"epoch":0})"),
      row<AttemptSpec>("AttemptSpec", R"({"slot":"","epoch":0})"),
      row<AttemptProgress>("AttemptProgress", R"({})"),
      row<PlacementRejection>("PlacementRejection", R"({"offeringClass":"","reason":""})"),
      row<PlacementExplain>("PlacementExplain", R"({})"),
      row<AttemptPlacement>("AttemptPlacement", R"({})"),
      row<AttemptTimings>("AttemptTimings", R"({})"),
      row<AttemptPredicted>("AttemptPredicted", R"({})"),
      row<AttemptActual>("AttemptActual", R"({})"),
      row<AttemptCheckpoints>("AttemptCheckpoints", R"({})"),
      row<AttemptInterruption>("AttemptInterruption", R"({"trigger":""})"),
      row<AttemptStatus>("AttemptStatus", R"({})"),
      row<Attempt>("Attempt", R"({"metadata":{"creationTimestamp":null},"spec":{"slot":"","epoch":0},"status":{}})"),
      row<ImageFromSandbox>("ImageFromSandbox", R"({"name":""})"),
      row<PipInstall>("PipInstall", R"({"packages":null})"),
      row<UVSync>("UVSync", R"({"project":""})"),
      row<ImageCopy>("ImageCopy", R"({"blob":"","dest":""})"),
      row<ImageStep>("ImageStep", R"({})"),
      row<ImageDockerfile>("ImageDockerfile", R"({})"),
      row<ImageSpec>("ImageSpec", R"({})"),
      row<ImageProgress>("ImageProgress", R"({"stage":""})"),
      row<ImageBuild>("ImageBuild", R"({})"),
      row<ImageBuildStatus>("ImageBuildStatus", R"({})"),
      row<Image>("Image", R"({"metadata":{"creationTimestamp":null},"spec":{},"status":{}})"),
      row<PipPackage>("PipPackage", R"({"name":"","version":""})"),
      row<SourceBundle>("SourceBundle", R"({"blob":"","module":""})"),
      row<EnvironmentPackage>("EnvironmentPackage", R"({})"),
      row<EnvironmentLicenses>("EnvironmentLicenses", R"({})"),
      row<SplitSize>("SplitSize", R"({"size":0})"),
      row<EnvironmentSplits>("EnvironmentSplits", R"({"train":{"size":0},"test":{"size":0}})"),
      row<EnvironmentGrader>("EnvironmentGrader", R"({"name":"","kind":""})"),
      row<GradingSandbox>("GradingSandbox", R"({})"),
      row<EnvironmentRequirements>("EnvironmentRequirements", R"({})"),
      row<ExampleScore>("ExampleScore", R"({"passRate":0})"),
      row<ExampleMeasurement>("ExampleMeasurement", R"({})"),
      row<EnvironmentExample>("EnvironmentExample", R"({"name":"","mode":"","runtime":""})"),
      row<EnvironmentSpec>("EnvironmentSpec", R"({"package":{},"version":""})"),
      row<EnvironmentSplitCounts>("EnvironmentSplitCounts", R"({"train":0,"test":0})"),
      row<EnvironmentStatus>("EnvironmentStatus", R"({})"),
      row<Environment>("Environment", R"({"metadata":{"creationTimestamp":null},"spec":{"package":{},"version":""},)"
          R"("status":{}})"),
  };
  // Nested records repeat the text of their parts: the whole SandboxSpec row stands again inside
  // the Sandbox row. A field that becomes always written, or stops being so, therefore changes its
  // own row and the row of each record here that writes the record holding it.
  expectGoldens(goldens);
}

// Most string values repeat the name of their own field, so text that is read into one field and
// written from another comes back under the wrong key. A new field belongs in the matching object
// here, since the rows of empty records say nothing about how a set value is carried.
TEST(SandboxRecords, PopulatedObjectsRoundTrip) {
  // The condition carries a null lastTransitionTime and an empty reason and message because those
  // keys are written even when empty; left out of the input, they would appear only in the output.
  // The env entry is the opposite case: it has a name alone, and no value key may be added on the
  // way back.
  expectRoundTrip<Sandbox>(R"({
  "kind":"Sandbox", "apiVersion":"kelvo.dev/v1",
  "metadata":{"name":"n1","namespace":"default","creationTimestamp":"2024-05-01T10:00:00Z"},
  "spec":{
    "image":"image", "command":["command"], "args":["args"], "workingDir":"workingDir", "env":[{"name":"MODE"}],
    "secrets":[{"name":"db"}],
    "resources":{"gpu":{"type":["H100"],"exact":true,"count":8,"minMemory":"80Gi","interconnect":"NVLink"}},
    "network":{"egress":{"policy":"AllowList","allow":["pypi.org"],"presets":["huggingface"]}},
    "lifecycle":{"idleTimeout":"1h30m0s","onIdle":"onIdle","maxLifetime":"1h30m0s"}, "continuity":{"mode":"mode"},
    "maxCostUSD":"1.25", "state":"state"
  },
  "status":{
    "phase":"Running",
    "conditions":[{"type":"Ready","status":"True","lastTransitionTime":null,"reason":"","message":""}],
    "reason":"reason", "message":"message", "stopReason":"stopReason", "activity":"activity",
    "lastActivityTime":"2024-05-01T10:00:00Z", "expirationTime":"2024-05-01T10:00:00Z",
    "attempt":{"name":"name","epoch":7}, "snapshot":{"time":"2024-05-01T10:00:00Z","reason":"reason"},
    "cost":{"totalUSD":"12.50"}, "image":{"reference":"ghcr.io/acme/train:1"}, "secretVersions":{"k":3},
    "secretVersionIDs":{"k":"secretVersionIDs"}, "handledRequests":{"k":"handledRequests"}
  }
})"
  );
  // Amounts of money travel as strings such as "1.25" and durations in seconds as plain numbers.
  // The hours and interruptionRate fields are text too, and the placeholder words given here must
  // come back as they are. In segments, bootSeconds is 0 beside a running time of 3600, so a zero
  // there has to be written and not dropped.
  expectRoundTrip<Attempt>(R"({
  "kind":"Attempt", "apiVersion":"kelvo.dev/v1",
  "metadata":{"name":"n1","namespace":"default","creationTimestamp":"2024-05-01T10:00:00Z"},
  "spec":{
    "slot":"slot", "epoch":7, "restoreFrom":{"seq":7,"cursor":{"completed":7,"total":7}},
    "gang":{"id":"id","rank":3,"size":3,"epoch":7}
  },
  "status":{
    "phase":"Running", "reason":"reason", "progress":{"stage":"stage"}, "exitCode":3, "signal":3,
    "placement":{
      "offering":"offering", "regionClass":"regionClass", "interruptible":true, "rateUSDPerHour":"1.25",
      "profile":"profile", "warmReuse":true, "hedged":true, "candidates":3,
      "explain":{
        "profile":"profile", "scores":{"k":"scores"}, "fallbacks":["fallbacks"],
        "rejected":[{"offeringClass":"offeringClass","reason":"reason"}]
      },
      "cloudAccount":"cloudAccount", "cloudRateUSDPerHour":"1.25", "cloudSpendUSD":"1.25"
    },
    "timings":{
      "queuedTime":"2024-05-01T10:00:00Z", "acquiredTime":"2024-05-01T10:00:00Z",
      "billingStartTime":"2024-05-01T10:00:00Z", "registeredTime":"2024-05-01T10:00:00Z",
      "commandStartedTime":"2024-05-01T10:00:00Z", "finishedTime":"2024-05-01T10:00:00Z",
      "deletionProvenTime":"2024-05-01T10:00:00Z", "bootSeconds":7, "pullSeconds":7, "restoreSeconds":7,
      "teardownSeconds":7
    },
    "predicted":{"costUSD":"1.25","hours":"hours","interruptionRate":"interruptionRate"},
    "actual":{
      "costUSD":"1.25", "hours":"hours",
      "segments":{"bootUSD":"0.10","runningUSD":"5.00","bootSeconds":0,"runningSeconds":3600,"coveredByKelvo":["boot"]}
    },
    "checkpoints":{"count":3,"lastSeq":7,"restoreBytes":7},
    "interruption":{"trigger":"trigger","time":"2024-05-01T10:00:00Z","lostSeconds":7,"recoverySeconds":7},
    "supersededBy":"supersededBy"
  }
})"
  );
  // The single step sets all its kinds of work at once, which covers every key of a step in one
  // object. Its uvPipInstall has an index but a null package list, and that null must be written
  // back, as in the empty PipInstall row. The tags are a list in the spec but a map from key to
  // text in the status.
  expectRoundTrip<Image>(R"({
  "kind":"Image", "apiVersion":"kelvo.dev/v1",
  "metadata":{"name":"n1","namespace":"default","creationTimestamp":"2024-05-01T10:00:00Z"},
  "spec":{
    "base":"base", "fromSandbox":{"name":"name","includePaths":["includePaths"]}, "python":"python",
    "steps":[
      {
        "aptInstall":["aptInstall"],
        "pipInstall":{"packages":["packages"],"indexURL":"indexURL","extraIndexURLs":["extraIndexURLs"]},
        "uvPipInstall":{"packages":null,"indexURL":"indexURL"}, "uvSync":{"project":"project","frozen":true},
        "run":["run"], "copy":{"blob":"blob","dest":"dest"}, "env":{"k":"env"}, "workdir":"workdir"
      }
    ],
    "dockerfile":{"inline":"inline","blob":"blob","context":"context","target":"target","buildArgs":{"k":"buildArgs"}},
    "platform":"platform", "buildSecrets":["buildSecrets"], "imagePullSecrets":["imagePullSecrets"],
    "tags":["tags"]
  },
  "status":{
    "phase":"Running",
    "conditions":[{"type":"Ready","status":"True","lastTransitionTime":null,"reason":"","message":""}],
    "observedGeneration":7, "reason":"reason", "message":"message", "progress":{"stage":"stage"},
    "digest":"digest", "reference":"reference", "tags":{"k":"tags"}, "specHash":"specHash", "size":7,
    "python":"python",
    "build":{
      "attempt":"attempt", "startTime":"2024-05-01T10:00:00Z", "completionTime":"2024-05-01T10:00:00Z",
      "cpuSeconds":7, "costUSD":"1.25", "cached":true
    }
  }
})"
  );
  // The sampleTask and parameters values are free-form JSON, so an array mixing a number and a
  // string must pass through. The trained score has a passRate of 0, which stays in the text
  // because that key is always written. Splits are objects with a size in the spec and bare counts
  // in the status.
  expectRoundTrip<Environment>(R"({
  "kind":"Environment", "apiVersion":"kelvo.dev/v1",
  "metadata":{"name":"n1","namespace":"default","creationTimestamp":"2024-05-01T10:00:00Z"},
  "spec":{
    "package":{
      "image":"image", "pip":{"name":"name","version":"version","index":"index"},
      "source":{"blob":"blob","module":"module"}, "loader":"loader"
    },
    "version":"version", "publisher":"publisher", "category":"category", "summary":"summary",
    "sourceURL":"sourceURL", "licenses":{"code":"code","data":"data"}, "readiness":"readiness", "modes":["modes"],
    "rewardType":"rewardType", "heldOutMeasures":["heldOutMeasures"],
    "splits":{"train":{"size":3},"test":{"size":3}},
    "graders":[{"name":"name","description":"description","kind":"kind"}],
    "sandbox":{"image":"image","cpu":"1Gi","memory":"1Gi","timeout":"1h30m0s"}, "sampleTask":{"a":[1,"two"]},
    "requirements":{"gpu":"gpu","memory":"1Gi"},
    "examples":[
      {
        "name":"name", "mode":"mode", "runtime":"runtime", "model":"model", "parameters":{"a":[1,"two"]},
        "tasks":3, "baseline":{"passRate":0.5}, "trained":{"passRate":0}, "changePP":0.5, "runtimeSeconds":7,
        "measuredOn":{"offering":"offering","date":"date"}
      }
    ]
  },
  "status":{
    "phase":"Running",
    "conditions":[{"type":"Ready","status":"True","lastTransitionTime":null,"reason":"","message":""}],
    "observedGeneration":7, "digest":"digest", "image":"image", "splits":{"train":3,"test":3}
  }
})"
  );
}

TEST(SandboxRecords, EdgeCases) {
  // Each check is a lambda that builds its own records, so no state passes from one to the next
  // and their order does not matter. A failed ASSERT returns from its lambda only, not from the
  // test body, which is why the lambdas return nothing.
  const Check cases[] = {
      {"an Image's status is its build status; a Job's status.image is the image of a work object",
       [] {
         // The digest is a field of the status itself, while cached belongs to the build record
         // nested in it. The two are read from one text to show that neither level takes the
         // other's keys.
         Image image;
         ASSERT_TRUE(records::fromJSON(
             R"({"status":{"phase":"Ready","digest":"sha256:ab","reference":"r/x:1","build":{"cached":true}}})", image));
         EXPECT_EQ(image.status.Digest, "sha256:ab");
         // The build is optional, and reaching through an empty optional is undefined behaviour.
         // The ASSERT has to come before the next line so that a missing build ends the check
         // instead.
         ASSERT_TRUE(image.status.Build.has_value());
         EXPECT_TRUE(image.status.Build->Cached);
         Job job;
         // The key is image here, and it holds an object with a user beside the reference and
         // digest. In an Environment's status the same key holds plain text, so the two status
         // types cannot share one reader for it.
         ASSERT_TRUE(records::fromJSON(R"({"status":{"image":{"reference":"r/x:1","digest":"sha256:ab","user":"1000"}}})",
                                       job));
         ASSERT_TRUE(job.status.Image.has_value());
         EXPECT_EQ(job.status.Image->User, "1000");
         // Only the status is written, not the whole Job, so the expected text needs none of the
         // keys that the object around it would add.
         EXPECT_EQ(records::toJSON(job.status), R"({"image":{"reference":"r/x:1","digest":"sha256:ab","user":"1000"}})");
       }},
      {"a present exit code 0 is kept; an absent one stays absent",
       [] {
         AttemptStatus s;
         ASSERT_TRUE(records::fromJSON(R"({"phase":"Succeeded","exitCode":0})", s));
         // The comparison is with an optional that holds 0. An empty optional is not equal to it,
         // so reading the 0 as "not set" fails here, where a comparison of plain numbers with a
         // default of 0 would pass.
         EXPECT_EQ(s.ExitCode, std::optional<std::int32_t>(0));
         EXPECT_EQ(records::toJSON(s), R"({"phase":"Succeeded","exitCode":0})");
         // The assignment empties the record and hands the same object to the reader. Without it
         // the exit code 0 from the first text would still be in the record, and the next check
         // could not tell a kept old value from one the reader made up.
         ASSERT_TRUE(records::fromJSON(R"({"phase":"Running"})", s = {}));
         EXPECT_FALSE(s.ExitCode.has_value());
         EXPECT_EQ(records::toJSON(s), R"({"phase":"Running"})");
       }},
      {"HasMode compares exactly, case included",
       [] {
         Environment env;
         ASSERT_TRUE(records::fromJSON(R"({"spec":{"modes":["Eval","Train"]}})", env));
         // Both entries are looked up, so a search that stops at the first mode, Eval, would fail
         // on Train.
         EXPECT_TRUE(env.HasMode("Eval"));
         EXPECT_TRUE(env.HasMode("Train"));
         EXPECT_FALSE(env.HasMode("eval"));
         // The text is not trimmed before the comparison, so a trailing space makes it another
         // mode. The empty text is no match either, although it is a prefix of both entries.
         EXPECT_FALSE(env.HasMode("Eval "));
         EXPECT_FALSE(env.HasMode(""));
         // A default Environment has no modes, and the lookup must then answer false for a name
         // that the populated one accepts.
         EXPECT_FALSE(Environment{}.HasMode("Eval"));
       }},
      {"an Environment's sample task and an example's parameters keep their bytes",
       [] {
         EnvironmentSpec spec;
         ASSERT_TRUE(records::fromJSON(
             R"({"sampleTask":{"prompt": "2+2?", "n": 1.50},"examples":[{"name":"a","parameters":[1, 2],"changePP":0}]})",
             spec));
         // The spaces after the colons and the comma, and the last zero of 1.50, must survive.
         // Parsing the value and printing it again would typically give 1.5 and lose them, so the
         // field has to hold the source text itself.
         EXPECT_EQ(spec.SampleTask.text, R"({"prompt": "2+2?", "n": 1.50})");
         ASSERT_EQ(spec.Examples.size(), 1u);
         EXPECT_EQ(spec.Examples[0].Parameters.text, "[1, 2]");
         // As with an exit code, a change of 0 is a value and differs from no change being given,
         // so it is held in an optional and appears in the output below.
         EXPECT_EQ(spec.Examples[0].ChangePP, std::optional<double>(0));
         // The writer's own text is compact while the two raw values keep their inner spaces. The
         // package, version, mode and runtime keys were not in the input; they appear because they
         // are written even when empty.
         EXPECT_EQ(records::toJSON(spec),
                   R"({"package":{},"version":"","sampleTask":{"prompt": "2+2?", "n": 1.50},)"
                   R"("examples":[{"name":"a","mode":"","runtime":"","parameters":[1, 2],"changePP":0}]})");
       }},
      {"a Sandbox snapshot's time is always written, as null when zero",
       [] {
         SandboxStatus s;
         // Assigning an empty snapshot gives the optional a value, which the access on the next
         // line needs. The time is left untouched, so it is still zero when the status is written.
         s.Snapshot = SandboxSnapshot{};
         s.Snapshot->Reason = "Idle";
         // The null time is written although the rest of the unset status fields are left out, so
         // a reader finds both keys of a snapshot whenever there is one.
         EXPECT_EQ(records::toJSON(s), R"({"snapshot":{"time":null,"reason":"Idle"}})");
       }},
  };
  runChecks(cases);
}

}  // namespace
}  // namespace kelvo::api::v1
