// Start-up builds every table of the API model, once, before any command.
#include <cstdlib>

#include <gtest/gtest.h>

#include "api/kelvo/v1/register.h"
#include "internal/authz/authz.h"
#include "internal/nodes/nodes.h"
#include "internal/platform/ids/ids.h"
#include "internal/server/init.h"

namespace kelvo::server {
namespace {

// Runs in a fresh process (the death-test child re-runs only this test), so
// nothing else has built a table before the start-up call.
TEST(StartUp, BuildsEveryTableOfTheAPIModel) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        if (api::v1::initialized() || ids::initialized()) std::exit(2);
        if (!server::init()) std::exit(3);
        if (!api::v1::initialized() || !ids::initialized()) std::exit(4);
        // The tables answer without building anything more.
        bool ok = api::v1::schemeBuilder().size() == 33 && api::v1::startupQuantities().size() == 10 &&
                  api::v1::patternMatches(api::v1::Pattern::PositiveUSD, "500.00") &&
                  api::v1::lifecycles().Job.Transitions.size() == 25 &&
                  ids::prefixTable().at("Workspace").str() == "wsp";
        // A second call builds nothing again.
        const auto* builder = &api::v1::schemeBuilder();
        ok = ok && server::init() && builder == &api::v1::schemeBuilder();
        std::exit(ok ? 0 : 5);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(StartUp, TablesUsedBeforeStartUpStopTheProgram) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH((void)api::v1::schemeBuilder(), "kelvo.dev/v1 used before start-up");
  EXPECT_DEATH((void)api::v1::lifecycles(), "kelvo.dev/v1 used before start-up");
  EXPECT_DEATH((void)ids::prefixTable(), "ids used before start-up");
  EXPECT_DEATH((void)authz::Vocabulary(), "authz used before start-up");
  EXPECT_DEATH((void)nodes::renderBootstrap({}), "nodes used before start-up");
}

}  // namespace
}  // namespace kelvo::server
