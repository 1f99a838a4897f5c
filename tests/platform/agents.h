// The emulator's side of an AgentRun's subresources: the last answer as
// text, the journal of steps, follow-up messages, the team report and the
// team-control requests for one subtask. The AgentRuns themselves are
// ordinary objects of the store.
//
// Reads answer from what a test set for the run; without that, from the
// run's own status (status.answer, status.steps, status.team). A run without
// an answer answers 404; one without steps or a team gets an empty journal
// and an empty report of version 0.
//
// Writes are checked the way the platform checks them: a finished run
// (phase Succeeded, Failed or Cancelled) refuses messages with 409; a
// control request needs a task ID, one of the actions Retry, Redirect and
// Cancel, a request key, and for Redirect an instruction; when the run's
// team names the task, the action must be one the task allows now (409
// otherwise) and an unknown task is 404. A repeated message key or request
// key is delivered once and gets the first receipt again.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace kelvo::emulator {

class Server;

class AgentRuns {
 public:
  // The reply of GET agentruns/NAME/answer, steps or team in project from
  // now on, as given (answer as text, the others as JSON text).
  void setAnswer(const std::string& project, const std::string& name, std::string text);
  void setSteps(const std::string& project, const std::string& name, std::string body);
  void setTeam(const std::string& project, const std::string& name, std::string body);
  // The messages and control requests a run received, in order, each once
  // (the request bodies as decoded, with "seq" added).
  std::vector<nlohmann::json> messages(const std::string& project, const std::string& name) const;
  std::vector<nlohmann::json> controls(const std::string& project, const std::string& name) const;

  struct Impl;
  explicit AgentRuns(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

 private:
  std::shared_ptr<Impl> impl_;
};

// Serves the subresources on s (once) and returns their controls.
AgentRuns& agentRuns(Server& s);
// The same, for the emulator binary's start-up list.
void installAgentRuns(Server& s);

}  // namespace kelvo::emulator
