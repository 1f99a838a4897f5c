#include "api/kelvo/v1/job.h"

#include "api/kelvo/v1/register.h"
#include "internal/records/codec.h"

namespace kelvo::api::v1 {

Status addJobKinds(kube::Scheme& s) {
  return s.add<Job, JobList>(kGroupVersion());
}

}  // namespace kelvo::api::v1

KELVO_RECORD_CODEC(kelvo::api::v1::Job);
KELVO_RECORD_CODEC(kelvo::api::v1::JobList);
