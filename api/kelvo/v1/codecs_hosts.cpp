// The codecs of the Node, Offering, EnrollmentToken and Connection records
// and kinds.
#include "internal/records/codec.h"

#include "api/kelvo/v1/connection.h"
#include "api/kelvo/v1/enrollment_token.h"
#include "api/kelvo/v1/node.h"
#include "api/kelvo/v1/offering.h"
#include "api/kelvo/v1/register.h"

namespace kelvo::api::v1 {

KELVO_RECORD_CODEC(NodeAllocatable);
KELVO_RECORD_CODEC(NodeUtilization);
KELVO_RECORD_CODEC(NodeStatus);
KELVO_RECORD_CODEC(OfferingAccelerator);
KELVO_RECORD_CODEC(OfferingHost);
KELVO_RECORD_CODEC(OfferingSupports);
KELVO_RECORD_CODEC(OfferingSpec);
KELVO_RECORD_CODEC(OfferingPrice);
KELVO_RECORD_CODEC(OfferingStartup);
KELVO_RECORD_CODEC(OfferingStatus);
KELVO_RECORD_CODEC(EnrollmentTokenSpec);
KELVO_RECORD_CODEC(EnrollmentTokenStatus);
KELVO_RECORD_CODEC(NeonConnection);
KELVO_RECORD_CODEC(WandBConnection);
KELVO_RECORD_CODEC(S3Connection);
KELVO_RECORD_CODEC(ConnectionSpec);
KELVO_RECORD_CODEC(GitHubInstallation);
KELVO_RECORD_CODEC(ConnectionStatus);
KELVO_RECORD_CODEC(Node);
KELVO_RECORD_CODEC(NodeList);
KELVO_RECORD_CODEC(Offering);
KELVO_RECORD_CODEC(OfferingList);
KELVO_RECORD_CODEC(EnrollmentToken);
KELVO_RECORD_CODEC(EnrollmentTokenList);
KELVO_RECORD_CODEC(Connection);
KELVO_RECORD_CODEC(ConnectionList);

// The registrations of these kinds, next to their codecs so that no file
// builds the scheme objects of every kind; register.cpp lists them in order.
Status addConnectionKinds(kube::Scheme& s) {
  return s.add<Connection, ConnectionList>(kGroupVersion());
}

Status addEnrollmentTokenKinds(kube::Scheme& s) {
  return s.add<EnrollmentToken, EnrollmentTokenList>(kGroupVersion());
}

Status addNodeKinds(kube::Scheme& s) {
  return s.add<Node, NodeList>(kGroupVersion());
}

Status addOfferingKinds(kube::Scheme& s) {
  return s.add<Offering, OfferingList>(kGroupVersion());
}

}  // namespace kelvo::api::v1
