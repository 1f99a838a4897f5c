// The emulator's side of the capacity kinds' subresources: a Pool's reports
// (utilization, forecast, recommendations), a CloudAccount's inventory and
// onboarding, and its write-only credentials. The Pools, PoolActions and
// CloudAccounts themselves are ordinary objects of the store.
//
// A report answers from what a test set for it; without one the emulator
// makes a plain report from the object (a Pool's status utilization and
// forecast summary, an empty inventory). The query values are checked the
// way the platform checks them: window up to 30d, horizon 24h or 7d, state
// Open, Dismissed, Actioned or Expired, resource instances, gpus or spend;
// others get a 400 naming the value.
#pragma once

#include <memory>
#include <optional>
#include <string>

namespace kelvo::emulator {

class Server;

class Capacity {
 public:
  // The body of GET pools/NAME/SUB (utilization, forecast, recommendations)
  // or cloudaccounts/NAME/inventory from now on, as given. Recommendations
  // are filtered by the state query when the body holds items.
  void setReport(const std::string& resource, const std::string& name, const std::string& sub, std::string body);
  // The last credentials body PUT for the account; the API never returns it.
  std::optional<std::string> credentials(const std::string& account) const;

  struct Impl;
  explicit Capacity(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

 private:
  std::shared_ptr<Impl> impl_;
};

// Serves the subresources on s (once) and returns their controls.
Capacity& capacity(Server& s);
// The same, for the emulator binary's start-up list.
void installCapacity(Server& s);

}  // namespace kelvo::emulator
