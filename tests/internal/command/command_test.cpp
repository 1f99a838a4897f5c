/*
 * Builds a small command tree, feeds it argument lists and compares what comes back: the command
 * that ran, its arguments, the bound flag variables, the error text or the captured output. Tree
 * owns both the commands and the variables their flags write to, and its run functions record into
 * the same object, so a test reads its results from the Tree it ran. Changes to a command, such as
 * a pre-run hook or a completion function, are made before the run they should affect. Captured
 * output and recorded fields stay in the Tree between runs, so a test that needs a clean start
 * builds another Tree or clears the writer.
 */
#include "internal/command/command.h"

#include <gtest/gtest.h>

#include <chrono>

namespace kelvo::command {
namespace {

using Words = std::vector<std::string>;

// A small tree shaped like the program's: global flags, a command with both
// subcommands and positionals, a shadowing local flag, required flags, every
// flag kind and an optional-value flag.
struct Tree {
  // The run functions capture this and the flags write to the members below, so a Tree has to stay
  // where it was built; moving one would leave both pointing at the old object.
  std::unique_ptr<Command> root = std::make_unique<Command>("kelvo", "Kelvo runs GPU jobs");
  StringWriter out, err;
  std::string ran;  // command path of the run function that ran
  Words args;
  // argsLenAtDash gives -1 when there was no "--", so the initial -2 can only mean that no
  // recording run function was called.
  int dash = -2;
  std::string project, context, output, email, dryRun, localProject;
  bool verbose = false, watch = false, stdinFlag = false, tty = false;
  int port = 0;
  std::int64_t count = 0;
  double ratio = 0;
  Duration timeout{};
  Words tags, env;
  std::map<std::string, std::string> labels;
  int preRuns = 0;

  // Makes a run function that copies its call into the Tree and succeeds. One body serves all the
  // commands, and the stored command path tells which of them was reached.
  RunFunc record() {
    return [this](Command& c, const Words& a) -> Status {
      ran = c.commandPath();
      args = a;
      dash = c.argsLenAtDash();
      return {};
    };
  }

  Tree() {
    root->setOut(out);
    root->setErr(err);
    auto& pf = root->persistentFlags();
    pf.stringVar(project, "project", "p", "", "Project to work in");
    // Bound to the same variable as --project, so the two overwrite each other and the later one
    // on the command line wins. Being hidden, it still parses but is left out of the help text and
    // of the completion answers.
    pf.stringVar(project, "namespace", "n", "", "Alias of --project").hidden = true;
    pf.boolVar(verbose, "verbose", "v", false, "Log requests");
    pf.stringVar(context, "context", "", "", "Context to use");
    root->persistentPreRun = [this](Command&, const Words&) -> Status {
      ++preRuns;
      return {};
    };

    // Has a run function as well as subcommands: "get usage" goes to the subcommand, while in "get
    // jobs" the word names none and becomes a positional argument.
    Command& get = root->addCommand("get [resource] [name]", "Display resources");
    get.run = record();
    // The backquoted word becomes the value's name in help, which prints "--output format   Output
    // format". Completion descriptions keep the backquotes.
    get.flags().stringVar(output, "output", "o", "", "Output `format`");
    get.flags().boolVar(watch, "watch", "w", false, "Watch for changes");
    get.addCommand("usage", "Show usage").run = record();
    get.addCommand("transactions", "Show transactions").run = record();

    // Without a run function this is only a group: on its own it prints help and succeeds, and a
    // word that names no subcommand is an error.
    Command& config = root->addCommand("config", "Modify contexts");
    config.addCommand("view", "Show the contexts").run = record();
    Command& setContext = config.addCommand("set-context NAME", "Set a context");
    setContext.args = exactArgs(1);
    setContext.run = record();
    // Has the name of the root's persistent flag but no shorthand of its own, which sets up the
    // shadowing test.
    setContext.flags().stringVar(localProject, "project", "", "", "Default project of the context");

    Command& exec = root->addCommand("exec NAME -- COMMAND [args...]", "Run a command in a job");
    exec.args = minimumNArgs(1);
    exec.run = record();
    exec.flags().boolVar(stdinFlag, "stdin", "i", false, "Pass stdin");
    exec.flags().boolVar(tty, "tty", "t", false, "Allocate a terminal");

    Command& create = root->addCommand("create", "Create resources");
    Command& user = create.addCommand("user NAME", "Create a user");
    user.args = exactArgs(1);
    user.run = record();
    user.flags().stringVar(email, "email", "", "", "Email address").required = true;
    user.flags().stringVar(output, "role", "", "", "Role").required = true;

    Command& apply = root->addCommand("apply", "Apply a configuration");
    apply.args = maximumNArgs(2);
    apply.run = record();
    auto& af = apply.flags();
    // Given bare, the flag takes "server" and does not consume the next word. "--dry-run client"
    // therefore leaves "client" as a positional argument, and another value has to be attached, as
    // in "--dry-run=client".
    af.stringVar(dryRun, "dry-run", "", "none", "Only print the object").noOptDefVal = "server";
    af.intVar(port, "port", "P", 8080, "Port");
    af.int64Var(count, "count", "", 0, "Count");
    af.float64Var(ratio, "ratio", "", 0.5, "Ratio");
    af.durationVar(timeout, "timeout", "", std::chrono::seconds(30), "Time-out");
    // A slice flag splits its value at commas and honours quotes, whereas the array flag after it
    // keeps the whole value as one element.
    af.stringSliceVar(tags, "tag", "", {}, "Tags");
    af.stringArrayVar(env, "env", "e", {}, "Environment");
    af.stringToStringVar(labels, "labels", "l", {}, "Labels");

    Command& volume = root->addCommand("volume", "Manage volumes");
    volume.aliases = {"vol"};
    volume.addCommand("list", "List volumes").run = record();

    Command& hidden = root->addCommand("ssh-proxy", "Proxy SSH");
    // Hidden only from listings; the command still resolves and runs by name.
    hidden.hidden = true;
    hidden.run = record();

    Command& init = root->addCommand("init KIND", "Create a project file");
    // These words are the completion candidates for the first positional argument. For the second,
    // which rangeArgs(1, 2) also permits, nothing is offered.
    init.validArgs = {"job", "app"};
    init.args = rangeArgs(1, 2);
    init.run = record();
  }

  // Takes the words after the program name, so an empty list stands for a bare "kelvo".
  Status run(const Words& argv) { return root->execute(Context::background(), argv); }
};

struct ParseCase {
  Words argv;
  std::string ran;  // "" when nothing ran
  Words args;
  int dash;
  // A non-empty text means the run must fail with exactly this message; the expectations for ran,
  // args and dash are then not compared.
  std::string error;
};

class ParseTest : public testing::TestWithParam<ParseCase> {};

// Builds a new Tree for the row, so no flag value or recorded call carries over from another row.
TEST_P(ParseTest, Runs) {
  const ParseCase& c = GetParam();
  Tree t;
  Status st = t.run(c.argv);
  if (!c.error.empty()) {
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().what(), c.error);
    return;
  }
  ASSERT_TRUE(st) << st.error().what();
  EXPECT_EQ(t.ran, c.ran);
  // Success with an empty ran is the help case: no run function was called, so args and dash still
  // hold their initial values and there is nothing to compare.
  if (!c.ran.empty()) {
    EXPECT_EQ(t.args, c.args);
    EXPECT_EQ(t.dash, c.dash);
  }
}

// The dash column counts the positionals before "--": "exec job1 -- ls -la --tty" gives 1, "exec
// -- ls" gives 0, and the words after it stay arguments even if they look like flags. A lone "-"
// is a value or a positional, not a flag. Suggestions come from near spellings and from prefixes:
// "gt" is one edit from get, and "con" begins config. In "-ix" the i is accepted as a boolean, so
// the error names only x.
INSTANTIATE_TEST_SUITE_P(
    Table, ParseTest,
    testing::Values(
        ParseCase{{"get", "jobs"}, "kelvo get", {"jobs"}, -1, ""},
        ParseCase{{"get", "usage"}, "kelvo get usage", {}, -1, ""},
        ParseCase{{"get", "usage", "x", "-v"}, "kelvo get usage", {"x"}, -1, ""},
        // As in cobra, the subcommand parses the words, so a flag of the parent is unknown there.
        ParseCase{{"get", "-o", "yaml", "usage", "x"}, "", {}, -1, "unknown shorthand flag: 'o' in -o"},
        ParseCase{{"-p", "x", "get", "jobs", "a"}, "kelvo get", {"jobs", "a"}, -1, ""},
        ParseCase{{"--project=x", "get", "jobs"}, "kelvo get", {"jobs"}, -1, ""},
        ParseCase{{"get", "jobs", "-o", "-"}, "kelvo get", {"jobs"}, -1, ""},
        ParseCase{{"get", "-", "jobs"}, "kelvo get", {"-", "jobs"}, -1, ""},
        ParseCase{{"exec", "job1", "--", "ls", "-la", "--tty"}, "kelvo exec", {"job1", "ls", "-la", "--tty"}, 1, ""},
        ParseCase{{"exec", "--", "ls"}, "kelvo exec", {"ls"}, 0, ""},
        ParseCase{{"exec", "-it", "job1"}, "kelvo exec", {"job1"}, -1, ""},
        ParseCase{{"vol", "list"}, "kelvo volume list", {}, -1, ""},
        ParseCase{{"ssh-proxy", "h"}, "kelvo ssh-proxy", {"h"}, -1, ""},
        ParseCase{{"apply", "--dry-run", "client"}, "kelvo apply", {"client"}, -1, ""},
        ParseCase{{"config"}, "", {}, -1, ""},
        ParseCase{{}, "", {}, -1, ""},
        ParseCase{{"get", "--help"}, "", {}, -1, ""},
        ParseCase{{"foo"}, "", {}, -1, "unknown command \"foo\" for \"kelvo\""},
        ParseCase{{"gt"}, "", {}, -1, "unknown command \"gt\" for \"kelvo\"\n\nDid you mean this?\n\tget\n"},
        ParseCase{{"con"}, "", {}, -1, "unknown command \"con\" for \"kelvo\"\n\nDid you mean this?\n\tconfig\n"},
        // Below the root a group without a run of its own refuses a word
        // that names none of its subcommands in the root's words.
        ParseCase{{"config", "bogus"}, "", {}, -1, "unknown command \"bogus\" for \"kelvo config\""},
        ParseCase{{"config", "vew"}, "", {}, -1,
                  "unknown command \"vew\" for \"kelvo config\"\n\nDid you mean this?\n\tview\n"},
        ParseCase{{"-p", "x", "vol", "-v", "lst"}, "", {}, -1,
                  "unknown command \"lst\" for \"kelvo volume\"\n\nDid you mean this?\n\tlist\n"},
        ParseCase{{"completion", "fsh"}, "", {}, -1,
                  "unknown command \"fsh\" for \"kelvo completion\"\n\nDid you mean this?\n\tbash\n\tfish\n\tzsh\n"},
        ParseCase{{"config", "--bogus", "x"}, "", {}, -1, "unknown flag: --bogus"},
        ParseCase{{"volume", "--help", "lst"}, "", {}, -1, ""},
        ParseCase{{"help", "volume", "lst"}, "", {}, -1, ""},
        ParseCase{{"get", "--bogus"}, "", {}, -1, "unknown flag: --bogus"},
        ParseCase{{"exec", "-ix", "j"}, "", {}, -1, "unknown shorthand flag: 'x' in -x"},
        ParseCase{{"get", "-o"}, "", {}, -1, "flag needs an argument: 'o' in -o"},
        ParseCase{{"get", "--output"}, "", {}, -1, "flag needs an argument: --output"},
        ParseCase{{"apply", "--port", "v"}, "", {}, -1,
                  "invalid argument \"v\" for \"-P, --port\" flag: strconv.ParseInt: parsing \"v\": invalid syntax"},
        ParseCase{{"apply", "--count=99999999999999999999"}, "", {}, -1,
                  "invalid argument \"99999999999999999999\" for \"--count\" flag: strconv.ParseInt: parsing "
                  "\"99999999999999999999\": value out of range"},
        ParseCase{{"apply", "--ratio", "x"}, "", {}, -1,
                  "invalid argument \"x\" for \"--ratio\" flag: strconv.ParseFloat: parsing \"x\": invalid syntax"},
        ParseCase{{"exec", "--tty=maybe", "j"}, "", {}, -1,
                  "invalid argument \"maybe\" for \"-t, --tty\" flag: strconv.ParseBool: parsing \"maybe\": "
                  "invalid syntax"},
        ParseCase{{"apply", "--timeout", "5"}, "", {}, -1,
                  "invalid argument \"5\" for \"--timeout\" flag: time: missing unit in duration \"5\""},
        ParseCase{{"apply", "-l", "a"}, "", {}, -1,
                  "invalid argument \"a\" for \"-l, --labels\" flag: a must be formatted as key=value"},
        ParseCase{{"apply", "-l", "a=1,b=2,c"}, "", {}, -1,
                  "invalid argument \"a=1,b=2,c\" for \"-l, --labels\" flag: c must be formatted as key=value"},
        ParseCase{{"apply", "a", "b", "c"}, "", {}, -1, "accepts at most 2 arg(s), received 3"},
        ParseCase{{"exec"}, "", {}, -1, "requires at least 1 arg(s), only received 0"},
        ParseCase{{"config", "set-context"}, "", {}, -1, "accepts 1 arg(s), received 0"},
        ParseCase{{"init"}, "", {}, -1, "accepts between 1 and 2 arg(s), received 0"},
        ParseCase{{"create", "user", "u"}, "", {}, -1, "required flag(s) \"email\", \"role\" not set"},
        ParseCase{{"create", "user", "u", "--role", "x"}, "", {}, -1, "required flag(s) \"email\" not set"},
        ParseCase{{"create", "user", "--email", "a@b", "--role", "x"}, "", {}, -1, "accepts 1 arg(s), received 0"},
        ParseCase{{"--bad", "get"}, "", {}, -1, "unknown flag: --bad"}));

// Covers the ways to attach a value and the parsing of the flag kinds. 0x10 is read with its base
// prefix as 16, and 1h30m as 90 minutes. The tag value a,"b,c" splits into a and "b,c", and the
// later --tag=d is appended. Labels merge by key, so k is first v and then w, while a and b stay.
TEST(Flags, KindsAndSyntax) {
  Tree t;
  ASSERT_TRUE(t.run({"apply", "--dry-run", "-P9090", "--count=0x10", "--ratio", "1e3", "--timeout=1h30m",
                     "--tag", "a,\"b,c\"", "--tag=d", "-e", "X=1,Y=2", "-e=Z", "-l", "\"k=v\"", "--labels",
                     "a=1,b=2", "-l", "k=w"}));
  EXPECT_EQ(t.dryRun, "server");
  EXPECT_EQ(t.port, 9090);
  EXPECT_EQ(t.count, 16);
  EXPECT_EQ(t.ratio, 1000);
  EXPECT_EQ(t.timeout, std::chrono::minutes(90));
  EXPECT_EQ(t.tags, (Words{"a", "b,c", "d"}));
  EXPECT_EQ(t.env, (Words{"X=1,Y=2", "Z"}));
  EXPECT_EQ(t.labels, (std::map<std::string, std::string>{{"a", "1"}, {"b", "2"}, {"k", "w"}}));
  Command& apply = *t.root->find({"apply"})->command;
  EXPECT_TRUE(apply.flagChanged("tag"));
  // The persistent flag is visible from the subcommand, but it was not on the command line and so
  // does not count as changed.
  EXPECT_FALSE(apply.flagChanged("project"));
  // The printed form puts quotes back around an element that contains a comma, so "b,c" cannot be
  // mistaken for two tags.
  EXPECT_EQ(apply.lookupFlag("tag")->valueString(), "[a,\"b,c\",d]");
  EXPECT_EQ(apply.lookupFlag("labels")->valueString(), "[a=1,b=2,k=w]");
}

TEST(Flags, DefaultsStayUntilGiven) {
  Tree t;
  ASSERT_TRUE(t.run({"apply", "--dry-run=client"}));
  EXPECT_EQ(t.dryRun, "client");
  // The member itself starts at 0, so 8080 can only come from the flag's declared default; the
  // same holds for the time-out and the ratio below.
  EXPECT_EQ(t.port, 8080);
  EXPECT_EQ(t.timeout, std::chrono::seconds(30));
  EXPECT_EQ(t.ratio, 0.5);
}

TEST(Flags, BoolsAndGlobals) {
  Tree t;
  // A boolean takes a value only through "=", which works for the shorthand too. Verbose is set to
  // false and then to true by -v, so the last occurrence decides here as well.
  ASSERT_TRUE(t.run({"get", "jobs", "-w=false", "--verbose=false", "-n", "a", "--project", "b", "-v"}));
  EXPECT_FALSE(t.watch);
  EXPECT_TRUE(t.verbose);
  EXPECT_EQ(t.project, "b");  // the last of --namespace and --project wins
  // The hook sits on the root and get has none of its own, so running a subcommand calls the
  // root's once.
  EXPECT_EQ(t.preRuns, 1);
}

// As cobra: the persistent pre-run, then the command's own pre-run, then
// the required-flag check, then run.
TEST(Flags, PreRunComesBeforeTheRequiredFlagCheck) {
  Tree t;
  Command* user = t.root->find({"create", "user"})->command;
  int seen = -1;
  user->preRun = [&](Command&, const Words& a) -> Status {
    // Copies the counter as it stands when this hook runs; the 1 expected below shows that the
    // root's persistent hook had already run.
    seen = t.preRuns;
    // The first run lacks both required flags, yet it must report "refused", which holds only if
    // this hook runs before the flag check. The second run passes the hook and then meets the
    // check.
    if (a == Words{"bad"}) return fail(newError("refused"));
    return {};
  };
  auto st = t.run({"create", "user", "bad"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().what(), std::string("refused"));
  EXPECT_EQ(seen, 1);
  st = t.run({"create", "user", "ok"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().what(), std::string("required flag(s) \"email\", \"role\" not set"));
  EXPECT_EQ(t.ran, "");
}

// pflag's normaliser: an alias sets its flag and reads as it.
TEST(Flags, NormaliserMakesAliases) {
  Tree t;
  Command* apply = t.root->find({"apply"})->command;
  // Installed after the flags were registered. It maps "tags" to "tag" and returns other names
  // unchanged, so lookups by either spelling reach the same flag object.
  apply->flags().setNormalizeFunc([](std::string_view n) { return n == "tags" ? std::string("tag") : std::string(n); });
  ASSERT_TRUE(t.run({"apply", "--tags", "a,b", "--tag=c", "--tags=d"}));
  EXPECT_EQ(t.tags, (Words{"a", "b", "c", "d"}));
  EXPECT_TRUE(apply->flags().changed("tags"));
  EXPECT_EQ(apply->flags().lookup("tags"), apply->flags().lookup("tag"));
  // The normaliser leaves this name alone, so it matches no flag and the error shows it as typed.
  auto st = t.run({"apply", "--tagz", "x"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().what(), std::string("unknown flag: --tagz"));
}

TEST(Flags, LocalFlagShadowsPersistentAndTakesItsShorthand) {
  Tree t;
  // The local --project has no shorthand, yet -p must reach it because it replaces the persistent
  // flag of that name. The alias -n is a separate flag still bound to the global variable, so both
  // variables receive a value in one run.
  ASSERT_TRUE(t.run({"config", "set-context", "dev", "-p", "research", "-n", "global"}));
  EXPECT_EQ(t.localProject, "research");
  EXPECT_EQ(t.project, "global");
  // A second Tree is needed because the first already has "global" in project, and the check below
  // expects it to be empty.
  Tree u;
  ASSERT_TRUE(u.run({"config", "set-context", "dev", "--project=r2"}));
  EXPECT_EQ(u.localProject, "r2");
  EXPECT_EQ(u.project, "");
}

TEST(Flags, FlagErrorFunctionIsInherited) {
  Tree t;
  std::string seenBy;
  // Set on the root only. It is called with the command whose flags failed to parse, here "config
  // view", and the error it returns replaces the original one.
  t.root->flagErrorFunc = [&](Command& c, const Error& e) {
    seenBy = c.commandPath();
    return newError("usage: " + e.what());
  };
  Status st = t.run({"config", "view", "--nope"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().what(), "usage: unknown flag: --nope");
  EXPECT_EQ(seenBy, "kelvo config view");
}

TEST(Flags, UsageLines) {
  // Reads the flag table without running a command. The lines are sorted by flag name, not by
  // order of registration, and the widest entry, the one for --dry-run, sets the column of the
  // descriptions. Empty and zero defaults are left out, as for --count, but an empty map prints
  // "[]".
  Tree t;
  Command& apply = *t.root->find({"apply"})->command;
  EXPECT_EQ(apply.flags().flagUsages(),
            "      --count int                   Count\n"
            "      --dry-run string[=\"server\"]   Only print the object (default \"none\")\n"
            "  -e, --env stringArray             Environment\n"
            "  -l, --labels stringToString       Labels (default [])\n"
            "  -P, --port int                    Port (default 8080)\n"
            "      --ratio float                 Ratio (default 0.5)\n"
            "      --tag strings                 Tags\n"
            "      --timeout duration            Time-out (default 30s)\n");
}

// Resolves a command without parsing its flags: the command names are removed and the other words
// are kept in order. The value of a known flag is skipped, so in "-p x get" the x is not taken for
// a command. The unknown -x raises no error here, and "--" ends the search, so the "usage" after
// it stays an argument.
TEST(Find, SkipsFlagsLikeCobra) {
  Tree t;
  struct FindCase {
    Words argv;
    std::string path;
    Words rest;
  };
  for (const FindCase& c : std::vector<FindCase>{
           {{"-p", "x", "get"}, "kelvo get", {"-p", "x"}},
           {{"get", "-o", "yaml", "usage"}, "kelvo get usage", {"-o", "yaml"}},
           {{"-v", "config", "view", "-x"}, "kelvo config view", {"-v", "-x"}},
           {{"get", "--", "usage"}, "kelvo get", {"--", "usage"}},
           {{"-p"}, "kelvo", {"-p"}},
       }) {
    auto found = t.root->find(c.argv);
    ASSERT_TRUE(found) << found.error().what();
    EXPECT_EQ(found->command->commandPath(), c.path);
    EXPECT_EQ(found->args, c.rest);
  }
}

TEST(Help, RootLayout) {
  Tree t;
  // The root has no run function, so an empty command line prints help. The completion and help
  // commands and the -h flag appear although Tree does not declare them, while ssh-proxy and
  // --namespace are hidden. Names are padded to 11 columns although the longest, completion, has
  // only 10 letters.
  ASSERT_TRUE(t.run({}));
  EXPECT_EQ(t.out.str(),
            "Kelvo runs GPU jobs\n"
            "\n"
            "Usage:\n"
            "  kelvo [command]\n"
            "\n"
            "Available Commands:\n"
            "  apply       Apply a configuration\n"
            "  completion  Generate the autocompletion script for the specified shell\n"
            "  config      Modify contexts\n"
            "  create      Create resources\n"
            "  exec        Run a command in a job\n"
            "  get         Display resources\n"
            "  help        Help about any command\n"
            "  init        Create a project file\n"
            "  volume      Manage volumes\n"
            "\n"
            "Flags:\n"
            "      --context string   Context to use\n"
            "  -h, --help             help for kelvo\n"
            "  -p, --project string   Project to work in\n"
            "  -v, --verbose          Log requests\n"
            "\n"
            "Use \"kelvo [command] --help\" for more information about a command.\n");
  // Requested help is normal output, so nothing may reach the error writer.
  EXPECT_EQ(t.err.str(), "");
}

TEST(Help, SubcommandLayout) {
  Tree t;
  Command& get = *t.root->find({"get"})->command;
  // The long text replaces the short one at the top of the help. Its trailing newline is trimmed,
  // or two blank lines would stand before "Usage:".
  get.longHelp = "Display one or many resources.\n";
  get.example = "  # List jobs\n  kelvo get jobs";
  get.aliases = {"g"};
  ASSERT_TRUE(t.run({"help", "get"}));
  // "transactions" has 12 letters, which widens the name column from 11 to 12, so "usage" gets one
  // more space than it would in the root's list.
  std::string want =
      "Display one or many resources.\n"
      "\n"
      "Usage:\n"
      "  kelvo get [resource] [name] [flags]\n"
      "  kelvo get [command]\n"
      "\n"
      "Aliases:\n"
      "  get, g\n"
      "\n"
      "Examples:\n"
      "  # List jobs\n"
      "  kelvo get jobs\n"
      "\n"
      "Available Commands:\n"
      "  transactions Show transactions\n"
      "  usage        Show usage\n"
      "\n"
      "Flags:\n"
      "  -h, --help            help for get\n"
      "  -o, --output format   Output format\n"
      "  -w, --watch           Watch for changes\n"
      "\n"
      "Global Flags:\n"
      "      --context string   Context to use\n"
      "  -p, --project string   Project to work in\n"
      "  -v, --verbose          Log requests\n"
      "\n"
      "Use \"kelvo get [command] --help\" for more information about a command.\n";
  EXPECT_EQ(t.out.str(), want);
  // The writer accumulates, so without this the second comparison would see both help texts. "get
  // -h" must print the same text as "help get".
  t.out.clear();
  ASSERT_TRUE(t.run({"get", "-h"}));
  EXPECT_EQ(t.out.str(), want);
}

TEST(Help, LeafCommandAndUnknownTopic) {
  Tree t;
  ASSERT_TRUE(t.run({"config", "view", "--help"}));
  EXPECT_EQ(t.out.str(),
            "Show the contexts\n\nUsage:\n  kelvo config view [flags]\n\nFlags:\n  -h, --help   help for view\n\n"
            "Global Flags:\n      --context string   Context to use\n  -p, --project string   Project to work in\n"
            "  -v, --verbose          Log requests\n");
  t.out.clear();
  // An unknown topic is not a failure: the status stays good, and the message goes to the error
  // writer followed by usage text.
  ASSERT_TRUE(t.run({"help", "nope"}));
  EXPECT_EQ(t.out.str(), "");
  // The 36 characters cover the message line (28), "Usage:" with its newline (7) and the first
  // space of the indentation, so the test does not depend on the rest of the usage text.
  EXPECT_EQ(t.err.str().substr(0, 36), "Unknown help topic [`nope`]\nUsage:\n ");
}

// Asks for completions as the shell scripts do: the request word comes first, then the words typed
// so far, the last being the one under the cursor. It returns everything both writers hold, so it
// needs a Tree that has not printed yet. Even a request that finds no command must succeed.
std::pair<std::string, std::string> complete(Tree& t, const Words& words, bool desc = true) {
  Words argv{desc ? "__complete" : "__completeNoDesc"};
  argv.insert(argv.end(), words.begin(), words.end());
  auto st = t.run(argv);
  EXPECT_TRUE(st) << st.error().what();
  return {t.out.str(), t.err.str()};
}

struct CompleteCase {
  Words words;
  std::string out;
};

class CompleteTest : public testing::TestWithParam<CompleteCase> {};

TEST_P(CompleteTest, Answers) {
  Tree t;
  // Puts what it was given into its answer. The project value shows that the flags before the
  // cursor are parsed before this call, and the count shows that args leaves out the word being
  // typed: "get x j" gives args=1 and typed=j.
  t.root->find({"get"})->command->validArgsFunction = [](Command& c, const Words& args, std::string_view tc) {
    Completions r;
    r.directive = ShellCompDirectiveNoFileComp;
    r.candidates.push_back(std::string("jobs\tproject=") + c.root().lookupFlag("project")->valueString() +
                           " args=" + std::to_string(args.size()) + " typed=" + std::string(tc));
    return r;
  };
  ASSERT_TRUE(t.root->find({"get"})->command->registerFlagCompletionFunc(
      "output", [](Command&, const Words&, std::string_view) {
        // Ignores the typed text, so "--output=y" still answers both json and yaml; narrowing the
        // list is left to the shell script. The two directives combine to 4 + 32 = 36, the last
        // line of the answer.
        return Completions{{"json", "yaml"}, ShellCompDirectiveNoFileComp | ShellCompDirectiveKeepOrder};
      }));
  auto [out, err] = complete(t, GetParam().words);
  EXPECT_EQ(out, GetParam().out);
}

// An empty last word means the cursor follows a space. Subcommands come before the function's own
// candidates. "-" lists long names and shorthands, "--w" long names only. For "create user --"
// only the two missing required flags are offered. After "--" a dash no longer starts a flag, so
// the answer is the default directive 0.
INSTANTIATE_TEST_SUITE_P(
    Table, CompleteTest,
    testing::Values(
        CompleteCase{{"c"}, "completion\tGenerate the autocompletion script for the specified shell\n"
                            "config\tModify contexts\ncreate\tCreate resources\n:4\n"},
        CompleteCase{{"vol", ""}, "list\tList volumes\n:4\n"},
        CompleteCase{{"get", ""},
                     "transactions\tShow transactions\nusage\tShow usage\njobs\tproject= args=0 typed=\n:4\n"},
        CompleteCase{{"-p", "research", "get", "x", "j"}, "jobs\tproject=research args=1 typed=j\n:4\n"},
        CompleteCase{{"get", "-o", ""}, "json\nyaml\n:36\n"},
        CompleteCase{{"get", "--output=y"}, "json\nyaml\n:36\n"},
        CompleteCase{{"get", "--w"}, "--watch\tWatch for changes\n:4\n"},
        CompleteCase{{"get", "-"},
                     "--context\tContext to use\n--project\tProject to work in\n-p\tProject to work in\n"
                     "--verbose\tLog requests\n-v\tLog requests\n--help\thelp for get\n-h\thelp for get\n"
                     "--output\tOutput `format`\n-o\tOutput `format`\n--watch\tWatch for changes\n"
                     "-w\tWatch for changes\n:4\n"},
        CompleteCase{{"create", "user", "--"}, "--email\tEmail address\n--role\tRole\n:4\n"},
        CompleteCase{{"init", ""}, "job\napp\n:4\n"},
        CompleteCase{{"init", "job", ""}, ":0\n"},
        CompleteCase{{"exec", "j", "--", "-"}, ":0\n"},
        CompleteCase{{"config", "view", "--help", ""}, ":4\n"},
        CompleteCase{{"help", "co"}, "completion\tGenerate the autocompletion script for the specified shell\n"
                                     "config\tModify contexts\n:4\n"},
        CompleteCase{{"nope", ""}, ":0\n"}));

TEST(Complete, NoDescriptionsAndDirectiveNote) {
  Tree t;
  auto [out, err] = complete(t, {"get", "--w"}, false);
  // The candidates and the numeric directive go to the output that the script reads; the readable
  // note goes to the error writer and does not mix with them.
  EXPECT_EQ(out, "--watch\n:4\n");
  EXPECT_EQ(err, "Completion ended with directive: ShellCompDirectiveNoFileComp\n");
  Tree u;
  auto [out2, err2] = complete(u, {"nope", ""});
  EXPECT_EQ(err2,
            "[Error] unable to find a command for arguments: [nope]\n"
            "Completion ended with directive: ShellCompDirectiveDefault\n");
}

TEST(Complete, CompletionCommandPrintsScripts) {
  for (std::string shell : {"bash", "zsh", "fish", "powershell"}) {
    Tree t;
    ASSERT_TRUE(t.run({"completion", shell}));
    EXPECT_NE(t.out.str().find("kelvo __complete"), std::string::npos) << shell;
    Tree u;
    // The option has to change the request word that is written into the script, so that the
    // descriptions are already left out of the program's answer.
    ASSERT_TRUE(u.run({"completion", shell, "--no-descriptions"}));
    EXPECT_NE(u.out.str().find("__completeNoDesc"), std::string::npos) << shell;
  }
}

TEST(Tree, EveryCommandAndFlagOfALargeTreeIsReachable) {
  // Sixty commands of twenty flags each, about the size of the whole tree;
  // what building it costs is measured with the start-up (bench/version.sh).
  std::vector<std::string> strings(20);
  // The flags and run functions below refer to this string and to the elements of strings, so both
  // stand outside the loop and the vector must not be resized afterwards.
  std::string ran;
  Command root("kelvo");
  for (int i = 0; i < 60; ++i) {
    std::string name = "cmd" + std::to_string(i);
    Command& c = root.addCommand(name + " NAME", "Does a thing");
    // The name is captured by value because it ends with the loop pass, long before the function
    // is called.
    c.run = [&ran, name](Command&, const std::vector<std::string>& args) {
      ran = name + " " + (args.empty() ? "" : args[0]);
      return Status{};
    };
    for (int j = 0; j < 20; ++j)
      c.flags().stringVar(strings[j], "flag-" + std::to_string(j), "", "", "A flag with a usage text");
  }
  ASSERT_EQ(root.commands().size(), 60u);
  for (int i = 0; i < 60; ++i) {
    auto found = root.find({"cmd" + std::to_string(i), "x"});
    ASSERT_TRUE(found) << i;
    EXPECT_EQ(found->command->name(), "cmd" + std::to_string(i));
    for (int j = 0; j < 20; ++j) EXPECT_NE(found->command->lookupFlag("flag-" + std::to_string(j)), nullptr);
  }
  StringWriter out, err;
  root.setOut(out);
  root.setErr(err);
  // The value v belongs to --flag-19, so "job" is the first positional argument. Flags with the
  // same index share one string across the commands, and only cmd42 parses here.
  ASSERT_TRUE(root.execute(Context::background(), {"cmd42", "--flag-19", "v", "job"}));
  EXPECT_EQ(ran, "cmd42 job");
  EXPECT_EQ(strings[19], "v");
}

}  // namespace
}  // namespace kelvo::command
