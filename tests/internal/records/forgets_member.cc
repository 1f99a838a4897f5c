// Must not compile: the field list leaves out the member `b`. The records
// test checks that the compiler refuses it with the field-list message.
#include <string>

#include "internal/records/codec.h"

namespace kelvo::records::testing {

struct Forgets {
  std::string a;
  std::string b;
};
KELVO_RECORD(Forgets, KELVO_FIELD(a, "a", Empty));
KELVO_RECORD_CODEC(Forgets);

}  // namespace kelvo::records::testing
