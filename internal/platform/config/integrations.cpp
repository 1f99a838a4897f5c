/*
 * Declares the environment variables of the sections for outside services and checks the values
 * bound from them. For a section, keys() ties variable names to members with their defaults and
 * secrecy, and a section kept as JSON in one variable adds a decode function that fills the struct
 * from the text. Validate then works on the bound values alone, so format errors in JSON surface
 * while binding and rules between fields surface afterwards. The small parsers at the top serve
 * those checks and keep no state. Some Validate methods stop at the first fault, while others
 * collect theirs in Faults and report them together.
 */
#include "internal/platform/config/integrations.h"

#include <algorithm>

#include "internal/platform/config/jsonfields.h"
#include "internal/gotext/gotext.h"
#include "internal/netaddr/netaddr.h"
#include "internal/platform/refdata/refdata.h"

namespace kelvo::config {

namespace {

constexpr KeyFlags S{.secret = true};
constexpr KeyFlags none{};
KeyFlags def(const char* d) { return KeyFlags{.def = d}; }

constexpr const char* kDocsIndexURL = "https://kelvo.dev/docs/index.json";
constexpr const char* kDevConsoleURL = "http://localhost:5173";
constexpr const char* kOperatorsInbox = "operators@kelvo.dev";
constexpr const char* kRequestInboxURL = "https://admin.kelvo.dev/requests";
// Google's published hosts of service-account e-mail and of IAM.
constexpr std::string_view kServiceAccountDomain = "iam.gserviceaccount.com";
constexpr std::string_view kIAMHost = "iam.googleapis.com";

// substr clamps the length, so an s shorter than p compares unequal instead of reading past its
// end.
bool hasPrefix(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

bool urlWith(std::string_view s, std::initializer_list<std::string_view> schemes, bool needHost = true) {
  auto u = netaddr::parseURL(s);
  if (!u || (needHost && u->Host.empty())) return false;
  return std::find(schemes.begin(), schemes.end(), u->Scheme) != schemes.end();
}

bool lowerAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// A lower-case letter, 4 to 28 lower-case letters, digits or hyphens, and a
// lower-case letter or digit: a service-account name or a project id.
bool gcpName(std::string_view s) {
  // The length test has to come first: front() and back() are undefined on an empty view. The
  // bounds 6 and 30 are the 4 to 28 middle characters plus the first and the last.
  if (s.size() < 6 || s.size() > 30 || !(s.front() >= 'a' && s.front() <= 'z') || !lowerAlnum(s.back())) return false;
  for (char c : s) {
    if (!lowerAlnum(c) && c != '-') return false;
  }
  return true;
}

// Looser than gcpName: 4 to 32 lower-case letters, digits or hyphens, where a hyphen or a digit
// may also stand first and a hyphen last. It serves both the pool and the provider part of
// workloadProvider.
bool poolID(std::string_view s) {
  if (s.size() < 4 || s.size() > 32) return false;
  for (char c : s) {
    if (!lowerAlnum(c) && c != '-') return false;
  }
  return true;
}

// Splits at the first @ and then at the first dot after it. For
// deploy@my-proj1.iam.gserviceaccount.com the parts are deploy, my-proj1 and the fixed domain. A
// second @ ends up in the project or the domain part and fails there, as neither can contain one.
bool servicePrincipal(std::string_view s) {
  auto at = s.find('@');
  if (at == std::string_view::npos) return false;
  std::string_view domain = s.substr(at + 1);
  auto dot = domain.find('.');
  return dot != std::string_view::npos && gcpName(s.substr(0, at)) && gcpName(domain.substr(0, dot)) &&
         domain.substr(dot + 1) == kServiceAccountDomain;
}

// Eats the name from the front, one fixed or checked piece at a time, so s holds what is still
// unread. With the head removed,
// 123/locations/global/workloadIdentityPools/main-pool/providers/github loses 123, then the pools
// text, then main-pool, and github is left for the last check.
bool workloadProvider(std::string_view s) {
  std::string head = "//" + std::string(kIAMHost) + "/projects/";
  if (!hasPrefix(s, head)) return false;
  s.remove_prefix(head.size());
  std::size_t digits = 0;
  while (digits < s.size() && s[digits] >= '0' && s[digits] <= '9') ++digits;
  if (digits == 0) return false;
  s.remove_prefix(digits);
  constexpr std::string_view pools = "/locations/global/workloadIdentityPools/";
  if (!hasPrefix(s, pools)) return false;
  s.remove_prefix(pools.size());
  auto slash = s.find('/');
  if (slash == std::string_view::npos || !poolID(s.substr(0, slash))) return false;
  // Removes the pool id but keeps its slash, because the providers text that is matched next
  // begins with one.
  s.remove_prefix(slash);
  constexpr std::string_view providers = "/providers/";
  if (!hasPrefix(s, providers)) return false;
  // The rest must be a bare id. A trailing slash or a further path segment is refused because
  // poolID does not accept a slash.
  return poolID(s.substr(providers.size()));
}

// Checks the 8-4-4-4-12 form by position: hyphens at 8, 13, 18 and 23, and hexadecimal digits
// elsewhere. Upper-case digits are refused, so a UUID has one accepted spelling.
bool lowerUUID(std::string_view s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? s[i] != '-' : !((s[i] >= '0' && s[i] <= '9') || (s[i] >= 'a' && s[i] <= 'f'))) return false;
  }
  return true;
}

// Puts sep before a part once out holds text, so slug and app_id give "slug, app_id" and an empty
// list gives an empty string. An empty part at the front would get no separator, so callers should
// pass non-empty names.
std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += sep;
    out += p;
  }
  return out;
}

}  // namespace

// ---- Assistant, GitHub App, inference, marketplace ----

Keys<Assistant> Assistant::keys() {
  // The names given to key() leave out the KELVO_ that the fault messages in the Validate methods
  // spell out. When a variable is renamed, both places have to change.
  return {key("ANTHROPIC_API_KEY", &Assistant::AnthropicKey, S, "Claude credential for Ask Kelvo on the API role"),
          key("ANTHROPIC_BASE_URL", &Assistant::AnthropicBaseURL, none,
              "optional HTTPS Claude endpoint override for the assistant"),
          key("ASSISTANT_DOCS_INDEX_URL", &Assistant::DocsIndexURL, def(kDocsIndexURL),
              "the runtime docs index that the assistant searches and cites; the API role caches it for 15 minutes")};
}

Status Assistant::Validate() const {
  if (!urlWith(DocsIndexURL, {"http", "https"})) {
    return fail(newError("KELVO_ASSISTANT_DOCS_INDEX_URL must be an absolute http(s) URL"));
  }
  return {};
}

// Decodes into a local and moves it to out only on success, so out is untouched when the text is
// refused. Blank text is no error: it yields an empty GitHubApp, which Validate accepts as the
// feature being off.
Status decodeGitHubAppSpec(std::string_view text, GitHubApp& out) {
  GitHubApp app;
  if (!blank(text)) {
    // The fields refer to members of app, so app has to outlive the read and may be moved only
    // after it.
    Fields f = {int64Field("app_id", app.AppID),
                stringField("slug", app.Slug),
                stringField("private_key", app.PrivateKey),
                stringField("webhook_secret", app.WebhookSecret),
                stringField("client_id", app.ClientID),
                stringField("client_secret", app.ClientSecret)};
    if (!readJSONObject(text, f, true)) {
      // The reader's own error is dropped for a fixed text, so nothing taken from this secret
      // value can end up in the message.
      return fail(newError("want a JSON object with app_id, slug, private_key, webhook_secret, client_id and client_secret"));
    }
  }
  out = std::move(app);
  return {};
}

Keys<GitHubApp> GitHubApp::keys() {
  // wholeJSONKey hands its decoder the entire section, whereas jsonKey, used for the inference
  // upstreams, fills a single member.
  return {wholeJSONKey<GitHubApp>("GITHUB_APP", decodeGitHubAppSpec, S,
                                  "GitHub App: app_id, slug, private_key (PEM), webhook_secret, client_id, "
                                  "client_secret; empty disables GitHub Connections")};
}

// With app id, slug, private key and webhook secret all unset, the section passes as switched off.
// Once one of these four is set, all six values are required and the missing ones are named in one
// message.
Status GitHubApp::Validate() const {
  if (AppID == 0 && Slug.empty() && PrivateKey.empty() && WebhookSecret.empty()) return {};
  std::vector<std::string> missing;
  if (Slug.empty()) missing.push_back("slug");
  if (PrivateKey.empty()) missing.push_back("private_key");
  if (WebhookSecret.empty()) missing.push_back("webhook_secret");
  if (ClientID.empty()) missing.push_back("client_id");
  if (ClientSecret.empty()) missing.push_back("client_secret");
  if (AppID == 0) missing.push_back("app_id");
  if (missing.empty()) return {};
  // The checks above run in another order than the alphabet, so sorting fixes the order of the
  // message. With only app_id and slug set it lists client_id, client_secret, private_key,
  // webhook_secret.
  std::sort(missing.begin(), missing.end());
  return fail(newError("KELVO_GITHUB_APP: set " + join(missing, ", ") + ", or leave the variable empty"));
}

// The string-valued keys of the upstreams object; the decoder builds one field for each. groq_keys
// is absent because it is a list and is added separately. A new key belongs here and also in the
// decoder's error text, which spells the names out by hand.
const std::vector<const char*>& InferenceUpstreamsSpec::textKeys() {
  static const std::vector<const char*> keys = {
      "zai_key", "zai_base_url", "smallest_key", "smallest_base_url", "deepgram_key", "deepgram_base_url",
      "sarvam_key", "sarvam_base_url", "experiential_key", "experiential_base_url", "morph_key", "morph_base_url",
      "morph_catalog_url", "arcee_key", "arcee_base_url", "inception_key", "inception_base_url", "baseten_key",
      "baseten_base_url", "baseten_catalog_url", "openrouter_management_key", "deepgram_project_id", "mesh_key",
      "openrouter_key", "openrouter_base_url", "groq_base_url", "wafer_key", "wafer_base_url", "openrelay_key",
      "openrelay_base_url", "openrelay_catalog_url", "anthropic_key", "anthropic_base_url", "jev_key",
      "jev_endpoint", "jev_model"};
  return keys;
}

Status decodeInferenceUpstreamsSpec(std::string_view text, InferenceUpstreamsSpec& out) {
  InferenceUpstreamsSpec spec;
  if (!blank(text)) {
    Fields f;
    // Indexing creates an empty entry for k, and the field writes to that entry later. Text
    // therefore has to be a container whose references survive the insertions of the following
    // keys.
    for (const char* k : InferenceUpstreamsSpec::textKeys()) f.push_back(stringField(k, spec.Text[k]));
    f.push_back(stringListField("groq_keys", spec.GroqKeys));
    if (!readJSONObject(text, f, true)) {
      return fail(newError(
          "want a JSON object with groq_keys, groq_base_url, wafer_key, wafer_base_url, openrelay_key, "
          "openrelay_base_url, openrelay_catalog_url, openrouter_key, openrouter_base_url, openrouter_management_key, "
          "deepgram_project_id, mesh_key, sarvam_key, sarvam_base_url, zai_key, zai_base_url, smallest_key, "
          "smallest_base_url, deepgram_key, deepgram_base_url, experiential_key, experiential_base_url, morph_key, "
          "morph_base_url, morph_catalog_url, arcee_key, arcee_base_url, inception_key, inception_base_url, "
          "baseten_key, baseten_base_url, baseten_catalog_url, anthropic_key, anthropic_base_url, jev_key, "
          "jev_endpoint and jev_model"));
    }
    // Removes the entries the loop created but the JSON left empty. A key found in Text then has a
    // non-empty value, and an omitted key and one set to "" look the same to readers.
    std::erase_if(spec.Text, [](const auto& kv) { return kv.second.empty(); });
  }
  out = std::move(spec);
  return {};
}

Keys<Inference> Inference::keys() {
  return {jsonKey("INFERENCE_UPSTREAMS", &Inference::Upstreams, decodeInferenceUpstreamsSpec, S,
                  "the inference upstreams; groq_keys holds at most 8 keys; every field optional, URLs https; empty "
                  "serves no upstream unless its dedicated key is configured")};
}

// The decoder takes a list of any length, so the limit is enforced here: 8 keys pass and 9 are
// refused.
Status Inference::Validate() const {
  if (Upstreams.GroqKeys.size() > 8) return fail(newError("KELVO_INFERENCE_UPSTREAMS: groq_keys holds at most 8 keys"));
  return {};
}

Keys<InferenceServing> InferenceServing::keys() {
  return {key("INFERENCE_REPLICAS", &InferenceServing::Replicas, def("1"),
              "fleet size of the inference role; the per-replica rate limits divide by it"),
          key("INFERENCE_CONSOLE_ORIGINS", &InferenceServing::ConsoleOrigins, none,
              "browser origins allowed to call the data plane with a user token (the console playground)")};
}

// The per-replica rate limits divide by this number, so zero or a negative count must not get past
// start-up.
Status InferenceServing::Validate() const {
  if (Replicas <= 0) return fail(newError("KELVO_INFERENCE_REPLICAS must be a positive integer"));
  return {};
}

Keys<OpenRelay> OpenRelay::keys() {
  return {key("OPENRELAY_API_KEY", &OpenRelay::APIKey, S,
              "dedicated OpenRelay inference key; when not empty it replaces only openrelay_key of the upstreams; "
              "empty keeps the composite key and all other upstream settings")};
}

Keys<Marketplace> Marketplace::keys() {
  return {key("MARKETPLACE_GOOGLE_API_KEY", &Marketplace::GoogleAPIKey, S,
              "Gemini API key for bounded Google Search supplier discovery; unset keeps reserved sourcing waiting for "
              "configuration")};
}

// ---- Notices, ops, payments ----

Keys<Notify> Notify::keys() {
  return {
      key("RESEND_API_KEY", &Notify::ResendAPIKey, S,
          "Resend API key; empty logs each e-mail's template and recipient count instead of sending, which only the "
          "local environment allows"),
      key("NOTIFY_FROM", &Notify::From, none,
          "sender of every notice as an RFC 5322 address with a display name and a mailbox of the platform's mail "
          "domain; required with the Resend key"),
      key("NOTIFY_CONSOLE_URL", &Notify::ConsoleURL, def(kDevConsoleURL),
          "console base URL that links in e-mails point at"),
      key("MARKETPLACE_INBOX", &Notify::MarketplaceInbox, def(kOperatorsInbox),
          "mailbox for reserved-capacity request alerts"),
      key("MARKETPLACE_INBOX_URL", &Notify::MarketplaceInboxURL, def(kRequestInboxURL),
          "admin request inbox URL for this environment; holds no credentials"),
  };
}

// Returns at the first fault, so an operator with several bad values sees them one at a time, in
// the order of the checks below.
Status Notify::Validate() const {
  if (!netaddr::parseMailAddress(MarketplaceInbox)) return fail(newError("KELVO_MARKETPLACE_INBOX must be an email address"));
  auto inbox = netaddr::parseURL(MarketplaceInboxURL);
  if (!inbox || inbox->Host.empty() || inbox->HasUser || (inbox->Scheme != "http" && inbox->Scheme != "https")) {
    return fail(newError("KELVO_MARKETPLACE_INBOX_URL must be an absolute http(s) URL without credentials"));
  }
  // The dependency goes one way: a key needs a sender, but a sender without a key is accepted and
  // still has to parse below.
  if (!ResendAPIKey.empty() && From.empty()) return fail(newError("KELVO_NOTIFY_FROM is required with KELVO_RESEND_API_KEY"));
  if (!From.empty()) {
    auto a = netaddr::parseMailAddress(From);
    // Wraps the parser's error instead of replacing it, so the cause stays attached while the
    // message names the variable.
    if (!a) return fail(wrapWith("KELVO_NOTIFY_FROM: " + a.error().what(), a.error()));
  }
  if (!urlWith(ConsoleURL, {"http", "https"})) return fail(newError("KELVO_NOTIFY_CONSOLE_URL must be an absolute http(s) URL"));
  return {};
}

Keys<Ops> Ops::keys() {
  return {
      key("POSTHOG_READ_API_KEY", &Ops::PostHogReadAPIKey, S,
          "project-scoped PostHog query:read credential for internal aggregate reports; empty leaves analytics "
          "unavailable"),
      key("OPS_SUPABASE_ISSUER", &Ops::SupabaseIssuer, none,
          "issuer of the sign-in service whose verified sessions are checked against the allow-list of admin e-mail "
          "addresses; empty refuses every ops request"),
      key("OPS_ACCESS_TEAM_DOMAIN", &Ops::AccessTeamDomain, none,
          "deprecated; accepted for rollout compatibility and unused by admin authentication"),
      key("OPS_ACCESS_AUDIENCE", &Ops::AccessAudience, none, "deprecated, like the access team domain"),
      key("OPS_CONSOLE_ORIGIN", &Ops::ConsoleOrigin, none,
          "admin console origin allowed to call the ops API from the browser; empty allows no cross-origin caller"),
  };
}

Status Ops::Validate() const {
  Faults f;
  // Unequal emptiness means that exactly one of the two is set. Both empty and both filled pass.
  if (AccessTeamDomain.empty() != AccessAudience.empty()) {
    f.add("KELVO_OPS_ACCESS_TEAM_DOMAIN and KELVO_OPS_ACCESS_AUDIENCE: set both or neither");
  }
  // Only the first element spells out the pair type; the others are converted to it, so whichever
  // stands first must carry the type. Pointers avoid copying the strings. The audience is left out
  // because it is not a URL.
  for (auto [var, value] : {std::pair<const char*, const std::string*>{"KELVO_OPS_SUPABASE_ISSUER", &SupabaseIssuer},
                            {"KELVO_OPS_ACCESS_TEAM_DOMAIN", &AccessTeamDomain},
                            {"KELVO_OPS_CONSOLE_ORIGIN", &ConsoleOrigin}}) {
    // An empty value is valid for these three, so only values that are set are parsed.
    if (value->empty()) continue;
    auto u = netaddr::parseURL(*value);
    if (!u || u->Host.empty() || !hasPrefix(*value, "http")) f.add(std::string(var) + ": want an http(s) URL");
  }
  return f.status();
}

Keys<Payments> Payments::keys() {
  return {
      key("STRIPE_SECRET_KEY", &Payments::StripeSecretKey, S,
          "Stripe secret or restricted key (test-mode keys outside prod), agreeing with the live flag; empty turns "
          "payments off"),
      key("STRIPE_WEBHOOK_SECRET", &Payments::StripeWebhookSecret, S,
          "signing secret of the POST /webhooks/stripe endpoint; empty refuses every delivery"),
      key("STRIPE_LIVE", &Payments::StripeLive, def("false"),
          "whether the deployment takes live-mode payments; events whose live mode differs are rejected"),
      key("STRIPE_API_BASE", &Payments::StripeAPIBase, none,
          "Stripe API base URL override (the compose stack points it at a Stripe mock); empty uses Stripe's API"),
      key("STRIPE_WEBHOOK_URL", &Payments::StripeWebhookURL, none,
          "public URL of POST /webhooks/stripe that the server's seed command registers as the Stripe webhook "
          "endpoint; empty leaves the endpoint alone"),
  };
}

// The secret key, the webhook secret and the API base are checked independently, so faults in
// several of them are reported together. Each check is skipped when its value is empty.
Status Payments::Validate() const {
  Faults f;
  if (!StripeSecretKey.empty()) {
    bool live = hasPrefix(StripeSecretKey, "sk_live_") || hasPrefix(StripeSecretKey, "rk_live_");
    bool test = hasPrefix(StripeSecretKey, "sk_test_") || hasPrefix(StripeSecretKey, "rk_test_");
    if (!live && !test) {
      f.add("KELVO_STRIPE_SECRET_KEY: want an sk_test_, sk_live_, rk_test_ or rk_live_ key");
    } else if (live != StripeLive) {
      f.add("KELVO_STRIPE_SECRET_KEY: key mode disagrees with KELVO_STRIPE_LIVE");
    }
  }
  if (!StripeWebhookSecret.empty() && !hasPrefix(StripeWebhookSecret, "whsec_")) {
    f.add("KELVO_STRIPE_WEBHOOK_SECRET: want a whsec_ signing secret");
  }
  if (!StripeAPIBase.empty()) {
    auto u = netaddr::parseURL(StripeAPIBase);
    if (!u || u->Host.empty()) f.add("KELVO_STRIPE_API_BASE: want an http(s) URL");
  }
  return f.status();
}

// ---- Pools ----

std::string PoolsSpec::AWSObserverAccount() const {
  // Cuts the ARN at its colons. arn:aws:iam::123456789012:role/observer gives six parts, the
  // fourth being empty, and the account is parts[4]. An empty string is the answer for a text of
  // another shape, an unset ARN or an empty account, so callers must treat it as no account.
  std::vector<std::string_view> parts;
  std::string_view s = AWSObserverRoleARN;
  for (;;) {
    auto colon = s.find(':');
    parts.push_back(s.substr(0, colon));
    // Has to stand before remove_prefix: npos + 1 wraps round to 0, so nothing would be removed
    // and the loop would never end.
    if (colon == std::string_view::npos) break;
    s.remove_prefix(colon + 1);
  }
  if (parts.size() != 6 || !hasPrefix(parts[5], "role/")) return "";
  return std::string(parts[4]);
}

Status decodePoolsSpec(std::string_view text, Pools& out) {
  Pools p;
  if (!blank(text)) {
    // t and the field lists refer to parts of p, so p is moved to out only after the read has
    // finished.
    auto& t = p.SharingTerms;
    Fields terms = {stringField("revision", t.Revision),
                    stringField("compensation", t.Compensation),
                    int32Field("owner_share_basis_points", t.OwnerShareBasisPoints),
                    int32Field("reclaim_notice_seconds", t.ReclaimNoticeSeconds),
                    stringField("agreement_url", t.AgreementURL),
                    stringField("customer_hourly_usd", t.CustomerHourlyUSD)};
    Fields f = {objectField("sharing_terms", terms, p.HasSharingTerms),
                stringField("install_script_url", p.InstallScriptURL),
                stringField("api_url", p.APIURL),
                stringField("inference_url", p.InferenceURL),
                stringField("node_gateway_url", p.NodeGatewayURL),
                stringField("agent_url", p.AgentURL),
                stringMapField("agent_sha256", p.AgentSHA256),
                stringField("agent_signer_identity", p.AgentSignerIdentity),
                stringField("aws_observer_role_arn", p.AWSObserverRoleARN),
                stringField("aws_template_url", p.AWSTemplateURL),
                stringField("aws_execute_template_url", p.AWSExecuteTemplateURL),
                stringField("google_client_id", p.GoogleClientID),
                stringField("google_client_secret", p.GoogleClientSecret),
                stringField("google_redirect_url", p.GoogleRedirectURL),
                stringField("gcp_execute_principal", p.GCPExecutePrincipal),
                stringField("gcp_workload_provider", p.GCPWorkloadProvider),
                stringField("azure_client_id", p.AzureClientID),
                stringField("azure_tenant_id", p.AzureTenantID),
                stringField("consent_key", p.ConsentKey),
                stringField("console_url", p.ConsoleURL),
                stringField("launcher_url", p.LauncherURL),
                stringField("launcher_token", p.LauncherToken),
                stringField("launcher_aws_config", p.LauncherAWSConfig),
                stringField("launcher_credential_source", p.LauncherCredentialSource),
                stringField("launcher_ssh_cidr", p.LauncherSSHCIDR)};
    if (auto st = readJSONObject(text, f, true); !st) {
      return fail(newError("KELVO_POOLS: want a JSON object of the documented keys: " + st.error().what()));
    }
  }
  out = std::move(p);
  return {};
}

Keys<Pools> Pools::keys() {
  return {wholeJSONKey<Pools>("POOLS", decodePoolsSpec, S,
                              "pools of the users' own clouds and the platform's cloud accounts: installer, workload "
                              "proxies, node gateway, agent download and digests, cloud onboarding and the launcher")};
}

// Most groups below are optional and are checked only once their leading value is set, so an empty
// section raises no fault from them. Faults are collected, which lets one start-up attempt show
// what is wrong across several groups.
Status Pools::Validate() const {
  Faults f;
  if (Installer()) {
    for (auto [k, v] : {std::pair<const char*, const std::string*>{"install_script_url", &InstallScriptURL},
                        {"agent_url", &AgentURL}}) {
      if (!urlWith(*v, {"https"})) f.add(std::string("KELVO_POOLS: ") + k + ": want an https URL");
    }
    // Unlike the two download URLs above, the gateway may use wss, and plain http or ws is refused
    // for it.
    if (!urlWith(NodeGatewayURL, {"wss", "https"})) {
      f.add("KELVO_POOLS: node_gateway_url: want a wss URL (https only for a direct dial)");
    }
    if (AgentSHA256.empty() || AgentSignerIdentity.empty()) {
      f.add("KELVO_POOLS: agent_sha256 and agent_signer_identity: required with the installer");
    }
  }
  // Uses the accessor as the format check: a set ARN from which no account can be taken is refused
  // here, so later callers of AWSObserverAccount get an empty string only when no ARN is
  // configured.
  if (!AWSObserverRoleARN.empty() && AWSObserverAccount().empty()) {
    f.add("KELVO_POOLS: aws_observer_role_arn: want arn:aws:iam::<account>:role/<name>");
  }
  if (!GoogleClientID.empty()) {
    if (GoogleClientSecret.empty() || GoogleRedirectURL.empty()) {
      f.add("KELVO_POOLS: google_client_secret and google_redirect_url: required with google_client_id");
    }
    // Tested apart from the client secret and redirect URL, so both faults can appear at once. The
    // length is counted in characters rather than bytes.
    if (gotext::runeCount(ConsentKey) < 32) f.add("KELVO_POOLS: consent_key: want at least 32 characters with Google consent");
  }
  if (!GCPExecutePrincipal.empty() && !servicePrincipal(GCPExecutePrincipal)) {
    f.add("KELVO_POOLS: gcp_execute_principal: want <name>@<project>." + std::string(kServiceAccountDomain));
  }
  // The provider is of use only together with a principal, so a well-formed provider without one
  // is refused too. The principal's own format is the concern of the check above.
  if (!GCPWorkloadProvider.empty() && (!workloadProvider(GCPWorkloadProvider) || GCPExecutePrincipal.empty())) {
    f.add("KELVO_POOLS: gcp_workload_provider: want //" + std::string(kIAMHost) +
          "/projects/<number>/locations/global/workloadIdentityPools/<pool>/providers/<provider> and "
          "gcp_execute_principal");
  }
  if (!AzureClientID.empty()) {
    if (!lowerUUID(AzureClientID)) f.add("KELVO_POOLS: azure_client_id: want the app's client id, a UUID");
    if (!lowerUUID(AzureTenantID)) {
      f.add("KELVO_POOLS: azure_tenant_id: want the id of the tenant that registers azure_client_id, a UUID");
    }
  }
  if (!LauncherURL.empty() && !urlWith(LauncherURL, {"http", "https"})) {
    f.add("KELVO_POOLS: launcher_url: want the launcher's http(s) URL");
  }
  // Setting launcher_url alone is enough to enter this check, so an empty range then goes to the
  // parser as well instead of being skipped.
  if (!LauncherSSHCIDR.empty() || !LauncherURL.empty()) {
    auto p = netaddr::parsePrefix(LauncherSSHCIDR);
    if (!p || !p->addr.is4 || p->masked() != *p) {
      f.add("KELVO_POOLS: launcher_ssh_cidr: want the launcher's IPv4 egress range, such as 203.0.113.7/32; required "
            "with launcher_url");
    }
  }
  return f.status();
}

// ---- Providers ----

Status decodeLiveTests(std::string_view text, LiveTests& out) {
  // Splits the work with LiveTests::Validate: the form of the ids is checked here, whereas the ttl
  // is kept as text and parsed there. As in the other decoders, out changes only on success.
  LiveTests lt;
  if (!blank(text)) {
    Fields f = {stringListField("org_ids", lt.OrgIDs), stringField("ttl", lt.TTL)};
    bool ok = static_cast<bool>(readJSONObject(text, f, true));
    // Once ok is false the && skips the parse, so one bad id or a failed read settles the result
    // for the whole list.
    for (const auto& id : lt.OrgIDs) ok = ok && refdata::parseUUID(id).has_value();
    if (!ok) return fail(newError("KELVO_LIVE_TESTS: invalid janitor configuration"));
  }
  out = std::move(lt);
  return {};
}

// The ids and the ttl stand or fall together. Both empty means the janitor is off; a ttl without
// ids, ids without a usable ttl, or a ttl of 0s is refused.
Status LiveTests::Validate() const {
  if (OrgIDs.empty() && TTL.empty()) return {};
  auto ttl = gotext::parseDuration(TTL);
  if (!ttl || *ttl <= Duration::zero() || OrgIDs.empty()) {
    return fail(newError("KELVO_LIVE_TESTS: configure org_ids and a positive ttl together"));
  }
  for (const auto& id : OrgIDs) {
    auto u = refdata::parseUUID(id);
    // The all-zero UUID is well formed and passes the decoder, so it has to be caught here. Ids
    // that do not parse are passed over, as the decoder has already refused them.
    if (u && *u == refdata::UUID{}) return fail(newError("KELVO_LIVE_TESTS: org_ids must be nonzero UUIDs"));
  }
  return {};
}

Keys<Providers> Providers::keys() {
  return {
      jsonKey("LIVE_TESTS", &Providers::LiveTests, decodeLiveTests, none,
              "live-test janitor: org_ids (allow-list of organisation UUIDs) and ttl (a positive duration such as "
              "20m); only Projects labelled live.kelvo.dev/run with the Project's name are eligible; empty disables it"),
      key("PROVIDER_SECRETS", &Providers::Secrets, none,
          "where provider account secrets live: ssm: and a parameter path (AWS Systems Manager SecureString "
          "parameters), or secretsmanager: and a name prefix (a bare prefix also means Secrets Manager); each "
          "account's secret reference is appended; required outside the local environment"),
      key("KELVOD_VERSION", &Providers::KelvodVersion, none,
          "the kelvod release that new nodes fetch, such as git- and 12 hexadecimal digits; required outside the "
          "local environment"),
      key("LOCAL_DOCKER_HOST", &Providers::LocalDockerHost, none,
          "Docker endpoint on which the local provider creates node containers; empty keeps the value of the "
          "provider file (providers.yaml), else the default Docker socket"),
      key("LOCAL_NODE_IMAGE", &Providers::LocalNodeImage, none,
          "image of the local provider's node containers; empty keeps the provider file's, else the compose-built "
          "node image"),
      key("LOCAL_NODE_NETWORK", &Providers::LocalNodeNetwork, none,
          "Docker network the local node containers join; empty keeps the provider file's, else the compose "
          "project's default network"),
      key("LOCAL_NODE_ENV", &Providers::LocalNodeEnv, none, "KEY=value pairs added to every local node container"),
      key("LOCAL_NODE_BINDS", &Providers::LocalNodeBinds, none, "Docker binds of every local node container"),
      key("LOCAL_NODE_COMMAND", &Providers::LocalNodeCommand, none,
          "shell command a local node container runs with sh -c; empty keeps the provider file's, else the image's "
          "default"),
      key("LOCAL_NODE_OBJSTORE_ENDPOINT", &Providers::LocalNodeObjStoreEndpoint, none,
          "object-store endpoint written into local nodes' storage grants when they reach the store at another "
          "address than the server's object-store endpoint; empty keeps the server's"),
  };
}

// Splits at the first colon, and only when a known scheme stands before it. ssm:/kelvo/prod gives
// ssm and /kelvo/prod, while kelvo/prod gives secretsmanager and kelvo/prod. With another word
// before the colon, the whole text, colon included, is kept as a Secrets Manager prefix.
std::pair<std::string, std::string> Providers::SecretStore() const {
  auto colon = Secrets.find(':');
  if (colon != std::string::npos) {
    std::string kind = Secrets.substr(0, colon);
    if (kind == "ssm" || kind == "secretsmanager") return {kind, Secrets.substr(colon + 1)};
  }
  return {"secretsmanager", Secrets};
}

Status Providers::Validate() const {
  Faults f;
  // LiveTests is a member of this section rather than a section of its own, so its Validate runs
  // only because it is called here.
  if (auto st = LiveTests.Validate(); !st) f.add(st.error().what());
  if (!Secrets.empty()) {
    auto [kind, location] = SecretStore();
    if (kind == "ssm") {
      if (!hasPrefix(location, "/")) f.add("KELVO_PROVIDER_SECRETS: an ssm: prefix is a parameter path starting with /");
    } else if (hasPrefix(Secrets, "/")) {
      f.add("KELVO_PROVIDER_SECRETS: an SSM path needs the ssm: scheme");
    }
  }
  for (const auto& e : LocalNodeEnv) {
    auto eq = e.find('=');
    // Only the name must be non-empty: A= and A=b=c pass, =x does not.
    if (eq == std::string::npos || eq == 0) f.add("KELVO_LOCAL_NODE_ENV: " + e + " is not KEY=value");
  }
  for (const auto& b : LocalNodeBinds) {
    auto first = b.find(':');
    bool ok = first != std::string::npos && first > 0;
    if (ok) {
      auto second = b.find(':', first + 1);
      // The container part must hold at least one character. In /src:/dst:ro the colons are at 4
      // and 9, and 9 > 5 passes. For /src: the end is 5, and for /src::ro the second colon is at
      // 5, so both fail.
      ok = (second == std::string::npos ? b.size() : second) > first + 1;
    }
    if (!ok) f.add("KELVO_LOCAL_NODE_BINDS: " + b + " is not host:container[:mode]");
  }
  if (!LocalNodeObjStoreEndpoint.empty() && !urlWith(LocalNodeObjStoreEndpoint, {"http", "https"})) {
    f.add("KELVO_LOCAL_NODE_OBJSTORE_ENDPOINT: want an http:// or https:// URL");
  }
  // Passes false for needHost, because a unix socket address names a path and no host.
  if (!LocalDockerHost.empty() && !urlWith(LocalDockerHost, {"unix", "http", "https"}, false)) {
    f.add("KELVO_LOCAL_DOCKER_HOST: want unix://, http:// or https://");
  }
  return f.status();
}

}  // namespace kelvo::config
