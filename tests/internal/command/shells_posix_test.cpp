// The generated completion scripts, run by the real shells against a stand-in
// program that records its arguments and prints a canned __complete answer.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/command/command.h"
#include "tests/support/support.h"

namespace kelvo::command {
namespace {

namespace fs = std::filesystem;

// The temporary stream closes at the end of the statement, so the text is on disk before a shell
// reads the file.
void writeFile(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Judges by the exit status of "command -v". The name goes into the command line unquoted, so it
// has to be a plain word.
bool haveShell(const char* name) {
  return std::system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0;
}

// Single-quotes a word for /bin/sh.
std::string shq(const std::string& s) { return testsupport::shellQuote(s); }

class ShellTest : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/kelvo-shells-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    fs::create_directories(dir_ / "bin");
    fs::create_directories(dir_ / "work" / "sub");
    // These two files and the directory sub are what the file completion rows expect to be
    // offered.
    writeFile(dir_ / "work" / "a.yaml", "");
    writeFile(dir_ / "work" / "a.txt", "");
    writeFile(dir_ / "bin" / "kelvo",
              "#!/bin/sh\nprintf '%s\\n' \"$@\" > " + shq((dir_ / "args").string()) + "\ncat " +
                  shq((dir_ / "answer").string()) + "\n");
    fs::permissions(dir_ / "bin" / "kelvo", fs::perms::owner_all);
    Command root("kelvo");
    root.addCommand("get", "Display resources").run = [](Command&, const std::vector<std::string>&) -> Status {
      return {};
    };
    writeFile(dir_ / "kelvo.bash", root.bashCompletion(true));
    writeFile(dir_ / "kelvo.zsh", root.zshCompletion(true));
    writeFile(dir_ / "kelvo.fish", root.fishCompletion(true));
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Runs script (given to the shell with -c) in the work directory with the stand-in on PATH.
  std::string run(const std::string& shell, const std::string& answer, const std::string& script) {
    writeFile(dir_ / "answer", answer);
    // Removes the record of the previous row; otherwise a script that did not call the program
    // could still pass on old arguments.
    fs::remove(dir_ / "args");
    std::string cmd = "cd " + shq((dir_ / "work").string()) + " && PATH=" + shq((dir_ / "bin").string()) +
                      ":$PATH HOME=" + shq(dir_.string()) + " XDG_CONFIG_HOME=" + shq((dir_ / "cfg").string()) +
                      " XDG_DATA_HOME=" + shq((dir_ / "data").string()) + " " + shell + " -c " + shq(script) +
                      " 2>&1";
    return testsupport::runShell(cmd).out;
  }
  std::string args() { return readFile(dir_ / "args"); }

  fs::path dir_;
};

struct BashCase {
  std::string line;   // the command line up to the cursor
  std::string words;  // COMP_WORDS as bash splits it (a bash array body)
  int cword;
  std::string answer;
  std::string want;      // COMPREPLY, one per line, then the compopt calls
  std::string wantArgs;  // what the program received
};

TEST_F(ShellTest, Bash) {
  if (!haveShell("bash")) KELVO_PEER_MISSING("bash not installed");
  // Bash breaks words at "=" and ":", so "--output=j" fills three entries and the cursor index is
  // 4, yet the program must receive it as one word. For "ns:fo" bash replaces only the part after
  // the colon, so the reply is "foo" and not "ns:foo". The last row checks that typed command
  // substitution stays text.
  for (const BashCase& c : std::vector<BashCase>{
           {"kelvo g", "kelvo g", 1, "get\tDisplay resources\ngen\tGenerate\n:4\n",
            "gen  (Generate)\nget  (Display resources)\n", "__complete\ng\n"},
           {"kelvo get ", "kelvo get ''", 2, "jobs\tJobs\n:4\n", "jobs\n", "__complete\nget\n\n"},
           {"kelvo get --output=j", "kelvo get --output = j", 4, "json\nyaml\n:4\n", "json\n",
            "__complete\nget\n--output=j\n"},
           {"kelvo get ns:fo", "kelvo get ns : fo", 4, "ns:foo\nother\n:4\n", "foo\n", "__complete\nget\nns:fo\n"},
           {"kelvo cp d", "kelvo cp d", 2, "dir/\n:2\n", "dir/\ncompopt -o nospace\n", "__complete\ncp\nd\n"},
           {"kelvo get x", "kelvo get x", 2, "xa\nxb\n:32\n", "xa\nxb\ncompopt -o nosort\n", "__complete\nget\nx\n"},
           {"kelvo get ", "kelvo get ''", 2, "jobs\n:1\n", "", "__complete\nget\n\n"},
           {"kelvo get q", "kelvo get q", 2, "jobs\n:4\n", "", "__complete\nget\nq\n"},
           {"kelvo cat a", "kelvo cat a", 2, ":0\n", "a.txt\na.yaml\ncompopt -o filenames\n", "__complete\ncat\na\n"},
           {"kelvo apply -f ", "kelvo apply -f ''", 3, "yaml\n:8\n", "a.yaml\nsub\ncompopt -o filenames\n",
            "__complete\napply\n-f\n\n"},
           {"kelvo cd ", "kelvo cd ''", 2, ":16\n", "sub\ncompopt -o filenames\n", "__complete\ncd\n\n"},
           {"kelvo get $(touch pwned)", "kelvo get '$(touch' 'pwned)'", 3, ":4\n", "",
            "__complete\nget\n$(touch\npwned)\n"},
       }) {
    // The real compopt works only during a live completion, so a function records its calls
    // instead, and the COMP_ variables are set by hand. The file opts is emptied for each row
    // because the calls append to it. The replies are sorted, so their order is not tested here.
    std::string script = "source " + shq((dir_ / "kelvo.bash").string()) +
                         "\ncompopt() { printf 'compopt %s\\n' \"$*\" >> ../opts; }\n"
                         "COMP_LINE=" + shq(c.line) + "; COMP_POINT=${#COMP_LINE}; COMP_WORDS=(" + c.words +
                         "); COMP_CWORD=" + std::to_string(c.cword) +
                         "\n: > ../opts; __kelvo_complete; printf '%s\\n' \"${COMPREPLY[@]}\" | sort; cat ../opts\n";
    std::string out = run("bash --norc --noprofile", c.answer, script);
    // With an empty COMPREPLY printf still prints one newline, so no candidates shows up as a lone
    // "\n".
    if (c.want.empty()) {
      EXPECT_TRUE(out == "\n" || out.empty()) << c.line << ": " << out;
    } else {
      EXPECT_EQ(out, c.want) << c.line;
    }
    EXPECT_EQ(args(), c.wantArgs) << c.line;
  }
  EXPECT_FALSE(fs::exists(dir_ / "work" / "pwned"));
  // The script registers itself for the program.
  EXPECT_EQ(run("bash --norc --noprofile", "", "source " + shq((dir_ / "kelvo.bash").string()) + "; complete -p kelvo"),
            "complete -F __kelvo_complete kelvo\n");
}

TEST_F(ShellTest, Zsh) {
  if (!haveShell("zsh")) KELVO_PEER_MISSING("zsh not installed");
  struct Case {
    std::string words;
    int current;
    std::string answer, want, wantArgs;
  };
  // CURRENT counts from 1, so "kelvo g" has 2 where bash has 1. _describe separates a name from
  // its description with a colon, so the candidate gen:x has to arrive as "gen\:x". For
  // "--output=j" the flag part goes in as the prefix given with -P.
  for (const Case& c : std::vector<Case>{
           {"kelvo g", 2, "get\tDisplay resources\ngen:x\tGen\n:4\n",
            "describe completions completions\nget:Display resources\ngen\\:x:Gen\n", "__complete\ng\n"},
           {"kelvo get ''", 3, "jobs\n:6\n", "describe completions completions -S \njobs\n", "__complete\nget\n\n"},
           {"kelvo get --output=j", 3, "json\n:36\n", "describe -V completions completions -P --output=\njson\n",
            "__complete\nget\n--output=j\n"},
           {"kelvo get q", 3, ":4\n", "describe completions completions\nstatus 1\n", "__complete\nget\nq\n"},
           {"kelvo cat a", 3, ":0\n", "describe completions completions\nfiles \n", "__complete\ncat\na\n"},
           {"kelvo apply ''", 3, "yaml\nyml\n:8\n", "files -g *.(yaml|yml)\n", "__complete\napply\n\n"},
           {"kelvo cd ''", 3, ":16\n", "files -/\n", "__complete\ncd\n\n"},
           {"kelvo get ''", 3, "x\n:1\n", "status 1\n", "__complete\nget\n\n"},
           {"kelvo get '\"a b\"' ''", 4, ":4\n", "describe completions completions\nstatus 1\n",
            "__complete\nget\na b\n\n"},
       }) {
    // Outside the completion system these functions do not exist, so stubs print how they were
    // called. The _describe stub fails on an empty list, which makes the script try files after
    // directive 0 and return status 1 after directive 4.
    std::string script = "compdef() { : }\nsource " + shq((dir_ / "kelvo.zsh").string()) +
                         "\n_describe() { print -r -- \"describe $*\"; (( ${#completions} )) || return 1; "
                         "print -rl -- \"${completions[@]}\" }\n"
                         "_files() { print -r -- \"files $*\" }\n"
                         "words=(" + c.words + "); CURRENT=" + std::to_string(c.current) +
                         "\n_kelvo || print status $?\n";
    EXPECT_EQ(run("zsh -f", c.answer, script), c.want) << c.words;
    EXPECT_EQ(args(), c.wantArgs) << c.words;
  }
}

TEST_F(ShellTest, Fish) {
  if (!haveShell("fish")) KELVO_PEER_MISSING("fish not installed");
  struct Case {
    std::string line, answer, want, wantArgs;
  };
  // Fish replaces the whole word, so the candidate must carry "--output=" again. For directive 2
  // the script adds a second candidate, "dir.", because fish appends a space only when a single
  // one is left. With 36 the order xb, xa of the answer has to survive.
  for (const Case& c : std::vector<Case>{
           {"kelvo g", "get\tDisplay resources\ngen\tGenerate\n:4\n", "gen\tGenerate\nget\tDisplay resources\n",
            "__complete\ng\n"},
           {"kelvo get ", "jobs\tJobs\n:4\n", "jobs\tJobs\n", "__complete\nget\n\n"},
           {"kelvo get --output=j", "json\nyaml\n:4\n", "--output=json\n", "__complete\nget\n--output=j\n"},
           {"kelvo cp d", "dir\n:2\n", "dir\ndir.\n", "__complete\ncp\nd\n"},
           {"kelvo get x", "xb\nxa\n:36\n", "xb\nxa\n", "__complete\nget\nx\n"},
           {"kelvo get ", "jobs\n:1\n", "", "__complete\nget\n\n"},
           {"kelvo get q", "jobs\n:4\n", "", "__complete\nget\nq\n"},
           {"kelvo cat a.", ":0\n", "a.txt\na.yaml\n", "__complete\ncat\na.\n"},
           {"kelvo get '$(touch pwned)' ", ":4\n", "", "__complete\nget\n$(touch pwned)\n\n"},
       }) {
    // "complete -C" makes fish complete the given line and print the candidates, so no stubs are
    // needed here.
    std::string script = "source " + shq((dir_ / "kelvo.fish").string()) + "; complete -C" + shq(c.line);
    EXPECT_EQ(run("fish --no-config", c.answer, script), c.want) << c.line;
    EXPECT_EQ(args(), c.wantArgs) << c.line;
  }
  EXPECT_FALSE(fs::exists(dir_ / "work" / "pwned"));
}

}  // namespace
}  // namespace kelvo::command
