// The platform's 72 error codes in 20 areas, registered in this order by
// init(). They stay in this one file: the order is part of the catalogue.
#include "api/apierrors/apierrors.h"

namespace kelvo::apierrors {

namespace detail {
// Declared here because apierrors.h leaves it out. Its namespace and signature must match the
// definition, or the call in init() does not link.
void compileParamPattern();  // apierrors.cpp
}  // namespace detail

// Each of these strings is empty until init() assigns it what Register returned, so a copy taken
// during static initialization would stay empty. The assignments take no lock, so threads that
// read these names must start after init() has returned.
Code AgentStopped, AgentRunFinished, AgentGroupClosed, AgentGroupFull;
Code ComputeSuspended;
Code ConnectionNotReady;
// A new code needs three matching places: an extern declaration in the header, a definition here
// and an assignment in init(). A name that is defined but not assigned still links and stays an
// empty string.
Code BadRequest, Unauthorized, Forbidden, NotFound, AlreadyExists, Conflict, IdempotencyKeyReused, FieldImmutable,
    RequestInProgress, Expired, PreconditionFailed, UnsupportedMediaType, Invalid, Unsupported, MethodNotAllowed,
    RequestEntityTooLarge, TooManyRequests, Unavailable, AdmissionsPaused, InternalError;
Code PromoCodeExpired, PromoCodeUsed;
Code FunctionNotFound, FunctionCallBatchTooLarge, WorkerNotAllowed;
Code QuotaExceeded;
Code ImageBuildUnavailable, ImageNotFound, ImagePullFailed, ImageNotReady;
Code OutputNotFound, OutputIndexRequired;
Code InsufficientCredits, BudgetExceeded, ArrearsOutstanding, PaymentDisputed;
Code PaymentMethodRequired, PaymentVerificationUnavailable, PaymentsNotConfigured, TopUpLimitReached;
Code EnrollmentTokenInvalid, PriceConsentRequired, PoolInUse, PoolActionNotPending, PoolActionNotReversible,
    PoolActPaused;
Code CloudAccountNotVerified, CloudConnectUnavailable, CloudUnreachable, CloudAccountCredentialsRejected,
    CloudAccountInUse, CloudExecuteNotEnabled;
Code StdinBackpressure;
Code SandboxStarting, SandboxNotRunning, SandboxFailed, SHA256Mismatch, FileTooLarge;
Code CapacityUnavailable;
Code SecretValueInEnv, EncryptionFailed;
Code EnvironmentTasksFailed;
Code VolumeBusy;
Code WorkspaceStarting, WorkspaceToolUnavailable, NoSSHKey;

namespace {
// Names for the fifth field of Def, so that a positional initializer shows what the flag means.
// The flag is chosen for each entry and does not follow from the HTTP status: TooManyRequests and
// QuotaExceeded are both 429, yet the first is retryable and the second final.
constexpr bool kRetryable = true;
// Final is about repeating the same request unchanged. The fix may still end in a retry once
// something has been changed, as in PoolInUse.
constexpr bool kFinal = false;
}  // namespace

// Each statement registers one entry and stores the returned code in the global of the same name,
// so the literal and the variable have to be kept equal by hand. A rejected entry prints its
// message and ends the process, so init() returns only with every entry in place. A second call
// would stop at AgentStopped, whose code is taken by then.
void init() {
  // Register does not use the pattern, but TemplateParams ends the program without it, so it is
  // compiled before anything can ask for a template's parameters.
  detail::compileParamPattern();

  // ---- agents
  AgentStopped = Register({"AgentStopped", 409, "agent \"{name}\" is stopped",
                           "start the Agent again, or send the request to a running Agent", kFinal,
                           "The request needs a running Agent, and this Agent is stopped.", "agents"});
  AgentRunFinished = Register({"AgentRunFinished", 409, "agent run \"{name}\" has already finished ({phase})",
                               "start a new AgentRun to continue the work", kFinal,
                               "The AgentRun has finished, so it takes no more messages or changes.", "agents"});
  AgentGroupClosed = Register({"AgentGroupClosed", 409, "agent group \"{name}\" is closed",
                               "create a new AgentGroup, or add the run to an open one", kFinal,
                               "The AgentGroup no longer accepts new runs.", "agents"});
  // Same 409 as AgentGroupClosed but retryable: a place comes free when one of the active runs
  // finishes, without any change by the caller.
  AgentGroupFull = Register({"AgentGroupFull", 409, "agent group \"{name}\" already has its limit of {limit} active runs",
                             "retry when one of its runs finishes, or raise the group's limits", kRetryable,
                             "The AgentGroup has as many active runs as its limits allow.", "agents"});

  // ---- billing
  ComputeSuspended = Register({"ComputeSuspended", 403, "compute is suspended for this org: {reason}",
                               "see the account's state with `kelvo billing`, or contact support", kFinal,
                               "Billing has suspended the org's compute, so no new work can start.", "billing"});

  // ---- connections
  ConnectionNotReady = Register({"ConnectionNotReady", 409, "connection \"{name}\" is not ready: {reason}",
                                 "wait until the Connection is Ready (`kelvo get connection {name}`), then retry",
                                 kRetryable, "The request uses a Connection whose credentials are not verified yet.",
                                 "connections"});

  // ---- core
  BadRequest = Register({"BadRequest", 400, "bad request: {reason}",
                         "correct the request as the message says and send it again", kFinal,
                         "The request is malformed: a parameter, header or body cannot be read.", "core"});
  // No space stands before {reason}, so its value has to bring its own separator: with ": key
  // expired" the message reads "authentication required: key expired". The <key> in the fix is
  // literal text, as only braces mark a parameter.
  Unauthorized = Register({"Unauthorized", 401, "authentication required{reason}",
                           "run `kelvo login`, or send a valid API key as `Authorization: Bearer <key>`", kFinal,
                           "The request carries no valid credential, or the credential expired.", "core"});
  // {where} follows {resource} directly, so its value brings its own leading space. The first
  // literal of the fix ends in a space because adjacent literals are joined without one. Of the
  // five message parameters only scope is also sent as a detail, under the key missingScope.
  Forbidden = Register({"Forbidden", 403, "{principal} cannot {verb} {resource}{where}: missing scope {scope}",
                        "ask an org admin for the {scope} scope, or use a key that has it "
                        "(`kelvo auth can-i {verb} {resource}`)",
                        kFinal, "The credential is valid but lacks the scope or project access the operation needs.",
                        "core", {{"missingScope", "scope"}}});
  NotFound = Register({"NotFound", 404, "{resource} \"{name}\" not found",
                       "check the name and project (`kelvo get {resource} -p <project>`)", kFinal,
                       "The object, project or path does not exist in this org.", "core"});
  // The detail key diff takes the value of the parameter fields, the same text the message shows
  // before "differ". FieldImmutable maps the same key to the same parameter, so both can be read
  // alike.
  AlreadyExists = Register({"AlreadyExists", 409,
                            "{resource} \"{name}\" already exists with a different spec: {fields} differ",
                            "choose another name, delete the existing object, or apply the change with `kelvo apply`",
                            kFinal,
                            "A create by name found an object with that name whose spec differs; an identical create "
                            "returns the object.",
                            "core", {{"diff", "fields"}}});
  // Final because the same body carries the same outdated resourceVersion and fails again. An
  // update that carries version 7 when the object is at 9 has to be rebuilt on 9.
  Conflict = Register({"Conflict", 409, "{resource} \"{name}\" has changed since it was read",
                       "read the object again and apply your change to its latest version", kFinal,
                       "The update carries a resourceVersion that is no longer the object's current one.", "core"});
  // The counterpart of RequestInProgress, under the same 409: there the key has to stay the same
  // across retries, here it has to be replaced because it already belongs to another body.
  IdempotencyKeyReused = Register({"IdempotencyKeyReused", 409,
                                   "Idempotency-Key {key} was already used for a different request",
                                   "send a new Idempotency-Key for a different request", kFinal,
                                   "The Idempotency-Key was used in the last 24 hours with a different request body.",
                                   "core"});
  // The causes named in the summary are not declared as a detail: causes is a reserved key that
  // isDetailKey refuses, so listing it here would end the program at start-up.
  FieldImmutable = Register({"FieldImmutable", 409, "{resource} \"{name}\": {fields} cannot be changed after create",
                             "create a new object with the new values, or revert those fields", kFinal,
                             "The update changes a spec field that is immutable after create; the causes list each "
                             "changed field.",
                             "core", {{"diff", "fields"}}});
  // The wait is not declared as a detail here either, since retryAfterSeconds is a reserved key.
  // The same holds for the other entries whose text mentions Retry-After.
  RequestInProgress = Register({"RequestInProgress", 409, "a request with Idempotency-Key {key} is still in progress",
                                "retry after the Retry-After interval with the same key", kRetryable,
                                "The original request with this Idempotency-Key has not finished yet.", "core"});
  // Final because dropped history does not come back: the old position keeps failing until the
  // client lists again. PromoCodeExpired is also 410, so the two are told apart by code and not by
  // status.
  Expired = Register({"Expired", 410, "resourceVersion {resourceVersion} is older than the retained history",
                      "list again and watch from the new resourceVersion", kFinal,
                      "The watch position or list continue token is older than the 24-hour change history.", "core"});
  PreconditionFailed = Register({"PreconditionFailed", 412, "precondition failed for {resource} \"{name}\": {reason}",
                                 "read the object again and retry with its current values", kFinal,
                                 "A precondition of the request (an If-Match, UID or resourceVersion) does not hold.",
                                 "core"});
  UnsupportedMediaType = Register({"UnsupportedMediaType", 415, "content type {contentType} is not supported",
                                   "send application/json, or application/merge-patch+json for a PATCH", kFinal,
                                   "The request body's Content-Type is not one this endpoint accepts.", "core"});
  // Stands for a body that fails strict decoding as well as one that decodes but fails validation;
  // BadRequest is for input that cannot be read at all. The <kind>.<field> in the fix is literal
  // text for the reader to replace.
  Invalid = Register({"Invalid", 422, "{object} is invalid: {errors}",
                      "fix the listed fields; `kelvo explain <kind>.<field>` documents each one", kFinal,
                      "The object fails strict decoding or validation; `details.causes` lists every field and reason.",
                      "core"});
  Unsupported = Register({"Unsupported", 422, "{what} is not supported", "", kFinal,
                          "The request is well formed but asks for a feature this API does not offer.", "core"});
  MethodNotAllowed = Register({"MethodNotAllowed", 405, "{method} is not allowed on {path}", "", kFinal,
                               "The endpoint exists but does not serve this HTTP method.", "core"});
  RequestEntityTooLarge = Register({"RequestEntityTooLarge", 413, "request body of {size} exceeds the limit of {limit}",
                                    "send a smaller body, or split the request", kFinal,
                                    "The request body is larger than the API accepts.", "core"});
  // A request rate falls by itself as time passes, so waiting is enough. QuotaExceeded has the
  // same 429 but stays in force until objects are deleted or the limit is raised.
  TooManyRequests = Register({"TooManyRequests", 429, "too many requests; retry after {retryAfter}",
                              "retry after the Retry-After interval, or lower the request rate", kRetryable,
                              "The caller has exceeded its request rate limit.", "core"});
  // ImageBuildUnavailable, PaymentsNotConfigured and CapacityUnavailable share this 503 but are
  // marked final, so the status alone does not tell whether a retry is worthwhile.
  Unavailable = Register({"Unavailable", 503, "the service is unavailable: {reason}",
                          "retry after the Retry-After interval", kRetryable,
                          "The API or a service it needs cannot answer right now.", "core"});
  // The status page's address is a setting of the server, filled in as a parameter.
  AdmissionsPaused = Register({"AdmissionsPaused", 503, "new work is not admitted right now: {reason}",
                               "retry later; {statusPage} shows the platform's status", kRetryable,
                               "The platform has paused the admission of new work, for maintenance or an incident.",
                               "core"});
  InternalError = Register({"InternalError", 500, "internal error (request {requestId})",
                            "retry; if it persists, contact support with the request id", kRetryable,
                            "The server failed unexpectedly while handling the request.", "core"});

  // ---- credits
  PromoCodeExpired = Register({"PromoCodeExpired", 410, "promo code {code} has expired", "use a current promo code",
                               kFinal, "The promo code's redemption window has ended.", "credits"});
  PromoCodeUsed = Register({"PromoCodeUsed", 409, "promo code {code} has already been redeemed",
                            "use another promo code; each one can be redeemed once", kFinal,
                            "The promo code was redeemed before.", "credits"});

  // ---- functions
  FunctionNotFound = Register({"FunctionNotFound", 404, "function \"{name}\" not found",
                               "check the name and project (`kelvo get functions -p <project>`)", kFinal,
                               "The Function called or addressed does not exist in the project.", "functions"});
  // {limit} stands in both templates, so one value fills both. With count 250 and limit 100 the
  // caller is told to send batches of at most 100, which makes three requests.
  FunctionCallBatchTooLarge = Register({"FunctionCallBatchTooLarge", 413,
                                        "a batch of {count} calls exceeds the limit of {limit}",
                                        "split the batch into batches of at most {limit} calls", kFinal,
                                        "A batch of FunctionCalls holds more calls than one request may carry.",
                                        "functions"});
  WorkerNotAllowed = Register({"WorkerNotAllowed", 403, "worker {worker} may not serve function \"{name}\"",
                               "start the worker with a credential of the Function's project", kFinal,
                               "A worker asked for calls of a Function that its credential does not cover.",
                               "functions"});

  // ---- identity
  QuotaExceeded = Register({"QuotaExceeded", 429, "quota {quota} exceeded",
                            "delete objects you no longer need, or ask for a higher limit (`kelvo get quota default`)",
                            kFinal, "The org or project already uses everything its Quota allows of this counter.",
                            "identity", {{"quota", "quota"}}});

  // ---- images
  ImageBuildUnavailable = Register({"ImageBuildUnavailable", 503, "image builds are unavailable right now",
                                    "use a prebuilt image, or build again later", kFinal,
                                    "The image build service cannot accept builds at the moment.", "images"});
  // 422 and not 404: what is missing is an image that the request refers to, while NotFound is
  // about the object, project or path itself.
  ImageNotFound = Register({"ImageNotFound", 422, "image {image} not found",
                            "check the image reference, and that its registry is reachable with the given credentials",
                            kFinal, "The image reference names no image the platform can find.", "images"});
  // The only 422 marked retryable: a registry can fail for a moment and then answer, whereas the
  // other 422 codes need something changed first.
  ImagePullFailed = Register({"ImagePullFailed", 422, "pulling image {image} failed: {reason}",
                              "check the image reference and the registry credentials, then retry", kRetryable,
                              "The registry refused or failed the pull of the image.", "images"});
  // The fix is a command built from the same {name}: for an image called "base" it reads `kelvo
  // wait image/base --for=condition=Ready`.
  ImageNotReady = Register({"ImageNotReady", 409, "image \"{name}\" is not ready ({phase})",
                            "retry once the Image is Ready (`kelvo wait image/{name} --for=condition=Ready`)",
                            kRetryable, "The work refers to an Image whose build has not finished.", "images"});

  // ---- jobs
  OutputNotFound = Register({"OutputNotFound", 404, "job \"{name}\" has no output {output}",
                             "see the Job's outputs with `kelvo describe job/{name}`", kFinal,
                             "The requested output of the Job does not exist or has not been written yet.", "jobs"});
  // 400 because the request leaves out the index; OutputNotFound is for an output that does not
  // exist or is not written yet. The N in the fix has no braces, so it is not a parameter.
  OutputIndexRequired = Register({"OutputIndexRequired", 400, "job \"{name}\" is indexed; name the index of output {output}",
                                  "repeat the request with an index (`--index N`)", kFinal,
                                  "An output of an indexed Job was requested without naming the index.", "jobs"});

  // ---- ledger
  InsufficientCredits = Register({"InsufficientCredits", 402,
                                  "{subject} needs a {need} hold to start (released when it ends); available {available}",
                                  "add credits with `kelvo billing top-up {topUp}`, or lower spec.maxCostUSD", kFinal,
                                  "The org's available credits do not cover the hold that the action reserves before "
                                  "it starts.",
                                  "ledger", {{"neededUSD", "need"}, {"availableUSD", "available"}}});
  // Nine parameters feed the two templates: limit, remaining, limitUSD, period, subject and need
  // in the message, and field, limitRef and resetsAt in the fix. The detail key budget takes
  // limitRef, the reference used in the fix, and not limit, the text that opens the message.
  // Details is a map, so it is walked as budget, neededUSD, remainingUSD, whatever order is
  // written here.
  BudgetExceeded = Register({"BudgetExceeded", 402,
                             "{limit} has {remaining} left of {limitUSD} {period}; {subject} needs {need}",
                             "raise the limit ({field} on {limitRef}), or wait until {resetsAt}", kFinal,
                             "A Block budget or a maxCostUSD cap that applies to the object has less room than the "
                             "action's hold.",
                             "ledger", {{"budget", "limitRef"}, {"remainingUSD", "remaining"}, {"neededUSD", "need"}}});
  // A top-up pays the unpaid charges first, so {topUp} has to cover more than {arrears} to leave
  // anything to spend: with 12 unpaid, a top-up of 20 leaves 8.
  ArrearsOutstanding = Register({"ArrearsOutstanding", 402,
                                 "this org has {arrears} of unpaid charges; new work is paused until they are paid",
                                 "add credits with `kelvo billing top-up {topUp}`; a top-up pays the unpaid charges "
                                 "first",
                                 kFinal,
                                 "Charges that the org's credits could not cover are unpaid; they block new work until "
                                 "they are settled.",
                                 "ledger", {{"arrearsUSD", "arrears"}}});
  // Neither template has a parameter, so TemplateParams returns an empty list for both. Repeating
  // the request changes nothing; only the end of the dispute does.
  PaymentDisputed = Register({"PaymentDisputed", 402,
                              "a payment of this org is disputed; new work is paused until the dispute is resolved",
                              "resolve the dispute with your bank, or contact support", kFinal,
                              "A payment of the org was disputed, which blocks new work until it is resolved.",
                              "ledger"});

  // ---- payments
  PaymentMethodRequired = Register({"PaymentMethodRequired", 402, "this org has no payment method",
                                    "add a payment method on the console's billing page", kFinal,
                                    "The action charges the org's payment method, and the org has none.", "payments"});
  PaymentVerificationUnavailable = Register({"PaymentVerificationUnavailable", 503,
                                             "payment verification is unavailable right now",
                                             "retry after the Retry-After interval", kRetryable,
                                             "The payment provider cannot verify the payment at the moment.",
                                             "payments"});
  // Final, unlike PaymentVerificationUnavailable with the same 503: here no provider is set up, so
  // a repeat gets the same answer until the operator changes the platform.
  PaymentsNotConfigured = Register({"PaymentsNotConfigured", 503, "payments are not configured on this platform",
                                    "ask the platform's operator to set up payments", kFinal,
                                    "The platform runs without a payment provider, so it takes no payments.",
                                    "payments"});
  // Waiting does help here, but until {resetsAt} and not for a short Retry-After interval, and the
  // entry is marked final. With limit 5 and period "day" the message ends in "5 per day".
  TopUpLimitReached = Register({"TopUpLimitReached", 429, "top-up limit reached: {limit} per {period}",
                                "wait until {resetsAt}, or contact support for a higher limit", kFinal,
                                "The org has made as many top-ups as the current period allows.", "payments"});

  // ---- pools
  EnrollmentTokenInvalid = Register({"EnrollmentTokenInvalid", 401, "enrollment token is invalid, expired or used up",
                                     "create a new EnrollmentToken and run its install command", kFinal,
                                     "A node tried to join a pool with a token that does not admit it.", "pools"});
  // In ${price} the dollar sign is plain text, as the pattern starts at the brace. With price 20
  // the message says "$20", while the fix asks for the annotation value "20" without the sign. The
  // message uses feature and price, the fix annotation and price, and all three are also sent as
  // details under their own names.
  PriceConsentRequired = Register({"PriceConsentRequired", 422, "{feature} costs ${price}; agree to the price to turn it on",
                                   "set the annotation {annotation}: \"{price}\" on the Pool, or agree in the console",
                                   kFinal,
                                   "Pool routing and Predict are billed, so turning either on records consent to its "
                                   "current price.",
                                   "pools", {{"feature", "feature"}, {"price", "price"}, {"annotation", "annotation"}}});
  // Final although the fix ends in a retry: the same request fails until the nodes and the work
  // have been removed. CloudAccountInUse is retryable, since the work that holds the account can
  // finish by itself.
  PoolInUse = Register({"PoolInUse", 409, "pool \"{name}\" is in use: {reason}",
                        "remove its nodes and the work placed on it, then retry", kFinal,
                        "The Pool still has nodes or work, so it cannot be removed.", "pools"});
  PoolActionNotPending = Register({"PoolActionNotPending", 409, "pool action \"{name}\" is {phase}, not pending",
                                   "check the action's state with `kelvo get poolaction {name}`", kFinal,
                                   "Only a pending PoolAction can be approved or rejected, and this one is not.",
                                   "pools"});
  PoolActionNotReversible = Register({"PoolActionNotReversible", 409, "pool action \"{name}\" cannot be reversed", "",
                                      kFinal, "The PoolAction's effect cannot be undone.", "pools"});
  // The switch is in the Pool's spec, so the Pool has to be changed and not the action. {name} is
  // therefore the pool's name here, unlike in PoolActionNotPending and PoolActionNotReversible.
  PoolActPaused = Register({"PoolActPaused", 409, "actions of pool \"{name}\" are paused",
                            "turn the Pool's actions back on in spec.act, then retry", kFinal,
                            "The Pool's actions are paused, so no PoolAction of it runs.", "pools"});

  // ---- clouds
  CloudAccountNotVerified = Register({"CloudAccountNotVerified", 409, "cloud account \"{name}\" is not verified",
                                      "finish connecting the account (`kelvo cloud`), then retry", kFinal,
                                      "The CloudAccount's access has not been verified yet.", "clouds"});
  CloudConnectUnavailable = Register({"CloudConnectUnavailable", 503, "connecting cloud accounts is unavailable right now",
                                      "retry after the Retry-After interval", kRetryable,
                                      "The service that connects cloud accounts cannot take requests at the moment.",
                                      "clouds"});
  // A cloud that answers with a refusal is CloudAccountCredentialsRejected, which is final. This
  // entry is for silence or a failed connection, where a repeat can succeed.
  CloudUnreachable = Register({"CloudUnreachable", 503, "cloud {provider} did not answer: {reason}",
                               "retry after the Retry-After interval", kRetryable,
                               "The cloud provider's API could not be reached or did not answer in time.", "clouds"});
  // 409 and not 401: the rejected credentials are those the CloudAccount holds, not the caller's.
  // Logging in again, the fix of Unauthorized, would not renew them.
  CloudAccountCredentialsRejected = Register({"CloudAccountCredentialsRejected", 409,
                                              "cloud {provider} rejected the credentials of account \"{name}\"",
                                              "renew the account's credentials or grant, then connect it again", kFinal,
                                              "The cloud provider refused the credentials or role the CloudAccount "
                                              "holds.",
                                              "clouds"});
  // {holder} stands in both templates, so its value has to fit after "in use by" and before "has
  // finished": with "job/train" the fix begins "retry when job/train has finished".
  CloudAccountInUse = Register({"CloudAccountInUse", 409, "cloud account \"{name}\" is in use by {holder}",
                                "retry when {holder} has finished, or remove the work that uses the account",
                                kRetryable, "The CloudAccount has work or an operation in progress that blocks the change.",
                                "clouds"});
  // 403 because of a setting on the account, not because the caller lacks a scope, which is
  // Forbidden. Another API key does not help; spec.execute has to be enabled.
  CloudExecuteNotEnabled = Register({"CloudExecuteNotEnabled", 403,
                                     "running work on cloud account \"{name}\" is not enabled",
                                     "enable spec.execute on the CloudAccount", kFinal,
                                     "The request runs work on a CloudAccount that was connected for inventory only.",
                                     "clouds"});

  // ---- processes
  StdinBackpressure = Register({"StdinBackpressure", 429, "process {process} is not reading its input fast enough",
                                "retry after the Retry-After interval, or send smaller chunks", kRetryable,
                                "The process's input buffer is full, so it accepts no more input for now.",
                                "processes"});

  // ---- sandboxes
  SandboxStarting = Register({"SandboxStarting", 503, "sandbox \"{name}\" is starting",
                              "retry after the Retry-After interval, or run `kelvo wait sandbox/{name} "
                              "--for=condition=Ready`",
                              kRetryable,
                              "The request needs the Sandbox's container, which is not running yet. A stopped Sandbox "
                              "is started by the request itself; the answer carries Retry-After.",
                              "sandboxes"});
  // For a Sandbox that has ended or is ending, so the fix is a new one and the entry is final. By
  // the summary of SandboxStarting, a merely stopped Sandbox belongs there: the request itself
  // starts it, and a retry can succeed.
  SandboxNotRunning = Register({"SandboxNotRunning", 409, "sandbox \"{name}\" is not running ({phase})",
                                "create a new Sandbox (`kelvo shell` creates one on demand)", kFinal,
                                "The request needs the Sandbox's container, and the Sandbox has ended or is ending.",
                                "sandboxes"});
  SandboxFailed = Register({"SandboxFailed", 409, "sandbox \"{name}\" failed: {reason}",
                            "see why with `kelvo describe sandbox/{name}`, then create a new Sandbox", kFinal,
                            "The Sandbox has failed, so it can no longer serve requests.", "sandboxes"});
  // Final because the same bytes sent with the same digest mismatch again; either the content or
  // the declared digest has to change.
  SHA256Mismatch = Register({"SHA256Mismatch", 412, "content of {path} does not match SHA-256 {sha256}",
                             "send the file again with the digest of the bytes sent", kFinal,
                             "The uploaded bytes do not hash to the SHA-256 that the request declared.", "sandboxes"});
  // Applies in both directions, so {path} may be a file the client sends or one it reads.
  // RequestEntityTooLarge has the same 413 for request bodies in general.
  FileTooLarge = Register({"FileTooLarge", 413, "file {path} is larger than the limit of {limit}",
                           "send a smaller file, or copy it through a Volume", kFinal,
                           "A file sent to or read from a Sandbox exceeds what one request may carry.", "sandboxes"});

  // ---- sched
  CapacityUnavailable = Register({"CapacityUnavailable", 503, "no matching capacity is available right now{where}",
                                  "wait, or widen placement.regions or resources.gpu.type", kFinal,
                                  "No offering that meets the requirements has capacity at the moment.", "sched",
                                  {{"eta", "eta"}}});

  // ---- secrets
  SecretValueInEnv = Register({"SecretValueInEnv", 422, "environment variable {env} holds what looks like a secret",
                               "put the value in a Secret and mount it with spec.secrets", kFinal,
                               "A plain environment variable of the manifest carries a credential, which would be "
                               "stored in the clear.",
                               "secrets"});
  // By its summary this also stands for a failed decryption. The key service may succeed the next
  // time, so it is retryable, while SecretValueInEnv stays final until the manifest changes.
  EncryptionFailed = Register({"EncryptionFailed", 503, "encrypting the secret failed", "", kRetryable,
                               "The key service could not encrypt or decrypt the Secret's value.", "secrets"});

  // ---- training
  EnvironmentTasksFailed = Register({"EnvironmentTasksFailed", 422,
                                     "environment \"{name}\": {failed} of {total} sample tasks failed",
                                     "fix the tasks; `kelvo describe environment/{name}` lists the failures", kFinal,
                                     "Validating the Environment ran its sample tasks, and some of them failed.",
                                     "training"});

  // ---- volumes
  VolumeBusy = Register({"VolumeBusy", 409, "volume \"{name}\" is held by {holder}",
                         "wait for {holder} to finish, or mount the Volume with readOnly: true", kRetryable,
                         "A ReadWriteOnce Volume has one writer; another attempt holds its lease.", "volumes",
                         {{"holder", "holder"}}});

  // ---- workspaces
  WorkspaceStarting = Register({"WorkspaceStarting", 503, "workspace \"{name}\" is starting",
                                "retry after the Retry-After interval, or run `kelvo wait workspace/{name} "
                                "--for=condition=Ready`",
                                kRetryable,
                                "The request needs the Workspace's machine, which is not running yet; the answer "
                                "carries Retry-After.",
                                "workspaces"});
  // {tool} fills the message and the fix alike, so its value has to be a name that spec.tools
  // accepts. The same request fails until the Workspace offers the tool.
  WorkspaceToolUnavailable = Register({"WorkspaceToolUnavailable", 409, "workspace \"{name}\" does not offer {tool}",
                                       "add {tool} to spec.tools of the Workspace", kFinal,
                                       "The request uses a tool that the Workspace was not created with.",
                                       "workspaces"});
  // The fix covers two cases: a caller with no registered key yet, and one whose key is missing
  // from spec.sshKeys. Defs() returns this entry last, because order_ follows the calls in init();
  // an entry inserted further up shifts all that follow it.
  NoSSHKey = Register({"NoSSHKey", 403, "no SSH key of yours is allowed on workspace \"{name}\"",
                       "run `kelvo login` to register a key, or add your key's name to spec.sshKeys", kFinal,
                       "The caller has no registered SSH key that the Workspace accepts.", "workspaces"});
}

}  // namespace kelvo::apierrors
