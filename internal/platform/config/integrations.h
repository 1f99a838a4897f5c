// The configuration sections that connect the server to outside services and
// to compute: the assistant, the GitHub App, inference upstreams and fleet,
// supplier discovery, e-mail notices, the ops console, payments, the pools
// of users' own clouds, and the compute providers.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/platform/config/keys.h"

namespace kelvo::config {

struct Assistant {
  std::string AnthropicKey, AnthropicBaseURL, DocsIndexURL;
  Status Validate() const;
  static Keys<Assistant> keys();
};

struct GitHubAppSpec {
  std::int64_t AppID = 0;
  std::string Slug, PrivateKey, WebhookSecret, ClientID, ClientSecret;
};
struct GitHubApp : GitHubAppSpec {
  bool Enabled() const { return AppID != 0; }
  Status Validate() const;
  static Keys<GitHubApp> keys();
};

// The inference upstreams: every text key by its JSON name, and groq_keys.
struct InferenceUpstreamsSpec {
  std::map<std::string, std::string> Text;
  std::vector<std::string> GroqKeys;
  // The text keys in record order.
  static const std::vector<const char*>& textKeys();
};
struct Inference {
  InferenceUpstreamsSpec Upstreams;
  Status Validate() const;
  static Keys<Inference> keys();
};

struct InferenceServing {
  std::int64_t Replicas = 0;
  std::vector<std::string> ConsoleOrigins;
  Status Validate() const;
  static Keys<InferenceServing> keys();
};

struct OpenRelay {
  std::string APIKey;
  static Keys<OpenRelay> keys();
};

struct Marketplace {
  std::string GoogleAPIKey;
  Status Validate() const { return {}; }
  static Keys<Marketplace> keys();
};

struct Notify {
  std::string ResendAPIKey, From, ConsoleURL, MarketplaceInbox, MarketplaceInboxURL;
  // The first failing check only.
  Status Validate() const;
  static Keys<Notify> keys();
};

struct Ops {
  std::string PostHogReadAPIKey, SupabaseIssuer, AccessTeamDomain, AccessAudience, ConsoleOrigin;
  Status Validate() const;
  static Keys<Ops> keys();
};

struct Payments {
  std::string StripeSecretKey, StripeWebhookSecret;
  bool StripeLive = false;
  std::string StripeAPIBase, StripeWebhookURL;
  Status Validate() const;
  static Keys<Payments> keys();
};

// Deprecated lending terms, read and ignored.
struct PoolSharingTerms {
  std::string Revision, Compensation;
  std::int32_t OwnerShareBasisPoints = 0, ReclaimNoticeSeconds = 0;
  std::string AgreementURL, CustomerHourlyUSD;
};
struct PoolsSpec {
  bool HasSharingTerms = false;
  PoolSharingTerms SharingTerms;
  std::string InstallScriptURL, APIURL, InferenceURL, NodeGatewayURL, AgentURL;
  std::map<std::string, std::string> AgentSHA256;
  std::string AgentSignerIdentity;
  std::string AWSObserverRoleARN, AWSTemplateURL, AWSExecuteTemplateURL;
  std::string GoogleClientID, GoogleClientSecret, GoogleRedirectURL;
  std::string GCPExecutePrincipal, GCPWorkloadProvider;
  std::string AzureClientID, AzureTenantID;
  std::string ConsentKey, ConsoleURL;
  std::string LauncherURL, LauncherToken, LauncherAWSConfig, LauncherCredentialSource, LauncherSSHCIDR;
  // The account of the observer role's ARN, else "".
  std::string AWSObserverAccount() const;
};
struct Pools : PoolsSpec {
  bool Installer() const { return !InstallScriptURL.empty(); }
  std::map<std::string, std::string> AgentDigests() const { return AgentSHA256; }
  Status Validate() const;
  static Keys<Pools> keys();
};

struct LiveTests {
  std::vector<std::string> OrgIDs;
  std::string TTL;
  Status Validate() const;
};
struct Providers {
  config::LiveTests LiveTests;
  std::string Secrets, KelvodVersion, LocalDockerHost, LocalNodeImage, LocalNodeNetwork;
  std::vector<std::string> LocalNodeEnv, LocalNodeBinds;
  std::string LocalNodeCommand, LocalNodeObjStoreEndpoint;
  // ("ssm" or "secretsmanager", location).
  std::pair<std::string, std::string> SecretStore() const;
  Status Validate() const;
  static Keys<Providers> keys();
};

// The JSON decoders; empty or white space gives an empty record.
Status decodeGitHubAppSpec(std::string_view text, GitHubApp& out);
Status decodeInferenceUpstreamsSpec(std::string_view text, InferenceUpstreamsSpec& out);
Status decodePoolsSpec(std::string_view text, Pools& out);
Status decodeLiveTests(std::string_view text, LiveTests& out);

}  // namespace kelvo::config
