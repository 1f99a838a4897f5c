/*
 * Checks that readEnv fills the settings from named variables through a lookup function passed in,
 * so the real environment is never touched, and that openBrowser refuses what is not a web
 * address.
 */
#include "internal/cli/core/env.h"

#include <gtest/gtest.h>

#include <map>

#include "internal/cli/core/app.h"

namespace kelvo::cli::core {
namespace {

TEST(ReadEnv, EachFieldFromItsVariable) {
  std::map<std::string, std::string> vars = {
      {"KELVO_API_KEY", "k"},     {"KELVO_API_URL", "https://a"}, {"KELVO_BASE_URL", "https://b"},
      {"KELVO_ORG", "acme"},      {"KELVO_PROJECT", "vision"},    {"KELVO_CONTEXT", "ctx"},
      {"KELVO_CONFIG", "/c"},     {"KELVO_OTHER", "ignored"},     {"API_KEY", "not ours"},
  };
  // Returning nullopt stands for an unset variable, which is distinct from one set to empty text.
  auto env = readEnv([&](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  });
  ASSERT_TRUE(env);
  EXPECT_EQ(env->APIKey, "k");
  EXPECT_EQ(env->APIURL, "https://a");
  EXPECT_EQ(env->BaseURL, "https://b");
  EXPECT_EQ(env->Org, "acme");
  EXPECT_EQ(env->Project, "vision");
  EXPECT_EQ(env->Context, "ctx");
  EXPECT_EQ(env->Config, "/c");
  // The rest of the environment stays reachable through the settings.
  EXPECT_EQ(env->lookup("API_KEY"), "not ours");
  EXPECT_EQ(env->lookup("UNSET"), std::nullopt);
  // Settings not built by readEnv have no lookup behind them, so every name must come back unset.
  EXPECT_EQ(Env{}.lookup("API_KEY"), std::nullopt);
}

// Missing variables are no error: the read succeeds with empty fields.
TEST(ReadEnv, UnsetVariablesLeaveFieldsEmpty) {
  auto env = readEnv([](const std::string&) -> std::optional<std::string> { return std::nullopt; });
  ASSERT_TRUE(env);
  EXPECT_EQ(env->APIKey, "");
  EXPECT_EQ(env->APIURL, "");
  EXPECT_EQ(env->Config, "");
}

// Includes an option-like word and empty text, which have no scheme at all.
TEST(OpenBrowser, RefusesOtherSchemesWithoutStartingAnything) {
  for (const std::string url : {"file:///etc/passwd", "javascript:alert(1)", "-h", "ftp://x", ""}) {
    auto st = openBrowser(url);
    EXPECT_FALSE(st) << url;
  }
}

}  // namespace
}  // namespace kelvo::cli::core
