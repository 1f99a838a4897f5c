/*
 * Computes patches by recursive walks over JSON values and supplies predicates that can refuse a
 * result. The two-way form checks the shapes of its inputs and returns a single diff. The
 * three-way form parses three texts, diffs the modified document against the other two, keeps the
 * values of one diff and the nulls of the other, looks for disagreement, merges the values onto
 * the nulls and then runs the preconditions. The functions share no state, and failures come back
 * through Result.
 */
#include "internal/kube/mergepatch.h"

#include "internal/json/nlohmann.h"
#include "internal/text/jsonpath/jsonpath.h"
#include "internal/yaml/yaml.h"

namespace kelvo::kube {
namespace {

using json::Value;

// The value classes a diff compares: every number is one class, as all
// numbers are one type once Go has decoded them.
enum class Class { Null, Bool, Number, String, Array, Object };

// Integers and floats both satisfy is_number, so 1 and 1.0 share a class; a value that passes none
// of the tests counts as Object.
Class classOf(const Value& v) {
  if (v.is_null()) return Class::Null;
  if (v.is_boolean()) return Class::Bool;
  if (v.is_number()) return Class::Number;
  if (v.is_string()) return Class::String;
  if (v.is_array()) return Class::Array;
  return Class::Object;
}

// Deep equality with numbers compared by value (1 equals 1.0).
bool sameValue(const Value& a, const Value& b) {
  Class ca = classOf(a), cb = classOf(b);
  if (ca != cb) return false;
  switch (ca) {
    case Class::Array: {
      if (a.size() != b.size()) return false;
      for (std::size_t i = 0; i < a.size(); ++i) {
        if (!sameValue(a[i], b[i])) return false;
      }
      return true;
    }
    case Class::Object: {
      if (a.size() != b.size()) return false;
      // The sizes already match and keys are unique, so finding each key of a in b is enough:
      // {"x":1} against {"y":1} fails at the lookup.
      for (auto it = a.begin(); it != a.end(); ++it) {
        auto other = b.find(it.key());
        if (other == b.end() || !sameValue(it.value(), *other)) return false;
      }
      return true;
    }
    default:
      return a == b;
  }
}

// Both arguments must be objects. Keys of b give additions and changes, then keys found only in a
// give nulls. From {"x":1,"y":{"p":1,"q":2}} to {"x":1.0,"y":{"p":1,"r":3}} the result is
// {"y":{"q":null,"r":3}}.
Value diffObjects(const Value& a, const Value& b) {
  Value into = Value::object();
  for (auto it = b.begin(); it != b.end(); ++it) {
    auto av = a.find(it.key());
    const Value& bv = it.value();
    // The end test comes first because *av may be read only for a key that was found. Past this
    // branch both values share a class, so the recursion below gets two objects.
    if (av == a.end() || classOf(*av) != classOf(bv)) {
      into[it.key()] = bv;
      continue;
    }
    if (bv.is_object()) {
      Value sub = diffObjects(*av, bv);
      if (!sub.empty()) into[it.key()] = std::move(sub);
    } else if (!sameValue(*av, bv)) {
      into[it.key()] = bv;
    }
  }
  for (auto it = a.begin(); it != a.end(); ++it) {
    if (!b.contains(it.key())) into[it.key()] = nullptr;
  }
  return into;
}

// keepNull: only the nulls (deletions) stay; else everything but them.
// Objects that end up empty are dropped, explicitly empty ones are values.
Value keepOrDropNulls(const Value& m, bool keepNull) {
  // For {"a":null,"b":{"c":null,"d":1},"e":{}}, keepNull gives {"a":null,"b":{"c":null}}; without
  // it the result is {"b":{"d":1},"e":{}}.
  Value out = Value::object();
  for (auto it = m.begin(); it != m.end(); ++it) {
    const Value& v = it.value();
    if (v.is_null()) {
      if (keepNull) out[it.key()] = nullptr;
      continue;
    }
    if (v.is_object()) {
      // Tested before recursing, because afterwards an explicit {} could not be told from an
      // object emptied by the filter, which is dropped.
      if (v.empty()) {
        if (!keepNull) out[it.key()] = v;
        continue;
      }
      Value sub = keepOrDropNulls(v, keepNull);
      if (!sub.empty()) out[it.key()] = std::move(sub);
      continue;
    }
    // Lists are replaced whole, so their elements are never looked into.
    if (!keepNull) out[it.key()] = v;
  }
  return out;
}

// Only keys present on both sides can conflict, so objects with disjoint keys agree. Lists must
// match in length and are compared by position; anything else must be equal in class and value.
bool hasConflicts(const Value& left, const Value& right) {
  if (left.is_object()) {
    if (!right.is_object()) return true;
    for (auto it = left.begin(); it != left.end(); ++it) {
      auto r = right.find(it.key());
      if (r != right.end() && hasConflicts(it.value(), *r)) return true;
    }
    return false;
  }
  if (left.is_array()) {
    if (!right.is_array() || left.size() != right.size()) return true;
    for (std::size_t i = 0; i < left.size(); ++i) {
      if (hasConflicts(left[i], right[i])) return true;
    }
    return false;
  }
  return !sameValue(left, right);
}

// A value placed where the document had nothing loses the null members of
// its objects, as a merge patch applied to nothing leaves them out.
void pruneNulls(Value& v) {
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end();) {
      if (it->is_null()) {
        // erase returns the iterator to the next member, so only the other branch advances.
        it = v.erase(it);
      } else {
        pruneNulls(*it);
        ++it;
      }
    }
  } else if (v.is_array()) {
    // A list keeps its null elements; objects inside it lose their nulls.
    for (auto& e : v) pruneNulls(e);
  }
}

// RFC 7386 applied to doc, which is itself a patch (its nulls stay).
void mergeInto(Value& doc, const Value& patch) {
  for (auto it = patch.begin(); it != patch.end(); ++it) {
    const Value& pv = it.value();
    if (pv.is_null()) {
      doc.erase(it.key());
      continue;
    }
    auto cur = doc.find(it.key());
    if (cur == doc.end() || cur->is_null()) {
      Value v = pv;
      pruneNulls(v);
      doc[it.key()] = std::move(v);
    } else if (cur->is_object() && pv.is_object()) {
      // Merging in place keeps nulls already recorded at this level: {"s":{"old":null}} merged
      // with {"s":{"n":3}} becomes {"s":{"old":null,"n":3}}.
      mergeInto(*cur, pv);
    } else if (!cur->is_object()) {
      Value v = pv;
      pruneNulls(v);
      *cur = std::move(v);
    } else {
      *cur = pv;
    }
  }
}

// Success always yields an object, so callers can diff the result without checking its type; a
// JSON null counts as {}.
Result<Value> documentOf(std::string_view text) {
  if (text.empty()) return Value::object();
  auto v = json::parse(text);
  if (!v) return fail(newError("Invalid JSON Document"));
  if (v->is_null()) return Value::object();
  if (!v->is_object()) return fail(newError("Invalid JSON Document"));
  return v;
}

}  // namespace

// Tests presence, not value, so a patch that deletes the key with a null is refused too. The
// closure owns its copy of the key and can outlive the caller's string.
PatchPrecondition requireKeyUnchanged(std::string key) {
  return [key = std::move(key)](const Value& patch) { return !patch.is_object() || !patch.contains(key); };
}

PatchPrecondition requireMetadataKeyUnchanged(std::string key) {
  return [key = std::move(key)](const Value& patch) {
    if (!patch.is_object()) return true;
    auto md = patch.find("metadata");
    if (md == patch.end() || !md->is_object()) return true;
    return !md->contains(key);
  };
}

std::vector<PatchPrecondition> applyPreconditions() {
  return {requireKeyUnchanged("apiVersion"), requireKeyUnchanged("kind"), requireMetadataKeyUnchanged("name")};
}

// The list cases are settled first, so a list paired with null is a mismatch, while null paired
// with an object is diffed as {}.
Result<Value> createMergePatch(const Value& original, const Value& modified) {
  if (original.is_array() && modified.is_array()) {
    return sameValue(original, modified) ? Value::array() : modified;
  }
  if (original.is_array() || modified.is_array()) return fail(newError("Mismatched JSON documents"));
  Value a = original.is_null() ? Value::object() : original;
  Value b = modified.is_null() ? Value::object() : modified;
  if (!a.is_object() || !b.is_object()) return fail(newError("Invalid JSON Document"));
  return diffObjects(a, b);
}

// With original {"r":1,"p":true}, modified {"r":3} and current {"r":1,"p":true,"u":"x"}, the
// additions are {"r":3}, the deletions {"p":null} and the patch {"p":null,"r":3}; u is left alone.
Result<Value> createThreeWayMergePatch(std::string_view original, std::string_view modified,
                                       std::string_view current,
                                       const std::vector<PatchPrecondition>& preconditions) {
  auto o = documentOf(original);
  if (!o) return fail(o.error());
  auto m = documentOf(modified);
  if (!m) return fail(m.error());
  auto c = documentOf(current);
  if (!c) return fail(c.error());

  // Fields found only in current show up as nulls in this diff; dropping them is what keeps them
  // out of the patch.
  Value additions = keepOrDropNulls(diffObjects(*c, *m), false);
  Value deletions = keepOrDropNulls(diffObjects(*o, *m), true);
  if (hasConflicts(additions, deletions)) {
    return fail(errorf("patch:\n{}\nconflicts with changes made from original to current:\n{}\n",
                       yaml::write(additions), yaml::write(deletions)));
  }
  // The deletions must be the base: mergeInto treats a null in its second argument as an erase, so
  // merging the other way round would lose them.
  Value patch = std::move(deletions);
  mergeInto(patch, additions);
  for (const auto& ok : preconditions) {
    if (!ok(patch)) return fail(errorf("precondition failed for: {}", jsonpath::goText(patch)));
  }
  return patch;
}

}  // namespace kelvo::kube
