/*
 * Builds two related error values in init and keeps them in one startup holder, from which both
 * accessors hand out references.
 */
#include "internal/store/store.h"


#include "internal/platform/refdata/refdata.h"

namespace kelvo::store {

namespace {

struct Errors {
  Error fieldSelector;
  Error malformedContinue;
};

refdata::Startup<Errors> errors("store");

}  // namespace

const Error& ErrFieldSelector() { return errors.get().fieldSelector; }
const Error& ErrMalformedContinue() { return errors.get().malformedContinue; }

Status init() {
  return errors.init([]() -> Result<Errors> {
    Error field = newError("field selector on an undeclared field");
    // Built from field, so its message begins with that error's text.
    Error cont = wrapWith(field.what() + ": malformed continue token", field);
    return Errors{field, cont};
  });
}

}  // namespace kelvo::store
