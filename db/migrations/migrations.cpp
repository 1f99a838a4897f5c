#include "db/migrations/migrations.h"

#include "internal/platform/refdata/refdata.h"

namespace kelvo::migrations {

namespace {

refdata::Startup<std::vector<Migration>> list("migrations");

// The job-queue library migrates its own schema (up to its version 7, down to
// nothing); that library is not part of this build, so both directions say
// so instead of pretending to have run.
Status jobQueueUnavailable(sqldb::Handle&) {
  return fail(newError("job-queue migration: the job-queue library's schema is not part of this build"));
}

}  // namespace

const std::vector<Migration>& registered() { return list.get(); }

Status init() {
  return list.init([]() -> Result<std::vector<Migration>> {
    std::vector<Migration> m;
    m.push_back({kJobQueueVersion, jobQueueUnavailable, jobQueueUnavailable});
    return m;
  });
}

}  // namespace kelvo::migrations
