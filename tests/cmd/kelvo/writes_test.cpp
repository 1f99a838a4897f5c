// The commands that write objects, as the real binary: kubectl against an
// emulator of its own must leave the same objects as kelvo for the same
// manifests and label changes, and the roads through files, directories
// and standard input work end to end.
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "internal/json/nlohmann.h"
#include "process_support.h"
#include "tests/platform/emulator.h"

namespace kelvo::testing {
namespace {

using nlohmann::json;

// Walks PATH from left to right and returns the first entry for which access() grants execute
// permission. An empty result means the tool was not found, and the callers test for exactly that.
// Without PATH in the environment it falls back to "/usr/bin:/bin".
std::string findWriteProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  std::size_t from = 0;
  // The bound is <= so that a trailing empty entry still counts: for "/bin:" the colon is at 4,
  // from becomes 5, which equals the size, and substr(5) gives "" rather than throwing.
  while (from <= dirs.size()) {
    std::size_t colon = dirs.find(':', from);
    std::string dir = dirs.substr(from, colon == std::string::npos ? std::string::npos : colon - from);
    // An empty PATH entry stands for the current directory, as it does in a shell.
    std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string::npos) break;
    from = colon + 1;
  }
  return "";
}

// Starts one TLS emulator that accepts a single token. A failed start is recorded with EXPECT and
// handed back as null, since a fatal ASSERT cannot be used in a function that returns a value;
// SetUp turns the null into a stop. The error is only read when the check fails.
std::unique_ptr<emulator::Server> startEmulator() {
  emulator::Options o;
  o.tls = true;
  // The key must match KELVO_API_KEY in env(). The user it maps to turns up later in the
  // kelvo.dev/created-by label that the apply test expects.
  o.tokens = {{"peer-key", "alice"}};
  auto s = emulator::Server::start(o);
  EXPECT_TRUE(s) << s.error().what();
  return s ? std::move(*s) : nullptr;
}

// Gives each test two fresh emulators: kelvo talks to ours and kubectl to theirs, so the same
// input can go through both and the stored objects be compared. googletest builds a new fixture
// for every test, which is why tests can reuse object names such as "x".
class Writes : public ::testing::Test {
 protected:
  void SetUp() override {
    ours = startEmulator();
    theirs = startEmulator();
    // A fatal failure here keeps the test body from running, so the tests dereference ours and
    // theirs without checking them again.
    ASSERT_TRUE(ours && theirs);
  }
  // kelvo learns the server, key and certificate authority from these variables alone. The
  // function reads ours, so it can only be called after SetUp.
  std::map<std::string, std::string> env() {
    return baseEnv(home.path(), "",
                   {{"KELVO_API_URL", ours->baseURL()}, {"KELVO_API_KEY", "peer-key"}, {"SSL_CERT_FILE", ours->caFile()}});
  }
  ProcessResult kelvo(const std::vector<std::string>& args, const std::string& stdinData = "") {
    return runKelvo(args, env(), stdinData);
  }
  // kubectl against the other emulator; skips the test when it is missing.
  ProcessResult kubectl(std::vector<std::string> args) {
    std::string bin = findWriteProgram("kubectl");
    // Nothing is run or skipped here: the caller gets a default result. Tests that use kubectl
    // therefore check haveKubectl() before they begin.
    if (bin.empty()) return {};
    // Written on the first call and reused for the rest of the test; the member starts empty with
    // each new fixture.
    if (kubeconfig.empty()) kubeconfig = peerKubeconfig(*theirs, home);
    // Goes in front of the subcommand. args is a copy, so the caller's list stays as it was.
    args.insert(args.begin(), {"--kubeconfig", kubeconfig});
    std::map<std::string, std::string> e = baseEnv(home.path());
    Process p(bin, {.args = args, .env = e});
    return p.wait();
  }
  bool haveKubectl() const { return !findWriteProgram("kubectl").empty(); }

  // The object as both clients must leave it: without what only the server
  // decides (uid, times, versions, managers) and with the client's own
  // last-applied annotation moved to "applied" (parsed).
  static json comparable(json obj) {
    // obj is a copy, so the caller's object keeps its server fields. It must have a metadata
    // object, because erase by key throws on a JSON null.
    json& md = obj["metadata"];
    for (const char* k : {"uid", "creationTimestamp", "resourceVersion", "managedFields"}) md.erase(k);
    for (const char* k : {"kelvo.dev/last-applied", "kubectl.kubernetes.io/last-applied-configuration"}) {
      if (md.contains("annotations") && md["annotations"].contains(k)) {
        // Comparing the parsed value instead of the text makes key order and spacing irrelevant:
        // {"a":1,"b":2} and {"b":2,"a":1} come out equal.
        json applied = json::parse(md["annotations"][k].get<std::string>());
        // kubectl records a manifest without annotations with an empty map
        // of them; that changes no patch it computes.
        json& am = applied["metadata"];
        if (am.contains("annotations") && am["annotations"].empty()) am.erase("annotations");
        // Both annotation names end up under the same key, so the two clients can be compared
        // although each records under its own name.
        md["applied"] = applied;
        md["annotations"].erase(k);
      }
    }
    // An object whose only annotation was the one just moved would otherwise keep an empty map and
    // differ from one that has no annotations at all.
    if (md.contains("annotations") && md["annotations"].empty()) md.erase("annotations");
    return obj;
  }

  // home is the home directory handed to the child processes; work holds the files a test writes.
  // Members are destroyed in reverse order, so the emulators go before these directories.
  TempDir home, work;
  std::string kubeconfig;
  std::unique_ptr<emulator::Server> ours, theirs;
};

TEST_F(Writes, ApplyLeavesTheObjectsKubectlApplyLeaves) {
  if (!haveKubectl()) KELVO_PEER_MISSING("kubectl is not installed");
  // The three manifests name the same Job, so each step is an update computed from what the step
  // before it stored and recorded as last applied.
  const std::string steps[] = {
      // created
      "apiVersion: kelvo.dev/v1\nkind: Job\nmetadata:\n  name: train\n  labels:\n    team: nlp\n    tier: gold\n"
      "  annotations:\n    note: first\nspec:\n  image: python:3.12\n  gpus: 2\n  env:\n  - name: A\n    value: \"1\"\n"
      "  - name: B\n    value: \"2\"\n  resources:\n    cpu: \"4\"\n    memory: 16Gi\n  tags: {}\n",
      // a field changed, a list shortened, a field added
      "apiVersion: kelvo.dev/v1\nkind: Job\nmetadata:\n  name: train\n  labels:\n    team: nlp\n    tier: gold\n"
      "  annotations:\n    note: first\nspec:\n  image: python:3.12\n  gpus: 4\n  env:\n  - name: A\n    value: \"1\"\n"
      "  resources:\n    cpu: \"8\"\n    memory: 16Gi\n  retries: 3\n  tags: {}\n",
      // fields removed (after the server set some of its own), an explicit null
      "apiVersion: kelvo.dev/v1\nkind: Job\nmetadata:\n  name: train\n  labels:\n    team: nlp\nspec:\n"
      "  image: python:3.12\n  gpus: 4\n  env:\n  - name: A\n    value: \"1\"\n  resources:\n    cpu: \"8\"\n"
      "  queue: null\n",
  };
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE("step " + std::to_string(i));
    if (i == 2) {
      // Meanwhile the server (or another client) writes fields of its own.
      for (auto* s : {ours.get(), theirs.get()}) {
        // Both emulators get the same edit through read, change and put, so a later difference can
        // only come from the clients.
        json live = *s->get("kelvo.dev/v1", "Job", "default", "train");
        // No earlier manifest mentions queue, so last-applied gives no reason to remove it. Only
        // the explicit null in the last step does.
        live["spec"]["queue"] = "default";
        // No manifest ever names priority, so apply has to leave it alone, like the owner label
        // and the seen annotation below.
        live["spec"]["priority"] = "high";
        live["status"] = {{"phase", "Running"}};
        live["metadata"]["labels"]["owner"] = "bob";
        live["metadata"]["annotations"]["seen"] = "yes";
        ASSERT_TRUE(s->put(live));
      }
    }
    std::string file = work.write("job.yaml", steps[i]);
    auto k = kelvo({"apply", "-f", file});
    ASSERT_EQ(k.exitCode, 0) << k.err;
    EXPECT_EQ(k.out, std::string("job/train ") + (i == 0 ? "created" : "configured") + "\n");
    // Validation is turned off so that kubectl does not ask the server for a schema to check the
    // manifest against.
    auto p = kubectl({"apply", "--validate=false", "-f", file});
    ASSERT_EQ(p.exitCode, 0) << p.err;
    json mine = comparable(*ours->get("kelvo.dev/v1", "Job", "default", "train"));
    json peer = comparable(*theirs->get("kelvo.dev/v1", "Job", "default", "train"));
    EXPECT_EQ(mine, peer) << mine.dump(2) << "\n" << peer.dump(2);
  }
  // The last step deleted what was removed and kept what the server wrote.
  json last = *ours->get("kelvo.dev/v1", "Job", "default", "train");
  // memory, retries and tags were in the second manifest but not in the third, so they are
  // deleted; queue goes because of its null; priority stays. The extra braces around env make a
  // list with one object in it.
  EXPECT_EQ(last["spec"], json({{"image", "python:3.12"}, {"gpus", 4}, {"env", {{{"name", "A"}, {"value", "1"}}}},
                                {"resources", {{"cpu", "8"}}}, {"priority", "high"}}));
  // tier was dropped from the manifest and is gone, while owner came from the other writer and
  // stays. No manifest carries the created-by label; its value is the user behind the key.
  EXPECT_EQ(last["metadata"]["labels"], json({{"team", "nlp"}, {"owner", "bob"}, {"kelvo.dev/created-by", "alice"}}));
  EXPECT_EQ(last["metadata"]["annotations"]["seen"], "yes");
  EXPECT_FALSE(last["metadata"]["annotations"].contains("note"));
}

TEST_F(Writes, ApplyReadsADirectoryTreeAndStandardInput) {
  // One manifest at the top, one in a subdirectory and one file with another extension, so that
  // each reading rule shows in the output of the runs below.
  work.write("m/a.yaml", "apiVersion: kelvo.dev/v1\nkind: Job\nmetadata:\n  name: a\nspec: {}\n");
  work.write("m/sub/b.json", R"({"apiVersion":"kelvo.dev/v1","kind":"Job","metadata":{"name":"b"},"spec":{}})");
  work.write("m/notes.txt", "not a manifest\n");
  auto flat = kelvo({"apply", "-f", work.path() + "/m/"});
  ASSERT_EQ(flat.exitCode, 0) << flat.err;
  // Without -R the subdirectory is left out, and notes.txt is passed over without an error.
  EXPECT_EQ(flat.out, "job/a created\n");
  auto deep = kelvo({"apply", "-f", work.path() + "/m/", "-R"});
  ASSERT_EQ(deep.exitCode, 0) << deep.err;
  // a is read a second time with the same content, so it must be reported as unchanged and not as
  // configured.
  EXPECT_EQ(deep.out, "job/a unchanged\njob/b created\n");
  auto in = kelvo({"apply", "-f", "-", "-o", "name"},
                  "apiVersion: kelvo.dev/v1\nkind: Job\nmetadata:\n  name: c\nspec: {}\n---\n"
                  "apiVersion: kelvo.dev/v1\nkind: Job\nmetadata:\n  name: a\nspec: {}\n");
  ASSERT_EQ(in.exitCode, 0) << in.err;
  // Results follow the order of the documents in the stream, not the names. The name format
  // carries no verb, so the new c and the existing a look alike.
  EXPECT_EQ(in.out, "job.kelvo.dev/c\njob.kelvo.dev/a\n");
  auto bad = kelvo({"apply", "-f", "-"}, "kind: [\n");
  EXPECT_EQ(bad.exitCode, 1);
  // rfind with position 0 tests for a prefix. The parser's own words after it are left open; what
  // matters is that the input is called stdin.
  EXPECT_EQ(bad.err.rfind("Error: error parsing stdin: ", 0), 0u) << bad.err;
}

// JSON has no NaN or infinities: sent, YAML's .inf, -.inf and .nan would
// read as null and wipe the field. Every command that reads manifests, the
// dry-run previews among them, refuses such a file before it sends anything,
// naming it in kubectl's words.
TEST_F(Writes, ManifestsWithNumbersJSONHasNotAreRefusedAsKubectlRefusesThem) {
  if (!haveKubectl()) KELVO_PEER_MISSING("kubectl is not installed");
  // The stored object has a value in each field the rows below try to overwrite, so a number sent
  // as null would show up as a missing or changed field.
  json live = {{"apiVersion", "kelvo.dev/v1"},
               {"kind", "Job"},
               {"metadata", {{"name", "n"}, {"namespace", "default"}}},
               {"spec", {{"image", "x"}, {"gpus", 2}, {"limits", {1, 2}}, {"ratio", 0.5}}}};
  ASSERT_TRUE(ours->put(live));
  const std::string head = "apiVersion: kelvo.dev/v1\nkind: Job\nmetadata:\n  name: n\nspec:\n  image: x\n";
  struct Row {
    std::string file, spec, value;
  };
  // The rows cover a plain field, a list member, and an explicitly tagged and signed number, in
  // differing letter case. value is the spelling expected in the message, not the one in the file.
  const Row rows[] = {
      {"inf.yaml", "  gpus: .inf\n", "+Inf"},
      {"negative.yml", "  limits: [1, -.Inf]\n", "-Inf"},
      {"nan.yaml", "  ratio: .NaN\n", "NaN"},
      {"tagged.yaml", "  ratio: !!float +.INF\n", "+Inf"},
  };
  // Every command ends in -f so that the file name can simply be appended.
  const std::vector<std::vector<std::string>> commands = {
      {"apply", "-f"}, {"apply", "--dry-run=client", "-o", "yaml", "-f"}, {"create", "-f"},
      {"create", "--dry-run=client", "-o", "yaml", "-f"}, {"delete", "-f"}, {"diff", "-f"},
  };
  for (const auto& r : rows) {
    std::string file = work.write(r.file, head + r.spec);
    for (const auto& command : commands) {
      std::vector<std::string> args = command;
      args.push_back(file);
      std::string what;
      for (const auto& a : command) what += a + " ";
      what += r.file;
      auto k = kelvo(args);
      EXPECT_EQ(k.exitCode, 1) << what;
      // Standard output must stay empty for the dry runs too, so no half-converted object is
      // printed.
      EXPECT_EQ(k.out, "") << what;
      EXPECT_EQ(k.err, "Error: error parsing " + file + ": error converting YAML to JSON: json: unsupported value: " +
                           r.value + "\n")
          << what;
      auto p = kubectl(args);
      // kubectl starts its message with "error:" and kelvo with "Error:", so the first letter is
      // swapped before comparing. The min keeps substr in range when kubectl printed nothing; the
      // check then fails normally instead of throwing.
      EXPECT_EQ("E" + p.err.substr(std::min<std::size_t>(1, p.err.size())), k.err) << what;
    }
  }
  // One look at the end covers all rows and commands: had any apply or delete reached the server,
  // the spec would have changed or the object would be gone.
  EXPECT_EQ((*ours->get("kelvo.dev/v1", "Job", "default", "n"))["spec"], live["spec"]);
}

// What `get -o yaml` writes, apply reads back as the same strings: every
// control, DEL, the C1 range, the Unicode line breaks, a BOM, a replaced
// surrogate and the YAML 1.1 lookalikes, as values and as keys (of a map in
// the spec: the server takes annotation keys only by the Kubernetes rules).
TEST_F(Writes, GetAsYAMLIntoApplyKeepsEveryString) {
  std::vector<std::string> strings;
  // The count constructor is needed for c = 0, where a C string would end early. The letters
  // around it put the control character in the middle of the string.
  for (int c = 0; c < 0x20; ++c) strings.push_back("c" + std::string(1, static_cast<char>(c)) + "x");
  strings.push_back("del\x7f");
  // In UTF-8, U+0080 to U+009F are the byte C2 followed by the code point's own value, so U+0085
  // is C2 85.
  for (int c = 0x80; c < 0xa0; ++c) strings.push_back("c1" + std::string{'\xc2', static_cast<char>(c)});
  // Written without quotes, several of these would be read back as another type: y as a boolean, ~
  // as null, 0x1F as a number. 2001-02-30 has the shape of a date without being a real one.
  for (const char* t : {"\u2028", "a\u2029b", "\ufeffbom", "in\ufeffside", "\ufffd", "y", "~", "0x1F", "1e3", "=",
                        "<<", "2001-02-30", "", "two\nlines\x7f\n", "\ufeff\nx\n"}) {
    strings.push_back(t);
  }
  json keyed = json::object();
  // Each string becomes a key with its own index as value, so keys that merge or change places are
  // noticed as well as keys that are altered.
  for (std::size_t i = 0; i < strings.size(); ++i) keyed[strings[i]] = std::to_string(i);
  json ws = {{"apiVersion", "kelvo.dev/v1"},
             {"kind", "Workspace"},
             {"metadata", {{"name", "x"}, {"namespace", "default"}}},
             {"spec", {{"image", "python:3.12"}, {"notes", strings}, {"keyed", keyed}}}};
  // Stored directly in the emulator, so the exact strings are there before kelvo first handles
  // them.
  ASSERT_TRUE(ours->put(ws));

  auto got = kelvo({"get", "workspace/x", "-o", "yaml"});
  ASSERT_EQ(got.exitCode, 0) << got.err;
  auto applied = kelvo({"apply", "-f", "-"}, got.out);
  ASSERT_EQ(applied.exitCode, 0) << applied.err << "\n" << got.out;
  json live = *ours->get("kelvo.dev/v1", "Workspace", "default", "x");
  EXPECT_EQ(live["spec"]["notes"], json(strings));
  EXPECT_EQ(live["spec"]["keyed"], keyed);
}

TEST_F(Writes, LabelAndAnnotateHaveKubectlsEffect) {
  if (!haveKubectl()) KELVO_PEER_MISSING("kubectl is not installed");
  // Both servers start from the same object, so the label and annotation changes are the only
  // source of differences.
  json job = {{"apiVersion", "kelvo.dev/v1"},
              {"kind", "Job"},
              {"metadata",
               {{"name", "x"},
                {"namespace", "default"},
                {"labels", {{"team", "nlp"}, {"tier", "gold"}}},
                {"annotations", {{"note", "old"}}}}},
              {"spec", {{"image", "python:3.12"}}}};
  ASSERT_TRUE(ours->put(job));
  ASSERT_TRUE(theirs->put(job));
  // A trailing dash removes a key, while "empty=" sets it to an empty string. The first case
  // replaces, removes and adds in a single call.
  struct Case {
    std::vector<std::string> args;
    std::string verb;
  } cases[] = {
      {{"label", "job/x", "team=vision", "tier-", "app=a-b", "empty="}, "labeled"},
      {{"annotate", "job/x", "note=new value", "extra=1"}, "annotated"},
      {{"annotate", "job/x", "note-", "extra=2"}, "annotated"},
  };
  // The cases build on each other: note goes from old to "new value" and is then removed, and
  // extra goes from 1 to 2.
  for (const auto& c : cases) {
    auto k = kelvo(c.args);
    ASSERT_EQ(k.exitCode, 0) << k.err;
    EXPECT_EQ(k.out, "job/x " + c.verb + "\n");
    // kubectl asks before it replaces a key; kelvo replaces without asking.
    std::vector<std::string> peerArgs = c.args;
    // In Kubernetes a plain "job" is the built-in batch kind, so kubectl is given the group as
    // well.
    peerArgs[1] = "job.kelvo.dev/x";
    peerArgs.push_back("--overwrite");
    auto p = kubectl(peerArgs);
    ASSERT_EQ(p.exitCode, 0) << p.err;
    json mine = comparable(*ours->get("kelvo.dev/v1", "Job", "default", "x"));
    json peer = comparable(*theirs->get("kelvo.dev/v1", "Job", "default", "x"));
    EXPECT_EQ(mine, peer) << c.args[0];
  }
  // Spelled out because two clients that agree could still both be wrong. Unlike the Job that
  // apply created, this one was stored with put and has no created-by label.
  EXPECT_EQ((*ours->get("kelvo.dev/v1", "Job", "default", "x"))["metadata"]["labels"],
            json({{"team", "vision"}, {"app", "a-b"}, {"empty", ""}}));
}

TEST_F(Writes, CreateEveryGeneratorRowAndManifestsFromStandardInput) {
  // This local hides the fixture's env() for the rest of the test; kelvo() still uses the method.
  std::string env = work.write("hf.env", "HF_TOKEN=hf_fake\n");
  // args is what follows "create"; kind and name say which object must exist afterwards.
  struct Row {
    std::vector<std::string> args;
    std::string kind, name;
  };
  const Row rows[] = {
      {{"sandbox", "dev", "--cpu", "2"}, "Sandbox", "dev"},
      {{"workspace", "lab", "--gpu", "L4"}, "Workspace", "lab"},
      {{"volume", "w", "--size", "1Gi"}, "Volume", "w"},
      {{"secret", "hf", "--from-env-file", env}, "Secret", "hf"},
      {{"inferenceendpoint", "bot", "--model", "m", "--rpm", "0"}, "InferenceEndpoint", "bot"},
      {{"agentrun", "triage", "--agent", "researcher"}, "AgentRun", "triage"},
      {{"agentgroup", "g", "--agent", "researcher", "--max-active", "8"}, "AgentGroup", "g"},
  };
  for (const auto& r : rows) {
    std::vector<std::string> args{"create"};
    args.insert(args.end(), r.args.begin(), r.args.end());
    auto k = kelvo(args);
    EXPECT_EQ(k.exitCode, 0) << r.kind << ": " << k.err;
    std::string lower = r.kind;
    // The output uses the kind in lower case, so InferenceEndpoint gives "inferenceendpoint/bot
    // created". The cast to unsigned char is needed because tolower is undefined for negative
    // values.
    for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    EXPECT_EQ(k.out, lower + "/" + r.name + " created\n");
    EXPECT_TRUE(ours->get("kelvo.dev/v1", r.kind, "default", r.name)) << r.kind;
  }
  // A NAME=value line of the env file becomes one entry of stringData.
  EXPECT_EQ((*ours->get("kelvo.dev/v1", "Secret", "default", "hf"))["spec"]["stringData"]["HF_TOKEN"], "hf_fake");

  auto k = kelvo({"create", "-f", "-"}, "apiVersion: kelvo.dev/v1\nkind: Job\nmetadata:\n  name: piped\nspec: {}\n");
  EXPECT_EQ(k.exitCode, 0) << k.err;
  EXPECT_EQ(k.out, "job/piped created\n");
  auto refused = kelvo({"create", "agentrun", "r", "--session", "s"});
  // Exit code 2 is expected where the arguments are refused, as opposed to 1 for a manifest that
  // cannot be parsed. Nothing may have been stored by then.
  EXPECT_EQ(refused.exitCode, 2);
  EXPECT_FALSE(ours->get("kelvo.dev/v1", "AgentRun", "default", "r"));
}

// OpenSSH reads the pair kelvo writes, and kelvo adds a key ssh-keygen made.
TEST_F(Writes, CreateSSHKeyPairsThatOpenSSHReads) {
  std::string keygen = findWriteProgram("ssh-keygen");
  if (keygen.empty()) KELVO_PEER_MISSING("ssh-keygen is not installed");
  // The test does not create the keys directory, so kelvo has to.
  std::string key = work.path() + "/keys/id_ed25519";
  auto k = kelvo({"create", "sshkey", "laptop", "--generate", "--key-file", key});
  ASSERT_EQ(k.exitCode, 0) << k.err;
  EXPECT_EQ(k.out, "sshkey/laptop created\n");
  EXPECT_EQ(k.err, "Wrote the private key to " + key + " and the public key to " + key +
                       ".pub; keep the private key to yourself.\n");
  // SSH keys are looked up with an empty namespace, unlike the Jobs and Workspaces above.
  std::string authorized = (*ours->get("kelvo.dev/v1", "SSHKey", "", "laptop"))["spec"]["publicKey"];
  struct stat st {};
  ASSERT_EQ(::stat(key.c_str(), &st), 0);
  // The mask removes the file type bits that st_mode also holds. OpenSSH refuses a private key
  // that others can read, so the ssh-keygen call below depends on this mode too.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((key + ".pub").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  Process y(keygen, {.args = {"-y", "-f", key}, .env = baseEnv(home.path())});
  auto derived = y.wait();
  ASSERT_EQ(derived.exitCode, 0) << derived.err;
  // Compares one character past the key, so a longer key with the same beginning does not pass.
  // That character must be a space when ssh-keygen adds a comment, or the newline when the key
  // ends the line.
  EXPECT_EQ(derived.out.substr(0, authorized.size() + 1), authorized + (derived.out.size() > authorized.size() + 1 ? " " : "\n"));

  // The fingerprint OpenSSH prints is the SHA-256 of the key blob we sent.
  Process l(keygen, {.args = {"-l", "-E", "sha256", "-f", key + ".pub"}, .env = baseEnv(home.path())});
  auto fp = l.wait();
  ASSERT_EQ(fp.exitCode, 0) << fp.err;
  // Recomputes the fingerprint independently: the second word of the public key is decoded from
  // base64, hashed and encoded again without the "=" padding, which OpenSSH leaves out as well.
  Process py("/usr/bin/env", {.args = {"python3", "-c",
                                       "import sys,base64,hashlib;b=base64.b64decode(sys.argv[1].split()[1]);"
                                       "print(base64.b64encode(hashlib.sha256(b).digest()).decode().rstrip(\"=\"))",
                                       authorized},
                              .env = baseEnv(home.path())});
  auto want = py.wait();
  // env exits with a non-zero code when python3 is missing; the fingerprint comparison is then
  // left out.
  if (want.exitCode == 0) {
    // The last character dropped is the newline from print. The name before the key type is the
    // comment in the .pub file.
    EXPECT_EQ(fp.out, "256 SHA256:" + want.out.substr(0, want.out.size() - 1) + " laptop (ED25519)\n");
  }

  // A pair of ssh-keygen's own: its public file is added as it is, its
  // private file refused before anything is sent.
  std::string theirs = work.path() + "/theirs";
  // The empty -N passphrase keeps ssh-keygen from prompting, which would block the test.
  Process gen(keygen, {.args = {"-q", "-t", "ed25519", "-N", "", "-C", "ada@box", "-f", theirs},
                       .env = baseEnv(home.path())});
  ASSERT_EQ(gen.wait().exitCode, 0);
  auto added = kelvo({"create", "sshkey", "box", "--from-file", theirs + ".pub"});
  ASSERT_EQ(added.exitCode, 0) << added.err;
  std::ifstream in(theirs + ".pub");
  std::string line;
  std::getline(in, line);
  // The whole line is expected, comment included; getline has only taken off the newline.
  EXPECT_EQ((*ours->get("kelvo.dev/v1", "SSHKey", "", "box"))["spec"]["publicKey"], line);
  auto refused = kelvo({"create", "sshkey", "box2", "--from-file", theirs});
  EXPECT_EQ(refused.exitCode, 2);
  EXPECT_NE(refused.err.find("holds a private key, which never leaves your machine"), std::string::npos) << refused.err;
  EXPECT_FALSE(ours->get("kelvo.dev/v1", "SSHKey", "", "box2"));
}

TEST_F(Writes, ShownOnceKeysInvitationsAndInit) {
  // Stands in for the server's answer: the posted object comes back with a token in its status, so
  // the name printed below is the one kelvo sent.
  ours->route("POST", "/apis/kelvo.dev/v1/apikeys", [](const emulator::Request& r) -> std::optional<emulator::Reply> {
    json obj = json::parse(r.body);
    obj["status"] = {{"token", "kelvo_live_once"}};
    emulator::Reply reply;
    reply.status = 201;
    reply.body = obj.dump();
    return reply;
  });
  ours->route("POST", "/apis/kelvo.dev/v1/invites", [](const emulator::Request& r) -> std::optional<emulator::Reply> {
    // The request has email and role at its top level, while the reply nests them under spec.
    json in = json::parse(r.body);
    emulator::Reply reply;
    reply.status = 201;
    reply.body = json({{"spec", {{"email", in["email"]}, {"role", in["role"]}}},
                       {"status", {{"expirationTime", "2026-01-08T00:00:00Z"}}}})
                     .dump();
    return reply;
  });
  auto key = kelvo({"create", "apikey", "ci", "--scopes", "jobs:write"});
  ASSERT_EQ(key.exitCode, 0) << key.err;
  // The token is alone on standard output so that a script can capture it; the notice goes to
  // standard error.
  EXPECT_EQ(key.out, "kelvo_live_once\n");
  EXPECT_EQ(key.err, "apikey/ci created; its key is shown only once.\n");

  auto invite = kelvo({"create", "invite", "--email", "eve@example.com", "--role", "Viewer"});
  ASSERT_EQ(invite.exitCode, 0) << invite.err;
  EXPECT_EQ(invite.out, "Invited eve@example.com as Viewer; the link in their email works until 2026-01-08T00:00:00Z.\n");

  // The space in the directory name checks that init copes with such a path.
  std::string dir = work.path() + "/Fresh Start";
  std::filesystem::create_directories(dir);
  std::map<std::string, std::string> offline = baseEnv(home.path());
  // Started directly instead of through kelvo(), because it needs a working directory and an
  // environment without the server's address and key.
  Process init(kelvoBinary(), {.args = {"init", "app"}, .env = offline, .cwd = dir});
  auto r = init.wait();
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "Created app.py. Next: kelvo run app.py\n");
  std::ifstream app(dir + "/app.py");
  std::string first;
  std::getline(app, first);
  EXPECT_EQ(first, "import kelvo");
  Process again(kelvoBinary(), {.args = {"init", "app"}, .env = offline, .cwd = dir});
  // app.py exists by now, so the same command must be refused.
  EXPECT_EQ(again.wait().exitCode, 2);
}

// convert offline through the real binary; PyYAML reads what it writes and
// apply takes it.
TEST_F(Writes, ConvertLegacyFilesForApply) {
  // The stages make this a Pipeline, and the name Trainer has to come out as trainer to be usable
  // as an object name.
  std::string toml = work.write("legacy/trainer/kelvo.toml",
                                "name = \"Trainer\"\nimage = \"pytorch\"\nbudget = 3\n[requirements]\nmodel = \"llama-3-8b\"\n"
                                "[[stages]]\nid = \"prep\"\n[[stages]]\nid = \"train\"\ndepends_on = [\"prep\"]\n");
  // There is no name in this file, so the result takes that of its directory, eval.
  std::string jsonFile = work.write("legacy/eval/kelvo.json", R"({"image": "x", "gpu": "L4", "extra": 1})");
  std::map<std::string, std::string> offline = baseEnv(home.path());
  Process p(kelvoBinary(), {.args = {"convert", toml}, .env = offline});
  auto r = p.wait();
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.err, "");
  std::string yamlFile = work.write("out.yaml", r.out);
  Process py("/usr/bin/env", {.args = {"python3", "-c",
                                       "import yaml,sys; d=yaml.safe_load(open(sys.argv[1])); "
                                       "assert d[\"kind\"]==\"Pipeline\" and d[\"metadata\"][\"name\"]==\"trainer\", d",
                                       yamlFile},
                              .env = offline});
  auto parsed = py.wait();
  // 127 is what env returns when it cannot find python3, and only that is excused. A failed
  // assertion or a missing yaml module exits with another code and fails the test.
  if (parsed.exitCode != 127) {
    EXPECT_EQ(parsed.exitCode, 0) << parsed.err;
  }
  auto applied = kelvo({"apply", "-f", yamlFile});
  EXPECT_EQ(applied.exitCode, 0) << applied.err;
  EXPECT_EQ(applied.out, "pipeline/trainer created\n");

  Process q(kelvoBinary(), {.args = {"convert", jsonFile, "-o", "json"}, .env = offline});
  auto j = q.wait();
  ASSERT_EQ(j.exitCode, 0) << j.err;
  // An unknown field is a warning and not an error. It goes to standard error, so standard output
  // still parses as JSON.
  EXPECT_EQ(j.err, "warning: extra is not a known 0.x field and was dropped\n");
  EXPECT_EQ(json::parse(j.out)["metadata"]["name"], "eval");
  Process bad(kelvoBinary(), {.args = {"convert", work.write("legacy/job.txt", "x")}, .env = offline});
  EXPECT_EQ(bad.wait().exitCode, 2);
}

TEST_F(Writes, DeleteWaitsUntilTheFinalizersAreCleared) {
  // The finalizer is what keeps the object in place after the delete request, so --wait has
  // something to wait for.
  ASSERT_TRUE(ours->put({{"apiVersion", "kelvo.dev/v1"},
                         {"kind", "Job"},
                         {"metadata", {{"name", "x"}, {"namespace", "default"}, {"finalizers", {"kelvo.dev/cleanup"}}}},
                         {"spec", json::object()}}));
  // Not waited for yet: the delete has to be running while the test clears the finalizer.
  Process p(kelvoBinary(), {.args = {"delete", "job/x", "--wait"}, .env = env()});
  bool watching = false;
  // Polls for up to about ten seconds (1000 times 10 ms) until the journal shows a watch request.
  // Clearing the finalizer sooner could let the delete finish without ever having waited.
  for (int i = 0; i < 1000 && !watching; ++i) {
    for (auto& r : ours->journal()) watching = watching || r.queryValue("watch") == "true";
    if (!watching) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(watching);
  // The platform's controller finishes its clean-up and drops the finalizer.
  json held = *ours->get("kelvo.dev/v1", "Job", "default", "x");
  // The delete has only marked the object so far; it is still stored because of its finalizer.
  EXPECT_TRUE(held["metadata"].contains("deletionTimestamp"));
  auto k = kelvo({"patch", "job/x", "--type", "json", "--patch", R"([{"op":"remove","path":"/metadata/finalizers"}])"});
  EXPECT_EQ(k.exitCode, 0) << k.err;
  // Has to come after the patch, since the process does not end while the finalizer is there.
  auto r = p.wait();
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "job/x deleted\n");
  EXPECT_FALSE(ours->get("kelvo.dev/v1", "Job", "default", "x"));
  // Deleting an object that is gone is an error even with --wait; --ignore-not-found below turns
  // it into a silent success.
  auto gone = kelvo({"delete", "job/x", "--wait"});
  EXPECT_EQ(gone.exitCode, 1);
  auto quiet = kelvo({"delete", "job/x", "--ignore-not-found"});
  EXPECT_EQ(quiet.exitCode, 0);
  EXPECT_EQ(quiet.out, "");
}

}  // namespace
}  // namespace kelvo::testing
