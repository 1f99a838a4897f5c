/*
 * Checks the commands that write starter files and create Secrets, along with the rule that turns
 * a directory name into a valid resource name. The init tests run inside a directory under the
 * emulated app's home, since the scaffolds are written to the current directory, and then read the
 * files back from disk. Where python3 with PyYAML is installed, the generated YAML is also parsed
 * and the generated Python compiled. The Secret test reads its result from the emulated server and
 * then inspects the command object itself.
 */
#include "internal/cli/scaffold.h"
#include "internal/json/nlohmann.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/command/command.h"
#include "tests/internal/cli/getter_support.h"
#include "tests/support/support.h"

namespace kelvo::cli {
namespace {

using core::App;

using nlohmann::json;
using testing::EmulatedApp;
using ::testing::HasSubstr;

namespace fs = std::filesystem;

using kelvo::testsupport::slurp;

// Runs the test body in dir and goes back afterwards.
class InDir {
 public:
  // back_ is filled in before the body runs, so it holds the directory from before the change.
  explicit InDir(const fs::path& dir) : back_(fs::current_path()) {
    fs::create_directories(dir);
    fs::current_path(dir);
  }
  ~InDir() { fs::current_path(back_); }

 private:
  fs::path back_;
};

// Runs a Python program (no single quotes in it) in the current directory.
bool python(const std::string& code) {
  // The single quotes keep the shell from touching the program's double quotes, dollar signs and
  // line breaks; a single quote inside code would end it early.
  std::string cmd = "python3 -c '" + code + "'";
  // Also false when python3 is missing, because the shell then exits with a code other than 0.
  return std::system(cmd.c_str()) == 0;
}

TEST(DNSLabel, Forms) {
  struct Case {
    std::string in, want;
  };
  // Letters are lowered, runs of other characters become dashes, and dashes at the ends are
  // trimmed while inner ones stay. If nothing is left, the name is "kelvo". The limit is 63
  // characters, and trimming has to follow the cut: 62 letters plus "_b" are cut to 62 letters and
  // a dash, and the dash then goes.
  const Case cases[] = {
      {"My_Project", "my-project"},
      {"___", "kelvo"},
      {"", "kelvo"},
      {"a--b", "a--b"},
      {"Data Bot!", "data-bot"},
      {"caf\u00e9", "caf"},
      {std::string(62, 'a') + "_b", std::string(62, 'a')},
      {std::string(80, 'x'), std::string(63, 'x')},
  };
  for (const auto& c : cases) EXPECT_EQ(dnsLabel(c.in), c.want) << c.in;
}

TEST(Init, WritesEachScaffoldOnceNamedAfterTheDirectory) {
  EmulatedApp e;
  e.a.Env.APIKey.clear();  // init never needs a session
  // Declared after e, so it is destroyed first and the process leaves the directory while e still
  // exists.
  InDir in(fs::path(e.home) / "My_Project");
  ASSERT_EQ(e.run({"init"}), 0) << e.err->str();
  EXPECT_EQ(e.out->str(), "Created job.yaml. Next: kelvo apply -f job.yaml --dry-run=server -o estimate\n");
  std::string job = slurp("job.yaml");
  EXPECT_THAT(job, HasSubstr("  name: my-project\n"));
  struct stat st {};
  ASSERT_EQ(::stat("job.yaml", &st), 0);
  // The mask drops the file type and keeps the permission bits: the manifest may be read and
  // written by its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  e.out->clear();
  ASSERT_EQ(e.run({"init", "sandbox", "--name", "dev"}), 0) << e.err->str();
  EXPECT_EQ(e.out->str(),
            "Created sandbox.yaml. Next: kelvo apply -f sandbox.yaml && kelvo exec -it sandbox/dev -- bash\n");
  ASSERT_EQ(e.run({"init", "agent", "--name", "data-bot"}), 0) << e.err->str();
  // A dash cannot appear in a Python module name, so data-bot becomes data_bot in the entrypoint.
  EXPECT_THAT(slurp("agent.yaml"), HasSubstr("entrypoint: data_bot.agent:main\n"));
  ASSERT_EQ(e.run({"init", "app"}), 0) << e.err->str();
  EXPECT_THAT(slurp("app.py"), HasSubstr("kelvo.App(\"my-project\")"));
  // All four scaffolds were written without a single request to the server.
  EXPECT_TRUE(e.server->journal().empty());

  // Every manifest parses as YAML with the fields it promises; the app
  // compiles.
  if (!python("import yaml")) GTEST_SKIP() << "python3 with PyYAML is not installed";
  // The pieces join into one program, and a failed assert makes it exit with a nonzero code.
  // Comparing with "5.00" and "2" as strings also checks that amounts are quoted in the YAML,
  // since unquoted they would load as numbers.
  EXPECT_TRUE(python(
      "import yaml\n"
      "docs = {f: yaml.safe_load(open(f)) for f in (\"job.yaml\", \"sandbox.yaml\", \"agent.yaml\")}\n"
      "for d in docs.values(): assert d[\"apiVersion\"] == \"kelvo.dev/v1\", d\n"
      "job = docs[\"job.yaml\"][\"spec\"]\n"
      "assert job[\"resources\"][\"gpu\"] == {\"type\": [\"L4\"], \"count\": 1}, job\n"
      "assert job[\"command\"] == [\"python\", \"train.py\"] and job[\"maxCostUSD\"] == \"5.00\", job\n"
      "assert job[\"outputs\"] == [{\"name\": \"model\", \"path\": \"/kelvo/outputs/model\"}], job\n"
      "assert job[\"source\"][\"git\"] == {\"repo\": \"OWNER/REPO\", \"ref\": \"main\"}, job\n"
      "sb = docs[\"sandbox.yaml\"][\"spec\"]\n"
      "assert sb[\"resources\"] == {\"cpu\": \"2\", \"memory\": \"4Gi\", \"disk\": \"20Gi\"}, sb\n"
      "assert sb[\"network\"][\"egress\"] == {\"policy\": \"AllowList\", \"allow\": [], \"presets\": [\"python-packages\"]}\n"
      "assert sb[\"lifecycle\"] == {\"idleTimeout\": \"15m\", \"onIdle\": \"Stop\", \"maxLifetime\": \"24h\"}, sb\n"
      "ag = docs[\"agent.yaml\"][\"spec\"]\n"
      "assert ag[\"entrypoint\"] == \"data_bot.agent:main\" and ag[\"perRunMaxCostUSD\"] == \"1.00\", ag\n"
      "assert ag[\"scaling\"] == {\"minWorkers\": 0, \"maxWorkers\": 2} and ag[\"maxCostUSD\"] == \"20.00\", ag\n"
      "compile(open(\"app.py\").read(), \"app.py\", \"exec\")\n"));
}

TEST(Init, RefusalsLeaveTheDirectoryAlone) {
  EmulatedApp e;
  InDir in(fs::path(e.home) / "w");
  // The file the command must not overwrite; its content is compared after the refusal and
  // replaced only once --force is given.
  std::ofstream("job.yaml") << "mine\n";
  EXPECT_EQ(e.run({"init"}), 2);
  EXPECT_THAT(e.err->str(), HasSubstr("job.yaml already exists: pass --force to replace it"));
  EXPECT_EQ(slurp("job.yaml"), "mine\n");
  ASSERT_EQ(e.run({"init", "--force", "--name", "x"}), 0) << e.err->str();
  EXPECT_THAT(slurp("job.yaml"), HasSubstr("  name: x\n"));

  // Scaffold names are case-sensitive, so JOB is as unknown as pipeline.
  for (const char* bad : {"JOB", "pipeline"}) {
    e.err->clear();
    EXPECT_EQ(e.run({"init", bad}), 2);
    EXPECT_THAT(e.err->str(), HasSubstr("unknown scaffold \"" + std::string(bad) + "\": use job, app, agent or sandbox"));
  }
  EXPECT_EQ(e.run({"init", "job", "app"}), 2);
  // Two scaffold names in one call are refused as a whole, so the second one is not written
  // either.
  EXPECT_FALSE(fs::exists("app.py"));
}

TEST(Secret, CreateIsTheSecretGenerator) {
  EmulatedApp e;
  ASSERT_EQ(e.run({"secret", "create", "s", "--from-literal", "A=1", "--from-literal", "B=2"}), 0) << e.err->str();
  EXPECT_EQ(e.out->str(), "secret/s created\n");
  auto stored = e.server->get("kelvo.dev/v1", "Secret", "default", "s");
  ASSERT_TRUE(stored);
  // Both literals end up in one stringData object, as the plain text given on the command line.
  EXPECT_EQ((*stored)["spec"]["stringData"], json({{"A", "1"}, {"B", "2"}}));
  EXPECT_EQ(e.run({"secret", "create"}), 2);
  EXPECT_THAT(e.err->str(), HasSubstr("accepts 1 arg(s), received 0"));

  // This App has no server behind it; the command is built only to look at its help text and
  // flags.
  App a;
  auto cmd = newSecretCmd(a);
  // Relies on create being the first subcommand added. The pointer belongs to cmd and is good only
  // as long as cmd lives.
  auto* create = cmd->commandsAsAdded().front();
  EXPECT_EQ(create->use, "create NAME");
  EXPECT_EQ(create->shortHelp, "Create a Secret");
  EXPECT_NE(create->flags().lookup("from-env-file"), nullptr);
  EXPECT_NE(create->flags().lookup("dry-run"), nullptr);
}

}  // namespace
}  // namespace kelvo::cli
