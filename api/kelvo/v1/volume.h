// The Volume kind of kelvo.dev/v1: persistent storage kept as revisions, and
// the records of its uploads, grants and revisions.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "api/kelvo/v1/object.h"
#include "internal/kube/quantity.h"
#include "internal/kube/scheme.h"
#include "internal/records/fields.h"

namespace kelvo::api::v1 {

// Has no settings: being present in VolumeSource::Upload is the whole message. Any two values are
// equal, so only the optional around it can differ.
struct VolumeUploadSource {
  friend bool operator==(const VolumeUploadSource&, const VolumeUploadSource&) = default;
};
KELVO_RECORD(VolumeUploadSource);

// Repo is the one field marked Always; the others narrow the import or give it access. An empty
// Files list names no particular files.
struct HuggingFaceSource {
  std::string Repo;
  std::string Revision;
  std::vector<std::string> Files;
  std::string Secret;
  friend bool operator==(const HuggingFaceSource&, const HuggingFaceSource&) = default;
};
KELVO_RECORD(HuggingFaceSource,
  KELVO_FIELD(Repo, "repo", Always),
  KELVO_FIELD(Revision, "revision", Empty),
  KELVO_FIELD(Files, "files", Empty),
  KELVO_FIELD(Secret, "secret", Empty));

// Ref is marked Empty and may be blank, so code that reads it has to handle a repository given
// without one.
struct VolumeGitSource {
  std::string Repo;
  std::string Ref;
  bool LFS = false;
  friend bool operator==(const VolumeGitSource&, const VolumeGitSource&) = default;
};
KELVO_RECORD(VolumeGitSource,
  KELVO_FIELD(Repo, "repo", Always),
  KELVO_FIELD(Ref, "ref", Empty),
  KELVO_FIELD(LFS, "lfs", Empty));

// SHA256 and Extract may be empty, so a reader has to check for a digest before comparing against
// it.
struct URLSource {
  std::string URL;
  std::string SHA256;
  std::string Extract;
  friend bool operator==(const URLSource&, const URLSource&) = default;
};
KELVO_RECORD(URLSource,
  KELVO_FIELD(URL, "url", Always),
  KELVO_FIELD(SHA256, "sha256", Empty),
  KELVO_FIELD(Extract, "extract", Empty));

// Both keys are marked Always, unlike URLSource, which has no connection at all.
struct S3Source {
  std::string URI;
  std::string Connection;
  friend bool operator==(const S3Source&, const S3Source&) = default;
};
KELVO_RECORD(S3Source,
  KELVO_FIELD(URI, "uri", Always),
  KELVO_FIELD(Connection, "connection", Always));

// The rows come from a query run over a named connection. Format may be empty, while the
// connection and the SQL are always written.
struct ConnectionQuerySource {
  std::string Connection;
  std::string SQL;
  std::string Format;
  friend bool operator==(const ConnectionQuerySource&, const ConnectionQuerySource&) = default;
};
KELVO_RECORD(ConnectionQuerySource,
  KELVO_FIELD(Connection, "connection", Always),
  KELVO_FIELD(SQL, "sql", Always),
  KELVO_FIELD(Format, "format", Empty));

// Works as a choice between kinds of source, with one optional for each. The type itself does not
// stop several from being set, or none, so that rule has to be checked by code that accepts a
// spec.
struct VolumeSource {
  std::optional<VolumeUploadSource> Upload;
  std::optional<HuggingFaceSource> HuggingFace;
  std::optional<VolumeGitSource> Git;
  std::optional<URLSource> URL;
  std::optional<S3Source> S3;
  std::optional<ConnectionQuerySource> ConnectionQuery;
  friend bool operator==(const VolumeSource&, const VolumeSource&) = default;
};
KELVO_RECORD(VolumeSource,
  KELVO_FIELD(Upload, "upload", Empty),
  KELVO_FIELD(HuggingFace, "huggingface", Empty),
  KELVO_FIELD(Git, "git", Empty),
  KELVO_FIELD(URL, "url", Empty),
  KELVO_FIELD(S3, "s3", Empty),
  KELVO_FIELD(ConnectionQuery, "connectionQuery", Empty));

// Every field is marked Empty, so a spec with nothing filled in is representable, and defaults
// have to come from the code that reads it.
struct VolumeSpec {
  std::string AccessMode;
  // A Quantity, so a user may write "50Gi"; VolumeStorage and VolumeRevision count in plain
  // integers instead.
  std::optional<kube::Quantity> Size;
  std::optional<VolumeSource> Source;
  std::optional<kube::GoDuration> CommitInterval;
  // The optional separates an explicit limit of 0 from no limit given; reading it with a fallback
  // of 0 would merge the two.
  std::optional<std::int32_t> RevisionHistoryLimit;
  std::optional<kube::GoDuration> TTLAfterUnused;
  // Unlike the MaxCostUSD of Sandbox and Sweep, this is an optional string, so "not given" and
  // "given but empty" are two different states. Test for presence first and for empty text second.
  std::optional<std::string> MaxCostUSD;
  friend bool operator==(const VolumeSpec&, const VolumeSpec&) = default;
};
KELVO_RECORD(VolumeSpec,
  KELVO_FIELD(AccessMode, "accessMode", Empty),
  KELVO_FIELD(Size, "size", Empty),
  KELVO_FIELD(Source, "source", Empty),
  KELVO_FIELD(CommitInterval, "commitInterval", Empty),
  KELVO_FIELD(RevisionHistoryLimit, "revisionHistoryLimit", Empty),
  KELVO_FIELD(TTLAfterUnused, "ttlAfterUnused", Empty),
  KELVO_FIELD(MaxCostUSD, "maxCostUSD", Empty));

// Two counts that may differ, which is why neither is derived from the other. Both are marked
// Always, so a count of 0 is still written.
struct VolumeStorage {
  std::int64_t Bytes = 0;
  std::int64_t BilledBytes = 0;
  friend bool operator==(const VolumeStorage&, const VolumeStorage&) = default;
};
KELVO_RECORD(VolumeStorage,
  KELVO_FIELD(Bytes, "bytes", Always),
  KELVO_FIELD(BilledBytes, "billedBytes", Always));

// Names who holds the volume. Attempt and Epoch are always written while Kind and Name may be left
// out, so identify a holder by the first two and treat the others as description.
struct VolumeHolder {
  std::string Kind;
  std::string Name;
  std::string Attempt;
  std::int64_t Epoch = 0;
  friend bool operator==(const VolumeHolder&, const VolumeHolder&) = default;
};
KELVO_RECORD(VolumeHolder,
  KELVO_FIELD(Kind, "kind", Empty),
  KELVO_FIELD(Name, "name", Empty),
  KELVO_FIELD(Attempt, "attempt", Always),
  KELVO_FIELD(Epoch, "epoch", Always));

// Progress and result of filling the volume from its source. The counters start at 0 and the two
// times are unset, so a set StartTime with an unset CompletionTime describes an import that has
// begun but not finished.
struct VolumeImport {
  std::string Attempt;
  // Lets a reader tell which generation an import belongs to, so results for an earlier spec are
  // not taken for the current one.
  std::int64_t Generation = 0;
  std::int64_t Bytes = 0;
  std::int64_t Files = 0;
  std::string SHA256;
  std::optional<kube::Time> StartTime;
  std::optional<kube::Time> CompletionTime;
  friend bool operator==(const VolumeImport&, const VolumeImport&) = default;
};
KELVO_RECORD(VolumeImport,
  KELVO_FIELD(Attempt, "attempt", Empty),
  KELVO_FIELD(Generation, "generation", Empty),
  KELVO_FIELD(Bytes, "bytes", Empty),
  KELVO_FIELD(Files, "files", Empty),
  KELVO_FIELD(SHA256, "sha256", Empty),
  KELVO_FIELD(StartTime, "startTime", Empty),
  KELVO_FIELD(CompletionTime, "completionTime", Empty));

// Holds the present state only; the history of revisions has its own record, VolumeRevision, and
// is not embedded here.
struct VolumeStatus {
  std::string Phase;
  std::vector<kube::Condition> Conditions;
  std::int64_t ObservedGeneration = 0;
  std::string Reason;
  std::string Message;
  // Starts at 0 in a fresh status, whereas the upload records use optionals for their revision
  // numbers.
  std::int32_t Revision = 0;
  std::optional<kube::Quantity> Used;
  std::optional<VolumeStorage> Storage;
  // A single optional holder beside a count of readers: the type has room for one holder at a time
  // but any number of readers.
  std::optional<VolumeHolder> Holder;
  std::int32_t Readers = 0;
  std::optional<VolumeImport> Import;
  std::optional<kube::Time> LastCommitTime;
  friend bool operator==(const VolumeStatus&, const VolumeStatus&) = default;
};
KELVO_RECORD(VolumeStatus,
  KELVO_FIELD(Phase, "phase", Empty),
  KELVO_FIELD(Conditions, "conditions", Empty),
  KELVO_FIELD(ObservedGeneration, "observedGeneration", Empty),
  KELVO_FIELD(Reason, "reason", Empty),
  KELVO_FIELD(Message, "message", Empty),
  KELVO_FIELD(Revision, "revision", Empty),
  KELVO_FIELD(Used, "used", Empty),
  KELVO_FIELD(Storage, "storage", Empty),
  KELVO_FIELD(Holder, "holder", Empty),
  KELVO_FIELD(Readers, "readers", Empty),
  KELVO_FIELD(Import, "import", Empty),
  KELVO_FIELD(LastCommitTime, "lastCommitTime", Empty));

// The body that asks for an upload. The two revision numbers are optionals, so leaving one out
// differs from naming revision 0.
struct VolumeUploadRequest {
  std::string Mode;
  std::optional<std::int32_t> BaseRevision;
  std::optional<std::int32_t> Revision;
  friend bool operator==(const VolumeUploadRequest&, const VolumeUploadRequest&) = default;
};
KELVO_RECORD(VolumeUploadRequest,
  KELVO_FIELD(Mode, "mode", Always),
  KELVO_FIELD(BaseRevision, "baseRevision", Empty),
  KELVO_FIELD(Revision, "revision", Empty));

// Contains live keys, so keep values of this type out of logs and error texts. SessionToken is
// marked Empty because credentials can exist without one.
struct VolumeGrantCredentials {
  std::string AccessKeyID;
  std::string SecretAccessKey;
  std::string SessionToken;
  friend bool operator==(const VolumeGrantCredentials&, const VolumeGrantCredentials&) = default;
};
// The wire name is "accessKeyId" with a small "d", unlike the member's spelling; clients depend on
// the key, so do not make it match.
KELVO_RECORD(VolumeGrantCredentials,
  KELVO_FIELD(AccessKeyID, "accessKeyId", Always),
  KELVO_FIELD(SecretAccessKey, "secretAccessKey", Always),
  KELVO_FIELD(SessionToken, "sessionToken", Empty));

// Everything needed to reach one prefix of a bucket for a limited time: where it is, the keys to
// it and when they run out. Copying the struct copies the credentials and the repository key too.
struct VolumeGrant {
  std::string Endpoint;
  std::string Region;
  std::string Bucket;
  std::string Prefix;
  VolumeGrantCredentials Credentials;
  // Raw bytes and not text, so it may contain zero bytes; use its length and do not treat it as a
  // C string.
  records::Bytes RepositoryKey;
  // A plain time and not an optional, so each grant states an end; the upload's own ExpirationTime
  // is separate and may be unset.
  kube::Time ExpirationTime;
  friend bool operator==(const VolumeGrant&, const VolumeGrant&) = default;
};
KELVO_RECORD(VolumeGrant,
  KELVO_FIELD(Endpoint, "endpoint", Always),
  KELVO_FIELD(Region, "region", Empty),
  KELVO_FIELD(Bucket, "bucket", Always),
  KELVO_FIELD(Prefix, "prefix", Always),
  KELVO_FIELD(Credentials, "credentials", Always),
  KELVO_FIELD(RepositoryKey, "repositoryKey", Always),
  KELVO_FIELD(ExpirationTime, "expirationTime", Always));

// The state of one upload, returned to the client. ID, Mode and Phase are always written, and the
// rest depends on how far it has come and on its mode.
struct VolumeUpload {
  std::string ID;
  std::string Mode;
  std::string Phase;
  std::optional<std::int32_t> BaseRevision;
  std::optional<std::int32_t> Revision;
  std::string SnapshotID;
  // Optional, so an upload can be shown without handing out its credentials; leave it unset
  // wherever the reader should not get access.
  std::optional<VolumeGrant> Grant;
  std::string URL;
  std::optional<kube::Time> ExpirationTime;
  friend bool operator==(const VolumeUpload&, const VolumeUpload&) = default;
};
KELVO_RECORD(VolumeUpload,
  KELVO_FIELD(ID, "id", Always),
  KELVO_FIELD(Mode, "mode", Always),
  KELVO_FIELD(Phase, "phase", Always),
  KELVO_FIELD(BaseRevision, "baseRevision", Empty),
  KELVO_FIELD(Revision, "revision", Empty),
  KELVO_FIELD(SnapshotID, "snapshotId", Empty),
  KELVO_FIELD(Grant, "grant", Empty),
  KELVO_FIELD(URL, "url", Empty),
  KELVO_FIELD(ExpirationTime, "expirationTime", Empty));

// Points to stored data by snapshot ID. The sizes are marked Empty, so do not take a 0 here as
// proof that the snapshot is empty.
struct VolumeSnapshotRef {
  std::string SnapshotID;
  std::int64_t Bytes = 0;
  std::int64_t Files = 0;
  friend bool operator==(const VolumeSnapshotRef&, const VolumeSnapshotRef&) = default;
};
KELVO_RECORD(VolumeSnapshotRef,
  KELVO_FIELD(SnapshotID, "snapshotId", Always),
  KELVO_FIELD(Bytes, "bytes", Empty),
  KELVO_FIELD(Files, "files", Empty));

// Wraps the reference in an object with a single key, which leaves room for further keys without
// changing the shape of the body.
struct VolumeUploadCommit {
  std::optional<VolumeSnapshotRef> Commit;
  friend bool operator==(const VolumeUploadCommit&, const VolumeUploadCommit&) = default;
};
// Commit is an optional yet marked Always, so its key is written even when there is no reference.
// Readers have to tell a key without a value from a filled one.
KELVO_RECORD(VolumeUploadCommit,
  KELVO_FIELD(Commit, "commit", Always));

// One entry in the volume's history. Apart from CreatedBy every key is marked Always, so a
// revision of no files still shows its zero counts.
struct VolumeRevision {
  std::int32_t Revision = 0;
  kube::Time Time;
  std::int64_t Size = 0;
  std::int64_t Files = 0;
  std::string Origin;
  std::string CreatedBy;
  friend bool operator==(const VolumeRevision&, const VolumeRevision&) = default;
};
KELVO_RECORD(VolumeRevision,
  KELVO_FIELD(Revision, "revision", Always),
  KELVO_FIELD(Time, "time", Always),
  KELVO_FIELD(Size, "size", Always),
  KELVO_FIELD(Files, "files", Always),
  KELVO_FIELD(Origin, "origin", Always),
  KELVO_FIELD(CreatedBy, "createdBy", Empty));

// A plain record and not a List: it has no kKind, and addVolumeKinds() does not register it. Items
// is marked Always, so a volume without history still gets the key.
struct VolumeRevisionList {
  std::vector<VolumeRevision> Items;
  friend bool operator==(const VolumeRevisionList&, const VolumeRevisionList&) = default;
};
KELVO_RECORD(VolumeRevisionList,
  KELVO_FIELD(Items, "items", Always));

// Just this type and its list are registered with the scheme; the upload, grant and revision
// records above are bodies exchanged beside the object and have no kind of their own.
struct Volume : Object<VolumeSpec, VolumeStatus> {
  static constexpr const char* kKind = "Volume";
};
KELVO_KIND(Volume);
struct VolumeList : List<Volume> {
  static constexpr const char* kKind = "VolumeList";
};
KELVO_KIND(VolumeList);

// Registers Volume, VolumeList under kelvo.dev/v1.
Status addVolumeKinds(kube::Scheme& s);

}  // namespace kelvo::api::v1
