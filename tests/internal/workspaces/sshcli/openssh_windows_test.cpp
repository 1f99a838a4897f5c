// The local OpenSSH client on Windows, with this test program as a
// stand-in ssh.exe: started with KELVO_FAKE_SSH_RECORD set, it writes its
// arguments (as the C runtime read them) and what its standard streams are
// to that file and exits with KELVO_FAKE_SSH_EXIT, before any test runs.
#include "internal/workspaces/sshcli/openssh.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "internal/base/env.h"
#include "internal/base/native.h"
#include "internal/base/win32.h"
#include "tests/internal/base/scoped_env.h"
#include "tests/support/support.h"

extern "C" int __wgetmainargs(int* argc, wchar_t*** argv, wchar_t*** env, int glob, void* startInfo);

namespace kelvo::sshcli {
namespace {

namespace fs = std::filesystem;
using kelvo::testing::ScopedEnv;

// The null device is a character device and no console.
std::string streamKind(DWORD which) {
  HANDLE h = GetStdHandle(which);
  DWORD mode = 0;
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return "none";
  if (GetConsoleMode(h, &mode)) return "console";
  switch (GetFileType(h)) {
    case FILE_TYPE_CHAR: return "char";
    case FILE_TYPE_PIPE: return "pipe";
    case FILE_TYPE_DISK: return "disk";
    default: return "other";
  }
}

const bool kIsFakeSSH = [] {
  auto record = getEnv("KELVO_FAKE_SSH_RECORD");
  if (!record) return false;
  int argc = 0, startInfo = 0;
  wchar_t** argv = nullptr;
  wchar_t** env = nullptr;
  __wgetmainargs(&argc, &argv, &env, 0, &startInfo);
  std::string text;
  for (int i = 1; i < argc; ++i) text += win32::narrow(argv[i]) + "\n";
  text += "streams: " + streamKind(STD_INPUT_HANDLE) + " " + streamKind(STD_OUTPUT_HANDLE) + " " +
          streamKind(STD_ERROR_HANDLE) + "\n";
  HANDLE f = CreateFileW(win32::widen(*record).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  DWORD n = 0;
  WriteFile(f, text.data(), static_cast<DWORD>(text.size()), &n, nullptr);
  CloseHandle(f);
  ExitProcess(static_cast<UINT>(std::atoi(getEnv("KELVO_FAKE_SSH_EXIT").value_or("0").c_str())));
}();

// ssh.exe, a hard link to this program, and the file it records into.
struct FakeSSH {
  testsupport::TempDir dir{"kelvo-openssh"};
  std::string path = dir.path() + "\\bin\\ssh.exe";
  std::string record = dir.path() + "\\record";
  ScopedEnv recording{"KELVO_FAKE_SSH_RECORD", record};
  ScopedEnv exit;
  explicit FakeSSH(int code) : exit("KELVO_FAKE_SSH_EXIT", std::to_string(code)) {
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    fs::create_directories(nativePath(path).parent_path());
    CreateHardLinkW(win32::widen(path).c_str(), self, nullptr);
  }
  LookPath look() const {
    return [p = path](const std::string& name) -> Result<std::string> {
      if (name != "ssh") return fail(newError("unexpected lookup of " + name));
      return p;
    };
  }
  std::string recorded() const { return testsupport::slurp(record); }
};

TEST(OpenSSHOnWindows, TheProbeReadsTheNullDeviceAsItsConfigurationAndStreams) {
  {
    FakeSSH ok(0);
    ASSERT_TRUE(ProbeOpenSSH(Context::background(), ok.look()));
    EXPECT_EQ(ok.recorded(), "-G\n-F\nNUL\n-o\nKnownHostsCommand=none\nlocalhost\nstreams: char char char\n");
  }
  FakeSSH old(255);
  auto s = ProbeOpenSSH(Context::background(), old.look());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().what(), "Workspace SSH needs OpenSSH 8.5 or newer with KnownHostsCommand support: exit status 255");
}

TEST(OpenSSHOnWindows, RunPassesTheAliasAfterDashDashAndTheExitStatusThrough) {
  FakeSSH seven(7);
  auto code = RunOpenSSH(Context::background(), seven.look(), "lab.ml.acme.kelvo", {"-oProxyCommand=x", "echo hi", ""});
  ASSERT_TRUE(code) << code.error().what();
  EXPECT_EQ(*code, 7);
  EXPECT_TRUE(seven.recorded().starts_with("--\nlab.ml.acme.kelvo\n-oProxyCommand=x\necho hi\n\nstreams: "))
      << seven.recorded();
}

}  // namespace
}  // namespace kelvo::sshcli
