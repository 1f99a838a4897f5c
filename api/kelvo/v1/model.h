// The Model kind of kelvo.dev/v1: an entry of the inference catalogue, and its
// records.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "api/kelvo/v1/object.h"
#include "internal/kube/meta.h"
#include "internal/kube/scheme.h"
#include "internal/records/fields.h"

namespace kelvo::api::v1 {

// Two separate lists, so a model can take a form of input that it can't produce. Order counts when
// they are compared.
struct ModelModalities {
  std::vector<std::string> Input;
  std::vector<std::string> Output;
  friend bool operator==(const ModelModalities&, const ModelModalities&) = default;
};
KELVO_RECORD(ModelModalities,
  KELVO_FIELD(Input, "input", Empty),
  KELVO_FIELD(Output, "output", Empty));

// Plain flags that start as false: a capability has to be claimed, not denied.
struct ModelCapabilities {
  bool Streaming = false;
  bool Tools = false;
  bool JSONSchema = false;
  bool Reasoning = false;
  bool PromptCaching = false;
  friend bool operator==(const ModelCapabilities&, const ModelCapabilities&) = default;
};
// All are marked Always, so an unsupported capability appears as false and isn't merely absent.
KELVO_RECORD(ModelCapabilities,
  KELVO_FIELD(Streaming, "streaming", Always),
  KELVO_FIELD(Tools, "tools", Always),
  KELVO_FIELD(JSONSchema, "jsonSchema", Always),
  KELVO_FIELD(Reasoning, "reasoning", Always),
  KELVO_FIELD(PromptCaching, "promptCaching", Always));

// Prices are text, each for the unit in its name. An empty string and "0" stay distinct, so a
// missing price need not look like a free one.
struct ModelPricing {
  std::string InputPerMillionTokensUSD;
  std::string OutputPerMillionTokensUSD;
  std::string CacheReadPerMillionTokensUSD;
  std::string CacheWritePerMillionTokensUSD;
  std::string AudioPerSecondUSD;
  // A number, unlike the prices, so 0 and unset are the same here.
  std::int64_t AudioMinimumSeconds = 0;
  std::string SpeechPerMillionCharactersUSD;
  std::string PricebookVersion;
  friend bool operator==(const ModelPricing&, const ModelPricing&) = default;
};
KELVO_RECORD(ModelPricing,
  KELVO_FIELD(InputPerMillionTokensUSD, "inputPerMillionTokensUSD", Empty),
  KELVO_FIELD(OutputPerMillionTokensUSD, "outputPerMillionTokensUSD", Empty),
  KELVO_FIELD(CacheReadPerMillionTokensUSD, "cacheReadPerMillionTokensUSD", Empty),
  KELVO_FIELD(CacheWritePerMillionTokensUSD, "cacheWritePerMillionTokensUSD", Empty),
  KELVO_FIELD(AudioPerSecondUSD, "audioPerSecondUSD", Empty),
  KELVO_FIELD(AudioMinimumSeconds, "audioMinimumSeconds", Empty),
  KELVO_FIELD(SpeechPerMillionCharactersUSD, "speechPerMillionCharactersUSD", Empty),
  KELVO_FIELD(PricebookVersion, "pricebookVersion", Empty));

// Describes one catalogue entry. Modalities and Pricing are optional and must be tested before
// use, while Capabilities is a direct member and can be read at any time.
struct ModelSpec {
  std::string ID;
  std::string DisplayName;
  std::string Family;
  std::string Description;
  std::vector<std::string> Operations;
  // Zero is the default for this and the two token limits below, so it can't be told from a limit
  // that was never given.
  std::int64_t ImageTokenAllowance = 0;
  std::int64_t ContextTokens = 0;
  std::int64_t MaxOutputTokens = 0;
  std::optional<ModelModalities> Modalities;
  ModelCapabilities Capabilities;  // always written, every flag too
  std::optional<ModelPricing> Pricing;
  std::vector<std::string> Aliases;
  bool Preview = false;
  std::optional<kube::Time> DeprecationTime;
  friend bool operator==(const ModelSpec&, const ModelSpec&) = default;
};
// Only ID and Capabilities are marked Always. Preview is marked Empty, so unlike the capability
// flags its false need not appear.
KELVO_RECORD(ModelSpec,
  KELVO_FIELD(ID, "id", Always),
  KELVO_FIELD(DisplayName, "displayName", Empty),
  KELVO_FIELD(Family, "family", Empty),
  KELVO_FIELD(Description, "description", Empty),
  KELVO_FIELD(Operations, "operations", Empty),
  KELVO_FIELD(ImageTokenAllowance, "imageTokenAllowance", Empty),
  KELVO_FIELD(ContextTokens, "contextTokens", Empty),
  KELVO_FIELD(MaxOutputTokens, "maxOutputTokens", Empty),
  KELVO_FIELD(Modalities, "modalities", Empty),
  KELVO_FIELD(Capabilities, "capabilities", Always),
  KELVO_FIELD(Pricing, "pricing", Empty),
  KELVO_FIELD(Aliases, "aliases", Empty),
  KELVO_FIELD(Preview, "preview", Empty),
  KELVO_FIELD(DeprecationTime, "deprecationTime", Empty));

// Phase and Available are separate values and nothing here keeps them in step, so neither should
// be derived from the other.
struct ModelStatus {
  std::string Phase;
  bool Available = false;
  std::vector<kube::Condition> Conditions;
  friend bool operator==(const ModelStatus&, const ModelStatus&) = default;
};
// Available is the one field marked Always, which keeps an explicit false visible.
KELVO_RECORD(ModelStatus,
  KELVO_FIELD(Phase, "phase", Empty),
  KELVO_FIELD(Available, "available", Always),
  KELVO_FIELD(Conditions, "conditions", Empty));

// Combines the two records above through Object, in the order spec, then status.
struct Model : Object<ModelSpec, ModelStatus> {
  static constexpr const char* kKind = "Model";
};
KELVO_KIND(Model);
// Holds Model objects through the List template under its own kind name.
struct ModelList : List<Model> {
  static constexpr const char* kKind = "ModelList";
};
KELVO_KIND(ModelList);

// Registers Model, ModelList under kelvo.dev/v1.
Status addModelKinds(kube::Scheme& s);

}  // namespace kelvo::api::v1
