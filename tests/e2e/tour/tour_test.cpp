// The tour of the product: one table that drives the main road of every
// command of the real kelvo binary, and of each of its subcommands, against
// one emulator of the whole platform (tests/platform/platform.h), in the
// order a user meets them. Rows build on earlier rows (the sign-in, the
// Sandbox, the Job that `run` made), so the table reads as a session at
// the terminal. The peers are the real ones: OpenSSH with a local sshd
// behind the emulator's gateway, kubectl, the MCP SDK's client, tar, bsdtar
// and zstd for the archives, and a scripted browser (a stand-in xdg-open
// that follows the links as a browser would).
//
// A row that breaks is reported under its name and the tour goes on, so one
// run shows every broken row. The emulator's lifecycles run on its own
// clock, which the tour moves on between rows until nothing waits on it:
// no row waits on real time for a Sandbox to start.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/clock.h"
#include "internal/json/nlohmann.h"
#include "tests/cmd/kelvo/process_support.h"
#include "tests/platform/emulator.h"
#include "tests/platform/loopback.h"
#include "tests/platform/platform.h"
#include "tests/support/support.h"

namespace kelvo::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::json;
using testsupport::slurp;

// The desktop's URL opener: notes each URL in $HOME/opened.log and follows
// it as a browser would (the console's sign-in page back to the loopback
// callback, a checkout page to its return page); a page that answers with
// an error is still opened.
constexpr std::string_view kBrowser = R"(#!/usr/bin/env python3
import os, ssl, sys, urllib.error, urllib.request
with open(os.path.join(os.environ["HOME"], "opened.log"), "a") as log:
    log.write(sys.argv[1] + "\n")
ctx = ssl.create_default_context(cafile=os.environ["SSL_CERT_FILE"])
try:
    with urllib.request.urlopen(sys.argv[1], context=ctx, timeout=60) as r:
        r.read()
except urllib.error.HTTPError:
    pass
)";

// OpenSSH reads the configuration of the account's home, not $HOME, and the
// tour's sshd lets in only the account that runs it.
constexpr std::string_view kSSH =
    "#!/bin/sh\nexec /usr/bin/ssh -F \"$HOME/.ssh/config\" -o User=\"$(id -un)\" \"$@\"\n";

// Written to the project as train.py. The `run` and `logs` rows look for exactly this printed
// line, so a change to the text has to be made in both. The flush hands the line on at once
// instead of leaving it in Python's buffer until the program ends.
constexpr std::string_view kTrain = "print('hello from the tour', flush=True)\n";

// The amount 5.00 is what three later rows build on. The diff row changes it to 6.00 in the local
// file alone, so the platform still holds 5.00 when the edit row's sed turns it into 7.00; the
// patch row then sets 8.00. Another starting amount here would leave both the replacement and the
// sed without a match.
constexpr std::string_view kJob = R"yaml(apiVersion: kelvo.dev/v1
kind: Job
metadata:
  name: train
spec:
  image: kelvo/pytorch
  command: [python3, -c, "print('applied')"]
  resources:
    gpu: {type: [L4], count: 1}
  maxCostUSD: "5.00"
)yaml";

// Its name, ci, is what the `create token` row refers to as sa/ci, so `create -f` of this manifest
// has to come first.
constexpr std::string_view kServiceAccount = R"yaml(apiVersion: kelvo.dev/v1
kind: ServiceAccount
metadata:
  name: ci
)yaml";

// Four documents go through a single apply. The two actions exist so that one can be approved and
// then reverted (grow) and the other rejected (shrink), while aws-main is there for the onboarding
// row. The apply row checks just the line for the Pool; a document that failed to arrive shows up
// in the later row that names it.
constexpr std::string_view kCapacity = R"yaml(apiVersion: kelvo.dev/v1
kind: Pool
metadata:
  name: lab
spec: {}
---
apiVersion: kelvo.dev/v1
kind: PoolAction
metadata:
  name: grow
spec:
  pool: lab
---
apiVersion: kelvo.dev/v1
kind: PoolAction
metadata:
  name: shrink
spec:
  pool: lab
---
apiVersion: kelvo.dev/v1
kind: CloudAccount
metadata:
  name: aws-main
spec:
  provider: AWS
)yaml";

// The older TOML form of a project, which the convert row expects to come out as a manifest of
// kind Job.
constexpr std::string_view kLegacy =
    "name = \"Trainer\"\nimage = \"pytorch\"\nbudget = 3\ngpu = \"L4\"\n";

// The shell's `command -v` takes a bare name as well as an absolute path such as /usr/sbin/sshd,
// and its exit status 0 means found. The tool goes into the line unquoted, so it has to be a plain
// word.
bool have(const std::string& tool) { return std::system(("command -v " + tool + " >/dev/null 2>&1").c_str()) == 0; }

// Declared ahead because the two types need each other: the callbacks of Row take a Tour, and
// Tour::kelvo reads a Row. A reference in a callback's signature is content with the incomplete
// type.
struct Tour;

// One step of the tour. By default it runs kelvo with args (words in
// braces are filled with what earlier rows captured) in the project
// directory; `run` replaces that with a program of the row's own.
struct Row {
  // The rows are written with designated initializers, which C++ accepts only in the order of
  // declaration. Moving a field here therefore breaks the table, while a field with a default may
  // be left out of a row.
  std::string name;
  // Filled just before the program starts, so a word may use what any earlier row captured. JSON
  // in a word passes through untouched, since its braces do not spell the name of a variable.
  std::vector<std::string> args;
  // The exit code the row must end with. A program that dies by a signal breaks the row whatever
  // stands here.
  int exit = 0;
  // Fragments that standard output and standard error must hold.
  std::string out;
  // A fragment left empty asks nothing of its stream, because an empty string is found at the
  // start of any text. Both fragments are filled like the arguments.
  std::string err;
  // Given to kelvo as it stands, without filling. Like env, it is read by Tour::kelvo alone, so a
  // row with its own `run` gets neither unless that function passes them on.
  std::string in;
  // Laid over the tour's environment, so a row can replace a variable of it. The values are
  // filled, as in {home}/codex.
  std::map<std::string, std::string> env;
  // A pattern over both streams whose first group is kept under `as`.
  std::string capture;
  // The key in Tour::vars. A second capture under the same key replaces the first, and later rows
  // see the new value.
  std::string as;
  // Called ahead of the row's timer, so its work does not count in the time reported for the row.
  std::function<void(Tour&)> before;
  // Whatever this returns goes through the same checks of exit code, fragments and capture as a
  // plain kelvo run. A function that drives several programs therefore merges their output into
  // one result.
  std::function<ProcessResult(Tour&, const Row&)> run;
  // After the run: empty, or what is wrong.
  std::function<std::string(Tour&)> check;
};

// What the rows share from setup to the end. C++ destroys members in reverse order, so the
// directories, declared first, outlive the server and the processes that work in them, and the
// background command, declared last, goes first.
struct Tour {
  TempDir home, bin, project, site, sshdDir, scratch;
  // Shared with the server, which is started on this same clock; settle() advances it.
  std::shared_ptr<FakeClock> clock;
  // Null until startPlatform has run. env(), settle() and phaseOf() use it without asking, so they
  // must not be called earlier.
  std::unique_ptr<emulator::Server> server;
  std::unique_ptr<Process> sshd, http;
  // What fill() puts in for words in braces. Setup adds sshd, url and home; the rows add job, long
  // and request as they capture them.
  std::map<std::string, std::string> vars;
  // The sshd's public host key, type and key without the trailing comment, as handed to the
  // platform.
  std::string hostKey;
  int httpPort = 0;
  // The background command of the attach row.
  std::unique_ptr<Process> held;

  // Needs the running server for its CA file, through which the programs can verify the emulator's
  // TLS certificate. The bus address names a path in the temporary home where the tour puts no
  // socket, which keeps the rows off the session bus of whoever runs the test.
  std::map<std::string, std::string> env() const {
    return baseEnv(home.path(), bin.path(),
                   {{"SSL_CERT_FILE", server->caFile()},
                    {"XDG_RUNTIME_DIR", home.path()},
                    {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + home.path() + "/no-bus"}});
  }

  // Replaces each {key} wherever it occurs. With job set to run-ab12, "job/{job}" finds the five
  // characters of {job} at position 4 and becomes "job/run-ab12". The search starts from the
  // beginning after each replacement, so a value that held its own placeholder would keep the loop
  // going for good.
  std::string fill(std::string text) const {
    for (const auto& [k, v] : vars) {
      for (std::size_t at; (at = text.find("{" + k + "}")) != std::string::npos;) text.replace(at, k.size() + 2, v);
    }
    // A placeholder without a variable stays in the text as written. If a capture failed, later
    // rows therefore run with the literal {job}, and their failure shows it.
    return text;
  }

  // kelvo with the row's arguments, at most two minutes.
  ProcessResult kelvo(const Row& row) {
    // timeout passes on the exit code of kelvo. After 120 seconds it sends a TERM, and a KILL five
    // seconds later if that was not enough. A run cut short by the TERM yields 124, which matches
    // no row's expected code, so a hang breaks its row and the tour goes on.
    Process::Options o;
    o.args = {"-k", "5", "120", kelvoBinary()};
    for (const auto& a : row.args) o.args.push_back(fill(a));
    o.env = env();
    // Comes after the tour's own environment so that the row's values win.
    for (const auto& [k, v] : row.env) o.env[k] = fill(v);
    o.cwd = project.path();
    o.stdinData = row.in;
    Process p("/usr/bin/timeout", o);
    return p.wait();
  }

  // A command line through the shell with the tour's PATH (kelvo, ssh and
  // the browser first), at most two minutes.
  ProcessResult sh(const std::string& line, const std::map<std::string, std::string>& extra = {}) {
    // Neither the line nor the extra variables are filled here; a caller that uses placeholders
    // fills them first, as viaBrowser does. The exit code is that of the shell, which is that of
    // the last command it ran.
    Process::Options o;
    o.args = {"-k", "5", "120", "/bin/sh", "-c", line};
    o.env = env();
    for (const auto& [k, v] : extra) o.env[k] = v;
    o.cwd = project.path();
    Process p("/usr/bin/timeout", o);
    return p.wait();
  }

  // Moves the emulator's clock on until no life waits on it, so the
  // Sandboxes and Workspaces of the last row have reached their phase.
  void settle() {
    // Gives up after 200 steps of 200 ms, 40 seconds on the emulator's clock, and says nothing
    // about it. A Sandbox still short of its phase by then is reported by the row's check. The
    // return comes before the advance, so the clock stands still when nothing is pending.
    for (int i = 0; i < 200; ++i) {
      server->settle();
      if (clock->pending() == 0) return;
      clock->advance(200ms);
    }
  }

  // Looks in the project named default. An object that is missing, has no status yet or has no
  // phase gives an empty string, so callers can poll before it exists. The test for an object
  // matters because value() throws on any other kind of JSON.
  std::string phaseOf(const std::string& kind, const std::string& name) const {
    auto o = server->get("kelvo.dev/v1", kind, "default", name);
    if (!o || !(*o)["status"].is_object()) return "";
    return (*o)["status"].value("phase", "");
  }
};

// A negative descriptor means the connection failed. A successful probe is closed at once, as the
// connection itself is the answer.
bool accepts(int port) {
  int fd = emulator::connectLoopback(port);
  if (fd >= 0) ::close(fd);
  return fd >= 0;
}

// A started process does not listen at once, so setup polls its port for at most 30 seconds of
// real time; the emulator's clock has no part in this.
bool waitAccepting(int port) {
  return testsupport::waitUntil([&] { return accepts(port); }, 30s);
}

// The rows, in the order a user meets the commands.
std::vector<Row> tourRows() {
  // Builds a check that compares a whole file of the project, line ends included. The strings are
  // captured by value, because the rows outlive this function.
  auto file = [](std::string path, std::string want) {
    return [path = std::move(path), want = std::move(want)](Tour& t) -> std::string {
      std::string got = slurp(t.project / path);
      return got == want ? "" : path + " holds \"" + got + "\", not \"" + want + "\"";
    };
  };
  // Builds a check on the phase the emulator holds. It relies on the main loop having called
  // settle() before the checks, without which a Sandbox just created could still be starting.
  auto phase = [](std::string kind, std::string name, std::string want) {
    return [kind = std::move(kind), name = std::move(name), want = std::move(want)](Tour& t) -> std::string {
      std::string got = t.phaseOf(kind, name);
      return got == want ? "" : kind + " " + name + " is \"" + got + "\", not " + want;
    };
  };
  // kelvo starts the browser and leaves it to itself, in its own process
  // group: the row ends once the browser has noted url, so that the end of
  // the row does not end the browser first.
  auto viaBrowser = [](std::string url) {
    // Arguments are filled first and quoted afterwards, so a captured value stays a single shell
    // word. The row's env and stdin are not passed on.
    return [url = std::move(url)](Tour& t, const Row& row) {
      std::string line = "kelvo";
      for (const auto& a : row.args) line += " " + testsupport::shellQuote(t.fill(a));
      // With && a failing kelvo ends the line at once with its own exit code instead of waiting
      // for a URL that will not come. The wait itself is bounded by the two minutes of sh(). The
      // log grows over the whole tour, so the URL looked for should be one that no earlier row has
      // opened.
      line += " && until grep -qF " + testsupport::shellQuote(t.fill(url)) +
              " \"$HOME/opened.log\" 2>/dev/null; do sleep 0.05; done";
      return t.sh(line);
    };
  };
  // Order is part of the table. The `run` row captures {job} for logs, billing usage and open, and
  // the detached run captures {long} for suspend, resume and cancel. The top-up row expects
  // exactly $20.00 available, so it stands before the redeemed $25.00. Logout comes near the end
  // because the row after it expects whoami to fail.
  return {
      // Sign-in and the contexts file.
      {.name = "version", .args = {"version"}, .out = "kelvo "},
      {.name = "help", .args = {"help", "run"}, .out = "Usage:\n  kelvo run [flags]"},
      {.name = "login through the browser",
       .args = {"login", "--api-url", "{url}"},
       .err = "Logged in to org Acme (context acme)"},
      {.name = "whoami", .args = {"whoami"}, .out = "Principal:  User alice"},
      {.name = "config current-context", .args = {"config", "current-context"}, .out = "acme\n"},
      {.name = "config get-contexts", .args = {"config", "get-contexts"}, .out = "acme   acme   default"},
      {.name = "config set-context", .args = {"config", "set-context", "--project", "default"},
       .out = "Context \"acme\" modified."},
      {.name = "config use-context", .args = {"config", "use-context", "acme"}, .out = "Switched to context \"acme\"."},
      {.name = "config view", .args = {"config", "view"}, .out = "current-context: acme"},
      {.name = "auth token", .args = {"auth", "token"}, .out = "\"kind\":\"ExecCredential\""},
      {.name = "auth can-i", .args = {"auth", "can-i", "create", "jobs"}, .out = "yes\n"},
      {.name = "kubectl through auth token",
       .out = "\"kind\":\"JobList\"",
       .run = [](Tour& t, const Row&) {
         // The contexts file doubles as the kubeconfig, so this row needs the sign-in done before
         // it. With --raw, kubectl prints the server's answer unformatted, which is why the
         // fragment is compact JSON without spaces.
         return t.sh("kubectl --kubeconfig \"$HOME/.kelvo/config\" get --raw /apis/kelvo.dev/v1/namespaces/default/jobs");
       }},
      {.name = "api-resources", .args = {"api-resources"}, .out = "sandboxes"},

      // Reading, and the generic writes.
      {.name = "get gpus", .args = {"get", "gpus", "--gpu", "L4", "--region", "us"}, .out = "local-l4"},
      {.name = "explain", .args = {"explain", "job.spec"}, .out = "FIELD: spec <JobSpec>"},
      {.name = "apply", .args = {"apply", "-f", "job.yaml"}, .out = "job/train created"},
      {.name = "get", .args = {"get", "jobs"}, .out = "train"},
      // The applied Job runs for real: edits wait until it has ended, or the
      // platform's own change between edit's read and its write conflicts.
      {.name = "wait", .args = {"wait", "job/train", "--for=jsonpath={.status.phase}=Succeeded", "--timeout", "60s"},
       .out = "condition met"},
      {.name = "describe", .args = {"describe", "job/train"}, .out = "Events:"},
      {.name = "events", .args = {"events", "--for", "job/train"}, .out = "Job train is"},
      {.name = "diff",
       .args = {"diff", "-f", "job.yaml"},
       .exit = 1,
       .out = "+  maxCostUSD: \"6.00\"",
       .before = [](Tour& t) {
         std::string m(kJob);
         // Swaps the four characters of 5.00 in a copy. The amount must be present in kJob, as
         // replace() throws when find() returns npos. The file keeps 6.00 from here on, and no
         // later row reads it. The row expects exit code 1, which diff gives when it has found a
         // difference.
         m.replace(m.find("5.00"), 4, "6.00");
         t.project.write("job.yaml", m);
       }},
      {.name = "edit",
       .args = {"edit", "job/train"},
       .out = "job/train edited",
       .env = {{"EDITOR", "sed -i s/5.00/7.00/"}}},
      {.name = "patch", .args = {"patch", "job/train", "--patch", R"({"spec":{"maxCostUSD":"8.00"}})"},
       .out = "job/train patched"},
      {.name = "label", .args = {"label", "job/train", "team=nlp"}, .out = "job/train labeled"},
      {.name = "annotate", .args = {"annotate", "job/train", "note=tour"}, .out = "job/train annotated"},
      {.name = "delete", .args = {"delete", "job/train"}, .out = "job/train deleted"},

      // Every generator of create, and create from a manifest.
      {.name = "create sandbox", .args = {"create", "sandbox", "dev", "--cpu", "2", "--memory", "4Gi"},
       .out = "sandbox/dev created", .check = phase("Sandbox", "dev", "Running")},
      {.name = "create workspace", .args = {"create", "workspace", "lab", "--gpu", "L4"},
       .out = "workspace/lab created", .check = phase("Workspace", "lab", "Running")},
      {.name = "create volume", .args = {"create", "volume", "weights", "--size", "1Gi"},
       .out = "volume/weights created"},
      {.name = "create secret", .args = {"create", "secret", "hf", "--from-literal", "HF_TOKEN=hf_tour"},
       .out = "secret/hf created"},
      {.name = "create budget",
       .args = {"create", "budget", "research", "--limit", "2000", "--period", "Monthly", "--scope-project", "default"},
       .out = "budget/research created"},
      {.name = "create apikey", .args = {"create", "apikey", "ci", "--scopes", "jobs:write", "--expires", "720h"},
       .out = "kelvo_", .err = "its key is shown only once"},
      {.name = "create -f", .args = {"create", "-f", "sa.yaml"}, .out = "serviceaccount/ci created"},
      {.name = "create token", .args = {"create", "token", "sa/ci", "--duration", "720h", "--scope", "jobs:write"},
       .out = "kelvo_"},
      {.name = "create invite", .args = {"create", "invite", "--email", "ada@example.com", "--role", "Admin"},
       .out = "Invited ada@example.com as Admin"},
      {.name = "create sshkey", .args = {"create", "sshkey", "--generate"}, .out = "created",
       .err = "Wrote the private key to"},
      {.name = "create enrollmenttoken", .args = {"create", "enrollmenttoken", "--pool", "lab", "--ttl", "2h"},
       .out = "--token etok_"},
      {.name = "create inferenceendpoint",
       .args = {"create", "inferenceendpoint", "bot", "--model", "kelvo/gpt-oss-20b", "--rpm", "120", "--max-cost", "5"},
       .out = "inferenceendpoint/bot created"},
      {.name = "create agentgroup",
       .args = {"create", "agentgroup", "triage", "--agent", "researcher", "--max-active", "8", "--max-cost", "30"},
       .out = "agentgroup/triage created"},
      {.name = "create agentrun",
       .args = {"create", "agentrun", "triage", "--agent", "researcher", "--prompt", "Summarize the open issues"},
       .out = "agentrun/triage created"},

      // Work: Jobs, commands in a Sandbox, files, terminals and SSH.
      {.name = "run",
       .args = {"run", "--gpu", "L4", "--", "python3", "train.py"},
       .out = "hello from the tour\n",
       .err = "Succeeded in",
       .capture = "job/(run-[a-z0-9]+) created",
       .as = "job"},
      {.name = "logs", .args = {"logs", "job/{job}"}, .out = "hello from the tour\n"},
      {.name = "top", .args = {"top", "sandboxes"}, .out = "dev"},
      {.name = "exec", .args = {"exec", "sb/dev", "--", "sh", "-c", "echo from exec"}, .out = "from exec\n"},
      {.name = "attach",
       .exit = 0,
       .out = "got tour",
       .before = [](Tour& t) {
         // A command that waits for a line, run by exec in the background;
         // attach joins it and sends the line.
         Process::Options o;
         // This is the second command run in the Sandbox, after the exec row, hence the process
         // sb-dev-2 awaited below and the `--process 2` of attach. Another exec placed ahead of
         // this row would shift both numbers.
         o.args = {"exec", "-i", "sb/dev", "--", "sh", "-c", "read line; echo got $line"};
         o.env = t.env();
         o.cwd = t.project.path();
         // Holds the input open without sending anything. At an end of input, `read` would return
         // and the command would be over before attach could join it.
         o.keepStdinOpen = true;
         // Kept in the Tour because it has to outlive this callback. The result of the wait below
         // is dropped on purpose: if the process does not get to Running, the attach row itself
         // breaks and shows why.
         t.held = std::make_unique<Process>(kelvoBinary(), o);
         (void)testsupport::waitUntil([&] { return t.phaseOf("Process", "sb-dev-2") == "Running"; }, 60s);
       },
       .run = [](Tour& t, const Row&) {
         // The table's row has no arguments of its own, so a local Row carries them through
         // Tour::kelvo and its time limit. The line "tour" on stdin is what the waiting command
         // echoes back as "got tour".
         Row r{.args = {"attach", "sb/dev", "--process", "2", "-i"}, .in = "tour\n"};
         auto result = t.kelvo(r);
         // The background command is released once attach has its result, so it does not linger
         // into the rows that follow.
         t.held.reset();
         return result;
       }},
      {.name = "port-forward",
       .exit = 130,
       .out = "the tour's page",
       .run = [](Tour& t, const Row&) {
         // Picks a free port so that the row does not collide with something already listening.
         // Port 80 on the Sandbox's side is mapped by startPlatform to the local page server.
         int local = emulator::freeLoopbackPort();
         Process::Options o;
         o.args = {"port-forward", "sb/dev", std::to_string(local) + ":80"};
         o.env = t.env();
         o.cwd = t.project.path();
         o.keepStdinOpen = true;
         Process pf(kelvoBinary(), o);
         ProcessResult page;
         // Asks for the page only after kelvo has announced the forwarding, as an earlier
         // connection could be refused. If the announcement does not come, page stays empty and
         // the row breaks on the missing text.
         if (pf.waitForOut("Forwarding from 127.0.0.1:" + std::to_string(local) + " -> 80\n")) {
           page = t.sh("curl -sS --noproxy '*' http://127.0.0.1:" + std::to_string(local) + "/");
         }
         // Port-forward runs until it is interrupted, so the signal is sent whether or not the
         // page arrived; otherwise wait() would have nothing to end it. The row expects 130, the
         // usual 128 plus 2 for SIGINT.
         pf.signal(SIGINT);
         auto r = pf.wait();
         // Adds the output of curl to that of kelvo, so the row's ordinary fragment can look for
         // the page's text.
         r.out += page.out;
         r.err += page.err;
         return r;
       }},
      {.name = "cp to the Sandbox", .args = {"cp", "data", "sb/dev:/workspace/data"}, .err = "1 files"},
      {.name = "cp from the Sandbox", .args = {"cp", "sb/dev:/workspace/data/config.txt", "back.txt"},
       .check = file("back.txt", "lr=0.1\n")},
      {.name = "shell", .args = {"shell", "sandbox/dev", "--", "sh", "-c", "echo in the shell"},
       .out = "in the shell\n"},
      {.name = "patch a Workspace to serve SSH",
       .args = {"patch", "workspace/lab", "--patch", R"({"spec":{"tools":["SSH"]}})"},
       .out = "workspace/lab patched"},
      {.name = "ssh", .args = {"ssh", "workspace/lab", "--", "echo over ssh; exit 3"}, .exit = 3,
       .out = "over ssh\n"},
      {.name = "plain OpenSSH through kelvo's block",
       .out = "plain ssh\n",
       .run = [](Tour& t, const Row&) { return t.sh("ssh lab.default.acme.kelvo 'echo plain ssh'"); }},
      {.name = "stop", .args = {"stop", "sb/dev"}, .out = "sandbox/dev stopped",
       .check = phase("Sandbox", "dev", "Stopped")},
      {.name = "start", .args = {"start", "sb/dev"}, .out = "sandbox/dev started",
       .check = phase("Sandbox", "dev", "Running")},
      {.name = "run detached", .args = {"run", "-d", "--", "sleep", "60"}, .err = "kelvo logs -f job/",
       .capture = "job/(run-[a-z0-9]+) created", .as = "long"},
      {.name = "suspend", .args = {"suspend", "job/{long}"}, .out = "job/{long} suspended"},
      {.name = "resume", .args = {"resume", "job/{long}"}, .out = "job/{long} resumed"},
      {.name = "cancel", .args = {"cancel", "job/{long}"}, .out = "job/{long} canceled"},
      {.name = "request", .args = {"request", "restart", "workspace/lab"}, .out = "workspace/lab restart requested"},
      {.name = "rollout restart", .args = {"rollout", "restart", "workspace/lab"},
       .out = "workspace/lab restart requested"},

      // A Volume's files.
      {.name = "volume put --extract of a tar", .args = {"volume", "put", "weights", "a.tar", "/t", "--extract"},
       .out = "volume/weights revision 1 (2 files"},
      {.name = "volume put --extract of a zip", .args = {"volume", "put", "weights", "a.zip", "/z", "--extract"},
       .out = "volume/weights revision 2 (4 files"},
      {.name = "volume put --extract of a tar.zst",
       .args = {"volume", "put", "weights", "a.tar.zst", "/s", "--extract"}, .out = "volume/weights revision 3 (6 files"},
      {.name = "volume put", .args = {"volume", "put", "weights", "train.py"}, .out = "volume/weights revision 4 (7 files"},
      {.name = "volume ls", .args = {"vol", "ls", "weights", "/s/x"}, .out = "a.txt"},
      {.name = "volume get", .args = {"volume", "get", "weights", "/z/x/a.txt", "got.txt"},
       .check = file("got.txt", "member a\n")},
      {.name = "volume rm", .args = {"volume", "rm", "weights", "/z"}, .out = "volume/weights revision 5 (5 files"},
      {.name = "volume clear", .args = {"volume", "clear", "weights"}, .out = "volume/weights cleared (revision 6)"},

      // Agents and models.
      {.name = "mcp through the SDK client",
       .out = "whoami: {",
       .run = [](Tour& t, const Row&) {
         // Node resolves the SDK from the node_modules beside the client script, which is the
         // directory SetUp checks for it.
         std::string peer = sourceDir() + "/tests/peers/mcp";
         // The client gets the path of the binary in KELVO_BIN and its calls as words, a name
         // alone or a name=JSON pair. The single quotes keep the JSON together as one shell word.
         return t.sh("node " + testsupport::shellQuote(peer + "/tour_client.mjs") +
                         " whoami 'get={\"kind\":\"Sandbox\",\"name\":\"dev\",\"project\":\"default\"}'",
                     {{"KELVO_BIN", kelvoBinary()}});
       }},
      {.name = "mcp install", .args = {"mcp", "install", "codex"}, .out = "\"status\":\"added\"",
       .env = {{"CODEX_HOME", "{home}/codex"}}},
      {.name = "agentrun send", .args = {"agentrun", "send", "triage", "Also the closed ones"},
       .out = "message 1 sent to agentrun/triage"},
      {.name = "agentrun answer", .args = {"agentrun", "answer", "triage"}, .out = "Three issues are open.",
       .before = [](Tour& t) {
         // What the run's agent answered, as the platform keeps it.
         (void)t.server->update("kelvo.dev/v1", "AgentRun", "default", "triage", [](json& o) {
           // Set directly on the stored object rather than through a command. If the update fails,
           // its dropped result goes unnoticed here, and the row then breaks on the missing
           // answer.
           o["status"]["answer"] = "Three issues are open.\n";
         });
       }},
      {.name = "agentrun steps", .args = {"agentrun", "steps", "triage"}, .out = "STEP"},
      {.name = "agentrun team", .args = {"agentrun", "team", "triage"}, .out = "Team progress"},
      {.name = "agentrun retry-task", .args = {"agentrun", "retry-task", "triage", "t1"},
       .out = "Retry request saved for t1"},
      {.name = "agentrun redirect-task",
       .args = {"agentrun", "redirect-task", "triage", "t1", "--instruction", "Look at the labels"},
       .out = "Redirect request saved for t1"},
      {.name = "agentrun cancel-task", .args = {"agentrun", "cancel-task", "triage", "t1"},
       .out = "Cancel request saved for t1"},
      {.name = "inference models", .args = {"inference", "models"}, .out = "kelvo/tirro"},
      {.name = "inference chat", .args = {"inference", "chat", "--model", "kelvo/tirro", "What is the capital of France?"},
       .out = "Paris", .capture = "request ([a-z0-9_]+) ", .as = "request"},
      {.name = "inference receipt", .args = {"inference", "receipt", "{request}"}, .out = "{request}"},

      // Money and capacity.
      {.name = "billing", .args = {"billing"}, .out = "Available"},
      {.name = "billing top-up through the browser's checkout", .args = {"billing", "top-up", "20"},
       .out = "added $20.00. Available $20.00."},
      {.name = "billing receipts", .args = {"billing", "receipts"}, .out = "Checkout   $20.00   Succeeded"},
      {.name = "billing redeem", .args = {"billing", "redeem", "LAUNCH-25"}, .out = "$25.00"},
      {.name = "billing auto-recharge", .args = {"billing", "auto-recharge", "--threshold", "10", "--amount", "50"},
       .out = "Auto-recharge on"},
      {.name = "billing portal", .args = {"billing", "portal"}, .out = "Opening ", .run = viaBrowser("/pay/portal")},
      {.name = "billing deal", .args = {"billing", "deal"}, .out = "INCEPTION"},
      {.name = "billing usage", .args = {"billing", "usage"}, .out = "job/{job}"},
      {.name = "get usage", .args = {"get", "usage"}, .out = "ComputeSeconds"},
      {.name = "get transactions", .args = {"get", "transactions"}, .out = "TopUp   $20.00"},
      {.name = "apply of a pool and a cloud account", .args = {"apply", "-f", "capacity.yaml"},
       .out = "pool/lab created"},
      {.name = "pool utilization", .args = {"pool", "utilization", "lab"}, .out = "GPU utilization"},
      {.name = "pool forecast", .args = {"pool", "forecast", "lab"}, .out = "Peak demand"},
      {.name = "pool recommendations", .args = {"pool", "recommendations", "lab"}, .exit = 0},
      {.name = "pool pause", .args = {"pool", "pause", "lab"}, .out = "paused"},
      {.name = "pool resume", .args = {"pool", "resume", "lab"}, .out = "resumed"},
      {.name = "pool approve", .args = {"pool", "approve", "grow"}, .out = "poolaction/grow approved"},
      {.name = "pool reject", .args = {"pool", "reject", "shrink"}, .out = "poolaction/shrink rejected"},
      {.name = "pool revert", .args = {"pool", "revert", "grow"}, .out = "poolaction/grow revert requested"},
      {.name = "cloud connect",
       .args = {"cloud", "connect", "lambda", "my-lambda", "--credit-limit", "500", "--key-env", "LAMBDA_API_KEY",
                "--ssh-key", "my-key"},
       .out = "cloudaccount/my-lambda connected",
       .env = {{"LAMBDA_API_KEY", "lambda-tour-key"}}},
      {.name = "cloud inventory", .args = {"cloud", "inventory", "my-lambda"}, .out = "REGION"},
      {.name = "cloud onboarding", .args = {"cloud", "onboarding", "aws-main"}, .out = "stack"},

      // Odds and ends: secrets, scaffolds, legacy files, the console, shells.
      {.name = "secret create", .args = {"secret", "create", "app-env", "--from-literal", "MODE=tour"},
       .out = "secret/app-env created"},
      {.name = "init", .args = {"init", "sandbox"}, .out = "Created"},
      {.name = "convert", .args = {"convert", "kelvo.toml"}, .out = "kind: Job"},
      {.name = "open", .args = {"open", "job/{job}"}, .err = "Opened job/{job} in the browser.",
       .run = viaBrowser("/Acme/default/jobs/{job}")},
      {.name = "completion bash", .args = {"completion", "bash"}, .out = "# bash completion for kelvo"},
      {.name = "completion zsh", .args = {"completion", "zsh"}, .out = "#compdef kelvo"},
      {.name = "completion fish", .args = {"completion", "fish"}, .out = "complete -c kelvo"},
      {.name = "completion powershell", .args = {"completion", "powershell"}, .out = "Register-ArgumentCompleter"},
      {.name = "logout", .args = {"logout"}, .err = "Logged out of context acme"},
      {.name = "whoami after logout", .args = {"whoami"}, .exit = 1, .err = "not logged in"},
  };
}

// Builds the world the rows run in: the sshd and the page server first, then the platform that
// points at both, then the project directory. The single test walks the table over this one Tour,
// so the rows share all state and cannot be run separately.
class TourTest : public ::testing::Test {
 protected:
  Tour t;

  void SetUp() override {
    // Asks for the outside programs before anything is started, so that a missing one is named
    // here instead of surfacing as a puzzling failure in some row.
    for (const char* tool : {"/usr/sbin/sshd", "ssh-keygen", "python3", "kubectl", "node", "curl", "bsdtar", "zstd"}) {
      if (!have(tool)) KELVO_PEER_MISSING(tool << " is not installed");
    }
    if (!fs::exists(sourceDir() + "/tests/peers/mcp/node_modules/@modelcontextprotocol/sdk/package.json")) {
      KELVO_PEER_MISSING("the MCP TypeScript SDK is not installed (scripts/setup runs npm ci in tests/peers/mcp)");
    }
    // A failed ASSERT in a helper returns from that helper alone. The wrapper is what stops SetUp
    // too, so that the platform is not started on an sshd that did not come up.
    ASSERT_NO_FATAL_FAILURE(startSSHD());
    ASSERT_NO_FATAL_FAILURE(startSite());
    ASSERT_NO_FATAL_FAILURE(startPlatform());
    ASSERT_NO_FATAL_FAILURE(writeProject());
  }
  // GoogleTest calls this even when SetUp failed, so the server may not exist yet. The background
  // command goes before the server it talks to.
  void TearDown() override {
    t.held.reset();
    if (t.server) t.server->stop();
  }

  // Leaves two results for startPlatform: the address under vars["sshd"] and the host key.
  void startSSHD() {
    const std::string r = t.sshdDir.path();
    ASSERT_EQ(testsupport::runShell("ssh-keygen -q -t ed25519 -N '' -C host -f " + r + "/hostkey").status, 0);
    t.hostKey = slurp(r + "/hostkey.pub");
    // Cuts the line at its last space. "ssh-ed25519 KEY host" becomes "ssh-ed25519 KEY", and the
    // line end goes with the comment. This works because the key is made with the one-word comment
    // `host`; a comment with a space in it would leave a part behind.
    t.hostKey = t.hostKey.substr(0, t.hostKey.rfind(' '));
    // Starts empty, and the platform is given the same path as its file of authorized keys. Mode
    // 0600 matters because sshd by default refuses such a file when others can write to it.
    t.sshdDir.write("authorized_keys", "", 0600);
    std::error_code ignored;
    // An sshd run by root wants this directory for its privilege separation. Other accounts
    // usually may not create it, so the error is ignored, and an sshd that does not start is
    // caught by the wait on its port.
    fs::create_directories("/run/sshd", ignored);
    int port = emulator::freeLoopbackPort();
    std::string cfg = t.sshdDir.write("sshd_config", sshdConfig(r, port));
    // -D keeps sshd in the foreground, so the Process held here is the server itself and not a
    // parent that has already exited; -e sends its log to stderr. The absolute path is needed
    // because sshd executes itself again for connections.
    t.sshd = std::make_unique<Process>("/usr/sbin/sshd",
                                       Process::Options{.args = {"-D", "-e", "-f", cfg}, .env = baseEnv(r)});
    ASSERT_TRUE(waitAccepting(port)) << "sshd did not start";
    t.vars["sshd"] = "127.0.0.1:" + std::to_string(port);
  }

  // The page a port of the Sandbox serves, behind port-forward.
  void startSite() {
    // http.server answers a request for / with index.html, so the port-forward row needs no file
    // name in its URL.
    t.site.write("index.html", "the tour's page\n");
    // Kept in the Tour because startPlatform maps the Sandbox's port 80 to it.
    t.httpPort = emulator::freeLoopbackPort();
    t.http = std::make_unique<Process>(
        "/usr/bin/python3", Process::Options{.args = {"-m", "http.server", "--bind", "127.0.0.1",
                                                      std::to_string(t.httpPort), "--directory", t.site.path()},
                                             .env = baseEnv(t.site.path()),
                                             .keepStdinOpen = true});
    ASSERT_TRUE(waitAccepting(t.httpPort)) << "the page's server did not start";
  }

  // Has to follow startSSHD and startSite, whose address, host key and port it copies into the
  // platform's options.
  void startPlatform() {
    // Begins at the real time, cut to whole seconds, because kelvo and the other peers are
    // separate processes that read the real clock. From there on the emulator's time moves when
    // settle() advances it, so the two drift apart somewhat during the tour.
    auto now = std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
    t.clock = std::make_shared<FakeClock>(now);
    emulator::Options o;
    o.tls = true;
    // The user alice is the principal the whoami row expects to see after the sign-in.
    o.tokens = {{"k-tour", "alice"}};
    o.clock = t.clock;
    auto s = emulator::Server::start(o);
    ASSERT_TRUE(s) << s.error().what();
    t.server = std::move(*s);
    emulator::PlatformOptions p;
    // Jobs and Sandbox commands run as real programs, which is how the output of train.py and of
    // the exec rows comes about.
    p.runJobs = true;
    p.runProcesses = true;
    p.jobScratchRoot = t.scratch.path();
    // A connection to port 80 of a Sandbox ends at the local page server, so nothing has to listen
    // on a privileged port.
    p.processes.ports = {{80, t.httpPort}};
    p.ssh.bridge = t.vars["sshd"];
    p.ssh.authorizedKeys = t.sshdDir / "authorized_keys";
    p.ssh.hostKey = t.hostKey;
    emulator::installPlatform(*t.server, p);
    // Known only once the server is up. The login row passes it as --api-url.
    t.vars["url"] = t.server->baseURL();
    t.vars["home"] = t.home.path();

    // These stand in for the system's own programs, since the tour's PATH looks in this directory
    // first; both need the executable bit. The link below gives shell lines the plain name kelvo.
    t.bin.write("xdg-open", kBrowser, 0755);
    t.bin.write("ssh", kSSH, 0755);
    fs::create_symlink(kelvoBinary(), t.bin / "kelvo");
  }

  void writeProject() {
    t.project.write("train.py", kTrain);
    // The sole file under data, so copying the directory to the Sandbox reports "1 files". The
    // copy back must equal this content exactly.
    t.project.write("data/config.txt", "lr=0.1\n");
    t.project.write("job.yaml", kJob);
    t.project.write("sa.yaml", kServiceAccount);
    t.project.write("capacity.yaml", kCapacity);
    t.project.write("kelvo.toml", kLegacy);
    // One tree as a tar, a zip and a tar.zst, made by the archivers users
    // have.
    TempDir tree;
    // Two files per archive are what the volume rows count. The tar gives 2, the zip 4, the
    // tar.zst 6 and train.py 7; removing /z takes away the two of the zip and leaves 5. Each of
    // these changes also adds one revision, so another file here means new numbers in those rows.
    tree.write("x/a.txt", "member a\n");
    tree.write("b.txt", "member b\n");
    const std::string q = testsupport::shellQuote(tree.path());
    const std::string p = testsupport::shellQuote(t.project.path());
    // Changing into the tree first makes the member names relative, so x/a.txt of the zip lands at
    // /z/x/a.txt. The -a of bsdtar chooses the zip format from the suffix. With the && chain, the
    // first archiver that fails sets the status checked below.
    auto made = testsupport::runShell("cd " + q + " && tar -cf " + p + "/a.tar x b.txt && bsdtar -a -cf " + p +
                                      "/a.zip x b.txt && tar --zstd -cf " + p + "/a.tar.zst x b.txt");
    ASSERT_EQ(made.status, 0) << made.out;
  }
};

// Each row goes through the same steps: prepare, run, let the emulator settle, compare, capture,
// check. Problems are collected rather than asserted, so a broken row does not end the loop.
TEST_F(TourTest, EveryCommandsMainRoad) {
  auto rows = tourRows();
  auto started = std::chrono::steady_clock::now();
  std::vector<std::string> broken;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    if (row.before) row.before(t);
    auto rowStart = std::chrono::steady_clock::now();
    ProcessResult r = row.run ? row.run(t, row) : t.kelvo(row);
    auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - rowStart).count();
    // Comes before the checks and before the next row, both of which count on Sandboxes and
    // Workspaces having reached their phase.
    t.settle();
    std::vector<std::string> wrong;
    // A program killed by a signal has no exit code of its own, so it is reported by the signal's
    // number. Some rows want a code other than 0: the ssh row, for one, expects the 3 of its
    // remote `exit 3`.
    if (!r.exited || r.exitCode != row.exit) {
      wrong.push_back("exit " + (r.exited ? std::to_string(r.exitCode) : "by signal " + std::to_string(r.termSignal)) +
                      ", not " + std::to_string(row.exit));
    }
    // Filled with the variables as they stand before this row's own capture, so a row cannot refer
    // in its fragments to the value it is about to capture.
    if (std::string want = t.fill(row.out); r.out.find(want) == std::string::npos) {
      wrong.push_back("stdout lacks \"" + want + "\"");
    }
    if (std::string want = t.fill(row.err); r.err.find(want) == std::string::npos) {
      wrong.push_back("stderr lacks \"" + want + "\"");
    }
    // Done even when the row has already gone wrong, so that a wrong exit code, say, does not also
    // rob later rows of the name they need.
    if (!row.capture.empty()) {
      std::smatch m;
      // Needs a name of its own: the match results point into this string, and regex_search does
      // not accept a temporary together with them.
      std::string both = r.out + r.err;
      if (std::regex_search(both, m, std::regex(row.capture))) {
        t.vars[row.as] = m[1];
      } else {
        wrong.push_back("nothing matched " + row.capture);
      }
    }
    // Skipped when something is wrong already, as a missing file or phase would then most likely
    // repeat the same failure.
    if (row.check && wrong.empty()) {
      if (std::string problem = row.check(t); !problem.empty()) wrong.push_back(problem);
    }
    if (!wrong.empty()) {
      std::string why;
      for (const auto& w : wrong) why += (why.empty() ? "" : "; ") + w;
      broken.push_back(row.name);
      // Records a failure without leaving the test, which is what lets the tour go on. Rows are
      // counted from 1 in the message, and both streams are printed whole.
      ADD_FAILURE() << "row " << i + 1 << " \"" << row.name << "\" broke: " << why << "\n--- stdout\n"
                    << r.out << "--- stderr\n"
                    << r.err;
    }
    // Printed for good rows as well, so a long run shows its progress. The time covers the row's
    // program alone, without `before` and settle().
    std::fprintf(stderr, "tour: %-48s %s %.2f s\n", row.name.c_str(), wrong.empty() ? "ok    " : "BROKEN", took);
  }
  auto total = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::string names;
  for (const auto& b : broken) names += "\n  " + b;
  std::fprintf(stderr, "tour: %zu rows, %zu broken, %.1f s\n", rows.size(), broken.size(), total);
  // The rows have already been reported one by one; this adds a closing list of the broken names,
  // so they need not be gathered from a long log.
  EXPECT_TRUE(broken.empty()) << broken.size() << " of " << rows.size() << " rows broke:" << names;
}

}  // namespace
}  // namespace kelvo::testing
