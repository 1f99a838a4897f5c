// The codecs of the Image and Environment records.
#include "internal/records/codec.h"

#include "api/kelvo/v1/image.h"
#include "api/kelvo/v1/environment.h"
#include "api/kelvo/v1/register.h"

namespace kelvo::api::v1 {

KELVO_RECORD_CODEC(ImageFromSandbox);
KELVO_RECORD_CODEC(PipInstall);
KELVO_RECORD_CODEC(UVSync);
KELVO_RECORD_CODEC(ImageCopy);
KELVO_RECORD_CODEC(ImageStep);
KELVO_RECORD_CODEC(ImageDockerfile);
KELVO_RECORD_CODEC(ImageSpec);
KELVO_RECORD_CODEC(ImageProgress);
KELVO_RECORD_CODEC(ImageBuild);
KELVO_RECORD_CODEC(ImageBuildStatus);
KELVO_RECORD_CODEC(PipPackage);
KELVO_RECORD_CODEC(SourceBundle);
KELVO_RECORD_CODEC(EnvironmentPackage);
KELVO_RECORD_CODEC(EnvironmentLicenses);
KELVO_RECORD_CODEC(SplitSize);
KELVO_RECORD_CODEC(EnvironmentSplits);
KELVO_RECORD_CODEC(EnvironmentGrader);
KELVO_RECORD_CODEC(GradingSandbox);
KELVO_RECORD_CODEC(EnvironmentRequirements);
KELVO_RECORD_CODEC(ExampleScore);
KELVO_RECORD_CODEC(ExampleMeasurement);
KELVO_RECORD_CODEC(EnvironmentExample);
KELVO_RECORD_CODEC(EnvironmentSpec);
KELVO_RECORD_CODEC(EnvironmentSplitCounts);
KELVO_RECORD_CODEC(EnvironmentStatus);
KELVO_RECORD_CODEC(Image);
KELVO_RECORD_CODEC(ImageList);
KELVO_RECORD_CODEC(Environment);
KELVO_RECORD_CODEC(EnvironmentList);

// The registrations of these kinds, next to their codecs so that no file
// builds the scheme objects of every kind; register.cpp lists them in order.
Status addEnvironmentKinds(kube::Scheme& s) {
  return s.add<Environment, EnvironmentList>(kGroupVersion());
}

Status addImageKinds(kube::Scheme& s) {
  return s.add<Image, ImageList>(kGroupVersion());
}

}  // namespace kelvo::api::v1
