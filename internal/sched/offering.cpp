/*
 * Renders offerings, offering keys and host shapes as text, and holds the path rank table. CPU
 * shape text comes from one helper, so a CPU-only offering's name begins with exactly what
 * CPUShape returns for its host. The rank table is shared namespace state: detail::initPathRanks
 * fills it and PathRanks hands out a reference to it, so filling must come before lookups.
 */
#include "internal/sched/offering.h"

#include <charconv>

namespace kelvo::sched {
namespace {

constexpr std::int64_t kGiB = std::int64_t{1} << 30;

// std::less<> lets a lookup take a string_view such as kDirect without building a std::string
// first.
std::map<Path, int, std::less<>> pathRanks;

void appendInt(std::string& out, std::int64_t v) {
  // The longest 64-bit value, -9223372036854775808, takes 20 characters, so to_chars always fits
  // and its error code needs no check.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// "cpu-" whole CPUs, the separator, whole GiB (remainders dropped).
void appendCPUShape(std::string& out, std::int64_t milliCPU, std::int64_t memoryBytes, std::string_view sep,
                    std::string_view unit) {
  // 3500 milliCPU and 17179869184 bytes give "cpu-3c-16g" with "c-" and "g", but "cpu-3x16" with
  // "x" and "".
  out += "cpu-";
  appendInt(out, milliCPU / 1000);
  out += sep;
  appendInt(out, memoryBytes / kGiB);
  out += unit;
}

}  // namespace

namespace detail {
void initPathRanks() {
  pathRanks = {{Path(kPrivate), 0}, {Path(kPublic), 1}, {Path(kDirect), 2}, {Path(kRelayed), 3}, {Path(kSSH), 4}};
}
}  // namespace detail

const std::map<Path, int, std::less<>>& PathRanks() { return pathRanks; }

std::string OfferingKey::String() const {
  std::string out;
  // The 5 is for the slashes between six fields.
  out.reserve(Provider.size() + Account.size() + SKU.size() + Region.size() + CapacityType.size() +
              CapacityClass.size() + 5);
  for (const std::string* f : {&Provider, &Account, &SKU, &Region, &CapacityType, &CapacityClass}) {
    // Compares addresses, not text, so an empty field still keeps its place between slashes.
    if (f != &Provider) out += '/';
    out += *f;
  }
  return out;
}

Source Candidate::Source() const {
  switch (tag_) {
    case Tag::Market: return kMarket;
    case Tag::Warm: return kWarm;
    case Tag::Node: return kNode;
    case Tag::Pool: return kPool;
  }
  return kMarket;
}

void AppendOfferingName(const Offering& o, std::string& out) {
  out.clear();
  if (o.GPUs < 1) {
    appendCPUShape(out, o.Host.MilliCPU, o.Host.MemoryBytes, "c-", "g");
  } else if (!o.Slug.empty()) {
    out += o.Slug;
  } else {
    // Accelerator names are ASCII; other bytes are kept as they are.
    for (char c : o.Accelerator) out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  // A count of one is written too, as in "h100-x1-any"; CPU-only names carry no count.
  if (o.GPUs >= 1) {
    out += "-x";
    appendInt(out, o.GPUs);
  }
  out += '-';
  out += o.RegionClass.empty() || o.RegionClass == "unknown" ? std::string_view("any") : o.RegionClass;
  if (o.Ref.CapacityType == kInterruptible) out += "-int";
}

std::string OfferingName(const Offering& o) {
  std::string out;
  AppendOfferingName(o, out);
  return out;
}

std::string CPUShape(std::int64_t milliCPU, std::int64_t memoryBytes, std::int64_t) {
  std::string out;
  appendCPUShape(out, milliCPU, memoryBytes, "c-", "g");
  return out;
}

std::string PricebookShape(std::int64_t milliCPU, std::int64_t memoryBytes, std::int64_t) {
  std::string out;
  appendCPUShape(out, milliCPU, memoryBytes, "x", "");
  return out;
}

}  // namespace kelvo::sched
