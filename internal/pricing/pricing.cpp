/*
 * init compiles the offering pattern and fills the unit table together, and both accessors read
 * them from one shared holder, so init comes first.
 */
#include "internal/pricing/pricing.h"

#include "internal/platform/refdata/refdata.h"

namespace kelvo::pricing {

namespace {

struct Tables {
  refdata::Pattern cpu;
  std::map<std::string, std::pair<std::string, std::string>> units;
};

refdata::Startup<Tables> tables("pricing");

}  // namespace

bool isCPUOffering(std::string_view name) { return tables.get().cpu.matches(name); }
const std::map<std::string, std::pair<std::string, std::string>>& units() { return tables.get().units; }

Status init() {
  return tables.init([]() -> Result<Tables> {
    Tables t;
    // "cpu-4x16" matches, while "cpu-04x16" and "cpu-0x16" do not, as both numbers must begin with
    // 1 to 9.
    auto cpu = refdata::Pattern::compile("cpu offering", "^cpu-([1-9][0-9]*)x([1-9][0-9]*)$");
    if (!cpu) return fail(cpu.error());
    t.cpu = std::move(*cpu);
    t.units = {{"audioHour", {"audio", "audio minute"}}, {"mChars", {"speech", "1M characters"}}};
    return t;
  });
}

}  // namespace kelvo::pricing
