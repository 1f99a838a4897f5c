// The Job kind of kelvo.dev/v1.
#pragma once

#include "api/kelvo/v1/object.h"
#include "internal/kube/scheme.h"

namespace kelvo::api::v1 {

// Until their records are modelled, these travel as the JSON objects they are.
using JobSpec = RawObject;
using JobStatus = RawObject;

struct Job : Object<JobSpec, JobStatus> {
  static constexpr const char* kKind = "Job";
};
KELVO_KIND(Job);
struct JobList : List<Job> {
  static constexpr const char* kKind = "JobList";
};
KELVO_KIND(JobList);

// Registers Job, JobList under kelvo.dev/v1.
Status addJobKinds(kube::Scheme& s);

}  // namespace kelvo::api::v1
