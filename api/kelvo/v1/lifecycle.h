// The lifecycles of the kinds that move through phases: the phases a
// status.phase can take, which are terminal, which count as work under way,
// and the allowed transitions with their triggers. They are the platform's
// reference, built once at start-up (init() in register.h); no command
// consults them, and phases are shown as the server reports them. They are
// never exchanged with the API, so they carry no JSON keys.
#pragma once

#include <string>
#include <vector>

namespace kelvo::api::v1 {

// The value of a status.phase.
using Phase = std::string;

struct Transition {
  Phase From;  // "" marks the creation of the object
  Phase To;
  std::string Trigger;  // the event or condition that causes it, in words
  friend bool operator==(const Transition&, const Transition&) = default;
};

struct Lifecycle {
  std::string Vocabulary;  // RunToCompletion, LongRunning or CatalogLike
  std::vector<Phase> Phases;
  std::vector<Phase> Terminal;
  std::vector<Phase> Work;
  std::vector<Transition> Transitions;

  // A new lifecycle with this one's vocabulary and terminal phases, and its
  // phases, work phases and transitions followed by the given ones. Every
  // list is a copy, so this lifecycle never sees what is added.
  Lifecycle Extend(const std::vector<Phase>& phases, const std::vector<Phase>& work,
                   const std::vector<Transition>& transitions) const;
  friend bool operator==(const Lifecycle&, const Lifecycle&) = default;
};

// The three bases and the per-kind tables.
struct Lifecycles {
  Lifecycle RunToCompletion;
  Lifecycle LongRunning;
  Lifecycle CatalogLike;

  Lifecycle AgentRun;
  Lifecycle AgentGroup;
  Lifecycle Connection;
  Lifecycle Environment;
  Lifecycle Function;
  Lifecycle FunctionCall;
  // A plain copy of CatalogLike kept beside the Function tables, for the
  // platform; no kind is given it.
  Lifecycle FunctionCatalog;
  Lifecycle Image;
  Lifecycle InferenceEndpoint;
  Lifecycle Job;
  Lifecycle Pipeline;
  // A plain copy of RunToCompletion kept beside the Pipeline table, for the
  // platform; no kind is given it.
  Lifecycle PipelineRun;
  Lifecycle Sandbox;
  Lifecycle Secret;
  Lifecycle Volume;
  Lifecycle Workspace;
};

// Builds every table, each after the base it copies. Called by the start-up
// pass; the tables are then read through lifecycles() (register.h).
Lifecycles buildLifecycles();

}  // namespace kelvo::api::v1
