/*
 * Builds the `init` and `secret` commands. `init` looks a template up by key, takes a name from
 * --name or the current directory, turns it into a DNS label, creates the target file, writes the
 * filled template into it and prints the command to run next. The label is settled before the file
 * is touched, and the same label goes into both the file and the printed hint. `secret` has no
 * logic of its own: it hangs the generic secret generator under `create` with its own help text.
 */
#include "internal/cli/scaffold.h"

#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <map>

#include <fmt/format.h>

#include "internal/base/file.h"
#include "internal/base/native.h"
#include "internal/cli/core/app.h"
#include "internal/cli/core/contexts.h"
#include "internal/cli/core/exit.h"
#include "internal/cli/create.h"
#include "internal/cli/system/system.h"
#include "internal/command/command.h"
#include "internal/gotext/gotext.h"

namespace kelvo::cli {

using core::App, core::usagef, core::noArgs, core::contextName;

namespace {

// One starting file: its name in the current directory, the command to run
// next and its content; both of the latter hold placeholders.
struct scaffold {
  // Used as it stands, without passing through fill, so a placeholder here would end up in the
  // file name.
  std::string file;
  std::string next;
  std::string body;
};

// The keys are also spelled out in runInit's error message and in newInitCmd's use line and
// validArgs, so a new scaffold has to be added in those places too.
const std::map<std::string, scaffold, std::less<>> scaffolds = {
    {"job",
     {"job.yaml", "kelvo apply -f job.yaml --dry-run=server -o estimate",
      "apiVersion: kelvo.dev/v1\n"
      "kind: Job\n"
      "metadata:\n"
      "  name: {{name}}\n"
      "spec:\n"
      "  image: kelvo/pytorch\n"
      "  command: [python, train.py]\n"
      "  # kelvo apply runs the code from git; kelvo run uploads the current directory instead.\n"
      "  source:\n"
      "    git: {repo: OWNER/REPO, ref: main}\n"
      "  resources:\n"
      "    gpu: {type: [L4], count: 1}\n"
      "  recovery: {continuity: Checkpointed}\n"
      "  outputs:\n"
      "    - {name: model, path: /kelvo/outputs/model}\n"
      "  maxCostUSD: \"5.00\"\n"}},
    {"sandbox",
     {"sandbox.yaml", "kelvo apply -f sandbox.yaml && kelvo exec -it sandbox/{{name}} -- bash",
      "apiVersion: kelvo.dev/v1\n"
      "kind: Sandbox\n"
      "metadata:\n"
      "  name: {{name}}\n"
      "spec:\n"
      "  image: kelvo/agent-tools\n"
      "  resources: {cpu: \"2\", memory: 4Gi, disk: 20Gi}\n"
      "  network:\n"
      "    egress: {policy: AllowList, allow: [], presets: [python-packages]}\n"
      "  lifecycle: {idleTimeout: 15m, onIdle: Stop, maxLifetime: 24h}\n"
      "  maxCostUSD: \"5.00\"\n"}},
    {"agent",
     {"agent.yaml", "kelvo apply -f agent.yaml",
      "apiVersion: kelvo.dev/v1\n"
      "kind: Agent\n"
      "metadata:\n"
      "  name: {{name}}\n"
      "spec:\n"
      "  source:\n"
      "    git: {repo: OWNER/REPO, ref: main}\n"
      "  entrypoint: {{module}}.agent:main\n"
      "  setup: pip install -r requirements.txt\n"
      "  network:\n"
      "    egress: {policy: AllowList, allow: [], presets: [python-packages]}\n"
      "  scaling: {minWorkers: 0, maxWorkers: 2}\n"
      "  perRunMaxCostUSD: \"1.00\"\n"
      "  maxCostUSD: \"20.00\"\n"}},
    {"app",
     {"app.py", "kelvo run app.py",
      "import kelvo\n"
      "\n"
      "app = kelvo.App(\"{{name}}\")\n"
      "\n"
      "image = kelvo.Image.debian_slim(python_version=\"3.12\").pip_install(\"torch\")\n"
      "\n"
      "\n"
      "@app.function(gpu=\"L4\", image=image, max_cost_usd=5)\n"
      "def train(epochs: int):\n"
      "    import torch\n"
      "\n"
      "    return {\"device\": torch.cuda.get_device_name(0), \"epochs\": epochs}\n"
      "\n"
      "\n"
      "@app.local_entrypoint()\n"
      "def main():\n"
      "    print(train.remote(3))\n"}},
};

// "{{name}}" and "{{module}}" replaced in one pass.
std::string fill(std::string_view text, const std::string& name) {
  // Hyphens become underscores because a Python module name cannot hold a hyphen: the name
  // "my-agent" gives the entrypoint "my_agent.agent:main".
  std::string module = name;
  for (auto& c : module) {
    if (c == '-') c = '_';
  }
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    // compare clamps its length to what is left of the text, so a placeholder cut off at the end
    // is copied as plain characters instead of being read past the end. Inserted text is not
    // scanned again.
    if (text.compare(i, 8, "{{name}}") == 0) {
      out += name;
      i += 8;
    } else if (text.compare(i, 10, "{{module}}") == 0) {
      out += module;
      i += 10;
    } else {
      out += text[i++];
    }
  }
  return out;
}

struct initOptions {
  std::string name;
  bool force = false;
};

Status runInit(App& a, const initOptions& o, const std::vector<std::string>& args) {
  // The command accepts at most one argument, so the front is the whole choice; without one the
  // scaffold is "job".
  std::string key = args.empty() ? "job" : args.front();
  auto it = scaffolds.find(key);
  if (it == scaffolds.end()) {
    return fail(usagef("unknown scaffold {}: use job, app, agent or sandbox", gotext::quote(key)));
  }
  const scaffold& sc = it->second;
  std::string name = o.name;
  if (name.empty()) {
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    if (ec) return fail(errorf("getwd: {}", ec.message()));
    // The file name part of a root directory is empty, so the whole path stands in for it there.
    name = utf8Of(cwd.filename());
    if (name.empty()) name = utf8Of(cwd);
  }
  // A name given with --name goes through the same reduction, so the resource may be called
  // something other than what the user typed.
  name = dnsLabel(name);

  system::PathInfo st;
  bool exists = system::statPath(sc.file, true, st);
  // A missing file is the normal case here. Another failure stops the command, since it leaves
  // open whether there is a file to protect.
  if (!exists && errno != ENOENT) return fail(pathError("stat", sc.file, errno));
  if (exists && !o.force) return fail(usagef("{} already exists: pass --force to replace it", sc.file));

  // Created 0600 when new (exclusively, so a file that appeared meanwhile
  // is still never replaced); with --force an existing file keeps its mode
  // and is truncated.
  int fd = system::createFile(sc.file, 0600, o.force);
  // Reached when the file appeared between the stat above and this create; the user gets the same
  // advice as from the earlier check.
  if (fd < 0 && errno == EEXIST) return fail(usagef("{} already exists: pass --force to replace it", sc.file));
  if (fd < 0) return fail(pathError("open", sc.file, errno));
  std::string body = fill(sc.body, name);
  std::size_t done = 0;
  // write may take fewer bytes than asked, so the loop goes on from `done` until the whole body is
  // out. An interrupted call has written nothing and is simply repeated.
  while (done < body.size()) {
    ssize_t n = ::write(fd, body.data() + done, body.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first because close may overwrite errno, and the message should name the write's
      // failure.
      int e = errno;
      ::close(fd);
      return fail(pathError("write", sc.file, e));
    }
    done += static_cast<std::size_t>(n);
  }
  // Some file systems report a failed write only at close, so success is not announced before this
  // has passed.
  if (::close(fd) != 0) return fail(pathError("close", sc.file, errno));
  // The hint is filled with the same label: for "demo" the sandbox scaffold prints `kelvo exec -it
  // sandbox/demo -- bash` as its second step.
  return a.out().write(fmt::format("Created {}. Next: {}\n", sc.file, fill(sc.next, name)));
}

}  // namespace

std::string dnsLabel(std::string_view s) {
  std::string label = contextName(s);
  // Cut before trimming, because the cut can leave a hyphen as the new last character.
  if (label.size() > 63) label.resize(63);
  auto first = label.find_first_not_of('-');
  // Nothing but hyphens, or nothing at all, is left: a fixed name keeps the result from being
  // empty. Otherwise "-ab-" has its first other character at 1 and its last at 2, which gives
  // substr(1, 2), "ab".
  if (first == std::string::npos) return "kelvo";
  return label.substr(first, label.find_last_not_of('-') - first + 1);
}

std::unique_ptr<command::Command> newSecretCmd(App& a) {
  auto cmd = std::make_unique<command::Command>("secret", "Create Secrets from literals, env files or registry logins");
  cmd->args = noArgs;
  // The generator's own example, use line and short help are replaced below, which has to happen
  // before addCommand takes ownership of the pointer.
  auto create = newGeneratorCmd(a, generatorOf("secret"));
  create->example =
      "  kelvo secret create hf-token --from-literal HF_TOKEN=hf_xxxxxxxxxxxxxxxx\n"
      "  kelvo secret create app-env --from-env-file .env\n"
      "  kelvo secret create registry --type Registry --from-literal server=ghcr.io --from-literal username=ada "
      "--from-literal password=...";
  create->use = "create NAME";
  create->shortHelp = "Create a Secret";
  cmd->addCommand(std::move(create));
  return cmd;
}

std::unique_ptr<command::Command> newInitCmd(App& a) {
  auto cmd = std::make_unique<command::Command>("init [job|app|agent|sandbox]",
                                                "Scaffold a manifest or app.py in the current directory");
  cmd->example =
      "  kelvo init              # job.yaml\n"
      "  kelvo init app          # app.py for kelvo run app.py";
  cmd->args = command::maximumNArgs(1);
  cmd->validArgs = {"job", "app", "agent", "sandbox"};
  // Shared because the flags fill these fields during parsing, after this function has returned;
  // the copy held by the run lambda keeps the object alive until then.
  auto o = std::make_shared<initOptions>();
  cmd->flags().stringVar(o->name, "name", "", "", "Resource or App name (default: the directory name)");
  cmd->flags().boolVar(o->force, "force", "", false, "Replace an existing file");
  cmd->run = [&a, o](command::Command&, const std::vector<std::string>& args) -> Status {
    return runInit(a, *o, args);
  };
  return cmd;
}

}  // namespace kelvo::cli
