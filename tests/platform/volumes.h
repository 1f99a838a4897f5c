// The emulator's side of a Volume's uploads and revisions. An upload
// session (POST volumes/NAME/uploads) answers with the snapshot of the
// revision it starts from and a grant on an S3 store: the emulator's own
// (bucket.h), or one the test names (a moto server it starts); a commit
// (PUT volumes/NAME/uploads/ID) becomes the next revision unless another
// commit came first (409), and the Volume's status names it; a "Clear"
// session commits an empty revision at once; GET volumes/NAME/revisions
// lists them newest first. The Volume objects themselves are ordinary
// objects of the store, Ready once made.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kelvo::emulator {

class Server;

struct VolumeStore {
  // The S3 endpoint the grants name; empty: the emulator's own store,
  // which then accepts the key pair below.
  std::string endpoint;
  std::string region = "us-east-1";
  std::string bucket = "volumes";
  std::string accessKeyID = "AKIDVOLUMES";
  std::string secretAccessKey = "volumes-secret";
};

struct VolumeRevisionInfo {
  std::int32_t revision = 0;
  std::string snapshotID;  // empty for an empty revision
  std::int64_t bytes = 0, files = 0;
  std::string time;       // of the commit, RFC 3339
  std::string origin;     // "upload" or "clear"
  std::string createdBy;  // the principal that committed it
};

class Volumes {
 public:
  // The revisions of the Volume in project ns, oldest first.
  std::vector<VolumeRevisionInfo> revisions(const std::string& ns, const std::string& name) const;
  // Adds a revision as if another client had committed it.
  void addRevision(const std::string& ns, const std::string& name, const std::string& snapshotID);
  // The grant prefix of a Volume ("volumes/NS/NAME/").
  static std::string prefix(const std::string& ns, const std::string& name);
  // The repository key the grants of a Volume carry (32 bytes).
  static std::string repositoryKey(const std::string& ns, const std::string& name);

  struct Impl;
  explicit Volumes(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

 private:
  std::shared_ptr<Impl> impl_;
};

// Serves the uploads and revisions on s (once; the store of the first call
// holds) with grants on store.
Volumes& volumes(Server& s, const VolumeStore& store = {});

}  // namespace kelvo::emulator
