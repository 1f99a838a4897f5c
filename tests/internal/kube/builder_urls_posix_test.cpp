/*
 * Loads manifests by URL through the builder and the curl transport, from an emulator that answers
 * one path with a Job and another with a 404. The first must give one object that keeps its URL as
 * source, the second an error that names the URL and the status.
 */
#include "internal/json/nlohmann.h"
#include "internal/kube/builder.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/internal/kube/builder_fixture.h"
#include "tests/platform/emulator.h"

// Manifests by URL, from the platform emulator.
namespace kelvo::kube {
namespace {

using namespace builder_fixture;

TEST_F(Fixture, URLs) {
  auto server = emulator::Server::start({});
  ASSERT_TRUE(server) << server.error().what();
  (*server)->addFault(emulator::Fault::respond(
      "GET", "/m.yaml", 200, "apiVersion: kelvo.dev/v1\nkind: Job\nmetadata:\n  name: u\n", "text/plain"));
  (*server)->addFault(emulator::Fault::respond("GET", "/gone.yaml", 404, "nope", "text/plain"));
  std::string base = (*server)->baseURL();
  auto r = builder().urlTransport(transport::newCurlTransport()).filenames({base + "/m.yaml"}, false)
               .infos(Context::background());
  ASSERT_TRUE(r) << r.error().what();
  // The manifest names no namespace, so the proj in the result does not come from it.
  EXPECT_EQ(names(*r), std::vector<std::string>{"jobs/proj/u"});
  EXPECT_EQ((*r)[0].source, base + "/m.yaml");
  // The address is fetched as it is, without the API key of any session.
  auto journal = (*server)->journal();
  ASSERT_FALSE(journal.empty());
  EXPECT_EQ(journal.back().header("Authorization"), "");
  // A 404 must fail the whole call and not pass as an empty list.
  r = builder().urlTransport(transport::newCurlTransport()).filenames({base + "/gone.yaml"}, false)
          .infos(Context::background());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().what(),
            "unable to read URL \"" + base + "/gone.yaml\", server reported 404 Not Found, status code=404");
}

}  // namespace
}  // namespace kelvo::kube
