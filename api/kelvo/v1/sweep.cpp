/*
 * Returns the template tags from a Sweep's status for admission to read.
 */
#include "api/kelvo/v1/sweep.h"

namespace kelvo::api::v1 {

// The result is a copy, so a caller may change it without touching the status; it is empty when no
// tags are recorded.
std::vector<std::string> Sweep::AdmissionDependencies() const { return status.TemplateETags; }

}  // namespace kelvo::api::v1
