/*
 * Builds an OpenAPI 3.0.0 document in memory and serves it, with an index that points to it, from
 * one GET route of an emulator server. buildDocument() joins paths generated from kKinds with the
 * schemas parsed from kSchemas, and kelvoV1OpenAPI() keeps the resulting text for the life of the
 * process. installOpenAPI() puts that text, or the caller's, into a Served record that the route
 * handler reads on each request. The handler is registered inside module() but the text is
 * assigned after it, so a later install changes what the existing handler answers. The record's
 * mutex covers both sides.
 */
#include "tests/platform/openapi.h"

#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "internal/json/nlohmann.h"
#include "tests/platform/emulator.h"

namespace kelvo::emulator {

namespace {

using nlohmann::json;

// The schemas of the documented kinds and of what they refer to, written as
// the platform's server publishes them (allOf wrappers around references
// that carry a description, direct references elsewhere).
constexpr const char* kSchemas = R"schemas({
  "dev.kelvo.v1.Job": {
    "description": "Job runs a command to completion on one or more GPU machines. The platform places it on the offering that fits its resources best, restarts it from its last checkpoint when a machine is lost, and bills it per second of use.",
    "type": "object",
    "required": ["spec"],
    "properties": {
      "apiVersion": {"description": "APIVersion defines the versioned schema of this representation of an object. Servers should convert recognized schemas to the latest internal value, and may reject unrecognized values.", "type": "string"},
      "kind": {"description": "Kind is a string value representing the REST resource this object represents. In CamelCase.", "type": "string"},
      "metadata": {"description": "Standard object's metadata.", "default": {}, "allOf": [{"$ref": "#/components/schemas/io.k8s.apimachinery.pkg.apis.meta.v1.ObjectMeta"}]},
      "spec": {"description": "What the Job runs and on which machines.", "default": {}, "allOf": [{"$ref": "#/components/schemas/dev.kelvo.v1.JobSpec"}]},
      "status": {"description": "What the platform observed of the Job, written by the platform only.", "default": {}, "allOf": [{"$ref": "#/components/schemas/dev.kelvo.v1.JobStatus"}]}
    },
    "x-kubernetes-group-version-kind": [{"group": "kelvo.dev", "kind": "Job", "version": "v1"}]
  },
  "dev.kelvo.v1.JobSpec": {
    "description": "JobSpec is the description of a Job.",
    "type": "object",
    "required": ["image", "command"],
    "properties": {
      "image": {"description": "Container image reference the command runs in, such as python:3.12 or the digest of an Image built on the platform.", "type": "string", "default": ""},
      "command": {"description": "The program and its arguments.", "type": "array", "items": {"type": "string", "default": ""}},
      "env": {"description": "Environment variables set for the command.\n\nA variable named twice keeps the last value. Secrets are mounted with secretMounts instead.", "type": "array", "items": {"default": {}, "allOf": [{"$ref": "#/components/schemas/dev.kelvo.v1.EnvVar"}]}},
      "resources": {"description": "The machines the Job needs.", "default": {}, "allOf": [{"$ref": "#/components/schemas/dev.kelvo.v1.Resources"}]},
      "interruptible": {"description": "Whether the Job may run on interruptible capacity.\n\nPossible enum values:\n - `\"never\"` only on on-demand capacity\n - `\"prefer\"` interruptible capacity when there is some\n - `\"require\"` interruptible capacity only", "type": "string", "enum": ["never", "prefer", "require"]},
      "labels": {"description": "Labels copied to every Attempt of the Job.", "type": "object", "additionalProperties": {"type": "string", "default": ""}},
      "completions": {"description": "How many indexes an Indexed Job runs.", "type": "integer", "format": "int32"},
      "timeout": {"description": "The longest the Job may run, as a duration such as 2h30m.", "type": "string"},
      "source": {"description": "The uploaded source tree.", "type": "object", "properties": {"blob": {"description": "The sha256 digest of the uploaded archive.", "type": "string"}, "subdir": {"description": "Directory within the archive to start in.", "type": "string"}}},
      "secretMounts": {"description": "Secrets mounted as files, by Secret name.", "type": "object", "additionalProperties": {"default": {}, "allOf": [{"$ref": "#/components/schemas/dev.kelvo.v1.SecretMount"}]}},
      "hooks": {"description": "Steps run after the command ends, in order.", "type": "array", "items": {"$ref": "#/components/schemas/dev.kelvo.v1.Step"}},
      "state": {"description": "What the owner asks of the Job.", "type": "string", "enum": ["Running", "Suspended", "Cancelled", "Stopped", "Completed"]}
    }
  },
  "dev.kelvo.v1.EnvVar": {
    "description": "EnvVar is one environment variable.",
    "type": "object",
    "required": ["name"],
    "properties": {
      "name": {"description": "Name of the variable.", "type": "string", "default": ""},
      "value": {"description": "Value of the variable; empty when not given.", "type": "string"}
    }
  },
  "dev.kelvo.v1.SecretMount": {
    "description": "SecretMount places the keys of a Secret as files.",
    "type": "object",
    "required": ["path"],
    "properties": {
      "path": {"description": "The directory the keys appear in, one file per key.", "type": "string", "default": ""},
      "items": {"description": "Only these keys, when given.", "type": "array", "items": {"type": "string", "default": ""}}
    }
  },
  "dev.kelvo.v1.Step": {
    "description": "Step is one command run after another, with the steps that follow it.",
    "type": "object",
    "required": ["run"],
    "properties": {
      "run": {"description": "The shell command of the step.", "type": "string", "default": ""},
      "when": {"description": "When the step runs.", "type": "string", "enum": ["always", "onSuccess", "onFailure"]},
      "then": {"description": "Steps that follow this one.", "type": "array", "items": {"$ref": "#/components/schemas/dev.kelvo.v1.Step"}},
      "otherwise": {"description": "The step that runs when this one fails.", "allOf": [{"$ref": "#/components/schemas/dev.kelvo.v1.Step"}]}
    }
  },
  "dev.kelvo.v1.Resources": {
    "description": "Resources are the machines a workload needs.",
    "type": "object",
    "properties": {
      "gpu": {"description": "The accelerator family and count per node, written FAMILY[:COUNT], such as H100:8 or L4. A family alone asks for one accelerator. The platform refuses a count that no offering of the family provides, and lists the counts it does provide in its message.", "type": "string"},
      "nodes": {"description": "Number of machines that run the workload together.", "type": "integer", "format": "int32", "default": 1},
      "memory": {"description": "Memory per node.", "allOf": [{"$ref": "#/components/schemas/io.k8s.apimachinery.pkg.api.resource.Quantity"}]},
      "shm": {"$ref": "#/components/schemas/io.k8s.apimachinery.pkg.api.resource.Quantity"},
      "regions": {"description": "Region classes the workload may run in.", "type": "array", "items": {"type": "string", "enum": ["us", "eu", "asia"]}},
      "maxPriceUSD": {"description": "The highest hourly price of one node, in dollars.", "type": "number", "format": "double"}
    }
  },
  "dev.kelvo.v1.JobStatus": {
    "description": "JobStatus is what the platform observed of a Job.",
    "type": "object",
    "properties": {
      "phase": {"description": "The phase of the Job.\n\nPossible enum values:\n - `\"Cancelled\"` stopped on request\n - `\"Failed\"` ended with an error\n - `\"Pending\"` waiting for a machine\n - `\"Running\"` running\n - `\"Succeeded\"` ended without an error", "type": "string", "enum": ["Cancelled", "Failed", "Pending", "Running", "Succeeded"]},
      "reason": {"description": "A CamelCase word for why the Job is in its phase.", "type": "string"},
      "message": {"description": "A human-readable explanation of the phase.", "type": "string"},
      "conditions": {"description": "The latest observations of the Job's state.", "type": "array", "items": {"default": {}, "allOf": [{"$ref": "#/components/schemas/dev.kelvo.v1.Condition"}]}, "x-kubernetes-list-map-keys": ["type"], "x-kubernetes-list-type": "map"},
      "attempts": {"description": "Attempt counts.", "type": "object", "required": ["current"], "properties": {"current": {"description": "The attempt running now, counted from 1.", "type": "integer", "format": "int32"}, "max": {"description": "The most attempts allowed.", "type": "integer", "format": "int32"}}},
      "cost": {"description": "Cost so far, in dollars as decimal strings.", "type": "object", "additionalProperties": {"type": "string"}},
      "startTime": {"description": "When the first attempt started.", "allOf": [{"$ref": "#/components/schemas/io.k8s.apimachinery.pkg.apis.meta.v1.Time"}]}
    }
  },
  "dev.kelvo.v1.Condition": {
    "description": "Condition is one observation of an object's state.",
    "type": "object",
    "required": ["type", "status"],
    "properties": {
      "type": {"description": "Type of the condition.", "type": "string", "default": ""},
      "status": {"description": "Status of the condition, one of True, False, Unknown.", "type": "string", "default": ""},
      "reason": {"description": "Why the condition is so, in CamelCase.", "type": "string"},
      "message": {"description": "A human-readable message.", "type": "string"},
      "lastTransitionTime": {"description": "When the status last changed.", "allOf": [{"$ref": "#/components/schemas/io.k8s.apimachinery.pkg.apis.meta.v1.Time"}]}
    }
  },
  "dev.kelvo.v1.Sandbox": {
    "description": "Sandbox is an interactive machine that stays up until it is stopped or idle for too long.",
    "type": "object",
    "properties": {
      "apiVersion": {"description": "APIVersion defines the versioned schema of this representation of an object.", "type": "string"},
      "kind": {"description": "Kind is a string value representing the REST resource this object represents.", "type": "string"},
      "metadata": {"description": "Standard object's metadata.", "default": {}, "allOf": [{"$ref": "#/components/schemas/io.k8s.apimachinery.pkg.apis.meta.v1.ObjectMeta"}]},
      "spec": {"description": "What the Sandbox runs.", "default": {}, "allOf": [{"$ref": "#/components/schemas/dev.kelvo.v1.SandboxSpec"}]}
    },
    "x-kubernetes-group-version-kind": [{"group": "kelvo.dev", "kind": "Sandbox", "version": "v1"}]
  },
  "dev.kelvo.v1.SandboxSpec": {
    "description": "SandboxSpec is the description of a Sandbox.",
    "type": "object",
    "required": ["image"],
    "properties": {
      "image": {"description": "Container image reference.", "type": "string", "default": ""},
      "resources": {"description": "The machine the Sandbox needs.", "default": {}, "allOf": [{"$ref": "#/components/schemas/dev.kelvo.v1.Resources"}]},
      "idleTimeout": {"description": "How long the Sandbox may be idle before it stops.", "type": "string"},
      "ports": {"description": "Ports opened to the owner.", "type": "array", "items": {"type": "object", "required": ["port"], "properties": {"port": {"description": "The port number.", "type": "integer", "format": "int32"}, "protocol": {"description": "The protocol.", "type": "string", "enum": ["TCP", "UDP"]}}}},
      "volumes": {"description": "Volumes mounted by name.", "type": "object", "additionalProperties": {"default": {}, "allOf": [{"$ref": "#/components/schemas/dev.kelvo.v1.VolumeMount"}]}},
      "notes": {"description": "Free-form notes by topic.", "type": "object", "additionalProperties": {"type": "array", "items": {"type": "string"}}}
    }
  },
  "dev.kelvo.v1.VolumeMount": {
    "description": "VolumeMount places a Volume in the file system.",
    "type": "object",
    "required": ["path"],
    "properties": {
      "path": {"description": "Where the Volume appears.", "type": "string", "default": ""},
      "readOnly": {"description": "Mounted read-only.", "type": "boolean"}
    }
  },
  "dev.kelvo.v1.Workspace": {
    "description": "Workspace is a development machine with a persistent home directory.",
    "type": "object",
    "properties": {
      "apiVersion": {"description": "APIVersion defines the versioned schema of this representation of an object.", "type": "string"},
      "kind": {"description": "Kind is a string value representing the REST resource this object represents.", "type": "string"},
      "metadata": {"description": "Standard object's metadata.", "default": {}, "allOf": [{"$ref": "#/components/schemas/io.k8s.apimachinery.pkg.apis.meta.v1.ObjectMeta"}]},
      "spec": {"type": "object", "properties": {"gpu": {"description": "Accelerator request, FAMILY[:COUNT].", "type": "string"}, "homeSize": {"$ref": "#/components/schemas/io.k8s.apimachinery.pkg.api.resource.Quantity"}, "ssh": {"type": "object", "properties": {"authorizedKeys": {"type": "array", "items": {"type": "string"}}}}}}
    },
    "x-kubernetes-group-version-kind": [{"group": "kelvo.dev", "kind": "Workspace", "version": "v1"}]
  },
  "io.k8s.apimachinery.pkg.api.resource.Quantity": {
    "description": "Quantity is a fixed-point representation of a number. It provides convenient marshaling/unmarshaling in JSON and YAML, in addition to String() and AsInt64() accessors.",
    "type": "string"
  },
  "io.k8s.apimachinery.pkg.apis.meta.v1.Time": {
    "description": "Time is a wrapper around time.Time which supports correct marshaling to YAML and JSON.",
    "type": "string",
    "format": "date-time"
  },
  "io.k8s.apimachinery.pkg.apis.meta.v1.ObjectMeta": {
    "description": "ObjectMeta is metadata that all persisted resources must have, which includes all objects users must create.",
    "type": "object",
    "properties": {
      "name": {"description": "Name must be unique within a namespace.", "type": "string"},
      "namespace": {"description": "Namespace defines the space within which each name must be unique.", "type": "string"},
      "labels": {"description": "Map of string keys and values that can be used to organize and categorize (scope and select) objects.", "type": "object", "additionalProperties": {"type": "string", "default": ""}},
      "annotations": {"description": "Annotations is an unstructured key value map.", "type": "object", "additionalProperties": {"type": "string", "default": ""}},
      "creationTimestamp": {"description": "CreationTimestamp is a timestamp representing the server time when this object was created.", "allOf": [{"$ref": "#/components/schemas/io.k8s.apimachinery.pkg.apis.meta.v1.Time"}]},
      "resourceVersion": {"description": "An opaque value that represents the internal version of this object.", "type": "string"},
      "uid": {"description": "UID is the unique in time and space value for this object.", "type": "string"},
      "finalizers": {"description": "Must be empty before the object is deleted from the registry.", "type": "array", "items": {"type": "string", "default": ""}, "x-kubernetes-list-type": "set"},
      "ownerReferences": {"description": "List of objects depended by this object.", "type": "array", "items": {"default": {}, "allOf": [{"$ref": "#/components/schemas/io.k8s.apimachinery.pkg.apis.meta.v1.OwnerReference"}]}}
    }
  },
  "io.k8s.apimachinery.pkg.apis.meta.v1.OwnerReference": {
    "description": "OwnerReference contains enough information to let you identify an owning object.",
    "type": "object",
    "required": ["apiVersion", "kind", "name", "uid"],
    "properties": {
      "apiVersion": {"description": "API version of the referent.", "type": "string", "default": ""},
      "kind": {"description": "Kind of the referent.", "type": "string", "default": ""},
      "name": {"description": "Name of the referent.", "type": "string", "default": ""},
      "uid": {"description": "UID of the referent.", "type": "string", "default": ""},
      "controller": {"description": "If true, this reference points to the managing controller.", "type": "boolean"}
    }
  }
})schemas";

// One row of the path generator. The resource becomes the plural path segment, while the kind goes
// into the operation ids, the group-version-kind and the schema name. For {"jobs", "Job"} these
// are ".../jobs" and "dev.kelvo.v1.Job", so a new row also needs a schema under that name in
// kSchemas.
struct DocumentedKind {
  const char* resource;
  const char* kind;
};

// Each row yields two paths with five operations. Schemas that are only referred to, such as
// JobSpec or EnvVar, have no row because they have no path of their own.
constexpr DocumentedKind kKinds[] = {{"jobs", "Job"}, {"sandboxes", "Sandbox"}, {"workspaces", "Workspace"}};

// Describes one operation with a single 200 response. The action is the Kubernetes verb and starts
// the operation id, so "list" with Job gives "listKelvoDevV1NamespacedJob". The schema is passed
// as a bare component name, since the "#/components/schemas/" prefix is added here; a caller that
// passed a full reference would get the prefix twice. The group-version-kind is a single object
// here, unlike in kSchemas, where the same key holds an array.
json operation(const std::string& action, const DocumentedKind& k, const std::string& schema) {
  // nlohmann reads a braced list as an object when each element is a pair that starts with a
  // string, and as an array otherwise. An object with one member therefore needs doubled braces:
  // {{"$ref", x}} is an object, but {"$ref", x} would become an array of two strings and no longer
  // be a reference.
  return {{"operationId", action + "KelvoDevV1Namespaced" + k.kind},
          {"x-kubernetes-action", action},
          {"x-kubernetes-group-version-kind", {{"group", "kelvo.dev"}, {"version", "v1"}, {"kind", k.kind}}},
          {"responses",
           {{"200",
             {{"description", "OK"},
              {"content", {{"application/json", {{"schema", {{"$ref", "#/components/schemas/" + schema}}}}}}}}}}}};
}

// Generates the paths from kKinds and takes the schemas from the literal, so the path entries of
// the kinds cannot drift apart in form. The group and version are written out in the path, in the
// schema prefix and in operation(), and have to be changed together.
std::string buildDocument() {
  json paths = json::object();
  for (const auto& k : kKinds) {
    // Doubled braces are fmt's escape for literal ones, so jobs gives
    // "/apis/kelvo.dev/v1/namespaces/{namespace}/jobs" with the placeholder intact. The "/{name}"
    // suffix further down is joined with + and not formatted, so its braces stay single.
    std::string base = fmt::format("/apis/kelvo.dev/v1/namespaces/{{namespace}}/{}", k.resource);
    std::string schema = fmt::format("dev.kelvo.v1.{}", k.kind);
    // A GET on the collection has the action "list" and a GET on one object has "get". The HTTP
    // method alone does not tell them apart, so a client that looks up an operation by its action
    // depends on this difference.
    paths[base] = {{"get", operation("list", k, schema + "List")}, {"post", operation("post", k, schema)}};
    // The object path is the collection path plus a name, such as ".../jobs/{name}". Its delete
    // refers to the Kubernetes Status type, while get and patch refer to the kind's own schema.
    paths[base + "/{name}"] = {{"get", operation("get", k, schema)},
                               {"patch", operation("patch", k, schema)},
                               {"delete", operation("delete", k, "io.k8s.apimachinery.pkg.apis.meta.v1.Status")}};
  }
  // The schemas are parsed and not pasted in as text, so a syntax error in kSchemas throws here,
  // the first time the built-in document is asked for, and does not reach a client as broken JSON.
  json doc = {{"openapi", "3.0.0"},
              {"info", {{"title", "Kelvo"}, {"version", "v1"}}},
              {"paths", paths},
              {"components", {{"schemas", json::parse(kSchemas)}}}};
  // dump() without an indent writes everything on one line. nlohmann's default object type sorts
  // its keys, so the order written in kSchemas is lost: among the JobSpec properties "command"
  // comes out before "image". Arrays such as enum and required keep their order.
  return doc.dump();
}

// The served document of each server, replaced by a later install.
struct Served {
  // Guards document, which an install may replace while a request is reading it. Both the handler
  // and installOpenAPI() hold it for as long as they touch the string.
  std::mutex mu;
  std::string document;
};

}  // namespace

// The text is built on the first call and shared by later ones. Initialization of a local static
// is thread-safe, and the returned reference stays valid until the process ends its statics. If
// building throws, the static stays uninitialized and the next call tries again.
const std::string& kelvoV1OpenAPI() {
  static const std::string doc = buildDocument();
  return doc;
}

// The two-argument overload takes its document by value, so the cached text is copied here and the
// move at the end of that overload empties only the copy. Calling this after a custom document was
// installed brings the built-in one back.
void installOpenAPI(Server& s) { installOpenAPI(s, kelvoV1OpenAPI()); }

// Works in two steps: the first makes the record and its route once for each server, the second
// stores the text on each call. Keeping the assignment out of the module callback is what lets a
// later call replace the document; inside it, only the first install would count. The text is
// neither parsed nor checked.
void installOpenAPI(Server& s, std::string document) {
  auto served = s.module<Served>([&] {
    auto made = std::make_shared<Served>();
    // The handler holds its own shared_ptr to the record, so the string it reads lives as long as
    // the route does. One route answers for the index and for the documents below it, which is why
    // the handler compares the path itself.
    s.route("GET", "/openapi/v3", [served = made](const Request& req) -> std::optional<Reply> {
        // The lock is held until the reply is made, so the hash and the body are each computed
        // from one whole text, never from one that is half replaced.
        std::lock_guard lk(served->mu);
        // The hash changes with the document, as a real server's does, so
        // a client's cache of the old one is never taken for the new.
        std::string hash = fmt::format("{:016X}", std::hash<std::string>{}(served->document));
        // The hash is written as at least 16 uppercase hex digits with leading zeros, so a value
        // of 255 would read 00000000000000FF. std::hash promises equal results for equal text only
        // within one run of a program, so a test should follow the URL from the index and not
        // expect a fixed value.
        if (req.path == "/openapi/v3") {
          json index = {{"paths",
                         {{"apis/kelvo.dev/v1",
                           {{"serverRelativeURL", "/openapi/v3/apis/kelvo.dev/v1?hash=" + hash}}}}}};
          return replyJSON(200, index);
        }
        // The index sends clients here with "?hash=..." attached, so this match needs req.path to
        // be the path without its query. The hash is not compared with the current one: a request
        // with an old hash, or with none, gets the document installed now.
        if (req.path == "/openapi/v3/apis/kelvo.dev/v1") {
          // The body is a copy of the stored text, byte for byte. It does not go through
          // replyJSON, because text that is not JSON must reach the client unchanged.
          Reply r;
          r.body = served->document;
          return r;
        }
        // Reached by other group versions, such as /openapi/v3/apis/apps/v1, and by near misses
        // such as a trailing slash, since both matches above are exact.
        return replyStatus(404, "NotFound", "the server could not find the requested resource");
      });
    // This is the same record the handler captured, so what is written through served below is
    // what the handler reads.
    return made;
  });
  // Runs on the first install as well as on later ones; the record is created with an empty
  // document and gets its text only here. The index needs no update of its own, as its hash is
  // computed from the current text on each request.
  std::lock_guard lk(served->mu);
  served->document = std::move(document);
}

}  // namespace kelvo::emulator
