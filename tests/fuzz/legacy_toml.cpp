// The 0.x configuration in TOML (kelvo.toml) as `convert` decodes it: any
// text either fails with the decoder's message or gives a table, whose
// JSON form reads back as a table.
#include <string>

#include "internal/cli/convert.h"
#include "internal/json/json.h"
#include "internal/json/nlohmann.h"
#include "tests/fuzz/fuzz.h"

using namespace kelvo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto legacy = cli::decodeLegacyTOML(fuzz::text(data, size));
  if (!legacy) {
    fuzz::check(!legacy.error().what().empty(), "a refusal without a message");
    return 0;
  }
  fuzz::check(legacy->is_object(), "a TOML document is no table", fuzz::text(data, size));
  std::string written = json::write(*legacy);
  auto back = json::parse(written);
  fuzz::check(back && back->is_object(), "the table's JSON does not read back as a table", written);
  return 0;
}
