// The objects and the printing helpers that the printers' tests share
// with their peer tests (POSIX systems, where kubectl runs).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "internal/json/nlohmann.h"
#include "internal/printers/printers.h"

namespace kelvo::printers::fixtures {

using kube::Info;
using nlohmann::json;

// Objects as the server would send them; each has the label peer=yes so
// kubectl's local label command leaves it unchanged and just prints it.
inline constexpr const char* kObjects[] = {
    R"({"apiVersion":"kelvo.dev/v1","kind":"Job","metadata":{"name":"a","namespace":"p","labels":{"peer":"yes"}},
        "spec":{"n":1000000,"f":1.5,"l":[1,"two",{"k":"v"}],"s":"<&>","empty":{},"none":[]},
        "status":{"phase":"Running"}})",
    R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":"c","labels":{"peer":"yes"}},
        "data":{"long":"aaaa bbbb cccc dddd eeee ffff gggg hhhh iiii jjjj kkkk llll mmmm nnnn oooo pppp qqqq rrrr ssss tttt",
                "multi":"line1\nline2\n","yes":"no","num":"123","empty":"","u":"é <tag>"}})",
    R"({"apiVersion":"apps/v1","kind":"Deployment","metadata":{"name":"d","labels":{"peer":"yes","n":"1"}},
        "spec":{"replicas":3,"template":{"spec":{"containers":[{"name":"x","image":"nginx","args":["-a","b c"]}]}}}})",
};

// Prints plain JSON values and returns the text. The format goes to printObjects as well as to
// objectPrinter, because it also decides whether several objects are printed in turn or wrapped in
// one List. It must be a format objectPrinter accepts; tests of refused formats call objectPrinter
// themselves. The checks are EXPECT and not ASSERT, since ASSERT returns without a value and does
// not compile in a function that returns a string.
inline std::string print(std::string_view format, const std::vector<json>& objs) {
  auto p = objectPrinter(format, Sink::file);
  EXPECT_TRUE(p) << format << ": " << p.error().what();
  StringWriter w;
  std::vector<const json::value_type*> ptrs;
  // The pointers lead into objs, which must stay unchanged until printObjects is done.
  for (const auto& o : objs) ptrs.push_back(&o);
  auto st = printObjects(**p, ptrs, format, w);
  EXPECT_TRUE(st) << st.error().what();
  return w.str();
}

// The same objects as documents, printed the way get prints a listing.
inline std::string printNodes(std::string_view format, const std::vector<std::string>& texts) {
  auto p = objectPrinter(format, Sink::file);
  EXPECT_TRUE(p) << format;
  std::vector<Info> infos;
  for (const auto& t : texts) {
    auto d = kelvo::json::parseDocument(t);
    EXPECT_TRUE(d) << t;
    // d ends with each turn of the loop but the infos are printed after it, so the reference from
    // rootOf has to keep its document alive.
    infos.push_back(Info{.object = kelvo::json::rootOf(*d)});
  }
  StringWriter w;
  auto st = printInfos(**p, infos, format, w);
  EXPECT_TRUE(st) << st.error().what();
  return w.str();
}

// A Table whose cells cover the odd cases of layout. Node and Message have priority 1 and show up
// in wide output, not in the normal one. The rows hold a null cell, which prints as blank, a
// fraction in an integer column, and a newline, an escape and a carriage return inside messages.
// The labels are two, absent, and one with an empty value, for the label column.
inline constexpr const char* kTable = R"({
  "kind": "Table", "apiVersion": "meta.k8s.io/v1", "metadata": {"resourceVersion": "7"},
  "columnDefinitions": [
    {"name": "Name", "type": "string", "format": "name", "description": "", "priority": 0},
    {"name": "Phase", "type": "string", "format": "", "description": "", "priority": 0},
    {"name": "GPUs", "type": "integer", "format": "", "description": "", "priority": 0},
    {"name": "Node", "type": "string", "format": "", "description": "", "priority": 1},
    {"name": "Ready", "type": "boolean", "format": "", "description": "", "priority": 0},
    {"name": "Message", "type": "string", "format": "", "description": "", "priority": 1},
    {"name": "Age", "type": "string", "format": "", "description": "", "priority": 0}
  ],
  "rows": [
    {"cells": ["a", "Running", 8, "node-1", true, "two\nlines", "5m"],
     "object": {"kind": "PartialObjectMetadata", "apiVersion": "meta.k8s.io/v1",
                "metadata": {"name": "a", "namespace": "default", "labels": {"team": "nlp", "app": "x"}}}},
    {"cells": ["a-much-longer-name", "Pending", 0, "", false, "esc\u001b[31m", "400d"],
     "object": {"kind": "PartialObjectMetadata", "apiVersion": "meta.k8s.io/v1",
                "metadata": {"name": "a-much-longer-name", "namespace": "default"}}},
    {"cells": ["c", null, 1.5, "n", true, "cr\rhere", "3h"],
     "object": {"kind": "PartialObjectMetadata", "apiVersion": "meta.k8s.io/v1",
                "metadata": {"name": "c", "namespace": "default", "labels": {"z": ""}}}}
  ]
})";

// Prints the same table the given number of times through one TablePrinter, so a test can see what
// the printer remembers between calls, such as having written the header. doc has to outlive t,
// which is taken from its root.
inline std::string printTable(const json& tableObj, TablePrintOptions o, int times = 1) {
  auto doc = kelvo::json::fromValue(tableObj);
  auto t = asTable(doc->root());
  EXPECT_TRUE(t.has_value());
  StringWriter w;
  TablePrinter tp(w, o);
  for (int i = 0; i < times; ++i) EXPECT_TRUE(tp.printTable(*t));
  // Comes before the text is read, so that whatever the printer still holds back is part of the
  // result.
  EXPECT_TRUE(tp.flush());
  return w.str();
}

}  // namespace kelvo::printers::fixtures
