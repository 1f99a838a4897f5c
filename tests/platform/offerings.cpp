/*
 * Builds a fixed table of machines into Offering objects and puts them in a server's store. Each
 * row goes through offering(), which derives the nested spec and status from a few columns, and
 * the server's module() call keeps the rows from being put twice on one server.
 */
#include "tests/platform/offerings.h"

#include <memory>

#include "internal/json/nlohmann.h"
#include "tests/platform/emulator.h"

namespace kelvo::emulator {
namespace {

using nlohmann::json;

struct Row {
  const char* name;
  const char* family;  // empty: no accelerator
  const char* memory;
  int count;
  bool interruptible;
  const char* price;
};

json offering(const Row& r, const std::string& now) {
  // From 8 accelerators up a row counts as multi-node and supports gangs, so of the rows below
  // only local-h100 does.
  json spec = {{"category", r.family[0] == '\0' ? "CPU" : "GPU"},
               {"count", r.count},
               {"regionClass", "us"},
               {"interruptible", r.interruptible},
               {"host", {{"cpu", "8"}, {"memory", "32Gi"}, {"disk", "100Gi"}}},
               {"multiNode", r.count >= 8},
               {"supports",
                {{"jobs", true}, {"sandboxes", true}, {"workspaces", true}, {"gangs", r.count >= 8},
                 {"restrictedEgress", false}}}};
  // The id joins family and memory, so L4 with 24Gi becomes "L4-24Gi"; a CPU row has no
  // accelerator key.
  if (r.family[0] != '\0') {
    spec["accelerator"] = {{"id", std::string(r.family) + "-" + r.memory},
                           {"family", r.family},
                           {"displayName", std::string("NVIDIA ") + r.family},
                           {"vendor", "NVIDIA"},
                           {"memory", r.memory}};
  }
  // A count of 0 still reports one available machine, while local-h100 reports 8.
  return {{"apiVersion", "kelvo.dev/v1"},
          {"kind", "Offering"},
          {"metadata", {{"name", r.name}}},
          {"spec", spec},
          {"status",
           {{"priceUSDPerHour", {{"from", r.price}}},
            {"availability", "Available"},
            {"availableNow", r.count == 0 ? 1 : r.count},
            {"observedTime", now}}}};
}

struct Catalogue {};

}  // namespace

void installOfferings(Server& s) {
  (void)s.module<Catalogue>([&] {
    static const Row rows[] = {
        {"local-cpu", "", "", 0, false, "0.10"},
        {"local-l4", "L4", "24Gi", 1, false, "0.80"},
        {"local-l4-spot", "L4", "24Gi", 1, true, "0.35"},
        {"local-a100", "A100", "80Gi", 1, false, "1.90"},
        {"local-h100", "H100", "80Gi", 8, false, "24.00"},
    };
    for (const auto& r : rows) (void)s.put(offering(r, s.timestamp()));
    return std::make_shared<Catalogue>();
  });
}

}  // namespace kelvo::emulator
