// The records of Jobs, Functions, FunctionCalls, Pipelines, Sweeps and Apps:
// their empty encodings, populated objects written back, and the edge cases
// of the inline container, optional zeros and the Sweep matrix.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/kelvo/v1/app.h"
#include "api/kelvo/v1/function.h"
#include "api/kelvo/v1/function_call.h"
#include "api/kelvo/v1/job.h"
#include "api/kelvo/v1/pipeline.h"
#include "api/kelvo/v1/sweep.h"
#include "tests/api/kelvo/v1/record_checks.h"

namespace kelvo::api::v1 {
namespace {

// Records always written (as {} when empty), optionals and "omitted when
// empty" values left out, always-written lists as null.
TEST(JobRecords, EmptyEncodings) {
  // A row ties a record type to the text expected from an empty value of it. Nested records
  // repeat: the empty JobSpec text stands again inside Job and as the template of PipelineStage,
  // so a new always-written key in JobSpec means editing all three rows. Long expectations are
  // split into adjacent raw strings, which the compiler joins, so a comma at a seam must stand on
  // exactly one side.
  const Golden goldens[] = {
      row<VolumeMount>("VolumeMount", R"({"volume":"","mountPath":""})"),
      row<Sidecar>("Sidecar", R"({"name":"","command":null})"),
      row<InitCommand>("InitCommand", R"({"command":null})"),
      row<ContainerSpec>("ContainerSpec", R"({"resources":{},"placement":{},"network":{"egress":{}}})"),
      row<CheckpointPolicy>("CheckpointPolicy", R"({})"),
      row<Recovery>("Recovery", R"({"checkpoint":{}})"),
      row<GitSource>("GitSource", R"({"repo":""})"),
      row<Source>("Source", R"({})"),
      row<VolumeInput>("VolumeInput", R"({"name":""})"),
      row<OutputInput>("OutputInput", R"({"job":"","name":""})"),
      row<StageInput>("StageInput", R"({"stage":"","output":""})"),
      row<BucketInput>("BucketInput", R"({"uri":"","connection":""})"),
      row<URLInput>("URLInput", R"({"url":"","sha256":""})"),
      row<WorkspaceInput>("WorkspaceInput", R"({"name":""})"),
      row<JobInput>("JobInput", R"({"name":""})"),
      row<OutputSink>("OutputSink", R"({"connection":"","table":""})"),
      row<JobOutput>("JobOutput", R"({"name":"","path":""})"),
      row<Distributed>("Distributed", R"({})"),
      row<JobSpec>("JobSpec", R"({"resources":{},"placement":{},"network":{"egress":{}},)"
          R"("recovery":{"checkpoint":{}}})"),
      row<AttemptCounts>("AttemptCounts", R"({})"),
      row<JobPlacement>("JobPlacement", R"({})"),
      row<Topology>("Topology", R"({"nodes":0,"gpusPerNode":0,"totalGPUs":0})"),
      row<GangMember>("GangMember", R"({"rank":0})"),
      row<GangProbe>("GangProbe", R"({})"),
      row<GangStatus>("GangStatus", R"({})"),
      row<SourceStatus>("SourceStatus", R"({})"),
      row<InputStatus>("InputStatus", R"({"name":""})"),
      row<CheckpointStatus>("CheckpointStatus", R"({"seq":0})"),
      row<StorageStatus>("StorageStatus", R"({"bytes":0,"billedBytes":0})"),
      row<ProgressUnits>("ProgressUnits", R"({"completed":0})"),
      row<Progress>("Progress", R"({})"),
      row<UnitMetrics>("UnitMetrics", R"({"completed":0})"),
      row<SinkStatus>("SinkStatus", R"({"phase":""})"),
      row<OutputStatus>("OutputStatus", R"({"name":"","path":"","sha256":"","size":0})"),
      row<Link>("Link", R"({"kind":"","url":""})"),
      row<JobStatus>("JobStatus", R"({})"),
      row<Job>("Job", R"({"metadata":{"creationTimestamp":null},"spec":{"resources":{},"placement":{},)"
          R"("network":{"egress":{}},"recovery":{"checkpoint":{}}},"status":{}})"),
      row<FunctionClass>("FunctionClass", R"({"name":""})"),
      row<FunctionCode>("FunctionCode", R"({"module":"","qualname":""})"),
      row<FunctionRetries>("FunctionRetries", R"({})"),
      row<FunctionScaling>("FunctionScaling", R"({})"),
      row<FunctionCluster>("FunctionCluster", R"({})"),
      row<FunctionSpec>("FunctionSpec", R"({"resources":{},"placement":{},"network":{"egress":{}},)"
          R"("code":{"module":"","qualname":""},"python":"","recovery":{"checkpoint":{}},"scaling":{}})"),
      row<FunctionWorkers>("FunctionWorkers", R"({"starting":0,"ready":0,"busy":0,"idle":0})"),
      row<FunctionQueue>("FunctionQueue", R"({"queued":0,"running":0})"),
      row<FunctionStatus>("FunctionStatus", R"({"workers":{"starting":0,"ready":0,"busy":0,"idle":0},)"
          R"("queue":{"queued":0,"running":0}})"),
      row<Function>("Function", R"({"metadata":{"creationTimestamp":null},"spec":{"resources":{},"placement":{},)"
          R"("network":{"egress":{}},"code":{"module":"","qualname":""},"python":"","recovery":{"checkpoint":{}},)"
          R"("scaling":{}},"status":{"workers":{"starting":0,"ready":0,"busy":0,"idle":0},"queue":{"queued":0,)"
          R"("running":0}}})"),
      row<Payload>("Payload", R"({})"),
      row<FunctionCallSpec>("FunctionCallSpec", R"({"function":"","input":{}})"),
      row<FunctionCallWorker>("FunctionCallWorker", R"({"attempt":"","epoch":0})"),
      row<RemoteError>("RemoteError", R"({"type":"","message":""})"),
      row<FunctionCallStatus>("FunctionCallStatus", R"({})"),
      row<FunctionCall>("FunctionCall", R"({"metadata":{"creationTimestamp":null},"spec":{"function":"",)"
          R"("input":{}},"status":{}})"),
      row<PipelineStageInput>("PipelineStageInput", R"({"name":"","fromStage":"","output":""})"),
      row<PipelineStage>("PipelineStage", R"({"name":"","template":{"resources":{},"placement":{},)"
          R"("network":{"egress":{}},"recovery":{"checkpoint":{}}}})"),
      row<PipelineSpec>("PipelineSpec", R"({"stages":null})"),
      row<PipelineStageStatus>("PipelineStageStatus", R"({"name":""})"),
      row<PipelineStatus>("PipelineStatus", R"({})"),
      row<Pipeline>("Pipeline", R"({"metadata":{"creationTimestamp":null},"spec":{"stages":null},"status":{}})"),
      row<SweepTemplate>("SweepTemplate", R"({"kind":"","spec":null})"),
      row<SweepMatrix>("SweepMatrix", R"({})"),
      row<SweepSpec>("SweepSpec", R"({"template":{"kind":"","spec":null},"matrix":{}})"),
      row<SweepCell>("SweepCell", R"({"index":0,"repetition":0})"),
      row<SweepBest>("SweepBest", R"({})"),
      row<SweepStatus>("SweepStatus", R"({})"),
      row<Sweep>("Sweep", R"({"metadata":{"creationTimestamp":null},"spec":{"template":{"kind":"","spec":null},)"
          R"("matrix":{}},"status":{}})"),
      row<AppSource>("AppSource", R"({})"),
      row<AppSpec>("AppSpec", R"({})"),
      row<AppMembers>("AppMembers", R"({"functions":0,"agents":0,"ready":0})"),
      row<AppStatus>("AppStatus", R"({"members":{"functions":0,"agents":0,"ready":0}})"),
      row<App>("App", R"({"metadata":{"creationTimestamp":null},"spec":{},"status":{"members":{"functions":0,)"
          R"("agents":0,"ready":0}}})"),
  };
  // The array goes in without a count, so covering a further record type takes just one more row
  // above.
  expectGoldens(goldens);
}

// The inputs already have the form that the writer uses, because a shorter accepted form would be
// read but come back different. A GPU is therefore an object and not "H100:8", a secret is an
// object with a name and not bare text, and keys that are written even when empty are spelled out.
TEST(JobRecords, PopulatedObjectsRoundTrip) {
  // Many text fields hold their own key as the value, so a value read into a neighbouring member
  // would show up under the wrong key. With "dedicated" given as false, the object also covers a
  // present false, which has to be told apart from an absent key.
  expectRoundTrip<Job>(R"({
  "kind":"Job", "apiVersion":"kelvo.dev/v1",
  "metadata":{"name":"n1","namespace":"default","creationTimestamp":"2024-05-01T10:00:00Z"},
  "spec":{
    "image":"image", "imageRef":"imageRef", "imagePullSecrets":["imagePullSecrets"], "command":["command"],
    "args":["args"], "workingDir":"workingDir", "env":[{"name":"MODE","value":"fast"}],
    "secrets":[{"name":"db","version":3}],
    "volumes":[{"volume":"volume","mountPath":"mountPath","readOnly":true,"revision":7}],
    "resources":{
      "gpu":{"type":["H100"],"exact":true,"count":8,"minMemory":"80Gi","interconnect":"NVLink"}, "cpu":"8",
      "memory":"64Gi", "disk":"500Gi", "nodes":2
    },
    "placement":{
      "community":true, "regions":["eu"], "interruptible":"Allow", "profile":"cheapest",
      "maxRateUSDPerHour":"30.00", "offerings":["h100-x8-eu"], "queueTimeout":"10m0s", "dedicated":false,
      "pool":"lab"
    },
    "network":{"egress":{"policy":"AllowList","allow":["pypi.org"],"presets":["huggingface"]}},
    "connections":["connections"], "serviceAccountName":"serviceAccountName",
    "sidecars":[{"name":"name","image":"image","command":["command"],"env":[{"name":"MODE"}],"startupTimeout":"1h30m0s"}],
    "initCommand":{"command":["command"],"timeout":"1h30m0s"},
    "source":{"git":{"repo":"repo","ref":"ref","path":"path"},"blob":"blob"},
    "inputs":[
      {
        "name":"name", "volume":{"name":"name","revision":7}, "output":{"job":"job","name":"name","index":3},
        "fromStage":{"stage":"stage","output":"output"},
        "bucket":{"uri":"uri","connection":"connection","sha256":"sha256"}, "url":{"url":"url","sha256":"sha256"},
        "fromWorkspace":{"name":"name","path":"path"}
      }
    ],
    "outputs":[
      {
        "name":"name", "path":"path", "fromRanks":"fromRanks",
        "sink":{"connection":"connection","table":"table","mode":"mode"}
      }
    ],
    "distributed":{
      "nodes":3, "totalGPUs":3, "gpusPerNode":3, "launcher":"launcher", "network":"network",
      "transport":"transport", "startupTimeout":"1h30m0s", "maxAssemblyRetries":3
    },
    "recovery":{
      "continuity":"continuity", "onInterruption":"onInterruption",
      "checkpoint":{
        "paths":["paths"], "format":"format", "maxSize":"1Gi", "retainAfterFinish":"1h30m0s",
        "interval":"interval", "integration":"integration"
      },
      "maxAttempts":3, "minProgressDuration":"1h30m0s"
    },
    "completions":3, "parallelism":3, "backoffLimit":3, "timeout":"1h30m0s", "activeDeadlineSeconds":7,
    "completeByTime":"2024-05-01T10:00:00Z", "expectedDuration":"1h30m0s", "maxCostUSD":"1.25",
    "scaledownWindow":"1h30m0s", "ttlSecondsAfterFinished":3, "state":"state"
  },
  "status":{
    "phase":"Running",
    "conditions":[
      {
        "type":"Ready", "status":"True", "observedGeneration":2, "lastTransitionTime":"2024-05-01T10:00:00Z",
        "reason":"Up", "message":"ready"
      }
    ],
    "observedGeneration":7, "reason":"reason", "message":"message", "fix":"fix",
    "startTime":"2024-05-01T10:00:00Z", "completionTime":"2024-05-01T10:00:00Z",
    "timeoutTime":"2024-05-01T10:00:00Z", "timeoutStartTime":"2024-05-01T10:00:00Z",
    "suspendedDuration":"1h30m0s", "stopByTime":"2024-05-01T10:00:00Z", "suspendFailures":3, "active":3,
    "succeeded":3, "failed":3, "completedIndexes":"completedIndexes", "attempts":{"current":3,"total":3,"max":3},
    "placement":{
      "offering":"offering", "regionClass":"regionClass", "interruptible":true, "rateUSDPerHour":"1.25",
      "warmReuse":true
    },
    "topology":{
      "nodes":3, "gpusPerNode":3, "totalGPUs":3, "accelerator":"accelerator", "network":"network",
      "resolvedFrom":"resolvedFrom"
    },
    "gang":{
      "phase":"Running", "epoch":7, "size":3, "ready":3, "started":3, "transport":"transport",
      "rendezvous":"rendezvous", "restarts":3,
      "members":[
        {
          "rank":3, "attempt":"attempt", "phase":"Running", "offering":"offering", "regionClass":"regionClass",
          "path":"path"
        }
      ],
      "probe":{"busGbps":"busGbps","rttMs":"rttMs","path":"path","measuredTime":"2024-05-01T10:00:00Z"}
    },
    "image":{
      "reference":"ghcr.io/acme/train:1", "digest":"sha256:ab", "user":"root",
      "process":{"entrypoint":["/bin/sh"],"cmd":["-c","run"]}
    },
    "source":{"commit":"commit","blob":"blob"},
    "inputs":[{"name":"name","volumeName":"volumeName","volumeUID":"volumeUID","volumeRevision":7,"sha256":"sha256"}],
    "secretVersions":{"k":3}, "secretVersionIDs":{"k":"secretVersionIDs"},
    "checkpoint":{"seq":7,"time":"2024-05-01T10:00:00Z","size":7,"interval":"interval","restoredFromSeq":7},
    "inputsReadyTime":"2024-05-01T10:00:00Z", "storage":{"bytes":7,"billedBytes":7},
    "progress":{"units":{"completed":7,"total":7},"metrics":{"k":"metrics"},"stage":"stage"},
    "unitMetrics":{"completed":7,"p50Ms":7,"p95Ms":7,"costPerUnitUSD":"1.25"},
    "outputs":[
      {
        "revision":"revision", "name":"name", "index":3, "rank":3, "path":"path", "sha256":"sha256", "size":7,
        "sink":{"phase":"Running","rows":7,"message":"message"}
      }
    ],
    "links":[{"kind":"kind","url":"url"}],
    "cost":{
      "totalUSD":"12.50", "heldUSD":"1.00", "rateUSDPerHour":"25.00", "limitUSD":"100.00", "final":true,
      "fundedUntilTime":"2024-05-01T12:00:00Z"
    },
    "estimate":{
      "rateUSDPerHour":"25.00", "holdUSD":"10.00", "topology":{"nodes":2}, "validUntil":"2024-05-01T11:00:00Z",
      "pricebookVersion":"pb-7"
    },
    "handledRequests":{"k":"handledRequests"}
  }
})"
  );
  // The empty resources, placement, network and checkpoint objects are part of the input because a
  // FunctionSpec writes them even when nothing is set. The same holds in the condition for the
  // null lastTransitionTime and the empty reason and message, while its observedGeneration is left
  // out when there is none.
  expectRoundTrip<Function>(R"({
  "kind":"Function", "apiVersion":"kelvo.dev/v1",
  "metadata":{"name":"n1","namespace":"default","creationTimestamp":"2024-05-01T10:00:00Z"},
  "spec":{
    "image":"image", "resources":{}, "placement":{}, "network":{"egress":{}},
    "code":{"blob":"blob","module":"module","qualname":"qualname","cls":{"name":"name","methods":["methods"]}},
    "python":"python", "timeout":"1h30m0s",
    "retries":{"maxRetries":3,"initialDelay":"1h30m0s","backoffCoefficient":0.5,"maxDelay":"1h30m0s"},
    "recovery":{"continuity":"continuity","checkpoint":{}},
    "scaling":{"minWorkers":3,"maxWorkers":3,"scaledownWindow":"1h30m0s","targetConcurrency":3},
    "maxCostUSD":"1.25", "state":"state",
    "cluster":{"size":3,"launcher":"launcher","network":"network","transport":"transport"}
  },
  "status":{
    "phase":"Running",
    "conditions":[{"type":"Ready","status":"True","lastTransitionTime":null,"reason":"","message":""}],
    "observedGeneration":7, "reason":"reason", "message":"message",
    "workers":{"starting":3,"ready":3,"busy":3,"idle":3,"draining":3}, "queue":{"queued":3,"running":3},
    "image":{"reference":"ghcr.io/acme/train:1"}, "appVersion":7, "cost":{"totalUSD":"12.50"},
    "estimate":{"rateUSDPerHour":"25.00"}, "handledRequests":{"k":"handledRequests"}
  }
})"
  );
  // The inline value has to be valid, padded Base64, since it is read into bytes; a field name
  // used as filler, as in the other text fields, would not do there. The result has only an
  // encoding, which shows that the remaining payload keys are dropped when unset.
  expectRoundTrip<FunctionCall>(R"({
  "kind":"FunctionCall", "apiVersion":"kelvo.dev/v1",
  "metadata":{"name":"n1","namespace":"default","creationTimestamp":"2024-05-01T10:00:00Z"},
  "spec":{
    "function":"function", "input":{"encoding":"encoding","inline":"aGk=","blob":"blob","sha256":"sha256"},
    "session":"session", "mapId":"mapId", "mapIndex":3, "timeout":"1h30m0s", "state":"state"
  },
  "status":{
    "estimate":{"rateUSDPerHour":"25.00"}, "phase":"Running", "reason":"reason", "message":"message",
    "worker":{"attempt":"attempt","epoch":7}, "retries":3, "recoveries":3, "result":{"encoding":"encoding"},
    "error":{"type":"type","message":"message","traceback":"traceback"}, "startTime":"2024-05-01T10:00:00Z",
    "completionTime":"2024-05-01T10:00:00Z", "costUSD":"1.25",
    "conditions":[{"type":"Ready","status":"True","lastTransitionTime":null,"reason":"","message":""}]
  }
})"
  );
  // The stage template and the defaults have the same Job spec shape, so both must spell out the
  // keys that an empty JobSpec writes. They differ in presence: the template is written for a
  // stage even when empty, the defaults only when set.
  expectRoundTrip<Pipeline>(R"({
  "kind":"Pipeline", "apiVersion":"kelvo.dev/v1",
  "metadata":{"name":"n1","namespace":"default","creationTimestamp":"2024-05-01T10:00:00Z"},
  "spec":{
    "stages":[
      {
        "name":"name", "dependsOn":["dependsOn"],
        "inputs":[{"name":"name","fromStage":"fromStage","output":"output"}],
        "template":{
          "image":"image", "resources":{}, "placement":{}, "network":{"egress":{}}, "recovery":{"checkpoint":{}},
          "maxCostUSD":"1.25"
        }
      }
    ],
    "defaults":{
      "image":"image", "resources":{}, "placement":{}, "network":{"egress":{}}, "recovery":{"checkpoint":{}},
      "maxCostUSD":"1.25"
    },
    "maxParallel":3, "failurePolicy":"failurePolicy", "maxCostUSD":"1.25", "state":"state",
    "ttlSecondsAfterFinished":3
  },
  "status":{
    "phase":"Running",
    "conditions":[{"type":"Ready","status":"True","lastTransitionTime":null,"reason":"","message":""}],
    "observedGeneration":7, "reason":"reason", "message":"message", "startTime":"2024-05-01T10:00:00Z",
    "completionTime":"2024-05-01T10:00:00Z",
    "stages":[
      {
        "name":"name", "phase":"Running", "job":"job", "startTime":"2024-05-01T10:00:00Z",
        "completionTime":"2024-05-01T10:00:00Z", "costUSD":"1.25"
      }
    ],
    "cost":{"totalUSD":"12.50"}, "estimate":{"rateUSDPerHour":"25.00"}
  }
})"
  );
  // The template's spec is free JSON that belongs to no record here, hence the mixed array of a
  // number and a text. Params appear in two shapes: in the matrix a key maps to a list of
  // candidate values, in a cell to the single value of that cell.
  expectRoundTrip<Sweep>(R"({
  "kind":"Sweep", "apiVersion":"kelvo.dev/v1",
  "metadata":{"name":"n1","namespace":"default","creationTimestamp":"2024-05-01T10:00:00Z"},
  "spec":{
    "template":{"kind":"kind","spec":{"a":[1,"two"]}},
    "matrix":{"gpu":[{"type":["H100"],"count":8}],"regions":["regions"],"params":{"k":["params"]}},
    "repetitions":3, "maxParallel":3, "maxCostUSD":"1.25", "state":"state"
  },
  "status":{
    "templateETags":["templateETags"], "phase":"Running",
    "conditions":[{"type":"Ready","status":"True","lastTransitionTime":null,"reason":"","message":""}],
    "observedGeneration":7, "reason":"reason", "message":"message", "startTime":"2024-05-01T10:00:00Z",
    "completionTime":"2024-05-01T10:00:00Z",
    "cells":[
      {
        "index":3, "gpu":"gpu", "region":"region", "params":{"k":"params"}, "repetition":3, "object":"object",
        "phase":"Running", "costUSD":"1.25", "wallSeconds":7, "unitsPerSecond":"unitsPerSecond"
      }
    ],
    "best":{"byCost":3,"byThroughput":3}, "cost":{"totalUSD":"12.50"}, "estimate":{"rateUSDPerHour":"25.00"}
  }
})"
  );
  // An empty AppSpec is just {}, so each key in this spec is there because it has a value. The
  // three member counts, by contrast, are written in the status even at zero.
  expectRoundTrip<App>(R"({
  "kind":"App", "apiVersion":"kelvo.dev/v1",
  "metadata":{"name":"n1","namespace":"default","creationTimestamp":"2024-05-01T10:00:00Z"},
  "spec":{"ephemeral":true,"renewTime":"2024-05-01T10:00:00Z","source":{"blob":"blob"},"description":"description"},
  "status":{
    "phase":"Running",
    "conditions":[{"type":"Ready","status":"True","lastTransitionTime":null,"reason":"","message":""}],
    "observedGeneration":7, "version":7, "deployTime":"2024-05-01T10:00:00Z",
    "members":{"functions":3,"agents":3,"ready":3}, "message":"message"
  }
})"
  );
}

// Each entry joins a sentence stating the rule with a lambda that tests it. The lambdas capture
// nothing and build their own records, so no case depends on another or on their order. They
// return void, which the ASSERT_ macros require, and a failed ASSERT_ leaves only the lambda it
// stands in.
TEST(JobRecords, EdgeCases) {
  const Check cases[] = {
      {"the container keys stand in the Job's spec; there is no containerSpec key",
       [] {
         Job job;
         // The image is given twice, once directly in the spec and once under "containerSpec". If
         // the reader took the C++ member's name for a JSON key, the second value, "ignored",
         // could win. The input also uses the short forms: a secret as bare text and the GPU as
         // "H100:8".
         ASSERT_TRUE(records::fromJSON(
             R"({"spec":{"image":"ghcr.io/acme/train:1","command":["python","train.py"],)"
             R"("secrets":["db",{"name":"x","version":3}],"resources":{"gpu":"H100:8"},)"
             R"("containerSpec":{"image":"ignored"},"completions":2}})",
             job));
         // The member has the same name as its type. It exists as a separate object only in C++;
         // in JSON its keys lie side by side with those of the Job spec itself, such as
         // completions.
         const ContainerSpec& c = job.spec.ContainerSpec;
         EXPECT_EQ(c.Image, "ghcr.io/acme/train:1");
         EXPECT_EQ(c.Command, (std::vector<std::string>{"python", "train.py"}));
         // The size has to be certain before the elements are indexed, as going past the end of a
         // vector is undefined; hence ASSERT_ here and EXPECT_ for the values.
         ASSERT_EQ(c.Secrets.size(), 2u);
         // The bare text "db" gives a name and no version. The version stays nullopt and does not
         // become 0, so that it can be left out again when written.
         EXPECT_EQ(c.Secrets[0], (SecretMount{"db", std::nullopt}));
         EXPECT_EQ(c.Secrets[1], (SecretMount{"x", 3}));
         // Reading through an empty optional is undefined, so the test must stop here if the GPU
         // is absent.
         ASSERT_TRUE(c.Resources.GPU.has_value());
         // "H100:8" is split at the colon: the part before it becomes the one entry of the type
         // list, the part after it the count.
         EXPECT_EQ(c.Resources.GPU->count, 8);
         // Short forms are not kept: "db" comes back as {"name":"db"} and "H100:8" as an object
         // with a type list. The unknown containerSpec key is gone, the empty placement, network
         // and recovery appear although the input lacked them, and completions follows the
         // container keys. The comparison is on text, so key order counts.
         EXPECT_EQ(records::toJSON(job.spec),
                   R"({"image":"ghcr.io/acme/train:1","command":["python","train.py"],)"
                   R"("secrets":[{"name":"db"},{"name":"x","version":3}],"resources":{"gpu":{"type":["H100"],"count":8}},)"
                   R"("placement":{},"network":{"egress":{}},"recovery":{"checkpoint":{}},"completions":2})");
       }},
      {"a Function's container keys stand in its spec too",
       [] {
         FunctionSpec f;
         // Only the image belongs to the container part; code and python are the Function's own
         // keys. All of them sit at one level in the input.
         ASSERT_TRUE(records::fromJSON(R"({"image":"py:3.12","code":{"module":"app","qualname":"f"},"python":"3.12"})", f));
         EXPECT_EQ(f.ContainerSpec.Image, "py:3.12");
         // The container keys come first as one block, from image to network, and the Function's
         // own keys follow. Moving the container member within the record's field order would
         // change this text.
         EXPECT_EQ(records::toJSON(f),
                   R"({"image":"py:3.12","resources":{},"placement":{},"network":{"egress":{}},)"
                   R"("code":{"module":"app","qualname":"f"},"python":"3.12","recovery":{"checkpoint":{}},"scaling":{}})");
       }},
      {"a present optional zero is written; a plain zero or empty text is not",
       [] {
         JobSpec spec;
         // Assigning 0 makes the optional present, and presence alone decides whether the key is
         // written. The value is not looked at.
         spec.Completions = 0;
         // The amount is plain text without a separate notion of presence, so empty counts as
         // unset and no maxCostUSD key appears below.
         spec.MaxCostUSD = "";
         EXPECT_EQ(records::toJSON(spec),
                   R"({"resources":{},"placement":{},"network":{"egress":{}},"recovery":{"checkpoint":{}},"completions":0})");
         JobSpec read;
         // Reading must keep the same distinction as writing: a 0 in the input gives a present
         // zero, while parallelism, which is not mentioned, stays without a value.
         ASSERT_TRUE(records::fromJSON(R"({"completions":0,"backoffLimit":0})", read));
         EXPECT_EQ(read.Completions, std::optional<std::int32_t>(0));
         EXPECT_EQ(read.BackoffLimit, std::optional<std::int32_t>(0));
         EXPECT_FALSE(read.Parallelism.has_value());
         JobStatus status;
         // This counter is a plain number, so zero cannot be told from unset and the key is
         // dropped.
         status.SuspendFailures = 0;
         // The counts inside are all zero and are dropped, but the object around them is present.
         // That yields "attempts":{}, whereas a status whose Attempts was not set gives {}.
         status.Attempts = AttemptCounts{};
         EXPECT_EQ(records::toJSON(status), R"({"attempts":{}})");
       }},
      {"a sidecar's and an init command's command is always written",
       [] {
         // Only the name is set. The untouched command list is written as null instead of being
         // omitted, as other empty lists are, for instance the args of a Job.
         EXPECT_EQ(records::toJSON(Sidecar{"log"}), R"({"name":"log","command":null})");
         Sidecar s;
         // An explicit empty list is accepted and leaves the command empty. Only the reading is
         // checked here, not which text it would be written back as.
         ASSERT_TRUE(records::fromJSON(R"({"name":"log","command":[]})", s));
         EXPECT_TRUE(s.Command.empty());
       }},
      {"a 32-bit field refuses a value beyond its range, naming it",
       [] {
         Job job;
         // The largest signed 32-bit value is 2147483647, so 3000000000 does not fit. It must be
         // refused, not wrapped round to a negative count.
         auto st = records::fromJSON(R"({"spec":{"completions":3000000000}})", job);
         ASSERT_FALSE(st);
         // The message names the record that declares the field, JobSpec, and then the key path
         // from the root, spec.completions. The type is the 32-bit one of the field, not a general
         // number type.
         EXPECT_EQ(st.error().what(),
                   "json: cannot unmarshal number 3000000000 into Go struct field JobSpec.spec.completions of type int32");
         // The same check one level deeper. The path runs from spec straight to resources although
         // the C++ object has the container member in between, because the path follows the JSON
         // keys.
         st = records::fromJSON(R"({"spec":{"resources":{"nodes":3000000000}}})", job);
         ASSERT_FALSE(st);
         EXPECT_EQ(st.error().what(),
                   "json: cannot unmarshal number 3000000000 into Go struct field Resources.spec.resources.nodes of type "
                   "int32");
       }},
      {"the Sweep matrix reads each GPU in the text or the object form, or null",
       [] {
         SweepMatrix m;
         // Three forms in one list: short text, object and null. Null does not shorten the list;
         // it still takes a place, so positions in the input and in the vector agree.
         ASSERT_TRUE(records::fromJSON(R"({"gpu":["H100:8",{"type":["A100"],"count":2},null]})", m));
         ASSERT_EQ(m.GPU.size(), 3u);
         EXPECT_EQ(m.GPU[0].type, std::vector<std::string>{"H100"});
         EXPECT_EQ(m.GPU[0].count, 8);
         EXPECT_EQ(m.GPU[1].type, std::vector<std::string>{"A100"});
         EXPECT_EQ(m.GPU[1].count, 2);
         // A null entry leaves the GPU at its defaults: no type, and a count of 1.
         EXPECT_TRUE(m.GPU[2].type.empty());
         EXPECT_EQ(m.GPU[2].count, 1);
         // Once read, the original form is forgotten and all entries are written as objects. The
         // third has no type key, as its list is empty, but does show its count of 1, so null
         // comes back as {"count":1}.
         EXPECT_EQ(records::toJSON(m), R"({"gpu":[{"type":["H100"],"count":8},{"type":["A100"],"count":2},{"count":1}]})");
         // An explicit 0 is an error, even though leaving out the count means one GPU. The valid
         // first entry does not help: one bad entry fails the whole read.
         auto st = records::fromJSON(R"({"gpu":["H100:8",{"count":0}]})", m);
         ASSERT_FALSE(st);
         EXPECT_EQ(st.error().what(),
                   "gpu.count 0: the count must be 1, 2, 4 or 8; omit it for one GPU, or omit gpu for no GPU");
         // The text form has its own error, which quotes the whole entry so that it can be found
         // in a longer list. Here "x" stands where the number should be.
         st = records::fromJSON(R"({"gpu":["H100:x"]})", m);
         ASSERT_FALSE(st);
         EXPECT_EQ(st.error().what(), R"(gpu "H100:x": the count after ':' must be a number)");
       }},
      {"a Sweep template's spec keeps its bytes; its admission depends on the template ETags",
       [] {
         Sweep sweep;
         // The odd spacing and the number 1e0 matter: parsing the template's spec and writing it
         // anew would lose them.
         ASSERT_TRUE(records::fromJSON(
             R"({"spec":{"template":{"kind":"Job","spec":{"image": "x",  "completions": 1e0}}},)"
             R"("status":{"templateETags":["e1","e2"]}})",
             sweep));
         // The text is the exact slice of the input, from the opening to the closing brace, with
         // the double space and 1e0 intact.
         EXPECT_EQ(sweep.spec.Template.Spec.text, R"({"image": "x",  "completions": 1e0})");
         // The kept text is inserted as it is into output that otherwise has no spaces. Making it
         // compact as well would break the match.
         EXPECT_EQ(records::toJSON(sweep.spec),
                   R"({"template":{"kind":"Job","spec":{"image": "x",  "completions": 1e0}},"matrix":{}})");
         // The result is the list of ETags from the status, in the same order. A Sweep without any
         // gives an empty list.
         EXPECT_EQ(sweep.AdmissionDependencies(), (std::vector<std::string>{"e1", "e2"}));
         EXPECT_TRUE(Sweep{}.AdmissionDependencies().empty());
       }},
      {"a call's inline payload is Base64 bytes",
       [] {
         FunctionCallSpec call;
         ASSERT_TRUE(records::fromJSON(R"({"function":"f","input":{"encoding":"pickle","inline":"gAR9lC4="}})", call));
         // Eight Base64 characters, one of them padding, give 8 / 4 * 3 - 1 = 5 bytes. The member
         // holds these bytes, not the text.
         EXPECT_EQ(call.Input.Inline, (records::Bytes{0x80, 0x04, 0x7d, 0x94, 0x2e}));
         // The same text without its final "=" has seven characters. The reader insists on the
         // padding and does not supply it.
         auto st = records::fromJSON(R"({"input":{"inline":"gAR9lC4"}})", call);
         ASSERT_FALSE(st);
         // Calling rfind with position 0 can only match at the start, so a result of 0 means that
         // the message begins with this prefix. The reason after the last colon is left open, and
         // the full message is printed on failure.
         EXPECT_EQ(st.error().what().rfind(
                       "json: cannot unmarshal string into Go struct field Payload.input.inline of type []uint8: ", 0),
                   0u)
             << st.error().what();
       }},
      {"a Pipeline stage's template is a whole Job spec, always written; its defaults only when set",
       [] {
         PipelineSpec p;
         // The braces set just the first member, the stage's name. Dependencies, inputs and
         // template keep their defaults.
         p.Stages.push_back({"prep"});
         // The empty dependsOn and inputs lists are omitted, but the untouched template is written
         // in full as an empty Job spec. No defaults key appears, as that optional has no value
         // yet.
         EXPECT_EQ(records::toJSON(p),
                   R"({"stages":[{"name":"prep","template":{"resources":{},"placement":{},"network":{"egress":{}},)"
                   R"("recovery":{"checkpoint":{}}}}]})");
         // Even an empty JobSpec makes the defaults present. It must be assigned before the next
         // line reaches through the optional.
         p.Defaults = JobSpec{};
         p.Defaults->Recovery.Continuity = "Checkpointed";
         // Only the defaults part is searched for, as the stages were compared above. The closing
         // braces belong to the searched text, so an unexpected extra key inside the defaults
         // would make it fail.
         EXPECT_NE(records::toJSON(p).find(R"("defaults":{"resources":{},"placement":{},"network":{"egress":{}},)"
                                          R"("recovery":{"continuity":"Checkpointed","checkpoint":{}}})"),
                   std::string::npos);
       }},
  };
  runChecks(cases);
}

}  // namespace
}  // namespace kelvo::api::v1
