/*
 * Builds the shared no-rows error once, on the first call.
 */
#include "internal/platform/sqldb/sqldb.h"

namespace kelvo::sqldb {

const Error& ErrNoRows() {
  static const Error e = newError("sql: no rows in result set");
  return e;
}

}  // namespace kelvo::sqldb
