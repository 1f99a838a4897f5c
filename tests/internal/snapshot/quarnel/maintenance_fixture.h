// What the maintenance tests share: trees of named files, and a repository
// that a snapshotter saves to, deletes from and maintains, with a model of
// the snapshots that must survive.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>

#include <nlohmann/json.hpp>

#include "internal/base/native.h"
#include "internal/codec/hex.h"
#include "internal/digest/digest.h"
#include "internal/json/json.h"
#include "internal/snapshot/quarnel/format.h"
#include "internal/snapshot/quarnel/snapshotter.h"
#include "tests/internal/rootdir/tempdir.h"
#include "tests/support/support.h"

namespace kelvo::snapshot::quarnel::maintenance_fixture {

namespace fs = std::filesystem;
using kelvo::testing::TempDir;
using testsupport::randomData;
using Files = std::map<std::string, std::string>;

inline const Context kCtx = Context::background();

// Whether the second reader (quarnel_reader.py, with python3's cryptography
// module and the zstd program) runs here; Windows has none of them.
bool secondReaderRuns();

inline void writeTree(const std::string& dir, const Files& files) {
  fs::create_directories(nativePath(dir));
  for (const auto& [name, data] : files) {
    fs::create_directories(nativePath(dir + "/" + name).parent_path());
    std::ofstream(nativePath(dir + "/" + name), std::ios::binary) << data;
  }
}

// The files beneath dir by their slash-separated names.
inline Files readTree(const std::string& dir) {
  Files out;
  fs::path root = nativePath(dir);
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (!e.is_regular_file()) continue;
    std::ifstream in(e.path(), std::ios::binary);
    out[utf8Of(fs::relative(e.path(), root).generic_wstring())] = std::string(std::istreambuf_iterator<char>(in), {});
  }
  return out;
}

// Saves, deletes and maintenance runs against one repository, with a model
// of the snapshots that must survive.
class Repo {
 public:
  Repo(std::shared_ptr<Opener> opener, std::shared_ptr<FakeClock> clock, Grant grant)
      : opener_(std::move(opener)), clock_(std::move(clock)), grant_(std::move(grant)),
        snap_(opener_, clock_, std::chrono::hours(2), 8) {}

  struct Saved {
    Files files;
    TimePoint start;
  };

  Result<Manifest> save(Snapshotter& s, const Files& files, const std::string& parent) {
    std::string dir = fmt::format("{}/src{}", tmp_.path, ++dirs_);
    writeTree(dir, files);
    auto m = s.Save(kCtx, grant_, dir, {"."}, {parent});
    std::lock_guard lock(mu_);
    if (m) model[m->ID] = {files, m->CreatedAt};
    return m;
  }
  Result<Manifest> save(const Files& files, const std::string& parent = "") { return save(snap_, files, parent); }
  void remove(const std::string& id) {
    ASSERT_TRUE(snap_.Delete(kCtx, grant_, id));
    model.erase(id);
  }
  // Maintenance with keep; what it may delete leaves the model.
  Result<MaintainResult> maintain(const std::vector<std::string>& keep) {
    TimePoint now = clock_->now();
    std::map<std::string, Saved> before = model;
    auto r = snap_.Maintain(kCtx, grant_, keep);
    if (!r) return r;
    for (const auto& [id, s] : before) {
      if (std::find(keep.begin(), keep.end(), id) == keep.end() && s.start + std::chrono::hours(2) <= now) {
        model.erase(id);
      }
    }
    return r;
  }

  void expectAllRestore() {
    for (const auto& [id, s] : model) {
      std::string out = fmt::format("{}/out{}", tmp_.path, ++dirs_);
      auto st = snap_.Restore(kCtx, grant_, id, out, {});
      ASSERT_TRUE(st) << "snapshot " << id << ": " << st.error().what();
      EXPECT_EQ(readTree(out), s.files) << "snapshot " << id;
      auto v = snap_.Verify(kCtx, grant_, id);
      EXPECT_TRUE(v) << "snapshot " << id << ": " << v.error().what();
    }
  }

  // The second reader opens the blobs and finds exactly the model's files.
  void expectSecondReaderAgrees(const std::map<std::string, std::string>& blobs) {
    std::string source = std::getenv("KELVO_SOURCE_DIR") ? std::getenv("KELVO_SOURCE_DIR") : ".";
    if (!secondReaderRuns()) return;  // the cross-check tests say so once
    if (blobs.count(kFormatBlobID) == 0) {
      EXPECT_TRUE(model.empty());
      return;
    }
    TempDir dir;
    for (const auto& [id, data] : blobs) dir.write(id, data);
    auto out = testsupport::runShell("python3 " + source + "/tests/internal/snapshot/quarnel/quarnel_reader.py " +
                                     dir.path + " " + testsupport::shellQuote(password(grant_).value()) + " 2>&1");
    ASSERT_EQ(out.status, 0) << out.out;
    std::map<std::string, Files> got;
    std::string_view rest = out.out;
    while (!rest.empty()) {
      auto nl = rest.find('\n');
      auto row = json::parse(rest.substr(0, nl));
      rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
      ASSERT_TRUE(row);
      Files& f = got[(*row)["snapshot"].get<std::string>()];
      if ((*row)["type"] == "f") f[(*row)["path"].get<std::string>()] = (*row)["sha256"].get<std::string>();
    }
    std::map<std::string, Files> want;
    for (const auto& [id, s] : model) {
      Files& f = want[id];
      for (const auto& [path, data] : s.files) f[path] = codec::hex(digest::sha256(data));
    }
    EXPECT_EQ(got, want);
  }

  std::map<std::string, Saved> model;

 private:
  std::shared_ptr<Opener> opener_;
  std::shared_ptr<FakeClock> clock_;
  Grant grant_;
  Snapshotter snap_;
  TempDir tmp_;
  std::mutex mu_;
  int dirs_ = 0;
};

inline Grant testGrant() {
  Grant g;
  g.Bucket = "bkt";
  g.Prefix = "vol/";
  g.RepositoryKey = std::string(32, 'm');
  return g;
}

}  // namespace kelvo::snapshot::quarnel::maintenance_fixture
