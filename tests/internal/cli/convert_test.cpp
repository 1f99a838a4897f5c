/*
 * Checks the conversion of 0.x project files into manifests: a TOML or JSON file becomes a Job or
 * a Pipeline, and a training file becomes a TrainingRuntime with a TrainingJob. Two helpers write
 * the text to a file in a temporary directory and hand it to convertFile, and the tests then
 * compare manifests and warnings in full, so the order of the warnings counts. The convert command
 * is also run through the command tree without a key, and must send no request. The TOML reader is
 * tested on its own against fixed messages and against Python's tomllib.
 */
#include "internal/cli/convert.h"
#include "internal/json/nlohmann.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/cli/core/exit.h"
#include "tests/internal/cli/getter_support.h"
#include "tests/support/support.h"

namespace kelvo::cli {
namespace {

using core::usageError;

using nlohmann::json;
using testing::EmulatedApp;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace fs = std::filesystem;

// Creates missing parent directories and replaces an earlier file of the same name. The stream is
// a temporary that closes at the end of its statement, so the text is on disk before the path is
// returned.
std::string writeInput(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
  return path.string();
}

struct Converted {
  json manifest;
  std::vector<std::string> warnings;
};

// The directory is called "My Dir" because a file without a name takes its name from there, giving
// my-dir. Calls with the same file name overwrite each other's input, which is fine while each
// converts before the next writes.
Converted convertText(const std::string& file, const std::string& text, const std::string& name = "") {
  fs::path dir = fs::path(::testing::TempDir()) / "convert" / "My Dir";
  auto c = convertFile(writeInput(dir / file, text), name, "");
  EXPECT_TRUE(c) << c.error().what();
  // The gtest ASSERT macros cannot be used in a function that returns a value, so a failed
  // conversion is recorded above and an empty result returned.
  if (!c) return {};
  EXPECT_EQ(c->manifests.size(), 1u);
  return {c->manifests.front(), c->warnings};
}

// Used bare for the top level and with a prefix such as "stages[2]." for a stage.
const std::string kNoGPU =
    "requirements: no GPU type or memory was given; set resources.gpu.type or resources.gpu.minMemory";

TEST(Convert, AJobFileBecomesAJob) {
  // The text sets nearly all the fields at once and mixes in unknown ones (foo, alpha, zeta, zone)
  // and a list element of the wrong type, to show that these cost at most a warning and never the
  // conversion.
  auto c = convertText("kelvo.toml", R"(
name = "My Job"
image = "python:3.12"
command = "python train.py"
budget = 12.5
framework = "torch"
data_regions = ["eu"]
connections = ["db", 3]
finish_by = 2026-03-01T12:00:00+02:00
idempotency_key = "k1"
sweep_id = "Grid 7"
foo = 1

[requirements]
gpu = "H100"
gpu_count = 8
peak_memory_gb = 24.5
gpu_interconnect = "NVLINK"
node_count = 4
vcpus = 0.5
disk_gb = 100
expected_runtime_hours = 1.5
model = "Llama-3.1-8B-Instruct"
dataset_bytes = 1000
notes = "first run"
optimization = "cost"
zeta = true
alpha = 1

[policy]
data_regions = ["us"]
secret_refs = ["hf"]
egress_allow = ["pypi.org"]
other = 1

[continuity]
mode = "checkpointed"
resume_on_interruption = false
checkpoint_paths = ["/ckpt"]
integration = "hf-trainer-v1"

[outputs.model]
path = "/out/model"
[outputs.metrics]
path = "/out/m"
sink = { connection = "bq", table = "runs" }

[env]
A = "x"
N = 1000000
F = 0.5
B = true

[placement]
pool = "lab"
prefer = "cheap"
zone = "z1"

[source]
asset_id = "ast_1"
)");
  json& m = c.manifest;
  EXPECT_EQ(m["apiVersion"], "kelvo.dev/v1");
  EXPECT_EQ(m["kind"], "Job");
  // "My Job" is not a valid resource name, so it becomes my-job and the original is kept as an
  // annotation. Annotation values are strings, hence "1000" for the number 1000.
  EXPECT_EQ(m["metadata"], json({{"name", "my-job"},
                                 {"annotations",
                                  {{"legacy-name", "My Job"},
                                   {"kelvo.dev/model", "Llama-3.1-8B-Instruct"},
                                   {"kelvo.dev/dataset-bytes", "1000"},
                                   {"notes", "first run"}}},
                                 {"labels", {{"legacy-sweep", "grid-7"}}}}));
  json spec = m["spec"];
  EXPECT_EQ(spec["image"], "python:3.12");
  // A command given as one string needs a shell to split it; a list is passed on as it is, as a
  // later test shows.
  EXPECT_EQ(spec["command"], json({"sh", "-c", "python train.py"}));
  // Money is written as a string with two decimals, so 12.5 becomes "12.50".
  EXPECT_EQ(spec["maxCostUSD"], "12.50");
  // Times are normalised to UTC: 12:00 at +02:00 is 10:00Z.
  EXPECT_EQ(spec["completeByTime"], "2026-03-01T10:00:00Z");
  // Regions are gathered from two places, the top-level data_regions and the one in policy, in
  // that order.
  EXPECT_EQ(spec["placement"], json({{"regions", {"eu", "us"}}, {"pool", "lab"}}));
  EXPECT_EQ(spec["secrets"], json({"hf"}));
  EXPECT_EQ(spec["network"], json({{"egress", {{"policy", "AllowList"}, {"allow", {"pypi.org"}}}}}));
  // The list was ["db", 3]; the element that is not a string is left out without a warning.
  EXPECT_EQ(spec["connections"], json({"db"}));
  // The single GPU name becomes a list, sizes in GB get the suffix Gi with the fraction kept, and
  // cpu is a string so that 0.5 survives exactly.
  EXPECT_EQ(spec["resources"],
            json({{"gpu", {{"type", {"H100"}}, {"count", 8}, {"minMemory", "24.5Gi"}, {"interconnect", "Nvlink"}}},
                  {"cpu", "0.5"},
                  {"disk", "100Gi"}}));
  // gpusPerNode repeats gpu_count, so this describes 4 nodes with 8 GPUs each, 32 in total.
  EXPECT_EQ(spec["distributed"], json({{"nodes", 4}, {"gpusPerNode", 8}}));
  // 1.5 hours written as hours, minutes and seconds.
  EXPECT_EQ(spec["expectedDuration"], "1h30m0s");
  // resume_on_interruption = false turns into the explicit onInterruption value Fail, and the old
  // integration name hf-trainer-v1 maps to HFTrainer.
  EXPECT_EQ(spec["recovery"], json({{"continuity", "Checkpointed"},
                                    {"onInterruption", "Fail"},
                                    {"checkpoint", {{"paths", {"/ckpt"}}, {"integration", "HFTrainer"}}}}));
  // Outputs are a table in the old file and a list in the new one, ordered by name: metrics comes
  // first although the file has model first.
  EXPECT_EQ(spec["outputs"], json::parse(R"([{"name":"metrics","path":"/out/m","sink":{"connection":"bq","table":"runs"}},
                                              {"name":"model","path":"/out/model"}])"));
  // The variables are sorted by name and all values become strings. A TOML integer keeps its
  // digits, so 1000000 stays "1000000"; the same number from JSON is written differently, as a
  // later case shows.
  EXPECT_EQ(spec["env"], json::parse(R"([{"name":"A","value":"x"},{"name":"B","value":"true"},
                                          {"name":"F","value":"0.5"},{"name":"N","value":"1000000"}])"));
  // The list must match in full and in order. Unknown fields within one table are reported by
  // name, alpha before zeta, although the file has them the other way round.
  EXPECT_THAT(c.warnings,
              ElementsAre("source_asset_id ast_1: legacy assets do not carry over; `kelvo run` uploads the directory as "
                          "source",
                          "optimization was dropped: placement profiles replace it (spec.placement.profile)",
                          "requirements.alpha is not a known 0.x field and was dropped",
                          "requirements.zeta is not a known 0.x field and was dropped",
                          "sweep_id \"Grid 7\" became label legacy-sweep; use a Sweep for new parameter grids",
                          "placement.zone is not a known 0.x field and was dropped",
                          "idempotency_key was dropped: apply is idempotent by name",
                          "foo is not a known 0.x field and was dropped"));
}

TEST(Convert, StagesMakeAPipeline) {
  auto c = convertText("kelvo.json", R"({
    "outcome": {"max_cost_usd": 5, "other": 1},
    "stages": [
      {"id": "Prep", "image": "a", "total_units": 10, "gpu": "L4", "model": "x-7b", "requirements": {"foo": 1}},
      {"depends_on": ["Prep", 1], "inputs": [{"name": "data", "from_output": "out"}], "requirements": {}},
      {"id": "c", "requirements": {"foo": 2}}
    ]})");
  json& m = c.manifest;
  EXPECT_EQ(m["kind"], "Pipeline");
  // The directory's name; no annotation of a stage.
  EXPECT_EQ(m["metadata"], json({{"name", "my-dir"}, {"annotations", {{"legacy-name", "My Dir"}}}}));
  json stages = m["spec"]["stages"];
  ASSERT_EQ(stages.size(), 3u);
  // GPU fields may stand directly in the stage as well as in its requirements. The unknown
  // requirement foo brings no default GPU here because the stage already names an L4.
  EXPECT_EQ(stages[0], json({{"name", "prep"}, {"template", {{"image", "a"}, {"resources", {{"gpu", {{"type", {"L4"}}}}}}}}}));
  // An empty requirements table gets no default GPU inside a stage.
  EXPECT_EQ(stages[1], json({{"name", "kelvo"},
                             {"dependsOn", {"prep"}},
                             {"inputs", {{{"name", "data"}, {"fromStage", "kelvo"}, {"output", "out"}}}},
                             {"template", json::object()}}));
  // This requirements table is not empty, though its only key is unknown, so it gets the default
  // of one GPU that the empty table above does not.
  EXPECT_EQ(stages[2]["template"], json({{"resources", {{"gpu", {{"count", 1}}}}}}));
  // The defaults always get a GPU when the top level names none; the cap
  // moves up to the Pipeline.
  EXPECT_EQ(m["spec"]["maxCostUSD"], "5.00");
  EXPECT_EQ(m["spec"]["defaults"], json({{"resources", {{"gpu", {{"count", 1}}}}}}));
  // Stage warnings come first, in stage order and with the stage's path in front, and the top
  // level's own GPU warning comes last without a prefix. The same text thus appears twice, for the
  // third stage and for the defaults.
  EXPECT_THAT(c.warnings,
              ElementsAre("stages[0].total_units: report progress from the program with kelvo.progress(done, total)",
                          "stages[0].requirements.foo is not a known 0.x field and was dropped",
                          "stages[2]." + kNoGPU, "stages[2].requirements.foo is not a known 0.x field and was dropped",
                          kNoGPU));
}

TEST(Convert, DefaultGPUFromTheModelSize) {
  struct Case {
    std::string requirements;
    json gpu;
    bool warned;
  };
  // The size is read from the model name and picks a memory step: 8B gives 24Gi, 14b gives 32Gi,
  // 40b gives 48Gi and 72b gives 80Gi. With 405b no step applies and the warning asks the user. A
  // dataset of 2199023255552 bytes, which is 2 TiB, yields 80Gi even beside a model that gives
  // none by itself.
  const Case cases[] = {
      {"", {{"count", 1}}, true},
      {"model = \"Llama-3.1-8B-Instruct\"", {{"count", 1}, {"minMemory", "24Gi"}}, false},
      {"model = \"phi-14b\"", {{"count", 1}, {"minMemory", "32Gi"}}, false},
      {"model = \"falcon-40b\"", {{"count", 1}, {"minMemory", "48Gi"}}, false},
      {"model = \"mixtral-8x22b\"", {{"count", 1}}, true},  // a letter before the size hides it
      {"model = \"qwen2.5-72b\"", {{"count", 1}, {"minMemory", "80Gi"}}, false},
      {"model = \"llama-405b\"", {{"count", 1}}, true},
      {"model = \"v1.5b\"", {{"count", 1}}, true},  // the point belongs to the version, not to a size
      {"model = \"llama-405b\"\ndataset_bytes = 2199023255552", {{"count", 1}, {"minMemory", "80Gi"}}, false},
  };
  for (const auto& c : cases) {
    auto got = convertText("kelvo.toml", "[requirements]\n" + c.requirements + "\n");
    // Only the GPU part is compared, because a model name also adds an annotation that is not the
    // subject here.
    EXPECT_EQ(got.manifest["spec"]["resources"]["gpu"], c.gpu) << c.requirements;
    // Compares two booleans: whether the warnings are exactly this one, and whether the case
    // expects that.
    EXPECT_EQ(got.warnings == std::vector<std::string>{kNoGPU}, c.warned) << c.requirements;
  }
  auto vm = convertText("kelvo.toml", "compute_class = \"vm\"\ngpu = \"L4\"\n");
  // With the GPU fields dropped nothing is left for resources, so the key is absent and not an
  // empty object.
  EXPECT_FALSE(vm.manifest["spec"].contains("resources"));
  EXPECT_THAT(vm.warnings, ElementsAre("compute_class vm: the GPU fields were dropped (a vm has no GPU)"));
  // A vm never gets the default GPU, so a file that names none has nothing to drop and nothing to
  // warn about.
  EXPECT_TRUE(convertText("kelvo.toml", "compute_class = \"vm\"\n").warnings.empty());
}

TEST(Convert, ValuesOfEveryKindAndTheirWarnings) {
  struct Case {
    std::string file, text;
    std::string key;  // in spec
    json want;        // null: absent
    std::vector<std::string> warnings;
  };
  // Values of an unexpected type, such as the string budget or the number for continuity, are
  // ignored without a warning. A date and time without an offset counts as UTC, a date alone as
  // its midnight, and a time alone has no day and is left out. In JSON the number 1000000 becomes
  // "1e+06". Of the two inputs the bucket one stays, with a connection name for the user to fill
  // in, and the asset one is dropped.
  const Case cases[] = {
      {"kelvo.toml", "budget = 0", "maxCostUSD", nullptr,
       {"budget 0 was dropped: maxCostUSD must be above zero, and leaving it out means no cap"}},
      {"kelvo.toml", "budget = \"5\"", "maxCostUSD", nullptr, {}},
      {"kelvo.toml", "budget = 0.004", "maxCostUSD", "0.00", {}},
      {"kelvo.json", R"({"env": {"N": 1000000}, "gpu": "L4"})", "env", json::parse(R"([{"name":"N","value":"1e+06"}])"), {}},
      {"kelvo.json", R"({"env": {}, "gpu": "L4"})", "env", nullptr, {}},
      {"kelvo.toml", "continuity = \"checkpoint\"", "recovery", {{"continuity", "Checkpoint"}}, {}},
      {"kelvo.toml", "[continuity]\n", "recovery", json::object(), {}},
      {"kelvo.toml", "continuity = 3", "recovery", nullptr, {}},
      {"kelvo.toml", "[continuity]\nintegration = \"auto\"", "recovery", {{"checkpoint", {{"integration", "None"}}}},
       {"continuity.integration auto: checkpointing is now explicit; ask the assistant's suggest_checkpointing tool "
        "for a patch"}},
      {"kelvo.toml", "node_count = 1", "distributed", nullptr, {}},
      {"kelvo.toml", "command = [\"python\", \"-m\", \"x\"]", "command", {"python", "-m", "x"}, {}},
      {"kelvo.toml", "finish_by = 2026-03-01T12:00:00", "completeByTime", "2026-03-01T12:00:00Z", {}},
      {"kelvo.toml", "finish_by = 2026-03-01", "completeByTime", "2026-03-01T00:00:00Z", {}},
      {"kelvo.toml", "finish_by = 12:00:00", "completeByTime", nullptr, {}},
      {"kelvo.toml", "finish_by = \"tomorrow\"", "completeByTime", "tomorrow", {}},
      {"kelvo.toml", "[[inputs]]\nname = \"d\"\nbucket = { uri = \"s3://b/k\", sha256 = \"\" }\n[[inputs]]\nname = \"e\"\nasset_id = \"ast_9\"",
       "inputs", json::parse(R"([{"name":"d","bucket":{"uri":"s3://b/k","connection":"REPLACE-WITH-S3-CONNECTION"}}])"),
       {"inputs d: create an S3 Connection and set its name in bucket.connection",
        "inputs e: legacy asset ast_9 does not carry over; put the data in a Volume and use inputs[].volume"}},
      {"kelvo.toml", "[rl]\nalgo = \"ppo\"", "rl", {{"algo", "ppo"}}, {}},
  };
  for (const auto& c : cases) {
    // The GPU is added so that the missing-GPU warning does not turn up in every TOML case. It has
    // to go at the end: a TOML table header claims the keys after it, so in front it would swallow
    // the top-level keys under test. JSON cases carry the GPU in their own text where they need
    // it.
    bool toml = c.file.ends_with(".toml");
    auto got = convertText(c.file, toml ? c.text + "\n[requirements]\ngpu = \"L4\"\n" : c.text);
    json spec = got.manifest["spec"];
    // An env case with a null want takes the other branch. There operator[] on this non-const copy
    // gives null for a missing key, so the comparison still holds when env is absent.
    if (c.want.is_null() && c.key != "env") {
      EXPECT_FALSE(spec.contains(c.key)) << c.text << ": " << spec.dump();
    } else {
      EXPECT_EQ(spec[c.key], c.want) << c.text;
    }
    EXPECT_EQ(got.warnings, c.warnings) << c.text;
  }
}

TEST(Convert, NamesFilesAndFormats) {
  // A name given by the caller wins over the file's, and since the file's name is not used, no
  // legacy-name annotation is written: the metadata is the name alone.
  EXPECT_EQ(convertText("kelvo.toml", "name = \"My Job\"\n", "train").manifest["metadata"], json({{"name", "train"}}));
  // Nothing of "___" survives the conversion to a valid name, so the fixed fallback applies.
  EXPECT_EQ(convertText("kelvo.toml", "name = \"___\"\n").manifest["metadata"]["name"], "kelvo");
  // 62 letters and "_b" are 64 characters. With the underscore turned into a dash and the text cut
  // to 63, it would end in that dash, which is trimmed, leaving the 62 letters. The upper-case
  // file name is accepted as well.
  EXPECT_EQ(convertText("KELVO.TOML", "name = \"" + std::string(62, 'a') + "_b\"\n").manifest["metadata"]["name"],
            std::string(62, 'a'));

  fs::path dir = fs::path(::testing::TempDir()) / "convert" / "files";
  // The file exists here, so the refusal is about its name alone.
  auto refused = convertFile(writeInput(dir / "job.txt", "x"), "", "");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().what(), (dir / "job.txt").string() + ": convert reads kelvo.toml, kelvo.json or kelvo.training.json");
  EXPECT_TRUE(refused.error().as<usageError>());
  // This name has a wrong extension too, yet the error is about the missing file: that is found
  // first, and it is not a usage error.
  auto missing = convertFile((dir / "none.txt").string(), "", "");
  ASSERT_FALSE(missing);
  EXPECT_FALSE(missing.error().as<usageError>());
  EXPECT_THAT(missing.error().what(), HasSubstr("no such file or directory"));
  for (const auto& [file, text] : std::vector<std::pair<std::string, std::string>>{
           {"bad.toml", "a = "}, {"bad.json", "{"}, {"null.json", "null"}, {"list.json", "[1]"}}) {
    auto r = convertFile(writeInput(dir / file, text), "", "");
    ASSERT_FALSE(r) << file;
    EXPECT_TRUE(r.error().as<usageError>()) << file;
    // The path leads the message, so the user can tell which file is at fault.
    EXPECT_THAT(r.error().what(), ::testing::StartsWith((dir / file).string() + ": ")) << file;
  }
  // The file was written by the loop above. null is valid JSON, so this refusal comes from the
  // check of the top level and not from the parser.
  EXPECT_EQ(convertFile((dir / "null.json").string(), "", "").error().what(),
            (dir / "null.json").string() + ": expected a table at the top level");

  StringWriter out;
  json a = {{"kind", "Job"}, {"spec", {{"z", 1}, {"a", "<&>"}}}};
  ASSERT_TRUE(writeManifests(out, {a}, "json"));
  EXPECT_EQ(out.str(), "{\n  \"kind\": \"Job\",\n  \"spec\": {\n    \"a\": \"\\u003c\\u0026\\u003e\",\n    \"z\": 1\n  }\n}\n");
  out.clear();
  ASSERT_TRUE(writeManifests(out, {a, a}, "json"));
  // Several manifests must still form one JSON document, so they are wrapped in a List; a single
  // one is written bare. YAML needs no wrapper and puts --- between the documents.
  EXPECT_EQ(json::parse(out.str())["kind"], "List");
  out.clear();
  ASSERT_TRUE(writeManifests(out, {a, a}, "yaml"));
  EXPECT_EQ(out.str(), "kind: Job\nspec:\n  a: <&>\n  z: 1\n---\nkind: Job\nspec:\n  a: <&>\n  z: 1\n");
}

TEST(Convert, TheCommand) {
  EmulatedApp e;
  e.a.Env.APIKey.clear();  // offline
  // The directory's name proj becomes the Job's name in the output expected below.
  std::string f = writeInput(fs::path(e.home) / "proj" / "kelvo.toml", "image = \"a\"\nfoo = 1\n[requirements]\ngpu = \"L4\"\n");
  ASSERT_EQ(e.run({"convert", f}), 0) << e.err->str();
  // Warnings go to the error stream, so the manifest on the output can be piped into another
  // command.
  EXPECT_EQ(e.err->str(), "warning: foo is not a known 0.x field and was dropped\n");
  EXPECT_EQ(e.out->str(),
            "apiVersion: kelvo.dev/v1\nkind: Job\nmetadata:\n  name: proj\nspec:\n  image: a\n  resources:\n    gpu:\n"
            "      type:\n      - L4\n");
  e.out->clear();
  ASSERT_EQ(e.run({"convert", f, "-o", "json", "--name", "x"}), 0);
  EXPECT_EQ(json::parse(e.out->str())["metadata"]["name"], "x");
  e.err->clear();
  // Both the file and the format are wrong. Exit code 2 and the message about the output show that
  // the format is checked before the file is read, and that its spelling is case-sensitive.
  EXPECT_EQ(e.run({"convert", (fs::path(e.home) / "absent.toml").string(), "-o", "YAML"}), 2);
  EXPECT_THAT(e.err->str(), HasSubstr("unsupported output \"YAML\": use yaml or json"));
  EXPECT_TRUE(e.server->journal().empty());
}

struct Trained {
  json runtime, job;
  std::vector<std::string> warnings;
};

// The counterpart of convertText for training files. The fixed directory name gives trainer-dir
// when the file and the caller name nothing.
Trained convertTraining(const std::string& text, const std::string& name = "", const std::string& image = "") {
  fs::path dir = fs::path(::testing::TempDir()) / "convert" / "Trainer Dir";
  auto c = convertFile(writeInput(dir / "kelvo.training.json", text), name, image);
  EXPECT_TRUE(c) << c.error().what();
  // The size is checked before the elements are taken, because indexing a shorter vector would be
  // undefined. The runtime is expected first and the job second.
  if (!c || c->manifests.size() != 2) {
    ADD_FAILURE() << "expected two manifests";
    return {};
  }
  return {c->manifests[0], c->manifests[1], c->warnings};
}

const std::string kNoImage = "the runtime needs a digest-pinned trainer image: pass --image or edit spec.image";
const std::string kNoCommand =
    "command was omitted (0.x discovered train.py); set spec.command on the TrainingRuntime";

TEST(ConvertTraining, AnEmptyFileStillGivesBothManifests) {
  auto t = convertTraining("{}");
  // The image is a marker to be replaced by hand, as the first warning says, so an incomplete file
  // still gives a result that can be edited.
  EXPECT_EQ(t.runtime, json::parse(R"({"apiVersion":"kelvo.dev/v1beta1","kind":"TrainingRuntime",
      "metadata":{"name":"trainer-dir"},
      "spec":{"image":"REPLACE-WITH-DIGEST-PINNED-IMAGE","task":"Custom","requires":{"model":false}}})"));
  // The job refers to the runtime by name, so the two names have to agree however the name was
  // chosen.
  EXPECT_EQ(t.job, json::parse(R"({"apiVersion":"kelvo.dev/v1beta1","kind":"TrainingJob",
      "metadata":{"name":"trainer-dir"},"spec":{"runtime":"trainer-dir","mode":"Train"}})"));
  EXPECT_THAT(t.warnings, ElementsAre(kNoImage, kNoCommand));
}

TEST(ConvertTraining, AFullFileAndItsWarningsInOrder) {
  // The image is passed in, so the warning about a missing image is absent from the list below.
  // The empty name leaves the file's own "My Run" in force.
  auto t = convertTraining(R"({
    "name": "My Run", "version": 2, "command": "python train.py --lr 3e-4", "extra": 1, "another": {},
    "launch": {"kind": "TorchRun", "processes": 8.9, "nodes": 2, "rendezvous": "x", "node_rank": 0,
               "config_file": "ds.json", "master_port": 29500},
    "environment": {"lock": "uv.lock"}, "preflight": false, "roles": [{"name": "db"}, {}],
    "results": {"path": "/out", "kind": "adapter"}, "timeout_seconds": 3600.5})",
                           "", "ghcr.io/acme/t@sha256:00");
  EXPECT_EQ(t.runtime["metadata"]["name"], "my-run");
  // The launcher is recognised whatever its case, so TorchRun becomes Torchrun, and the result
  // path becomes an output with the fixed name results.
  EXPECT_EQ(t.runtime["spec"], json::parse(R"({"image":"ghcr.io/acme/t@sha256:00","task":"Custom",
      "requires":{"model":false},"command":["sh","-c","python train.py --lr 3e-4"],"launcher":"Torchrun",
      "outputs":[{"name":"results","path":"/out"}]})"));
  // 8.9 processes are cut down to 8 GPUs, not rounded up to 9.
  EXPECT_EQ(t.job["spec"], json::parse(R"({"runtime":"my-run","mode":"Train","resources":{"gpu":{"count":8},"nodes":2}})"));
  // An environment without a mode is reported as auto, and preflight is reported even though it is
  // false. Both roles are counted, the empty one included. Unknown top-level fields come last and
  // sorted, so another precedes extra although the file has them reversed.
  EXPECT_THAT(t.warnings,
              ElementsAre("version 2: only version 1 files are understood; check the result by hand",
                          "launch.node_rank was dropped: Kelvo allocates the gang and sets the rendezvous and rank env",
                          "launch.rendezvous was dropped: Kelvo allocates the gang and sets the rendezvous and rank env",
                          "launch.config_file ds.json: pass --config_file ds.json in the runtime command",
                          "environment (mode auto) was dropped: build the lock into the runtime image; spec.environment "
                          "on a TrainingJob now names an RL environment",
                          "preflight was dropped: run import and device checks in the program or at image build",
                          "roles (2) were dropped: declare service processes as runtime defaults.sidecars",
                          "results.kind adapter: verify the output with kelvo.outputs.verify(kind=\"adapter\") in the program",
                          "timeout_seconds 3600.5 was dropped: bound the run with spec.maxCostUSD on the TrainingJob",
                          "another is not a known 0.x field and was dropped",
                          "extra is not a known 0.x field and was dropped"));
  // The given name must reach the job's reference to the runtime too, and not just the metadata.
  EXPECT_EQ(convertTraining(R"({"name": "My Run"})", "other").job["spec"]["runtime"], "other");
}

TEST(ConvertTraining, FieldsOneByOne) {
  struct Case {
    std::string text;
    json runtimeSpec;  // the keys expected beside image, task and requires (null: none)
    json jobSpec;      // the keys expected beside runtime and mode
    std::vector<std::string> warnings;  // beside the image warning
  };
  // Wrong types are mostly passed over in silence: a string version, a numeric launch kind, or
  // launch, results and environment given as plain strings. An empty command list counts as given,
  // while the number 7 counts as missing and brings the warning. The kind MPI is lowered to mpi in
  // its message, and a single node adds nothing to the job.
  const std::vector<Case> cases = {
      {R"({"command":["a","b c"],"version":1.0})", {{"command", {"a", "b c"}}}, {}, {}},
      {R"({"command":["a"],"version":"2"})", {{"command", {"a"}}}, {}, {}},
      {R"({"command":7})", {}, {}, {kNoCommand}},
      {R"({"command":[],"launch":{"kind":"MPI"}})", {{"command", json::array()}, {"launcher", "Plain"}}, {},
       {"launch.kind \"mpi\" is not a known launcher; the runtime uses Plain"}},
      {R"({"command":[],"launch":{"kind":5,"nodes":1}})", {{"command", json::array()}, {"launcher", "Plain"}}, {}, {}},
      {R"({"command":[],"launch":{"kind":"DeepSpeed","processes":4}})",
       {{"command", json::array()}, {"launcher", "Deepspeed"}}, {{"resources", {{"gpu", {{"count", 4}}}}}}, {}},
      {R"({"command":[],"launch":"torchrun","results":"x","environment":"y","roles":[1]})", {{"command", json::array()}},
       {}, {}},
      {R"({"command":[],"environment":{"mode":"uv"},"roles":[],"results":{"path":"","kind":""}})",
       {{"command", json::array()}}, {},
       {"environment (mode uv) was dropped: build the lock into the runtime image; spec.environment on a TrainingJob "
        "now names an RL environment"}},
  };
  for (const auto& c : cases) {
    auto t = convertTraining(c.text);
    json runtime = t.runtime["spec"];
    // These fields were checked in full by the first training test; without them each case lists
    // just what its own text adds.
    for (const char* k : {"image", "task", "requires"}) runtime.erase(k);
    EXPECT_EQ(runtime, c.runtimeSpec.is_null() ? json::object() : c.runtimeSpec) << c.text;
    json job = t.job["spec"];
    for (const char* k : {"runtime", "mode"}) job.erase(k);
    EXPECT_EQ(job, c.jobSpec.is_null() ? json::object() : c.jobSpec) << c.text;
    // No image is passed in these cases, so the image warning always comes first and each case
    // lists only what follows it.
    std::vector<std::string> want = {kNoImage};
    want.insert(want.end(), c.warnings.begin(), c.warnings.end());
    EXPECT_EQ(t.warnings, want) << c.text;
  }
}

TEST(ConvertTraining, TheCommand) {
  EmulatedApp e;
  e.a.Env.APIKey.clear();  // offline
  // The mixed case shows that the special file name is matched regardless of case; otherwise the
  // file would be read as an ordinary Job.
  std::string f = writeInput(fs::path(e.home) / "proj" / "KELVO.Training.json", R"({"command":["python","t.py"]})");
  ASSERT_EQ(e.run({"convert", f, "--image", "img"}), 0) << e.err->str();
  EXPECT_EQ(e.err->str(), "");
  // The runtime comes before the job that refers to it, so the documents are in the order in which
  // they should be created.
  EXPECT_EQ(e.out->str(),
            "apiVersion: kelvo.dev/v1beta1\nkind: TrainingRuntime\nmetadata:\n  name: proj\nspec:\n  command:\n  - python\n"
            "  - t.py\n  image: img\n  requires:\n    model: false\n  task: Custom\n---\napiVersion: kelvo.dev/v1beta1\n"
            "kind: TrainingJob\nmetadata:\n  name: proj\nspec:\n  mode: Train\n  runtime: proj\n");
  e.out->clear();
  ASSERT_EQ(e.run({"convert", f, "-o", "json"}), 0);
  json list = json::parse(e.out->str());
  EXPECT_EQ(list["kind"], "List");
  ASSERT_EQ(list["items"].size(), 2u);
  EXPECT_EQ(list["items"][1]["kind"], "TrainingJob");
  // The error stream was not cleared, but the first run left it empty because it had an image. The
  // warning is thus the second run's alone.
  EXPECT_EQ(e.err->str(), "warning: " + kNoImage + "\n");
  EXPECT_TRUE(e.server->journal().empty());
}

// Python's tomllib reads tricky TOML as our reader does.
// Text that toml++ 3.3 takes for impossible: it asks whether a letter from
// U+00A1 to U+0499, U+2C5E to U+3057 or U+FB26 to U+FEFE is white space by
// a path it marks unreachable, and assumes that a time starts with a digit.
// Every build must still refuse such text with the reader's message, as
// Python's reader refuses it (the sanitized build reports the unreachable
// path if it is taken; tests/build/toml_clang_test.cpp has the reader built
// by clang, where the assumption would change the message).
TEST(Convert, TOMLRefusesTextItsLibraryTakesForImpossible) {
  // The first literal is split after \x0e because a hex escape takes as many hex digits as follow,
  // and the 7 would become part of it. A control character is shown escaped in the message, while
  // letters are shown as they are.
  const std::pair<std::string, std::string> cases[] = {
      {"dt = 1979-05-27T\x0e" "7:32:00\n",
       "Error while parsing time: expected 2-digit hour, saw '\\u000E' (line 1, column 17)"},
      {"i = 0x\u03f3\n", "Error while parsing hexadecimal integer: expected digit, saw '\u03f3' (line 1, column 7)"},
      {"a = 1\u00e9\n", "Error while parsing decimal integer: expected digit, saw '\u00e9' (line 1, column 6)"},
      {"a = \"x\" \u0416\n",
       "Error while parsing key-value pair: expected a comment or whitespace, saw '\u0416' (line 1, column 9)"},
      {"\u03a9 = 1\n",
       "Error while parsing root table: expected keys, tables, whitespace or comments, saw '\u03a9' (line 1, column 1)"},
      // The first and last letters of each range, wherever white space may stand.
      {"\u00a1 = 1\n",
       "Error while parsing root table: expected keys, tables, whitespace or comments, saw '\u00a1' (line 1, column 1)"},
      {"a\u0499= 1\n", "Error while parsing key-value pair: expected '=', saw '\u0499' (line 1, column 2)"},
      {"a = \u2c5e1\n", "Error while parsing value: could not determine value type (line 1, column 5)"},
      {"a = [1,\u3057 2]\n", "Error while parsing value: could not determine value type (line 1, column 8)"},
      {"[t\ufb26]\n", "Error while parsing table header: expected ']', saw '\ufb26' (line 1, column 3)"},
      {"a = { x = 1\ufefe}\n", "Error while parsing decimal integer: expected digit, saw '\ufefe' (line 1, column 12)"},
  };
  for (const auto& [text, want] : cases) {
    // The reader is called on the text directly, so its message carries no file path in front.
    auto v = decodeLegacyTOML(text);
    ASSERT_FALSE(v) << text;
    EXPECT_EQ(v.error().what(), want) << text;
  }
}

TEST(Convert, TOMLReadsAsPythonReadsIt) {
  if (std::system("python3 -c 'import tomllib' >/dev/null 2>&1") != 0) KELVO_PEER_MISSING("python3 with tomllib is missing");
  // The two keys under a have to land in one table, [stages.requirements] belongs to the latest
  // stage, "b", and 9_223_372_036_854_775_807 is the largest signed 64-bit integer, which a detour
  // through a double would change.
  const std::string text = R"(
title = "x"
"quoted key" = 1
a.b.c = 2
a.d = [1, 2.5, "s", true]
inline = { x = 1, y = { z = "w" } }
hex = 0x1F
big = 9_223_372_036_854_775_807
exp = 1e3
odt = 1979-05-27T07:32:00-08:00
odtf = 1979-05-27T00:32:00.5Z
[[stages]]
id = "a"
[[stages]]
id = "b"
[stages.requirements]
gpu = "L4"
[table.sub]
k = """multi
line"""
)";
  fs::path dir = fs::path(::testing::TempDir()) / "toml";
  std::string f = writeInput(dir / "tricky.toml", text);
  auto ours = decodeLegacyTOML(text);
  ASSERT_TRUE(ours) << ours.error().what();
  // Date-times as their UTC text, like the converter writes them.
  std::function<json(const json&)> plain = [&](const json& v) -> json {
    // The reader marks a date-time by storing its text as a binary value, which keeps it apart
    // from an ordinary string. Here it is unwrapped, as Python's side ends up with a plain string.
    if (v.is_binary()) return std::string(v.get_binary().begin(), v.get_binary().end());
    if (v.is_object()) {
      json o = json::object();
      for (auto& [k, e] : v.items()) o[k] = plain(e);
      return o;
    }
    if (v.is_array()) {
      json a = json::array();
      for (auto& e : v) a.push_back(plain(e));
      return a;
    }
    return v;
  };
  std::string out = (dir / "python.json").string();
  // Python converts to UTC and cuts the fraction to match: 07:32 at -08:00 becomes 15:32Z, and
  // 00:32:00.5Z becomes 00:32:00Z. The script stands in single quotes for the shell, so it may use
  // only double quotes itself. Both paths follow unquoted, so the directory name must stay free of
  // spaces.
  std::string cmd = "python3 -c '"
                    "import tomllib,json,sys,datetime\n"
                    "def conv(v):\n"
                    "  if isinstance(v, datetime.datetime):\n"
                    "    v = v.astimezone(datetime.timezone.utc).replace(microsecond=0)\n"
                    "    return v.strftime(\"%Y-%m-%dT%H:%M:%SZ\")\n"
                    "  if isinstance(v, dict): return {k: conv(e) for k, e in v.items()}\n"
                    "  if isinstance(v, list): return [conv(e) for e in v]\n"
                    "  return v\n"
                    "json.dump(conv(tomllib.load(open(sys.argv[1], \"rb\"))), open(sys.argv[2], \"w\"))' " +
                    f + " " + out;
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::ifstream in(out);
  std::stringstream ss;
  ss << in.rdbuf();
  // Objects compare without regard to key order, and numbers compare by value.
  EXPECT_EQ(plain(*ours), json::parse(ss.str()));
}

}  // namespace
}  // namespace kelvo::cli
