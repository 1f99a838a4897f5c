/*
 * Reads one old job file, rewrites its fields into new manifest values and prints them, with a
 * warning on stderr for what needs the user's attention. The command calls convertFile, which
 * decodes the file by its ending, settles the name and hands the tree to a converter;
 * writeManifests then prints the result. The converter works by consumption: a step reads the keys
 * it knows and erases them from its own copy of the tree, and leftovers warns about whatever
 * remains. That makes order matter, since a key must be read before it is erased and leftovers has
 * to run last at its level.
 */
#include "internal/cli/convert.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "internal/base/file.h"
#include "internal/base/strings.h"
#include "internal/cli/core/app.h"
#include "internal/cli/core/exit.h"
#include "internal/cli/generate.h"
#include "internal/cli/run.h"
#include "internal/cli/scaffold.h"
#include "internal/command/command.h"
#include "internal/gotext/gotext.h"
#include "internal/json/nlohmann.h"
#include "internal/platform/refdata/refdata.h"
#include "internal/yaml/yaml.h"

namespace kelvo::cli {

using core::App, core::usagef;

namespace {

using json::Value;

// A parameter count in billions inside a model name ("llama-3-8b"); built
// at start.
const refdata::Pattern modelSize = [] {
  // The count must stand between separators or the ends of the text: "llama-3-8b" gives 8 and
  // "qwen-0.5b" gives 0.5, while "8x7b" gives nothing, because the 7 follows a letter. The dot in
  // the first class keeps "v1.5b" from being read as 5. Only lower case is listed, so callers
  // lower the name first.
  auto p = refdata::Pattern::compile("model size", R"((?:^|[^a-z0-9.])(\d+(?:\.\d+)?)b(?:$|[^a-z0-9]))");
  // The pattern is a constant, so a compile error is a programming mistake; the process stops at
  // start instead of failing in the middle of a conversion.
  if (!p) {
    std::fprintf(stderr, "fatal: convert: %s\n", p.error().what().c_str());
    std::abort();
  }
  return std::move(*p);
}();

// The 13 requirement keys that may also stand at a table's own level.
constexpr const char* kRequirementKeys[] = {"gpu",         "gpu_count",   "peak_memory_gb", "gpu_interconnect",
                                            "compute_class", "model",     "optimization",   "vcpus",
                                            "disk_gb",     "dataset_bytes", "notes",        "node_count",
                                            "expected_runtime_hours"};

// Null when t is not an object or lacks the key, so callers can probe a value of unknown type. The
// pointer leads into t and must not be used after that key is erased.
const Value* field(const Value& t, const char* key) {
  if (!t.is_object()) return nullptr;
  auto it = t.find(key);
  return it == t.end() ? nullptr : &*it;
}

// The string at key; any other type counts as absent.
std::optional<std::string> str(const Value& t, const char* key) {
  const Value* v = field(t, key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}
// Folds a missing key, a value of another type and an empty string into "", for callers that treat
// the three alike.
std::string strOr(const Value& t, const char* key) { return str(t, key).value_or(""); }

// A number (integer or floating) as a float.
std::optional<double> num(const Value& t, const char* key) {
  const Value* v = field(t, key);
  if (v == nullptr || !v->is_number()) return std::nullopt;
  return v->get<double>();
}

// Drops the fraction, so 2.9 becomes 2 and -2.9 becomes -2. Casting a double outside the int64
// range is undefined behaviour in C++, so values from 2^63 up are pinned to the maximum, values
// below -2^63 to the minimum, and NaN, which fails every comparison, is caught first and becomes
// the minimum.
std::int64_t truncated(double d) {
  if (std::isnan(d)) return std::numeric_limits<std::int64_t>::min();
  if (d >= 9.2233720368547758e18) return std::numeric_limits<std::int64_t>::max();
  if (d < -9.2233720368547758e18) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(d);
}

bool isTable(const Value* v) { return v != nullptr && v->is_object(); }

// An array of tables: at least one element, every element a table.
bool isTableArray(const Value* v) {
  if (v == nullptr || !v->is_array() || v->empty()) return false;
  for (const auto& e : *v) {
    if (!e.is_object()) return false;
  }
  return true;
}

// The string elements of an array; others are skipped.
std::vector<std::string> strings(const Value* v) {
  std::vector<std::string> out;
  if (v == nullptr || !v->is_array()) return out;
  for (const auto& e : *v) {
    if (e.is_string()) out.push_back(e.get<std::string>());
  }
  return out;
}

// A value in its default text form (Go's %v).
std::string textOf(const Value& v) {
  // Strings come out bare, without quotes, also inside containers: the array [true, "a"] becomes
  // "[true a]" and the object {"k": "v"} becomes "map[k:v]".
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  if (v.is_number_integer()) return std::to_string(v.get<std::int64_t>());
  if (v.is_number_unsigned()) return std::to_string(v.get<std::uint64_t>());
  if (v.is_number_float()) return gotext::formatFloatV(v.get<double>());
  // Date-times of a TOML file arrive as binary values that hold their text, so the bytes are the
  // text to show.
  if (v.is_binary()) return std::string(v.get_binary().begin(), v.get_binary().end());
  if (v.is_array()) {
    std::string out = "[";
    for (std::size_t i = 0; i < v.size(); ++i) out += (i ? " " : "") + textOf(v[i]);
    return out + "]";
  }
  if (v.is_object()) {
    std::string out = "map[";
    bool first = true;
    for (const auto& [k, e] : v.items()) {
      out += (first ? "" : " ") + k + ":" + textOf(e);
      first = false;
    }
    return out + "]";
  }
  return "<nil>";
}

// Creates the table on first use, so metadata without annotations gets no empty key. The reference
// points into meta and is meant for immediate assignment.
Value& annotations(Value& meta) {
  Value& a = meta["annotations"];
  if (!a.is_object()) a = Value::object();
  return a;
}

// One conversion: its warnings, in the order they arose.
class converter {
 public:
  std::vector<std::string> warnings;

  // Converts a job file into one manifest, a Pipeline if stages is a non-empty array of tables and
  // a Job otherwise. legacy is taken by value because the steps below use it up.
  Value workload(Value legacy, const std::string& name) {
    Value meta = Value::object();
    std::string label = dnsLabel(name);
    meta["name"] = label;
    // The name may change when it is made a label; the annotation keeps the original spelling, and
    // is written only if the two differ.
    if (label != name) annotations(meta)["legacy-name"] = name;
    // Has to come before jobFields, which looks for the lifted keys at the top level only.
    liftPayload(legacy);
    Value spec = Value::object();
    std::string kind = "Job";
    if (isTableArray(field(legacy, "stages"))) {
      kind = "Pipeline";
      spec["stages"] = stages(legacy["stages"]);
      Value defaults = Value::object();
      // In a pipeline the top-level job fields become spec.defaults instead of the spec itself.
      // Their annotations still go to the manifest's own metadata.
      jobFields(legacy, defaults, meta, "");
      // The cost cap sits on the pipeline's spec, beside the defaults and not among them, so it is
      // moved out before the defaults are stored.
      if (defaults.contains("maxCostUSD")) {
        spec["maxCostUSD"] = defaults["maxCostUSD"];
        defaults.erase("maxCostUSD");
      }
      if (!defaults.empty()) spec["defaults"] = std::move(defaults);
    } else {
      jobFields(legacy, spec, meta, "");
    }
    legacy.erase("framework");
    legacy.erase("stages");
    if (auto sweep = str(legacy, "sweep_id")) {
      Value& labels = meta["labels"];
      if (!labels.is_object()) labels = Value::object();
      labels["legacy-sweep"] = dnsLabel(*sweep);
      warn(fmt::format("sweep_id {} became label legacy-sweep; use a Sweep for new parameter grids",
                       gotext::quote(*sweep)));
    }
    if (Value* placement = mutableTable(legacy, "placement")) {
      // jobFields assigns spec.placement as a whole when there are regions, so the pool can only
      // be merged in after it; the other way round the pool would be overwritten.
      if (auto pool = str(*placement, "pool"); pool && !pool->empty()) mergeAt(spec, "placement.pool", *pool);
      placement->erase("pool");
      placement->erase("prefer");
      leftovers(*placement, "placement.");
    }
    if (isTable(field(legacy, "rl"))) spec["rl"] = legacy["rl"];
    if (field(legacy, "idempotency_key") != nullptr) warn("idempotency_key was dropped: apply is idempotent by name");
    // These keys have been dealt with above; erasing them keeps leftovers from reporting them as
    // unknown.
    for (const char* k : {"sweep_id", "idempotency_key", "placement", "rl", "name"}) legacy.erase(k);
    leftovers(legacy, "");
    Value m = Value::object();
    m["apiVersion"] = "kelvo.dev/v1";
    m["kind"] = kind;
    m["metadata"] = std::move(meta);
    m["spec"] = std::move(spec);
    return m;
  }

 private:
  void warn(std::string text) { warnings.push_back(std::move(text)); }

  // Like field, but gives write access and accepts only an object, so the caller can erase keys in
  // place.
  static Value* mutableTable(Value& t, const char* key) {
    auto it = t.find(key);
    return it != t.end() && it->is_object() ? &*it : nullptr;
  }

  // Flattens the nested source and outcome tables into t, so that jobFields finds one layout
  // whichever way the file was written. A lifted key replaces one of the same name in t:
  // outcome.max_cost_usd wins over budget.
  static void liftPayload(Value& t) {
    if (Value* source = mutableTable(t, "source")) {
      // Iterates over a copy because the loop writes to t, which owns the source table; a key
      // named "source" inside it would otherwise replace the table being walked.
      Value copy = *source;
      for (auto& [k, v] : copy.items()) t[k == "asset_id" ? "source_asset_id" : k] = v;
      t.erase("source");
    }
    if (Value* outcome = mutableTable(t, "outcome")) {
      Value copy = *outcome;
      if (copy.contains("max_cost_usd")) t["budget"] = copy["max_cost_usd"];
      if (copy.contains("complete_by")) t["finish_by"] = copy["complete_by"];
      t.erase("outcome");
    }
  }

  // Turns the stages into entries with a name, dependencies, inputs and a job template, in file
  // order. list is a private copy, so each stage can be emptied as it is read.
  Value stages(Value list) {
    Value out = Value::array();
    for (std::size_t i = 0; i < list.size(); ++i) {
      Value& stage = list[i];
      std::string prefix = fmt::format("stages[{}].", i);
      Value entry = Value::object();
      // Stage ids go through dnsLabel here, and so do depends_on and from_stage below. The three
      // must use the same rewriting, or a reference would no longer match the name of its stage.
      entry["name"] = dnsLabel(strOr(stage, "id"));
      if (const Value* deps = field(stage, "depends_on"); deps != nullptr && deps->is_array()) {
        Value names = Value::array();
        for (const auto& d : strings(deps)) names.push_back(dnsLabel(d));
        if (!names.empty()) entry["dependsOn"] = std::move(names);
      }
      // A stage's inputs name outputs of other stages, unlike the bucket inputs that jobFields
      // handles. They are read here and erased before jobFields runs, so that it does not take
      // them for buckets.
      if (const Value* ins = field(stage, "inputs"); isTableArray(ins)) {
        Value list = Value::array();
        for (const auto& in : *ins) {
          list.push_back({{"name", strOr(in, "name")},
                          {"fromStage", dnsLabel(strOr(in, "from_stage"))},
                          {"output", strOr(in, "from_output")}});
        }
        entry["inputs"] = std::move(list);
      }
      // Runs before the total_units test and the erasing below, so a total_units inside the source
      // table is found as well.
      liftPayload(stage);
      if (field(stage, "total_units") != nullptr) {
        warn(prefix + "total_units: report progress from the program with kelvo.progress(done, total)");
      }
      for (const char* k : {"id", "depends_on", "inputs", "source", "total_units"}) stage.erase(k);
      Value tmpl = Value::object();
      Value scratch = Value::object();
      jobFields(stage, tmpl, scratch, prefix);
      leftovers(stage, prefix);
      entry["template"] = std::move(tmpl);
      out.push_back(std::move(entry));
    }
    return out;
  }

  // Moves the job fields of t into spec and erases them from t. It serves the top level with an
  // empty prefix and a stage with a prefix such as "stages[0].", which starts its warnings so that
  // the user can find the place.
  void jobFields(Value& t, Value& spec, Value& meta, const std::string& prefix) {
    Value req = isTable(field(t, "requirements")) ? t["requirements"] : Value::object();
    // Requirement keys at the table's own level are folded into req and win over the same key in
    // the requirements table: gpu_count 4 beside requirements.gpu_count 2 gives 4. The loop walks
    // the fixed key list, not t, so erasing from t does not disturb it.
    for (const char* k : kRequirementKeys) {
      if (auto it = t.find(k); it != t.end()) {
        req[k] = *it;
        t.erase(it);
      }
    }
    t.erase("requirements");
    if (auto image = str(t, "image")) spec["image"] = *image;
    if (const Value* cmd = field(t, "command")) {
      if (cmd->is_array()) spec["command"] = *cmd;
      // A command given as one string needs a shell to split and expand it, so it becomes the
      // arguments sh, -c and the string; an array is passed on unchanged.
      if (cmd->is_string()) spec["command"] = {"sh", "-c", cmd->get<std::string>()};
    }
    if (auto asset = str(t, "source_asset_id")) {
      warn(fmt::format("{}source_asset_id {}: legacy assets do not carry over; `kelvo run` uploads the directory "
                       "as source",
                       prefix, *asset));
    }
    resources(req, spec, meta, prefix);
    if (auto budget = num(t, "budget")) {
      if (*budget > 0) {
        // The amount is written as a string with two decimals, so 12.5 becomes "12.50".
        spec["maxCostUSD"] = fmt::format("{:.2f}", *budget);
      } else {
        warn(fmt::format("{}budget {} was dropped: maxCostUSD must be above zero, and leaving it out means no cap",
                         prefix, gotext::formatFloatV(*budget)));
      }
    }
    if (const Value* finish = field(t, "finish_by")) {
      // A TOML date-time comes as a binary value marked with the kLegacyDateTime subtype and
      // already holds UTC text. JSON has no date type, so there the deadline is a plain string and
      // is passed on as written.
      if (finish->is_binary() && finish->get_binary().subtype() == kLegacyDateTime) {
        spec["completeByTime"] = std::string(finish->get_binary().begin(), finish->get_binary().end());
      } else if (finish->is_string()) {
        spec["completeByTime"] = *finish;
      }
    }
    // Regions may stand at the table's own level and under policy; both lists are joined, the own
    // level first, and duplicates stay.
    std::vector<std::string> regions = strings(field(t, "data_regions"));
    if (const Value* policy = field(t, "policy"); isTable(policy)) {
      for (auto& r : strings(field(*policy, "data_regions"))) regions.push_back(r);
      if (auto secrets = strings(field(*policy, "secret_refs")); !secrets.empty()) spec["secrets"] = secrets;
      if (auto allow = strings(field(*policy, "egress_allow")); !allow.empty()) {
        spec["network"]["egress"] = {{"policy", "AllowList"}, {"allow", allow}};
      }
    }
    if (!regions.empty()) spec["placement"] = {{"regions", regions}};
    if (const Value* c = field(t, "continuity")) {
      if (auto r = recovery(*c, prefix)) spec["recovery"] = std::move(*r);
    }
    if (const Value* o = field(t, "outputs")) {
      if (Value out = outputs(*o); !out.empty()) spec["outputs"] = std::move(out);
    }
    if (const Value* in = field(t, "inputs")) {
      if (Value ins = inputs(*in, prefix); !ins.empty()) spec["inputs"] = std::move(ins);
    }
    if (auto conns = strings(field(t, "connections")); !conns.empty()) spec["connections"] = conns;
    if (const Value* env = field(t, "env"); isTable(env)) {
      if (env->empty()) {
        spec["env"] = nullptr;
      } else {
        Value list = Value::array();
        // Environment values must be text, so numbers, booleans and nested values go through
        // textOf: true becomes "true".
        for (const auto& [k, v] : env->items()) list.push_back({{"name", k}, {"value", textOf(v)}});
        spec["env"] = std::move(list);
      }
    }
    for (const char* k : {"image", "command", "source_asset_id", "budget", "finish_by", "data_regions", "policy",
                          "continuity", "outputs", "inputs", "connections", "env"}) {
      t.erase(k);
    }
  }

  // Fills resources, distributed, expectedDuration and the annotations from the collected
  // requirements. The GPU table is built first because the vm rule, gpusPerNode and the default
  // GPU all depend on it.
  void resources(Value& req, Value& spec, Value& meta, const std::string& prefix) {
    Value gpu = Value::object();
    Value res = Value::object();
    // The braces make a one-element array, so the type is written as a list even for a single GPU.
    if (auto g = str(req, "gpu"); g && !g->empty()) gpu["type"] = {*g};
    if (auto n = num(req, "gpu_count")) gpu["count"] = truncated(*n);
    // Format 'f' with precision -1 is Go's shortest decimal form without an exponent, so 24.0
    // gives "24Gi" and 0.5 gives "0.5Gi".
    if (auto n = num(req, "peak_memory_gb")) gpu["minMemory"] = gotext::formatFloat(*n, 'f', -1) + "Gi";
    if (auto ic = str(req, "gpu_interconnect"); ic && !ic->empty()) gpu["interconnect"] = camel(*ic);
    const bool vm = str(req, "compute_class") == std::optional<std::string>("vm");
    if (vm) {
      if (!gpu.empty()) warn(prefix + "compute_class vm: the GPU fields were dropped (a vm has no GPU)");
      // Clearing the table also keeps gpusPerNode out of the distributed block below.
      gpu = Value::object();
    }
    if (!gpu.empty()) res["gpu"] = gpu;
    if (auto n = num(req, "vcpus")) res["cpu"] = gotext::formatFloat(*n, 'f', -1);
    if (auto n = num(req, "disk_gb")) res["disk"] = gotext::formatFloat(*n, 'f', -1) + "Gi";
    // A node count of 1 is an ordinary job, so the distributed block appears only above that.
    if (auto n = num(req, "node_count"); n && *n > 1) {
      Value d = {{"nodes", truncated(*n)}};
      if (gpu.contains("count")) d["gpusPerNode"] = gpu["count"];
      spec["distributed"] = std::move(d);
    }
    // The top level gets a default GPU whenever it names none, even with no requirements at all. A
    // stage gets one only if it states some requirement; a stage without them is left with no
    // resources of its own. This reads req, so it must come before the keys are erased.
    if (!vm && !res.contains("gpu") && (prefix.empty() || !req.empty())) res["gpu"] = defaultGPU(req, prefix);
    if (!res.empty()) spec["resources"] = std::move(res);
    if (auto n = num(req, "expected_runtime_hours")) {
      // Hours times 3.6e12 are nanoseconds: 1.5 hours become 5400000000000. Going through
      // truncated keeps a huge value within the integer range.
      spec["expectedDuration"] = gotext::formatDuration(Duration(truncated(*n * 3600000000000.0)));
    }
    if (auto m = str(req, "model"); m && !m->empty()) annotations(meta)["kelvo.dev/model"] = *m;
    if (auto n = num(req, "dataset_bytes")) annotations(meta)["kelvo.dev/dataset-bytes"] = std::to_string(truncated(*n));
    if (auto notes = str(req, "notes"); notes && !notes->empty()) annotations(meta)["notes"] = *notes;
    if (field(req, "optimization") != nullptr) {
      warn(prefix + "optimization was dropped: placement profiles replace it (spec.placement.profile)");
    }
    for (const char* k : kRequirementKeys) req.erase(k);
    leftovers(req, prefix + "requirements.");
  }

  // Guesses the memory of a single GPU from the model's size and the dataset's. If neither settles
  // it, the result holds only the count of 1 and a warning asks the user to choose.
  Value defaultGPU(const Value& req, const std::string& prefix) {
    Value gpu = {{"count", 1}};
    std::string model = asciiLower(strOr(req, "model"));
    std::string count;
    int gib = 0;
    if (auto m = modelSize.submatches(model)) {
      count = std::string((*m)[1]);
      double n = std::strtod(count.c_str(), nullptr);
      // The first bound that fits decides: "llama-3-8b" gives 24, a 13b model 32, a 70b model 80.
      // Above 72 the result is 0, which leads to the warning below.
      gib = n <= 8 ? 24 : n <= 14 ? 32 : n <= 40 ? 48 : n <= 72 ? 80 : 0;
    }
    // The bound is 2^40 bytes, or 1 TiB. A larger dataset sets 80 whatever the model gave,
    // including when no size was found in its name.
    if (auto bytes = num(req, "dataset_bytes"); bytes && *bytes > 1099511627776.0) gib = 80;
    if (gib > 0) {
      gpu["minMemory"] = fmt::format("{}Gi", gib);
    } else {
      warn(prefix + "requirements: no GPU type or memory was given; set resources.gpu.type or resources.gpu.minMemory");
    }
    return gpu;
  }

  // Accepts the short form, a bare mode string, by rewriting it as a table with only that mode, so
  // one path serves both forms. A value that is neither a string nor a table gives nothing, and
  // the caller then writes no recovery block.
  std::optional<Value> recovery(const Value& v, const std::string& prefix) {
    Value t;
    if (v.is_string()) {
      t = {{"mode", v}};
    } else if (v.is_object()) {
      t = v;
    } else {
      return std::nullopt;
    }
    Value out = Value::object();
    if (auto mode = str(t, "mode"); mode && !mode->empty()) out["continuity"] = camel(*mode);
    // Only an explicit false is written out; true and a missing key both leave onInterruption
    // unset.
    if (const Value* r = field(t, "resume_on_interruption"); r != nullptr && r->is_boolean() && !r->get<bool>()) {
      out["onInterruption"] = "Fail";
    }
    Value cp = Value::object();
    if (auto paths = strings(field(t, "checkpoint_paths")); !paths.empty()) cp["paths"] = paths;
    if (auto integ = str(t, "integration")) {
      if (*integ == "auto") {
        cp["integration"] = "None";
        warn(prefix + "continuity.integration auto: checkpointing is now explicit; ask the assistant's "
                      "suggest_checkpointing tool for a patch");
      } else if (*integ == "none") {
        cp["integration"] = "None";
      } else if (*integ == "hf-trainer-v1") {
        cp["integration"] = "HFTrainer";
      }
    }
    if (!cp.empty()) out["checkpoint"] = std::move(cp);
    return out;
  }

  // Turns the table of outputs into a list, with each key as the entry's name. The value is either
  // the path itself or a table with a path and an optional sink.
  static Value outputs(const Value& v) {
    Value out = Value::array();
    if (!v.is_object()) return out;
    for (const auto& [k, e] : v.items()) {
      Value entry = {{"name", k}};
      if (e.is_string()) {
        entry["path"] = e;
      } else if (e.is_object()) {
        entry["path"] = strOr(e, "path");
        if (const Value* sink = field(e, "sink"); isTable(sink)) {
          entry["sink"] = {{"connection", strOr(*sink, "connection")}, {"table", strOr(*sink, "table")}};
        }
      }
      out.push_back(std::move(entry));
    }
    return out;
  }

  // Keeps the inputs that have a bucket table. Any other entry is only reported, so the list may
  // come out shorter than the source or empty, in which case the caller leaves the key out.
  Value inputs(const Value& v, const std::string& prefix) {
    Value out = Value::array();
    if (!isTableArray(&v)) return out;
    for (const auto& e : v) {
      std::string name = strOr(e, "name");
      if (const Value* bucket = field(e, "bucket"); isTable(bucket)) {
        // The old format's bucket has no connection to copy, so a visible placeholder is written
        // and the warning below tells the user to replace it.
        Value b = {{"uri", strOr(*bucket, "uri")}, {"connection", "REPLACE-WITH-S3-CONNECTION"}};
        if (auto sha = str(*bucket, "sha256"); sha && !sha->empty()) b["sha256"] = *sha;
        out.push_back({{"name", name}, {"bucket", std::move(b)}});
        warn(fmt::format("{}inputs {}: create an S3 Connection and set its name in bucket.connection", prefix, name));
      } else {
        warn(fmt::format("{}inputs {}: legacy asset {} does not carry over; put the data in a Volume and use "
                         "inputs[].volume",
                         prefix, name, strOr(e, "asset_id")));
      }
    }
    return out;
  }

  // Names each key still present in t. Callers erase what they have handled first, and the prefix
  // completes the path, as in "stages[0].requirements.".
  void leftovers(const Value& t, const std::string& prefix) {
    if (!t.is_object()) return;
    for (const auto& [k, v] : t.items()) warn(fmt::format("{}{} is not a known 0.x field and was dropped", prefix, k));
  }

 public:
  // A 0.x training file as a TrainingRuntime and the TrainingJob that runs
  // it once. Never fails: whatever does not carry over is a warning.
  std::vector<Value> training(Value legacy, const std::string& name, const std::string& image) {
    const std::string label = dnsLabel(name);
    if (auto version = num(legacy, "version"); version && *version != 1) {
      warn(fmt::format("version {}: only version 1 files are understood; check the result by hand",
                       gotext::formatFloatV(*version)));
    }
    Value runtime = Value::object();
    if (!image.empty()) {
      runtime["image"] = image;
    } else {
      // The runtime still gets an image field when none is passed, with a placeholder the user has
      // to edit, so the manifest keeps its full shape.
      warn("the runtime needs a digest-pinned trainer image: pass --image or edit spec.image");
      runtime["image"] = "REPLACE-WITH-DIGEST-PINNED-IMAGE";
    }
    runtime["task"] = "Custom";
    runtime["requires"] = Value{{"model", false}};
    if (const Value* command = field(legacy, "command"); command != nullptr && command->is_array()) {
      runtime["command"] = *command;
    } else if (command != nullptr && command->is_string()) {
      runtime["command"] = Value::array({"sh", "-c", command->get<std::string>()});
    } else {
      warn("command was omitted (0.x discovered train.py); set spec.command on the TrainingRuntime");
    }
    Value job = Value::object();
    job["runtime"] = label;
    job["mode"] = "Train";
    if (const Value* launch = field(legacy, "launch"); isTable(launch)) {
      const std::string kind = asciiLower(strOr(*launch, "kind"));
      static constexpr std::pair<const char*, const char*> kLaunchers[] = {
          {"", "Plain"}, {"torchrun", "Torchrun"}, {"accelerate", "Accelerate"}, {"deepspeed", "Deepspeed"}};
      const char* launcher = nullptr;
      for (const auto& [k, v] : kLaunchers) {
        // k is a C string, but comparing it with a std::string compares the text. The empty entry
        // makes a launch table without a kind use Plain without a warning, while an unknown kind
        // falls through to the one below.
        if (kind == k) launcher = v;
      }
      if (launcher == nullptr) {
        warn(fmt::format("launch.kind {} is not a known launcher; the runtime uses Plain", gotext::quote(kind)));
        launcher = "Plain";
      }
      runtime["launcher"] = launcher;
      Value resources = Value::object();
      // The number of processes is taken as the GPU count, so processes 8 asks for 8 GPUs. The
      // node count is written only above 1.
      if (auto processes = num(*launch, "processes")) resources["gpu"] = Value{{"count", truncated(*processes)}};
      if (auto nodes = num(*launch, "nodes"); nodes && *nodes > 1) resources["nodes"] = truncated(*nodes);
      if (!resources.empty()) job["resources"] = std::move(resources);
      for (const char* k : {"node_rank", "rendezvous", "rendezvous_endpoint", "rendezvous_id", "hostfile"}) {
        if (field(*launch, k) != nullptr) {
          warn(fmt::format("launch.{} was dropped: Kelvo allocates the gang and sets the rendezvous and rank env", k));
        }
      }
      if (auto config = str(*launch, "config_file"); config && !config->empty()) {
        warn(fmt::format("launch.config_file {0}: pass --config_file {0} in the runtime command", *config));
      }
    }
    if (const Value* environment = field(legacy, "environment"); isTable(environment)) {
      std::string mode = strOr(*environment, "mode");
      warn(fmt::format("environment (mode {}) was dropped: build the lock into the runtime image; spec.environment "
                       "on a TrainingJob now names an RL environment",
                       mode.empty() ? "auto" : mode));
    }
    if (field(legacy, "preflight") != nullptr) {
      warn("preflight was dropped: run import and device checks in the program or at image build");
    }
    if (const Value* roles = field(legacy, "roles"); isTableArray(roles)) {
      warn(fmt::format("roles ({}) were dropped: declare service processes as runtime defaults.sidecars", roles->size()));
    }
    if (const Value* results = field(legacy, "results"); isTable(results)) {
      if (auto path = str(*results, "path"); path && !path->empty()) {
        // Value::array is spelled out so that the single output stays an object inside a list.
        runtime["outputs"] = Value::array({Value{{"name", "results"}, {"path", *path}}});
      }
      if (auto kind = str(*results, "kind"); kind && !kind->empty()) {
        warn(fmt::format("results.kind {}: verify the output with kelvo.outputs.verify(kind={}) in the program", *kind,
                         gotext::quote(*kind)));
      }
    }
    if (auto timeout = num(legacy, "timeout_seconds")) {
      warn(fmt::format("timeout_seconds {} was dropped: bound the run with spec.maxCostUSD on the TrainingJob",
                       gotext::formatFloatV(*timeout)));
    }
    for (const char* k : {"name", "version", "command", "launch", "environment", "preflight", "roles", "results",
                          "timeout_seconds"}) {
      legacy.erase(k);
    }
    leftovers(legacy, "");
    // Both manifests share the label as their name, and the job's runtime field holds it too; that
    // is how the job refers to its runtime. All three must change together.
    auto manifest = [&](const char* kind, Value spec) {
      return Value{{"apiVersion", "kelvo.dev/v1beta1"},
                   {"kind", kind},
                   {"metadata", Value{{"name", label}}},
                   {"spec", std::move(spec)}};
    };
    std::vector<Value> out;
    out.push_back(manifest("TrainingRuntime", std::move(runtime)));
    out.push_back(manifest("TrainingJob", std::move(job)));
    return out;
  }
};

// Every JSON number is a float to the converter.
void floatNumbers(Value& v) {
  // Replaces numbers in place and descends into arrays and objects. Only JSON input passes through
  // here; TOML integers stay integers. num reads both alike, so the difference shows only where
  // textOf formats a value.
  if (v.is_number()) {
    v = v.get<double>();
  } else if (v.is_structured()) {
    for (auto& e : v) floatNumbers(e);
  }
}

// Holds the flag values; the flags write into these fields and the run function reads them later.
struct convertOptions {
  std::string name;
  std::string image;
  std::string output;
};

}  // namespace

Result<conversion> convertFile(const std::string& path, const std::string& name, const std::string& image) {
  auto data = readFileIfExists(path);
  if (!data) return fail(data.error());
  // A missing file is not an error to readFileIfExists but an empty optional, so it is turned into
  // the usual "open" error here.
  if (!*data) return fail(pathError("open", path, ENOENT));
  std::string base = asciiLower(std::filesystem::path(path).filename().string());
  // Works on the lowered file name, so "Kelvo.TOML" is accepted. The length test comes first
  // because the subtraction would wrap around for a name shorter than the suffix.
  auto endsWith = [&](std::string_view s) { return base.size() >= s.size() && base.compare(base.size() - s.size(), s.size(), s) == 0; };
  Value legacy;
  if (endsWith(".toml")) {
    auto v = decodeLegacyTOML(**data);
    if (!v) return fail(usagef("{}: {}", path, v.error().what()));
    legacy = std::move(*v);
  } else if (endsWith(".json")) {
    auto v = json::parse(**data);
    if (!v) return fail(usagef("{}: {}", path, v.error().what()));
    // null is let through here and rejected by the top-level table check below, with that check's
    // message.
    if (!v->is_object() && !v->is_null()) {
      return fail(usagef("{}: json: cannot unmarshal {} into Go value of type map[string]interface {{}}", path,
                         v->is_array() ? "array" : v->is_string() ? "string" : v->is_boolean() ? "bool" : "number"));
    }
    legacy = std::move(*v);
    floatNumbers(legacy);
  } else {
    return fail(usagef("{}: convert reads kelvo.toml, kelvo.json or kelvo.training.json", path));
  }
  if (!legacy.is_object()) return fail(usagef("{}: expected a table at the top level", path));
  // The name argument comes first, then the file's own name, then its directory. This must happen
  // before legacy is moved into the converter.
  std::string chosen = name;
  if (chosen.empty()) chosen = strOr(legacy, "name");
  if (chosen.empty()) {
    std::error_code ec;
    // A bare "kelvo.toml" has no parent path, so the path is made absolute first:
    // /work/fraud/kelvo.toml gives "fraud". If that fails, the path as given is used.
    auto abs = std::filesystem::absolute(path, ec);
    chosen = (ec ? std::filesystem::path(path) : abs).parent_path().filename().string();
  }
  converter c;
  conversion out;
  // A .training.json name also ends in .json, so it was decoded as JSON above and is told apart
  // only here. The image argument has no effect on the other files.
  if (endsWith(".training.json")) {
    out.manifests = c.training(std::move(legacy), chosen, image);
  } else {
    out.manifests.push_back(c.workload(std::move(legacy), chosen));
  }
  out.warnings = std::move(c.warnings);
  return out;
}

// Any format other than "json" is written as YAML, so callers check the format beforehand. The
// text is built in full and handed over in one write.
Status writeManifests(Writer& w, const std::vector<json::Value>& manifests, std::string_view format) {
  if (format == "json") {
    Value doc = manifests.size() == 1 ? manifests.front() : Value{{"apiVersion", "v1"}, {"kind", "List"}, {"items", manifests}};
    return w.write(json::writeIndented(doc) + "\n");
  }
  std::string text;
  for (std::size_t i = 0; i < manifests.size(); ++i) {
    if (i > 0) text += "---\n";
    text += yaml::write(manifests[i]);
  }
  return w.write(text);
}

std::unique_ptr<command::Command> newConvertCmd(App& a) {
  auto cmd = std::make_unique<command::Command>("convert kelvo.toml | kelvo.json | kelvo.training.json",
                                                "Turn a 0.x kelvo.toml or training file into manifests for kelvo apply");
  cmd->longHelp =
      "convert maps a 0.x kelvo.toml or kelvo.json onto a Job (a Pipeline when it has stages), and a\n"
      "kelvo.training.json onto a TrainingRuntime and a TrainingJob. Every field that does not carry over is\n"
      "named on stderr; nothing is sent to the API.";
  cmd->example =
      "  kelvo convert kelvo.toml > job.yaml && kelvo apply -f job.yaml\n"
      "  kelvo convert kelvo.training.json --image ghcr.io/acme/trainer@sha256:0123abcd | kelvo apply -f -";
  cmd->args = command::exactArgs(1);
  // The flags are bound to the fields of this object, so it has to live as long as the command.
  // The shared pointer captured by run sees to that after this function returns; the App is
  // captured by reference and must outlive the command too.
  auto o = std::make_shared<convertOptions>();
  command::FlagSet& fs = cmd->flags();
  fs.stringVar(o->name, "name", "", "", "metadata.name for the manifests (default: the file's directory name)");
  fs.stringVar(o->image, "image", "", "", "Trainer image for a kelvo.training.json runtime");
  fs.stringVar(o->output, "output", "o", "yaml", "Output format: yaml or json");
  cmd->run = [&a, o](command::Command&, const std::vector<std::string>& args) -> Status {
    // Checked before the file is read, so a wrong format fails without any warnings being printed.
    if (o->output != "yaml" && o->output != "json") {
      return fail(usagef("unsupported output {}: use yaml or json", gotext::quote(o->output)));
    }
    auto c = convertFile(args.front(), o->name, o->image);
    if (!c) return fail(c.error());
    // Warnings go to stderr and the manifests to stdout, which lets the output be piped into kelvo
    // apply. A failed write of a warning ends the command before any manifest is printed.
    for (const auto& w : c->warnings) {
      if (auto st = a.errOut().write("warning: " + w + "\n"); !st) return st;
    }
    return writeManifests(a.out(), c->manifests, o->output);
  };
  return cmd;
}

}  // namespace kelvo::cli
