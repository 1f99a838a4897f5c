/*
 * Finds the REST resource that a name or kind stands for, in a flat list of entries built from
 * discovery. load flattens groups, versions and resources into that list in priority order, and
 * the searches prefer the earliest match, so the order of the list is what makes the preferred
 * version win. withReload holds the mutex while it loads and searches, and lookup counts on that
 * lock being held. A miss that ends in NoMatch leads to one fresh discovery in the life of the
 * mapper.
 */
#include "internal/kube/restmapper.h"

#include <algorithm>

#include "internal/base/strings.h"

namespace kelvo::kube {

namespace {

// An empty want matches any group, so lookup cannot be asked for the core group alone. kindFor
// compares groups directly, and there an empty group means the core group.
bool groupMatches(const std::string& want, const std::string& have) { return want.empty() || want == have; }

std::string qualified(const RESTMapping& m) { return m.group.empty() ? m.resource : m.resource + "." + m.group; }

}  // namespace

// "jobs.v1.kelvo.dev" gives resource jobs, version v1, group kelvo.dev. "jobs.kelvo.dev" gives
// version kelvo and group dev, which resourceFor puts right with its second lookup.
ResourceArg splitResourceArg(std::string_view arg) {
  std::string s = asciiLower(arg);
  ResourceArg r;
  auto first = s.find('.');
  if (first == std::string::npos) {
    r.resource = s;
    return r;
  }
  r.resource = s.substr(0, first);
  auto second = s.find('.', first + 1);
  if (second == std::string::npos) {
    r.group = s.substr(first + 1);
  } else {
    r.version = s.substr(first + 1, second - first - 1);
    r.group = s.substr(second + 1);
  }
  return r;
}

// Fills a new list and swaps it in at the end, so a reload that fails leaves the old entries in
// use. The caller holds mu_.
Status RESTMapper::load(const kelvo::Context& ctx) {
  auto groups = disc_->serverGroups(ctx);
  if (!groups) return fail(groups.error());
  std::optional<Error> partial;
  auto lists = disc_->serverResources(ctx, &partial);
  if (!lists) return fail(lists.error());
  std::vector<Entry> entries;
  for (const auto& g : *groups) {
    // With versions v1beta1 and v1 and v1 preferred, the order becomes v1, v1beta1.
    std::vector<std::string> order{g.preferredVersion};
    for (const auto& v : g.versions) {
      if (v != g.preferredVersion) order.push_back(v);
    }
    for (const auto& v : order) {
      std::string gv = g.name.empty() ? v : g.name + "/" + v;
      for (const auto& l : *lists) {
        if (l.groupVersion != gv) continue;
        for (const auto& r : l.resources) {
          // A name with a slash, such as pods/status, is a subresource and gets no mapping of its
          // own.
          if (r.name.find('/') != std::string::npos) continue;
          Entry e;
          e.m = RESTMapping{g.name, v, asciiLower(r.name), r.kind, r.namespaced};
          e.singular = r.singularName.empty() ? asciiLower(r.kind) : asciiLower(r.singularName);
          for (const auto& s : r.shortNames) e.shortNames.push_back(asciiLower(s));
          e.categories = r.categories;
          entries.push_back(std::move(e));
        }
      }
    }
  }
  entries_ = std::move(entries);
  loaded_ = true;
  return {};
}

// find runs with mu_ held and may run twice, so it must not lock mu_ or call a method that does.
// Errors other than NoMatch, such as an ambiguity, return without a reload. If the first load
// fails, loaded_ stays false and the next call tries again.
template <class Find>
auto RESTMapper::withReload(const kelvo::Context& ctx, Find find) -> decltype(find()) {
  std::lock_guard lk(mu_);
  if (!loaded_) {
    if (auto st = load(ctx); !st) return fail(st.error());
  }
  auto r = find();
  if (r || reloaded_ || !r.error().template as<NoMatch>()) return r;
  // A resource the server gained since discovery was cached.
  reloaded_ = true;
  disc_->invalidate();
  if (auto st = load(ctx); !st) return fail(st.error());
  return find();
}

Result<RESTMapping> RESTMapper::lookup(const std::string& group, const std::string& version,
                                      const std::string& resource) const {
  {
    auto versionMatches = [&](const Entry& e) { return version.empty() || e.m.version == version; };
    std::vector<const Entry*> exact;
    for (const auto& e : entries_) {
      if (groupMatches(group, e.m.group) && versionMatches(e) && (e.m.resource == resource || e.singular == resource)) {
        exact.push_back(&e);
      }
    }
    if (!exact.empty()) {
      // The first group and version in priority order; another resource of
      // that same group and version with the name is a true tie.
      const Entry* best = exact.front();
      // If foos and foolists share the singular foo in one group and version, "foo" fails. A match
      // in a later group or version is no tie and simply loses to the first.
      for (const Entry* e : exact) {
        if (e != best && e->m.group == best->m.group && e->m.version == best->m.version &&
            e->m.resource != best->m.resource) {
          return fail(errorf("{} is ambiguous: it matches {} and {}", resource, qualified(best->m), qualified(e->m)));
        }
      }
      return best->m;
    }
    // Short names: the first expansion wins; with a group given, a group
    // that begins with it matches too.
    for (const auto& e : entries_) {
      // rfind from position 0 tests the prefix alone: "kel" matches kelvo.dev, and an empty group
      // matches them all.
      bool groupOk = e.m.group.rfind(group, 0) == 0;
      if (!groupOk || !versionMatches(e)) continue;
      if (std::find(e.shortNames.begin(), e.shortNames.end(), resource) != e.shortNames.end()) return e.m;
    }
    std::string shown = resource;
    if (!version.empty()) shown += "." + version;
    if (!group.empty()) shown += "." + group;
    return fail(Error(std::make_shared<NoMatch>(shown)));
  }
}

Result<RESTMapping> RESTMapper::mappingFor(const kelvo::Context& ctx, const std::string& group, const std::string& version,
                                          const std::string& resource) {
  return withReload(ctx, [&] { return lookup(group, version, resource); });
}

Result<RESTMapping> RESTMapper::resourceFor(const kelvo::Context& ctx, std::string_view arg) {
  auto a = splitResourceArg(arg);
  auto r = withReload(ctx, [&]() -> Result<RESTMapping> {
    auto r = lookup(a.group, a.version, a.resource);
    // For "jobs.kelvo.dev" the first lookup misses, and this one asks for group kelvo.dev at any
    // version. Both run inside one find, so a reload comes only after both have failed.
    if (r || a.version.empty()) return r;
    // Two dots or more may also be resource.group with a dotted group.
    return lookup(a.version + "." + a.group, "", a.resource);
  });
  // As kubectl says it: the resource as typed, without version and group.
  if (!r && r.error().as<NoMatch>() != nullptr) {
    return fail(Error(std::make_shared<NoMatch>(std::string(arg.substr(0, arg.find('.'))))));
  }
  return r;
}

Result<RESTMapping> RESTMapper::kindFor(const kelvo::Context& ctx, const std::string& group, const std::string& version,
                                       const std::string& kind) {
  return withReload(ctx, [&]() -> Result<RESTMapping> {
    for (const auto& e : entries_) {
      if (e.m.group == group && e.m.kind == kind && (version.empty() || e.m.version == version)) return e.m;
    }
    std::string gv = group.empty() ? version : group + "/" + version;
    return fail(Error(std::make_shared<NoMatch>(kind, gv)));
  });
}

Result<std::vector<RESTMapping>> RESTMapper::category(const kelvo::Context& ctx, const std::string& name) {
  // Takes the lock itself instead of using withReload: an unknown category gives an empty list,
  // not a NoMatch, so it brings no reload.
  std::lock_guard lk(mu_);
  if (!loaded_) {
    if (auto st = load(ctx); !st) return fail(st.error());
  }
  std::vector<RESTMapping> out;
  std::vector<std::string> seen;
  for (const auto& e : entries_) {
    if (std::find(e.categories.begin(), e.categories.end(), name) == e.categories.end()) continue;
    // The key leaves out the version, so a resource served at v1 and v1beta1 is listed once, at
    // whichever comes first in priority order.
    std::string key = e.m.group + "/" + e.m.resource;
    if (std::find(seen.begin(), seen.end(), key) != seen.end()) continue;
    seen.push_back(key);
    out.push_back(e.m);
  }
  return out;
}

}  // namespace kelvo::kube
