/*
 * Finds reliability figures by falling back from the most specific record to a default, so missing
 * data yields a usable value instead of an error.
 */
#include "internal/sched/market.h"

namespace kelvo::sched {

Stats For(const Reliability* rel, const OfferingKey& key, const Stats& defaults) {
  if (rel == nullptr) return defaults;
  if (!rel->Offerings.empty()) {
    // One buffer per thread keeps the lookup free of allocations.
    thread_local std::string k;
    // Parts and order must match the map's keys, as in provider/sku/region/class; a key that
    // differs silently falls back to the provider's figures.
    k.clear();
    k += key.Provider;
    k += '/';
    k += key.SKU;
    k += '/';
    k += key.Region;
    k += '/';
    k += key.CapacityClass;
    if (auto it = rel->Offerings.find(k); it != rel->Offerings.end()) return it->second;
  }
  if (auto it = rel->Providers.find(key.Provider); it != rel->Providers.end()) return it->second;
  return defaults;
}

double HealthOf(const Reliability* rel, const std::string& provider) {
  if (rel == nullptr) return 1;
  auto it = rel->Health.find(provider);
  return it == rel->Health.end() ? 1 : it->second;
}

}  // namespace kelvo::sched
