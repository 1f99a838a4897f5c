#include "api/kelvo/v1/sweep.h"

#include "api/kelvo/v1/register.h"

namespace kelvo::api::v1 {

std::vector<std::string> Sweep::AdmissionDependencies() const { return status.TemplateETags; }

Status addSweepKinds(kube::Scheme& s) {
  return s.add<Sweep, SweepList>(kGroupVersion());
}

}  // namespace kelvo::api::v1
