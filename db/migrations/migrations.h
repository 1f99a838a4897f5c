// The database migrations written as code, in the order of their versions.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "internal/base/error.h"
#include "internal/platform/sqldb/sqldb.h"

namespace kelvo::migrations {

// A versioned migration; up and down run on the plain handle, outside a
// transaction.
struct Migration {
  std::int64_t version = 0;
  std::function<Status(sqldb::Handle&)> up;
  std::function<Status(sqldb::Handle&)> down;
};

// The job-queue library's own tables (its schema at version 7).
inline constexpr std::int64_t kJobQueueVersion = 20261001000100;

// The registered migrations.
const std::vector<Migration>& registered();

// Registers the migrations; from main, once.
Status init();

}  // namespace kelvo::migrations
