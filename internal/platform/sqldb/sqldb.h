// The least of a SQL database interface the server packages name: a handle
// that runs statements, and the no-rows error value that lookups return.
#pragma once

#include <string_view>

#include "internal/base/error.h"

namespace kelvo::sqldb {

// "sql: no rows in result set": a query that should return one row found none.
const Error& ErrNoRows();

// A connection pool to one database; migrations and stores run on it.
class Handle {
 public:
  virtual ~Handle() = default;
  // Runs one statement outside a transaction.
  virtual Status exec(std::string_view statement) = 0;
};

}  // namespace kelvo::sqldb
