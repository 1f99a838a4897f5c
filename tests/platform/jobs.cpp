/*
 * Plays the part of the platform that runs Jobs: a poller thread finds new Job objects in the
 * store and gives each one a thread for its life. That thread either replays scripted steps or
 * runs the Job's command on this machine, writing status, an Attempt object and log text as it
 * goes. A route on PATCH notices cancels and ends the Job's context, which the life checks between
 * its steps. One mutex guards the shared counts, maps and script, and one condition variable wakes
 * those waiting on them. Destroying Impl joins all the threads.
 */
#include "tests/platform/jobs.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <ctime>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "internal/base/context.h"
#include "internal/base/io.h"
#include "internal/base/strings.h"
#include "internal/proc/proc.h"
#include "tests/platform/blobs.h"
#include "tests/platform/emulator.h"
#include "tests/platform/logs.h"

extern char** environ;

namespace kelvo::emulator {

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// The longest rest between two looks at the store, and so about the longest a new Job waits to be
// noticed.
constexpr auto kPollEvery = std::chrono::milliseconds(10);
const char* const kJobAPI = "kelvo.dev/v1";
const char* const kCreatedBy = "kelvo.dev/created-by";

std::string nowRFC3339() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// Walks nested objects by key. A missing key, a non-object on the way or a value that is no string
// all give "", so callers need only test for empty.
std::string str(const json& obj, std::initializer_list<const char*> path) {
  const json* cur = &obj;
  for (const char* k : path) {
    if (!cur->is_object() || !cur->contains(k)) return {};
    cur = &(*cur)[k];
  }
  return cur->is_string() ? cur->get<std::string>() : std::string();
}

// A Job that goes well: placed, then running with an Attempt and a line of log, then done with
// exit code 0. The last step makes no explicit attempt, but its exit code updates the Attempt all
// the same.
std::vector<JobStep> defaultScript() {
  JobStep provisioning;
  provisioning.phase = "Provisioning";
  provisioning.status = {{"placement", {{"offering", "emulator/L4"}, {"rateUSDPerHour", "0.80"}}}};
  JobStep running;
  running.phase = "Running";
  running.status = {{"startTime", nowRFC3339()}};
  running.attempt = true;
  running.log = "hello from the emulator\n";
  JobStep done;
  done.phase = "Succeeded";
  done.exitCode = 0;
  done.closeLog = true;
  done.status = {{"cost", {{"totalUSD", "0.01"}, {"final", true}}}};
  return {provisioning, running, done};
}

// Writes what the child prints into the Job's log.
class logWriter final : public Writer {
 public:
  // Keeps a reference to the book, which must outlive the writer; namespace and name are copies.
  logWriter(LogBook& book, std::string ns, std::string name) : book_(book), ns_(std::move(ns)), name_(std::move(name)) {}
  Status write(std::string_view data) override {
    book_.append("jobs", ns_, name_, data);
    return {};
  }

 private:
  LogBook& book_;
  std::string ns_, name_;
};

// True for a name that could lead out of the directory it is joined to: an empty or absolute one,
// or one with a ".." element. "a/../b" is refused, while "a..b" passes because whole elements are
// compared.
bool badName(const std::string& name) {
  if (name.empty() || name.front() == '/') return true;
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = name.find('/', start);
    if (end == std::string::npos) end = name.size();
    if (name.compare(start, end - start, "..") == 0 && end - start == 2) return true;
    start = end + 1;
  }
  return name.find('\0') != std::string::npos;
}

}  // namespace

namespace {

// libarchive turns the UTF-8 names of PAX records into the thread's locale
// and fails on a name the C locale cannot hold; under a UTF-8 locale every
// name comes through as the bytes the packer wrote.
class utf8Names {
 public:
  // uselocale changes this thread only, so other threads keep their locale. If the locale cannot
  // be made, nothing is switched and the destructor has nothing to undo.
  utf8Names() : utf8_(::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0))) {
    if (utf8_ != static_cast<locale_t>(0)) old_ = ::uselocale(utf8_);
  }
  // The old locale goes back in before the new one is freed, as a locale still in use must not be
  // freed.
  ~utf8Names() {
    if (utf8_ == static_cast<locale_t>(0)) return;
    ::uselocale(old_);
    ::freelocale(utf8_);
  }
  // A copy would restore and free the same locale twice.
  utf8Names(const utf8Names&) = delete;
  utf8Names& operator=(const utf8Names&) = delete;

 private:
  locale_t utf8_;
  locale_t old_ = static_cast<locale_t>(0);
};

}  // namespace

// Unpacks a tar, gzipped or not, into dir. Returns nullopt on success and otherwise the reason as
// text; files written before a failure stay in dir for the caller to remove.
std::optional<std::string> extractSource(const std::string& archiveBytes, const std::string& dir,
                                         std::uint64_t maxBytes) {
  // Declared before the archive's guard, so it is destroyed after it and the locale holds for the
  // whole reading.
  utf8Names names;
  struct archive* ar = archive_read_new();
  archive_read_support_filter_gzip(ar);
  archive_read_support_format_tar(ar);
  std::unique_ptr<struct archive, int (*)(struct archive*)> guard(ar, archive_read_free);
  // libarchive fails some cut archives without an error text.
  auto why = [ar] {
    const char* s = archive_error_string(ar);
    return fmt::format("source archive: {}", s != nullptr ? s : "unreadable");
  };
  if (archive_read_open_memory(ar, archiveBytes.data(), archiveBytes.size()) != ARCHIVE_OK) return why();
  // Counts the unpacked bytes of all files together, not the size of the archive, since a small
  // gzip can unpack to a great deal.
  std::uint64_t total = 0;
  std::set<std::string> seen;
  struct archive_entry* entry = nullptr;
  for (;;) {
    int r = archive_read_next_header(ar, &entry);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK) return why();
    const char* p = archive_entry_pathname(entry);
    std::string name = p ? p : "";
    while (name.size() > 1 && name.back() == '/') name.pop_back();
    if (badName(name)) return fmt::format("source archive: refused entry name \"{}\"", name);
    // Compared after the trailing slashes are gone, so "a/" and "a" count as the same entry.
    if (!seen.insert(name).second) return fmt::format("source archive: duplicate entry \"{}\"", name);
    auto type = archive_entry_filetype(entry);
    fs::path target = fs::path(dir) / name;
    std::error_code ec;
    if (type == AE_IFDIR) {
      fs::create_directories(target, ec);
      continue;
    }
    // Links, devices and other kinds are passed over without an error, so no entry creates a link
    // that a later one could be written through.
    if (type != AE_IFREG) continue;
    // An archive need not list a file's directory before the file. An error here is not looked at,
    // as the open below then fails and reports.
    fs::create_directories(target.parent_path(), ec);
    // Keeps the permission bits only, dropping set-user-ID, set-group-ID and sticky.
    mode_t mode = archive_entry_perm(entry) & 0777;
    // O_EXCL refuses a file that is already there, which also catches two spellings of one path
    // such as "a" and "./a". The owner can always read and write: 0555 becomes 0755, before the
    // umask.
    int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode | 0600);
    if (fd < 0) return fmt::format("source archive: create \"{}\": {}", name, std::strerror(errno));
    char buf[65536];
    for (;;) {
      la_ssize_t n = archive_read_data(ar, buf, sizeof buf);
      if (n < 0) {
        ::close(fd);
        return why();
      }
      if (n == 0) break;
      total += static_cast<std::uint64_t>(n);
      // Checked before the write, so the block that passes the bound never reaches the disk. With
      // a bound of 100000, a file of 120000 bytes is refused when the second block lifts the total
      // from 65536 to 120000; exactly 100000 would pass.
      if (total > maxBytes) {
        ::close(fd);
        return "source archive: content above the extraction bound";
      }
      if (::write(fd, buf, static_cast<std::size_t>(n)) != n) {
        ::close(fd);
        return fmt::format("source archive: write \"{}\"", name);
      }
    }
    ::close(fd);
  }
  return std::nullopt;
}

struct Jobs::Impl {
  Server& server;
  JobOptions opts;
  // Held shared: the Jobs' threads may still write while the server's
  // routes (which own these) are torn down.
  std::shared_ptr<LogBook> bookRef;
  // Both shared pointers stand before the references below, because members are initialised in the
  // order declared and the references are bound to what these point at.
  std::shared_ptr<BlobStore> storeRef;
  LogBook& book;
  BlobStore& store;

  mutable std::mutex mu;
  mutable std::condition_variable changed;
  std::vector<JobStep> script = defaultScript();
  // Releases granted and not yet used; one given before a Job reaches its hold is kept for it.
  int releases = 0;
  // Counts the Jobs given a thread, not those skipped for their phase or their user.
  std::size_t startedCount = 0;
  std::size_t finishedCount = 0;
  std::size_t cancelCount = 0;
  std::set<std::string> known;  // uids of Jobs seen
  // (namespace, name) -> the cancel function of a Job in its life.
  std::map<std::pair<std::string, std::string>, CancelFunc> live;
  // Kept apart from live, so that a cancel is remembered even when it comes before the poller has
  // seen the Job.
  std::set<std::pair<std::string, std::string>> cancelRequested;
  bool stopping = false;
  std::vector<std::thread> lives;
  std::thread poller;

  Impl(Server& s, JobOptions o)
      : server(s), opts(std::move(o)), bookRef(sharedLogBook(s)), storeRef(sharedBlobStore(s)), book(*bookRef),
        store(*storeRef) {}

  // The mutex is let go before the joins, since each life needs it to finish. The poller is joined
  // first because it alone adds to lives, which could otherwise grow during the loop over it.
  ~Impl() {
    {
      std::lock_guard lk(mu);
      stopping = true;
      for (auto& [key, cancel] : live) cancel();
    }
    changed.notify_all();
    if (poller.joinable()) poller.join();
    for (auto& t : lives) {
      if (t.joinable()) t.join();
    }
  }

  void start() {
    poller = std::thread([this] { poll(); });
  }

  void poll() {
    std::unique_lock lk(mu);
    while (!stopping) {
      // The store is listed without the mutex, so lives and cancel patches are not held up
      // meanwhile.
      lk.unlock();
      auto all = server.list(kJobAPI, "Job");
      lk.lock();
      for (auto& job : all) {
        std::string uid = str(job, {"metadata", "uid"});
        if (uid.empty() || known.count(uid) != 0) continue;
        // Recorded before the checks below, so a Job skipped once is not looked at again, even if
        // its phase or labels change later.
        known.insert(uid);
        // Objects that already have a phase were put there by a test.
        if (!str(job, {"status", "phase"}).empty()) continue;
        // Real commands run only for Jobs whose created-by label is in trustedUsers; with that
        // list empty, none run. Scripted lives need no such check.
        if (opts.runJobs) {
          std::string who = str(job, {"metadata", "labels", kCreatedBy});
          if (std::find(opts.trustedUsers.begin(), opts.trustedUsers.end(), who) == opts.trustedUsers.end()) continue;
        }
        startedCount++;
        auto key = std::make_pair(str(job, {"metadata", "namespace"}), str(job, {"metadata", "name"}));
        auto [ctx, cancel] = withCancel(Context::background());
        live[key] = cancel;
        // Catches a cancel that came between the Job's creation and this poll, when live had no
        // entry to call.
        if (cancelRequested.count(key) != 0) cancel();
        // A copy, so setScript affects only Jobs picked up later.
        std::vector<JobStep> steps = script;
        // Captures this, which stays valid because the destructor joins every life.
        lives.emplace_back([this, key, ctx = ctx, steps] {
          if (opts.runJobs) runForReal(key.first, key.second, ctx);
          else runScript(key.first, key.second, ctx, steps);
          // Comes after the last status write, so once waitFinished returns, the counted Jobs have
          // their final state in the store.
          std::lock_guard g(mu);
          live.erase(key);
          finishedCount++;
          changed.notify_all();
        });
      }
      // The predicate is stopping alone, so other notifications do not cut the rest short, but
      // shutdown does.
      changed.wait_for(lk, kPollEvery, [&] { return stopping; });
    }
  }

  // A cancel patch of a Job: seen here, before the store applies it.
  void noteCancel(const std::string& ns, const std::string& name) {
    std::lock_guard lk(mu);
    cancelCount++;
    cancelRequested.insert({ns, name});
    if (auto it = live.find({ns, name}); it != live.end()) it->second();
    changed.notify_all();
  }

  bool cancelled(const std::string& ns, const std::string& name) {
    std::lock_guard lk(mu);
    return cancelRequested.count({ns, name}) != 0;
  }

  // Sets status fields (merged) and the phase, keeping what clients
  // changed in the meantime outside status.
  void setStatus(const std::string& ns, const std::string& name, const json& status) {
    // A Job deleted in the meantime is left alone, not put back.
    auto obj = server.get(kJobAPI, "Job", ns, name);
    if (!obj) return;
    json& st = (*obj)["status"];
    if (!st.is_object()) st = json::object();
    // Merges nested objects field by field: a later {"phase":"Running"} keeps the placement set by
    // an earlier step. A null value would remove its field.
    st.merge_patch(status);
    // The cancel is noted before the store applies the patch, so the object read above may still
    // lack it; without this line the put would write the old spec.state back.
    if (cancelled(ns, name)) (*obj)["spec"]["state"] = "Cancelled";
    (void)server.put(*obj);
  }

  void putAttempt(const std::string& ns, const std::string& name, std::optional<int> exitCode,
                  const std::string& phase) {
    // Each Job has the one Attempt, NAME-1.
    json att = {{"apiVersion", kJobAPI},
                {"kind", "Attempt"},
                {"metadata", {{"namespace", ns}, {"name", name + "-1"}, {"labels", {{"kelvo.dev/job", name}}}}},
                {"spec", json::object()},
                {"status", {{"phase", phase}}}};
    // Keeps the metadata of an existing Attempt while spec and status are replaced whole, so an
    // exit code does not carry over from an earlier call.
    if (auto old = server.get(kJobAPI, "Attempt", ns, name + "-1")) att["metadata"] = (*old)["metadata"];
    if (exitCode) att["status"]["exitCode"] = *exitCode;
    (void)server.put(att);
  }

  void cancelNow(const std::string& ns, const std::string& name) {
    // The log is closed before the phase is set, so whoever sees Cancelled finds the log already
    // ended.
    book.close("jobs", ns, name);
    setStatus(ns, name, {{"phase", "Cancelled"}, {"reason", "Cancelled"}, {"cost", {{"totalUSD", "0"}, {"final", true}}}});
  }

  void runScript(const std::string& ns, const std::string& name, const Context& ctx, const std::vector<JobStep>& steps) {
    for (const auto& step : steps) {
      if (step.hold) {
        std::unique_lock lk(mu);
        // Wakes for a release, a cancel or shutdown. Each release lets one held step through, so
        // two Jobs on hold need release(2).
        changed.wait(lk, [&] { return releases > 0 || stopping || ctx.done(); });
        if (releases > 0 && !ctx.done()) releases--;
      }
      // Tested once before each step, so a step that has begun is carried out in full. On shutdown
      // the life ends without writing a status.
      if (ctx.done()) {
        if (!stopping) cancelNow(ns, name);
        return;
      }
      // Log and Attempt come before the status, so a client that sees the step's phase can already
      // read both.
      if (!step.log.empty()) book.append("jobs", ns, name, step.log);
      if (step.exitCode || step.attempt) putAttempt(ns, name, step.exitCode, step.phase);
      // The step's own phase, reason, message and fix are laid over its status object and win over
      // fields of the same name there.
      json status = step.status;
      if (!step.phase.empty()) status["phase"] = step.phase;
      if (!step.reason.empty()) status["reason"] = step.reason;
      if (!step.message.empty()) status["message"] = step.message;
      if (!step.fix.empty()) status["fix"] = step.fix;
      if (step.closeLog) book.close("jobs", ns, name);
      setStatus(ns, name, status);
    }
  }

  void runForReal(const std::string& ns, const std::string& name, const Context& ctx) {
    auto job = server.get(kJobAPI, "Job", ns, name);
    if (!job) return;
    setStatus(ns, name, {{"phase", "Provisioning"}, {"placement", {{"offering", "emulator/local"}}}});

    fs::path root = opts.scratchRoot.empty() ? fs::temp_directory_path() : fs::path(opts.scratchRoot);
    // mkdtemp replaces the X's in place, so tmpl holds the real path afterwards.
    std::string tmpl = (root / "kelvo-job-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) {
      failJob(ns, name, "ScratchUnavailable", "cannot make a scratch directory");
      return;
    }
    std::string dir = tmpl;
    // Runs on every return below, so neither a refused source nor a cancel leaves the directory
    // behind.
    ScopeExit removeScratch{[&dir] {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }};

    // The source is optional; without one the command starts in an empty directory.
    std::string blob = str(*job, {"spec", "source", "blob"});
    if (!blob.empty()) {
      auto bytes = store.get(blob);
      if (!bytes) {
        failJob(ns, name, "SourceUnavailable", "the source blob " + blob + " is not in the blob store");
        return;
      }
      if (auto problem = extractSource(*bytes, dir)) {
        failJob(ns, name, "SourceUnavailable", *problem);
        return;
      }
    }
    std::vector<std::string> command;
    if ((*job)["spec"].contains("command") && (*job)["spec"]["command"].is_array()) {
      for (const auto& w : (*job)["spec"]["command"]) {
        if (w.is_string()) command.push_back(w.get<std::string>());
      }
    }
    if (command.empty()) {
      failJob(ns, name, "InvalidCommand", "the Job has no command");
      return;
    }
    // A cancel that came during unpacking ends the Job here, before any Attempt exists.
    if (ctx.done()) {
      cancelNow(ns, name);
      return;
    }

    putAttempt(ns, name, std::nullopt, "Running");
    setStatus(ns, name, {{"phase", "Running"}, {"startTime", nowRFC3339()}});

    // The directory and the words reach the shell as arguments, never as
    // part of its script, so no name can change what is run.
    proc::Options po;
    // The script sees "kelvo-job" as $0 and the directory as $1; shift drops the directory,
    // leaving the command's words. exec replaces the shell, so the exit status is the command's
    // own, and a failed cd gives 127.
    po.argv = {"/bin/sh", "-c", "cd -- \"$1\" || exit 127; shift; exec \"$@\"", "kelvo-job", dir};
    po.argv.insert(po.argv.end(), command.begin(), command.end());
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; e++) env.emplace_back(*e);
    if ((*job)["spec"].contains("env") && (*job)["spec"]["env"].is_array()) {
      for (const auto& v : (*job)["spec"]["env"]) {
        std::string k = str(v, {"name"});
        // A name containing "=" is skipped, because the first "=" in an entry ends the name: "A=B"
        // with value "c" would set A to "B=c".
        if (!k.empty() && k.find('=') == std::string::npos) env.push_back(k + "=" + str(v, {"value"}));
      }
    }
    po.env = env;
    StringReader noInput("");
    logWriter out(book, ns, name);
    po.in = &noInput;
    // Output and errors share one writer and so go into one log.
    po.out = &out;
    po.err = &out;
    // As a node ends a container: a cancel, or the command's end, takes every
    // process the command started (a background one would otherwise keep the
    // log open and the Job Running).
    po.ownProcessGroup = true;
    // Blocks this life's thread until the command ends or ctx is cancelled.
    auto status = proc::run(ctx, po);
    book.close("jobs", ns, name);
    // Both are asked because shutdown also ends ctx; only a cancel requested by a client is
    // recorded as Cancelled.
    if (ctx.done() && cancelled(ns, name)) {
      putAttempt(ns, name, std::nullopt, "Cancelled");
      cancelNow(ns, name);
      return;
    }
    // No status means the command gave no exit to report; this is kept apart from a command that
    // ran and failed, which gets BackoffLimitExceeded below.
    if (!status) {
      failJob(ns, name, "StartFailed", status.error().what());
      return;
    }
    int code = status->shellCode();
    putAttempt(ns, name, code, code == 0 ? "Succeeded" : "Failed");
    json cost = {{"totalUSD", "0"}, {"final", true}};
    if (code == 0) {
      setStatus(ns, name, {{"phase", "Succeeded"}, {"cost", cost}});
    } else {
      setStatus(ns, name, {{"phase", "Failed"},
                           {"reason", "BackoffLimitExceeded"},
                           {"message", fmt::format("the command ended with {}", status->text())},
                           {"cost", cost}});
    }
  }

  // For failures outside the command's own result; it touches no Attempt, and fields already in
  // status, such as placement, stay.
  void failJob(const std::string& ns, const std::string& name, const std::string& reason, const std::string& message) {
    book.close("jobs", ns, name);
    setStatus(ns, name, {{"phase", "Failed"}, {"reason", reason}, {"message", message}});
  }
};

void Jobs::setScript(std::vector<JobStep> steps) {
  std::lock_guard lk(impl_->mu);
  impl_->script = std::move(steps);
}

void Jobs::release(int n) {
  {
    std::lock_guard lk(impl_->mu);
    // Adds to what is left over, so releases given ahead of time are not lost.
    impl_->releases += n;
  }
  impl_->changed.notify_all();
}

std::size_t Jobs::started() const {
  std::lock_guard lk(impl_->mu);
  return impl_->startedCount;
}

std::size_t Jobs::finished() const {
  std::lock_guard lk(impl_->mu);
  return impl_->finishedCount;
}

// n is the total since the start, not a number of further Jobs: after 2 have finished, waiting for
// one more takes n = 3. Returns false when the time runs out first.
bool Jobs::waitFinished(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(impl_->mu);
  return impl_->changed.wait_for(lk, timeout, [&] { return impl_->finishedCount >= n; });
}

// Counts cancel patches, not Jobs; two patches of one Job count as 2.
std::size_t Jobs::cancels() const {
  std::lock_guard lk(impl_->mu);
  return impl_->cancelCount;
}

namespace {

// "/apis/kelvo.dev/v1/namespaces/NS/jobs/NAME" to (NS, NAME).
std::optional<std::pair<std::string, std::string>> jobOf(const std::string& path) {
  const std::string prefix = "/apis/kelvo.dev/v1/namespaces/";
  if (!path.starts_with(prefix)) return std::nullopt;
  std::string rest = path.substr(prefix.size());
  auto a = rest.find('/');
  if (a == std::string::npos) return std::nullopt;
  std::string ns = rest.substr(0, a);
  rest = rest.substr(a + 1);
  if (!rest.starts_with("jobs/")) return std::nullopt;
  std::string name = rest.substr(5);
  // Only the Job itself matches: ".../namespaces/team/jobs/train" gives ("team", "train"), while
  // ".../jobs/train/status" gives nullopt.
  if (name.empty() || name.find('/') != std::string::npos) return std::nullopt;
  return std::make_pair(ns, name);
}

std::shared_ptr<Jobs> startJobs(Server& s, const JobOptions& options) {
  auto impl = std::make_shared<Jobs::Impl>(s, options);
  s.route("PATCH", "/apis/kelvo.dev/v1/namespaces/", [impl](const Request& req) -> std::optional<Reply> {
    auto job = jobOf(req.path);
    if (!job) return std::nullopt;
    // A malformed body becomes a value that is no object and is ignored here, without an
    // exception.
    json patch = json::parse(req.body, nullptr, false);
    if (patch.is_object() && patch.contains("spec") && patch["spec"].is_object() &&
        patch["spec"].contains("state") && patch["spec"]["state"] == "Cancelled") {
      impl->noteCancel(job->first, job->second);
    }
    // Gives no answer even for a cancel, since this route only watches and the patch must still
    // reach the store.
    return std::nullopt;
  });
  // Started after the route is in place, so no Job is picked up while cancels would go unseen.
  impl->start();
  return std::make_shared<Jobs>(impl);
}

}  // namespace

Jobs& jobs(Server& s, const JobOptions& options) {
  return *s.module<Jobs>([&] { return startJobs(s, options); });
}

void installJobs(Server& s, const JobOptions& options) { (void)jobs(s, options); }

}  // namespace kelvo::emulator
