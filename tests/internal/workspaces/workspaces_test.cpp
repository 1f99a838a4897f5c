#include "internal/workspaces/workspaces.h"

#include <gtest/gtest.h>

namespace kelvo::workspaces {
namespace {

TEST(SSHHost, JoinsTheTextsUnchanged) {
  EXPECT_EQ(SSHHost("lab", "ml", "acme"), "lab.ml.acme.kelvo");
  EXPECT_EQ(SSHHost("Lab", "m_l", ""), "Lab.m_l..kelvo");
}

TEST(ParseSSHHost, Table) {
  struct Case {
    const char* host;
    SSHHostParts want;
  };
  const Case cases[] = {
      {"lab.ml.acme.kelvo", {"lab", "ml", "acme", true}},
      {"Lab.ML.Acme.KELVO", {"lab", "ml", "acme", true}},
      {"lab_1.ml.acme.kelvo", {"lab_1", "ml", "acme", true}},  // no label syntax here
      {"lab.ml.kelvo", {}},
      {"a.lab.ml.acme.kelvo", {}},
      {"lab..acme.kelvo", {}},
      {".ml.acme.kelvo", {}},
      {"lab.ml.acme.kelvo.extra", {}},
      {"lab.ml.acme.kelvo-host", {}},
      {"kelvo", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    auto got = ParseSSHHost(c.host);
    EXPECT_EQ(got.ok, c.want.ok) << c.host;
    EXPECT_EQ(got.name, c.want.name) << c.host;
    EXPECT_EQ(got.project, c.want.project) << c.host;
    EXPECT_EQ(got.org, c.want.org) << c.host;
  }
}

}  // namespace
}  // namespace kelvo::workspaces
