/*
 * Adds one kind and its list to the caller's scheme, passing back that call's Status.
 */
#include "api/kelvo/v1/job.h"

#include "api/kelvo/v1/register.h"

namespace kelvo::api::v1 {

Status addJobKinds(kube::Scheme& s) {
  return s.add<Job, JobList>(kGroupVersion());
}

}  // namespace kelvo::api::v1
