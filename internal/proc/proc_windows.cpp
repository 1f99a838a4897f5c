#include "internal/proc/proc.h"

#include <windows.h>
#include <io.h>

#include <cerrno>
#include <cstring>
#include <cwctype>
#include <mutex>
#include <string_view>
#include <thread>

#include "internal/base/env.h"
#include "internal/base/strings.h"
#include "internal/base/win32.h"
#include "internal/proc/system.h"

namespace kelvo::proc {

namespace {

using win32::widen;

// The signal run() ends a child with; Windows has none, so it is only the
// number the child is reported as ended by.
constexpr int kKill = 9;

// The exit code of a process this process ended for signal sig.
UINT terminationCode(int sig) { return static_cast<UINT>(128 + sig); }

void closeHandle(HANDLE& h) {
  if (h != nullptr && h != INVALID_HANDLE_VALUE) CloseHandle(h);
  h = nullptr;
}

bool isSeparator(char c) { return c == '/' || c == '\\'; }

// A drive's root ("C:\...") or a share ("\\server\..."): entries of PATH
// that do not depend on the working directory or the current drive.
bool isAbsolute(std::string_view dir) {
  if (dir.size() >= 3 && std::isalpha(static_cast<unsigned char>(dir[0])) && dir[1] == ':' && isSeparator(dir[2])) {
    return true;
  }
  return dir.size() >= 2 && isSeparator(dir[0]) && isSeparator(dir[1]);
}

bool isRegularFile(const std::string& path) {
  DWORD a = GetFileAttributesW(widen(path).c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// The pieces of a list such as PATH, split at semicolons.
std::vector<std::string> listOf(std::string_view list) {
  std::vector<std::string> out;
  while (true) {
    std::size_t semi = list.find(';');
    out.emplace_back(list.substr(0, semi));
    if (semi == std::string_view::npos) return out;
    list.remove_prefix(semi + 1);
  }
}

// The extensions of PATHEXT in lower case, each with its full stop.
std::vector<std::string> programExtensions() {
  std::string list = getEnv("PATHEXT").value_or("");
  if (list.empty()) list = ".COM;.EXE;.BAT;.CMD";
  std::vector<std::string> out;
  for (const std::string& e : listOf(list)) {
    if (e.size() > 1 && e[0] == '.') out.push_back(asciiLower(e));
  }
  return out;
}

bool hasExtension(std::string_view file) {
  std::size_t base = file.find_last_of("/\\:");
  return file.find('.', base == std::string_view::npos ? 0 : base + 1) != std::string_view::npos;
}

// file itself when it has an extension and is there, else the first of file
// with one of the extensions added.
std::optional<std::string> withExtension(const std::string& file, const std::vector<std::string>& exts) {
  if (hasExtension(file) && isRegularFile(file)) return file;
  for (const std::string& e : exts) {
    if (isRegularFile(file + e)) return file + e;
  }
  return std::nullopt;
}

bool isBatchFile(std::string_view path) {
  std::string lower = asciiLower(path);
  return lower.ends_with(".bat") || lower.ends_with(".cmd");
}

// A word as the C runtime's parser reads it back: unchanged unless it is
// empty or holds a blank, a tab, a line break or a double quote; else in
// double quotes, where a run of backslashes is doubled before a double
// quote (itself escaped) and before the closing one, and kept elsewhere.
void appendWord(std::wstring& line, std::wstring_view word) {
  if (!word.empty() && word.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) {
    line += word;
    return;
  }
  line += L'"';
  std::size_t slashes = 0;
  for (wchar_t c : word) {
    if (c == L'\\') {
      ++slashes;
      continue;
    }
    line.append(c == L'"' ? 2 * slashes + 1 : slashes, L'\\');
    slashes = 0;
    line += c;
  }
  line.append(2 * slashes, L'\\');
  line += L'"';
}

// cmd.exe reads a batch file's command line before the file does: it
// expands % (and, where delayed expansion is on, !) anywhere, a double quote
// turns its quoting on and off, and a line break ends the command. No
// escaping survives all of that, so such words are refused.
bool batchSafe(std::string_view word) { return word.find_first_of("%!\"\r\n") == std::string_view::npos; }

// In double quotes, where cmd.exe would split the word or read a character
// of it as its own (& | < > ^ ( ) and the separators , ; =).
void appendBatchWord(std::wstring& line, std::wstring_view word) {
  bool plain = !word.empty();
  for (wchar_t c : word) {
    if (c < 128 && !std::iswalnum(c) && std::wstring_view(L"-_./\\:+@~#$").find(c) == std::wstring_view::npos) {
      plain = false;
    }
  }
  if (plain) {
    line += word;
  } else {
    line += L'"';
    line += word;
    line += L'"';
  }
}

std::string startError(const std::string& path, DWORD code) {
  // As the POSIX systems word a file that is no program.
  if (code == ERROR_BAD_EXE_FORMAT) return "fork/exec " + path + ": exec format error";
  return "fork/exec " + path + ": " + win32::phrase(code);
}

// What the child gets as one standard handle: an inheritable handle of
// ours, closed once the child holds its copy, and our end of the pipe when
// the stream has no descriptor.
struct plumbing {
  HANDLE child = nullptr;
  HANDLE ourEnd = nullptr;
};

// An inheritable copy of h, the child's from now on.
Status inheritable(HANDLE h, plumbing& p) {
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return {};
  if (!DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &p.child, 0, TRUE, DUPLICATE_SAME_ACCESS)) {
    p.child = nullptr;
    return fail(errorf("duplicate handle: {}", win32::phrase(GetLastError())));
  }
  return {};
}

Status descriptorFor(int fd, plumbing& p) {
  auto h = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  if (h == INVALID_HANDLE_VALUE) return fail(errorf("duplicate handle: {}", lowerFirst(std::strerror(EBADF))));
  return inheritable(h, p);
}

Status pipeFor(bool childReads, plumbing& p) {
  HANDLE r = nullptr, w = nullptr;
  if (!CreatePipe(&r, &w, nullptr, 0)) return fail(errorf("pipe: {}", win32::phrase(GetLastError())));
  p.child = childReads ? r : w;
  p.ourEnd = childReads ? w : r;
  if (!SetHandleInformation(p.child, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) {
    DWORD e = GetLastError();
    closeHandle(p.child);
    closeHandle(p.ourEnd);
    return fail(errorf("pipe: {}", win32::phrase(e)));
  }
  return {};
}

Status plumb(Reader* r, Writer* w, DWORD standard, plumbing& p) {
  if (r == nullptr && w == nullptr) return inheritable(GetStdHandle(standard), p);
  int fd = r != nullptr ? r->fd() : w->fd();
  if (fd >= 0) return descriptorFor(fd, p);
  return pipeFor(r != nullptr, p);
}

void copyOut(HANDLE h, Writer* w) {
  char buf[16 * 1024];
  DWORD n = 0;
  while (ReadFile(h, buf, sizeof buf, &n, nullptr) && n > 0) {
    // A failing writer still drains the pipe, so the child never blocks on it.
    (void)w->write(std::string_view(buf, n));
  }
  CloseHandle(h);
}

void copyIn(Reader* r, HANDLE h) {
  char buf[16 * 1024];
  bool open = true;
  while (open) {
    auto n = r->read(buf, sizeof buf);
    if (!n || *n == 0) break;
    std::size_t off = 0;
    while (off < *n) {
      DWORD wrote = 0;
      // A child that stops reading makes the write fail: the copy ends.
      if (!WriteFile(h, buf + off, static_cast<DWORD>(*n - off), &wrote, nullptr) || wrote == 0) {
        open = false;
        break;
      }
      off += wrote;
    }
  }
  // The child sees the end of its input.
  CloseHandle(h);
}

// The environment block CreateProcessW takes: each entry and a NUL, and one
// more NUL at the end.
std::wstring environmentBlock(const std::vector<std::string>& env) {
  std::wstring block;
  for (const std::string& e : env) {
    block += widen(e);
    block += L'\0';
  }
  if (block.empty()) block += L'\0';
  block += L'\0';
  return block;
}

bool holdsNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

}  // namespace

std::string detail::signalName(int sig) {
  switch (sig) {
    case 1:
      return "hangup";
    case 2:
      return "interrupt";
    case 3:
      return "quit";
    case 6:
      return "aborted";
    case 9:
      return "killed";
    case 15:
      return "terminated";
    default:
      return "signal " + std::to_string(sig);
  }
}

Result<std::string> findProgram(const std::string& name) {
  Error notFound = errorf("exec: \"{}\": executable file not found in %PATH%", name);
  if (name.empty()) return fail(notFound);
  const std::vector<std::string> exts = programExtensions();
  if (name.find_first_of("/\\:") != std::string::npos) {
    if (auto found = withExtension(name, exts)) return *found;
    return fail(errorf("exec: \"{}\": {}", name, lowerFirst(std::strerror(ENOENT))));
  }
  for (std::string dir : listOf(getEnv("PATH").value_or(""))) {
    // Entries may be quoted, as folders with a semicolon must be.
    if (dir.size() >= 2 && dir.front() == '"' && dir.back() == '"') dir = dir.substr(1, dir.size() - 2);
    if (!isAbsolute(dir)) continue;
    if (auto found = withExtension(dir + (isSeparator(dir.back()) ? "" : "\\") + name, exts)) return *found;
  }
  return fail(notFound);
}

struct Child::State {
  HANDLE process = nullptr;
  HANDLE job = nullptr;  // the group of its own
  DWORD pid = 0;
  std::mutex mu;
  bool ended = false;  // wait() has seen it end
  int killedBy = 0;    // the signal a termination of ours was for
  bool waited = false;
  std::vector<std::thread> pumps;

  ~State() {
    closeHandle(process);
    closeHandle(job);
  }

  // Ends the child (its whole group when it leads one) for sig, unless it
  // has ended already. Under mu.
  void terminate(int sig) {
    if (ended) return;
    BOOL ok = job != nullptr ? TerminateJobObject(job, terminationCode(sig))
                             : TerminateProcess(process, terminationCode(sig));
    if (ok && killedBy == 0) killedBy = sig;
  }
};

void Child::endUnlessWaited() {
  if (s_ && !s_->waited) {
    signal(kKill);
    (void)wait();
  }
}

pid_t Child::pid() const { return s_ ? static_cast<pid_t>(s_->pid) : -1; }

void Child::signal(int sig) {
  if (!s_) return;
  std::lock_guard lk(s_->mu);
  s_->terminate(sig);
}

Result<ExitStatus> Child::wait() {
  if (!s_ || s_->waited) return fail(newError("wait: the child was already waited for"));
  s_->waited = true;
  DWORD code = 0, waitErr = 0;
  if (WaitForSingleObject(s_->process, INFINITE) != WAIT_OBJECT_0 || !GetExitCodeProcess(s_->process, &code)) {
    waitErr = GetLastError();
  }
  int killedBy = 0;
  {
    std::lock_guard lk(s_->mu);
    // What the leader left running in its group goes with it.
    if (s_->job != nullptr) TerminateJobObject(s_->job, terminationCode(kKill));
    s_->ended = true;
    killedBy = s_->killedBy;
  }
  // The piped outputs end when the child (and whatever it left running with
  // them) has closed them.
  for (std::thread& t : s_->pumps) {
    if (t.joinable()) t.join();
  }
  s_->pumps.clear();
  if (waitErr != 0) return fail(errorf("wait: {}", win32::phrase(waitErr)));
  ExitStatus es;
  // A child that exited on its own just before our termination keeps its
  // own code.
  if (killedBy != 0 && code == terminationCode(killedBy)) {
    es.code = -1;
    es.signal = killedBy;
  } else {
    es.code = static_cast<int>(code);
  }
  return es;
}

Result<Child> Child::start(const Options& opts) {
  if (opts.argv.empty()) return fail(newError("exec: no command"));
  auto path = findProgram(opts.argv[0]);
  if (!path) return fail(path.error());
  for (const std::string& a : opts.argv) {
    if (holdsNul(a)) return fail(errorf("fork/exec {}: invalid argument", *path));
  }
  if (opts.env) {
    for (const std::string& e : *opts.env) {
      if (holdsNul(e)) return fail(errorf("fork/exec {}: invalid argument", *path));
    }
  }

  // The program and its command line. A batch file runs under the command
  // interpreter, which gets the file's own path (it would search for a bare
  // name in the working directory first), no AutoRun commands (/d), and the
  // line between the outer quotes as it is (/s).
  std::wstring app = widen(*path), line;
  if (isBatchFile(*path)) {
    for (std::size_t i = 0; i < opts.argv.size(); ++i) {
      if (!batchSafe(i == 0 ? *path : opts.argv[i])) {
        return fail(errorf("fork/exec {}: argument {} holds %, !, a double quote or a line break, which cmd.exe "
                           "would not pass on unchanged",
                           *path, i));
      }
    }
    wchar_t system[MAX_PATH];
    UINT n = GetSystemDirectoryW(system, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) return fail(errorf("fork/exec {}: {}", *path, win32::phrase(GetLastError())));
    app = std::wstring(system, n) + L"\\cmd.exe";
    line = L"cmd.exe /d /s /c \"";
    appendBatchWord(line, widen(*path));
    for (std::size_t i = 1; i < opts.argv.size(); ++i) {
      line += L' ';
      appendBatchWord(line, widen(opts.argv[i]));
    }
    line += L'"';
  } else {
    // The parser takes the program's name up to the next double quote,
    // without escapes; a file name cannot hold one.
    const std::wstring name = widen(opts.argv[0]);
    if (name.find(L'"') != std::wstring::npos) return fail(errorf("fork/exec {}: invalid argument", *path));
    if (name.empty() || name.find_first_of(L" \t") != std::wstring::npos) {
      line = L"\"" + name + L"\"";
    } else {
      line = name;
    }
    for (std::size_t i = 1; i < opts.argv.size(); ++i) {
      line += L' ';
      appendWord(line, widen(opts.argv[i]));
    }
  }

  plumbing in, out, err;
  auto closeAll = [&] {
    for (plumbing* p : {&in, &out, &err}) {
      closeHandle(p->child);
      closeHandle(p->ourEnd);
    }
  };
  Status plumbed = plumb(opts.in, nullptr, STD_INPUT_HANDLE, in);
  if (plumbed) plumbed = plumb(nullptr, opts.out, STD_OUTPUT_HANDLE, out);
  if (plumbed) plumbed = plumb(nullptr, opts.err, STD_ERROR_HANDLE, err);
  if (!plumbed) {
    closeAll();
    return fail(errorf("fork/exec {}: {}", *path, plumbed.error().what()));
  }

  // Only the standard handles go along, inheritable or not: whatever else a
  // library made inheritable (a socket, a file) would otherwise outlive the
  // command in whatever the child leaves running.
  std::vector<HANDLE> inherited;
  for (plumbing* p : {&in, &out, &err}) {
    if (p->child != nullptr) inherited.push_back(p->child);
  }
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = in.child;
  si.StartupInfo.hStdOutput = out.child;
  si.StartupInfo.hStdError = err.child;
  std::vector<unsigned char> attributes;
  if (!inherited.empty()) {
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    attributes.resize(size);
    si.lpAttributeList = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributes.data());
    if (!InitializeProcThreadAttributeList(si.lpAttributeList, 1, 0, &size) ||
        !UpdateProcThreadAttribute(si.lpAttributeList, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited.data(),
                                   inherited.size() * sizeof(HANDLE), nullptr, nullptr)) {
      DWORD e = GetLastError();
      closeAll();
      return fail(errorf("fork/exec {}: {}", *path, win32::phrase(e)));
    }
  }

  // A group of its own is a job object, which the child joins before it
  // runs: suspended until then. It no longer gets the console's Ctrl+C,
  // as a process group of its own no longer gets the terminal's.
  DWORD flags = CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT;
  HANDLE job = nullptr;
  if (opts.ownProcessGroup) {
    job = CreateJobObjectW(nullptr, nullptr);
    if (job == nullptr) {
      DWORD e = GetLastError();
      closeAll();
      return fail(errorf("fork/exec {}: {}", *path, win32::phrase(e)));
    }
    flags |= CREATE_NEW_PROCESS_GROUP | CREATE_SUSPENDED;
  }
  std::wstring block;
  if (opts.env) block = environmentBlock(*opts.env);
  PROCESS_INFORMATION pi{};
  BOOL started = CreateProcessW(app.c_str(), line.data(), nullptr, nullptr, inherited.empty() ? FALSE : TRUE, flags,
                                opts.env ? block.data() : nullptr, nullptr, &si.StartupInfo, &pi);
  DWORD startErr = started ? 0 : GetLastError();
  if (si.lpAttributeList != nullptr) DeleteProcThreadAttributeList(si.lpAttributeList);
  // The child holds its own copies; ours would keep the pipes open forever.
  for (plumbing* p : {&in, &out, &err}) closeHandle(p->child);
  if (started && job != nullptr) {
    if (!AssignProcessToJobObject(job, pi.hProcess)) {
      startErr = GetLastError();
      TerminateProcess(pi.hProcess, terminationCode(kKill));
      WaitForSingleObject(pi.hProcess, INFINITE);
      closeHandle(pi.hProcess);
      started = FALSE;
    } else {
      ResumeThread(pi.hThread);
    }
  }
  closeHandle(pi.hThread);
  if (!started) {
    closeAll();
    closeHandle(job);
    return fail(newError(startError(*path, startErr)));
  }

  auto state = std::make_shared<State>();
  state->process = pi.hProcess;
  state->job = job;
  state->pid = pi.dwProcessId;
  if (in.ourEnd != nullptr) state->pumps.emplace_back(copyIn, opts.in, std::exchange(in.ourEnd, nullptr));
  if (out.ourEnd != nullptr) state->pumps.emplace_back(copyOut, std::exchange(out.ourEnd, nullptr), opts.out);
  if (err.ourEnd != nullptr) state->pumps.emplace_back(copyOut, std::exchange(err.ourEnd, nullptr), opts.err);
  return Child(std::move(state));
}

Result<ExitStatus> run(const kelvo::Context& ctx, const Options& opts) {
  auto child = Child::start(opts);
  if (!child) return fail(child.error());
  // The callback may run on the cancelling thread after we have returned,
  // so it keeps the state (and its handles) alive.
  std::shared_ptr<Child::State> state = child->s_;
  auto stop = ctx.afterFunc([state] {
    std::lock_guard lk(state->mu);
    state->terminate(kKill);
  });
  auto result = child->wait();
  stop();
  return result;
}

Status startDetached(const Options& opts) {
  if (auto st = detail::checkDetachable(opts); !st) return st;
  auto child = Child::start(opts);
  if (!child) return fail(child.error());
  // Its handles close with the Child; the process runs on.
  child->s_->waited = true;
  return {};
}

}  // namespace kelvo::proc
