// The platform's error-code catalogue: for every code that travels as the
// `reason` of a failed answer's Status, the HTTP status it is sent with, its
// message and fix templates, whether a retry can succeed, a summary, its
// area and the detail keys it carries. init() fills the package's catalogue
// at start-up; the client itself never looks a code up.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace kelvo::apierrors {

// An error code: a capital letter and at least one more letter or digit.
using Code = std::string;

// One catalogue entry. Templates name parameters in braces: "{name}".
struct Def {
  apierrors::Code Code;
  int HTTPStatus = 0;       // 400..599, with a standard reason phrase
  std::string Message;      // required
  std::string Fix;          // may be empty
  bool Retryable = false;   // whether repeating the request can succeed
  std::string Summary;      // required: one sentence on when it happens
  std::string Area;         // required: the part of the platform raising it
  // The Status detail keys it carries, each to the parameter whose value it holds.
  std::map<std::string, std::string> Details;
  friend bool operator==(const Def&, const Def&) = default;
};

// A catalogue of entries under a reader-writer lock.
class Catalogue {
 public:
  // Checks def in order (CamelCase code; status 400..599 with a reason
  // phrase; message, summary and area present; detail keys lower camel case
  // and not reserved; code not yet taken), stores it and returns its code.
  // Fails with the message of the first check it breaks, e.g.
  // `apierrors: code "aBc" is not CamelCase`; the catalogue is then unchanged.
  Result<apierrors::Code> Register(Def def);

  // The entry of a code, or none.
  std::optional<Def> Lookup(std::string_view code) const;
  // Every entry in registration order.
  std::vector<Def> Defs() const;
  std::size_t size() const;

 private:
  mutable std::shared_mutex mu_;
  std::map<apierrors::Code, Def, std::less<>> defs_;
  std::vector<apierrors::Code> order_;
};

// The package's catalogue, filled by init().
Catalogue& catalogue();

// Registers def in the package's catalogue; a malformed entry prints its
// message on stderr and ends the program (only constant data reaches it).
apierrors::Code Register(Def def);

// Fills the package's catalogue with its 72 entries, in order, and compiles
// the template-parameter pattern. Called once from the entry point.
void init();

// The parameter names of a template in order of appearance, as the
// parameter pattern finds them: "{resource} \"{name}\"" gives resource, name.
std::vector<std::string> TemplateParams(std::string_view tmpl);

// Each code as registered by init(), for server code to name it by.
extern apierrors::Code AgentStopped, AgentRunFinished, AgentGroupClosed, AgentGroupFull;
extern apierrors::Code ComputeSuspended;
extern apierrors::Code ConnectionNotReady;
extern apierrors::Code BadRequest, Unauthorized, Forbidden, NotFound, AlreadyExists, Conflict, IdempotencyKeyReused,
    FieldImmutable, RequestInProgress, Expired, PreconditionFailed, UnsupportedMediaType, Invalid, Unsupported,
    MethodNotAllowed, RequestEntityTooLarge, TooManyRequests, Unavailable, AdmissionsPaused, InternalError;
extern apierrors::Code PromoCodeExpired, PromoCodeUsed;
extern apierrors::Code FunctionNotFound, FunctionCallBatchTooLarge, WorkerNotAllowed;
extern apierrors::Code QuotaExceeded;
extern apierrors::Code ImageBuildUnavailable, ImageNotFound, ImagePullFailed, ImageNotReady;
extern apierrors::Code OutputNotFound, OutputIndexRequired;
extern apierrors::Code InsufficientCredits, BudgetExceeded, ArrearsOutstanding, PaymentDisputed;
extern apierrors::Code PaymentMethodRequired, PaymentVerificationUnavailable, PaymentsNotConfigured, TopUpLimitReached;
extern apierrors::Code EnrollmentTokenInvalid, PriceConsentRequired, PoolInUse, PoolActionNotPending,
    PoolActionNotReversible, PoolActPaused;
extern apierrors::Code CloudAccountNotVerified, CloudConnectUnavailable, CloudUnreachable,
    CloudAccountCredentialsRejected, CloudAccountInUse, CloudExecuteNotEnabled;
extern apierrors::Code StdinBackpressure;
extern apierrors::Code SandboxStarting, SandboxNotRunning, SandboxFailed, SHA256Mismatch, FileTooLarge;
extern apierrors::Code CapacityUnavailable;
extern apierrors::Code SecretValueInEnv, EncryptionFailed;
extern apierrors::Code EnvironmentTasksFailed;
extern apierrors::Code VolumeBusy;
extern apierrors::Code WorkspaceStarting, WorkspaceToolUnavailable, NoSSHKey;

}  // namespace kelvo::apierrors
