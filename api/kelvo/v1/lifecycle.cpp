/*
 * Builds the phase and transition tables of the kinds as plain values, in two stages. Three local
 * functions first fill the bases from rows of text. buildLifecycles then gives a kind either a
 * copy of a base or the result of Extend, which appends the kind's own phases and rows. Names are
 * joined by spelling alone, so a new phase has to be written the same way in the phase list and in
 * its rows. A base has to be filled before a kind is derived from it, since a later change to the
 * base doesn't reach the copies.
 */
#include "api/kelvo/v1/lifecycle.h"

#include <initializer_list>

namespace kelvo::api::v1 {
namespace {

// The tables are written as plain text rows and turned into lifecycles in
// loops, so the program carries the rows as data rather than as code that
// builds each text in place.
struct Row {
  // Points at string literals, which live as long as the program. Creation is written as "" and
  // not as a null pointer, because rows() builds a std::string from it.
  const char* from;
  const char* to;
  const char* trigger;
};

// The range constructor makes one std::string per pointer, so order and duplicates are kept and an
// empty list gives an empty vector.
std::vector<Phase> phases(std::initializer_list<const char*> names) {
  return std::vector<Phase>(names.begin(), names.end());
}

// Copies the three texts of a row into an owning Transition, because the array behind `table` ends
// with the calling expression. Table order is kept.
std::vector<Transition> rows(std::initializer_list<Row> table) {
  std::vector<Transition> out;
  out.reserve(table.size());
  for (const Row& r : table) out.push_back({r.from, r.to, r.trigger});
  return out;
}

// Both inputs are only read, so the same vector may be passed twice. Nothing is merged: {A, B} and
// {B} give {A, B, B}.
template <class T>
std::vector<T> concat(const std::vector<T>& a, const std::vector<T>& b) {
  std::vector<T> out;
  out.reserve(a.size() + b.size());
  out.insert(out.end(), a.begin(), a.end());
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

// One row to `to` from each phase of `from`, in that order.
void addRowsTo(std::vector<Transition>& out, std::initializer_list<const char*> from, const char* to,
               const char* trigger) {
  for (const char* p : from) out.push_back({p, to, trigger});
}

// No row leaves Succeeded, Failed or Cancelled, which is what makes them terminal; a new row must
// not start from one of them.
Lifecycle runToCompletion() {
  Lifecycle l;
  l.Vocabulary = "RunToCompletion";
  l.Phases = phases({"Queued", "Provisioning", "Running", "Recovering", "Suspending", "Suspended", "Cancelling",
                     "Succeeded", "Failed", "Cancelled"});
  l.Terminal = phases({"Succeeded", "Failed", "Cancelled"});
  // Suspending and Cancelling are left out although their rows release allocations on the way out,
  // so Work doesn't answer whether capacity is still held.
  l.Work = phases({"Provisioning", "Running", "Recovering"});
  l.Transitions = rows({
      {"", "Queued", "create admitted"},
      {"Queued", "Provisioning", "placement persisted and allocation acquired"},
      {"Queued", "Failed", "no feasible capacity within placement.queueTimeout"},
      {"Provisioning", "Running", "command started"},
      {"Provisioning", "Failed", "startup failure beyond the acquisition policy"},
      {"Running", "Recovering", "attempt lost"},
      {"Recovering", "Running", "replacement started"},
      {"Recovering", "Failed", "recovery caps exhausted"},
      {"Suspending", "Suspended", "state saved, allocations released, capture posted"},
      {"Suspending", "Running", "customer suspend could not checkpoint"},
      {"Suspended", "Queued", "resumed and a hold fits"},
      {"Cancelling", "Cancelled", "final capture posted and allocations proven gone"},
      {"Running", "Succeeded", "work done and outputs committed"},
      {"Running", "Failed", "permanent failure or backoffLimit exceeded"},
  });
  // Adds four rows to the 14 above, from Queued to Suspending first and from Recovering to
  // Suspending last. The next call adds six more, 24 in all.
  addRowsTo(l.Transitions, {"Queued", "Provisioning", "Running", "Recovering"}, "Suspending",
            "spec.state Suspended, funding lost or maxCostUSD reached");
  // Suspending and Suspended are sources here too, so a cancel can overtake a suspend. Cancelling
  // itself leads only to Cancelled.
  addRowsTo(l.Transitions, {"Queued", "Provisioning", "Running", "Recovering", "Suspending", "Suspended"}, "Cancelling",
            "spec.state Cancelled or delete");
  return l;
}

Lifecycle longRunning() {
  Lifecycle l;
  l.Vocabulary = "LongRunning";
  l.Phases = phases({"Pending", "Starting", "Running", "Recovering", "Stopping", "Stopped", "Terminating", "Failed"});
  // Stopped is not terminal, since it can go back to Starting. Failed has no way out at all, not
  // even to Terminating.
  l.Terminal = phases({"Failed", "Terminating"});
  l.Work = phases({"Starting", "Running", "Recovering"});
  l.Transitions = rows({
      {"", "Pending", "create admitted"},
      {"Pending", "Starting", "attempt placed"},
      {"Starting", "Running", "container up and ready"},
      {"Running", "Stopping", "spec.state Stopped, idle, schedule or funding lost"},
      {"Stopping", "Stopped", "state saved and compute released"},
      {"Stopped", "Starting", "spec.state Running or a wake trigger, and a hold fits"},
      {"Running", "Recovering", "attempt lost"},
      {"Recovering", "Running", "replacement running"},
      {"Starting", "Failed", "caps exhausted or a permanent failure"},
      {"Recovering", "Failed", "caps exhausted or a permanent failure"},
  });
  addRowsTo(l.Transitions, {"Pending", "Starting", "Running", "Recovering", "Stopping", "Stopped"}, "Terminating",
            "delete, maxLifetime or onIdle Delete");
  return l;
}

// Terminal stays empty on purpose of the rows: Ready and Failed both return to Pending when the
// spec changes, so no phase here is final.
Lifecycle catalogLike() {
  Lifecycle l;
  l.Vocabulary = "CatalogLike";
  l.Phases = phases({"Pending", "Ready", "Failed"});
  l.Work = phases({"Pending"});
  l.Transitions = rows({
      {"", "Pending", "create admitted"},
      {"Pending", "Ready", "build, import, verification or signature check done"},
      {"Pending", "Failed", "build, import or verification failed"},
      {"Failed", "Pending", "spec change or re-request"},
      {"Ready", "Pending", "spec change or re-request"},
  });
  return l;
}

}  // namespace

// The parameter `phases` hides the helper of that name inside this body. Extending only adds: a
// base row can't be removed or replaced, so a kind's shortcut stands beside the longer path.
Lifecycle Lifecycle::Extend(const std::vector<Phase>& phases, const std::vector<Phase>& work,
                            const std::vector<Transition>& transitions) const {
  Lifecycle out;
  out.Vocabulary = Vocabulary;
  out.Phases = concat(Phases, phases);
  out.Terminal = Terminal;  // never extended
  out.Work = concat(Work, work);
  out.Transitions = concat(Transitions, transitions);
  return out;
}

Lifecycles buildLifecycles() {
  Lifecycles t;
  t.RunToCompletion = runToCompletion();
  t.LongRunning = longRunning();
  t.CatalogLike = catalogLike();
  // These refer to members of `t`, so they read the bases filled just above, and assigning the
  // other members leaves them unchanged.
  const Lifecycle& run = t.RunToCompletion;
  const Lifecycle& service = t.LongRunning;
  const Lifecycle& catalog = t.CatalogLike;

  // Waiting is added as a phase but not as work. The base's rows to Suspending and Cancelling were
  // made before Waiting existed, so its row to Cancelling is given here and it has none to
  // Suspending. The result has 10 + 1 phases and 24 + 9 transitions.
  t.AgentRun =
      run.Extend(phases({"Waiting"}), {},
                 rows({
                     {"Queued", "Running", "a dispatcher picked the run up"},
                     {"Running", "Waiting", "the turn ended and keepAlive is set, or a model call could not be funded"},
                     {"Waiting", "Running", "a message arrived or funds returned"},
                     {"Waiting", "Failed", "deadline passed or a permanent failure"},
                     {"Waiting", "Succeeded", "no more work"},
                     {"Queued", "Cancelled", "the cancel state before the first dispatch"},
                     {"Running", "Cancelled", "the cancel state at a step boundary"},
                     {"Waiting", "Cancelled", "the cancel state"},
                     {"Waiting", "Cancelling", "the cancel state or delete"},
                 }));
  // Both rows skip Provisioning, but the base's path through it stays in the table.
  t.AgentGroup = run.Extend({}, {},
                            rows({
                                {"Queued", "Running", "the controller accepted the group"},
                                {"Queued", "Succeeded", "sealed with no runs"},
                            }));
  t.Connection = catalog;
  t.Environment = catalog;
  t.Function = service;
  t.FunctionCall = run;
  t.FunctionCatalog = catalog;
  t.Image = catalog;
  // Adds direct moves between Running and Stopped; the base's moves through Starting and Stopping
  // remain, giving 16 + 4 transitions.
  t.InferenceEndpoint = service.Extend({}, {},
                                       rows({
                                           {"Pending", "Running", "admitted with spec.state Running"},
                                           {"Pending", "Stopped", "admitted with spec.state Stopped"},
                                           {"Running", "Stopped", "spec.state Stopped"},
                                           {"Stopped", "Running", "spec.state Running"},
                                       }));
  // In the base, Suspending leads to Suspended, Running or Cancelling, so a failing suspend needs
  // its own row.
  t.Job = run.Extend({}, {}, rows({{"Suspending", "Failed", "timeout or a permanent failure while suspending"}}));
  t.Pipeline = run;
  t.PipelineRun = run;
  // The base reaches Failed only from Starting and Recovering, and Stopping only from Running; the
  // last three rows widen both.
  t.Sandbox = service.Extend({}, {},
                             rows({
                                 {"Pending", "Stopped", "created with spec.state Stopped"},
                                 {"Starting", "Stopping", "spec.state Stopped or funding lost before ready"},
                                 {"Recovering", "Stopping", "spec.state Stopped or funding lost"},
                                 {"Running", "Failed", "node lost with Ephemeral continuity"},
                             }));
  t.Secret = catalog;
  t.Volume = catalog;
  // Running has two ways to Stopped: through Stopping, which saves state, or directly when the
  // node is lost.
  t.Workspace =
      service.Extend({}, {},
                     rows({
                         {"Pending", "Stopped", "created with spec.state Stopped"},
                         {"Pending", "Failed", "a permanent failure before placement"},
                         {"Pending", "Running", "placed and the tools answered before the next observation"},
                         {"Starting", "Stopping", "spec.state Stopped, schedule or funding lost while starting"},
                         {"Recovering", "Stopping", "spec.state Stopped or funding lost while recovering"},
                         {"Running", "Stopped", "an ephemeral Workspace lost its node"},
                         {"Recovering", "Stopped", "an ephemeral Workspace lost its node"},
                     }));
  return t;
}

}  // namespace kelvo::api::v1
