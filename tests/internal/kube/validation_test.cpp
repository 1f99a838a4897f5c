/*
 * Checks the naming rules for labels, subdomains, qualified names and label values. The validators
 * return a list of messages, and an empty list means the value is valid, so the tests compare both
 * the number of messages and their text.
 */
#include "internal/kube/validation.h"

#include <gtest/gtest.h>

namespace kelvo::kube {
namespace {

// Compared whole, so spacing counts, including the two spaces before "or".
const std::string kLabelMsg =
    "a lowercase RFC 1123 label must consist of lower case alphanumeric characters or '-', and must "
    "start and end with an alphanumeric character (e.g. 'my-name',  or '123-abc', regex used for "
    "validation is '[a-z0-9]([-a-z0-9]*[a-z0-9])?')";

TEST(NameRules, DNS1123Label) {
  EXPECT_TRUE(isDNS1123Label("a").empty());
  EXPECT_TRUE(isDNS1123Label("my-name-1").empty());
  EXPECT_TRUE(isDNS1123Label(std::string(63, 'a')).empty());
  EXPECT_EQ(isDNS1123Label("Kube"), std::vector<std::string>{kLabelMsg});
  EXPECT_EQ(isDNS1123Label("-a"), std::vector<std::string>{kLabelMsg});
  EXPECT_EQ(isDNS1123Label(""), std::vector<std::string>{kLabelMsg});
  // The pattern must cover the whole string; a match that stops before a final newline would let
  // this one through.
  EXPECT_EQ(isDNS1123Label("a\n"), std::vector<std::string>{kLabelMsg});
  // 63 characters pass above and 64 fail. The letters fit the pattern, so the length message
  // stands alone.
  EXPECT_EQ(isDNS1123Label(std::string(64, 'a')), std::vector<std::string>{"must be no more than 63 characters"});
}

TEST(NameRules, Subdomain) {
  EXPECT_TRUE(isDNS1123Subdomain("example.com").empty());
  auto errs = isDNS1123Subdomain("Example.com");
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_EQ(errs[0],
            "a lowercase RFC 1123 subdomain must consist of lower case alphanumeric characters, '-' or '.', "
            "and must start and end with an alphanumeric character (e.g. 'example.com', regex used for "
            "validation is '[a-z0-9]([-a-z0-9]*[a-z0-9])?(\\.[a-z0-9]([-a-z0-9]*[a-z0-9])?)*')");
  // One character over the 253 that a DNS subdomain may have.
  EXPECT_EQ(isDNS1123Subdomain(std::string(254, 'a')).size(), 1u);
}

TEST(NameRules, QualifiedNamesAndLabelValues) {
  EXPECT_TRUE(isQualifiedName("kelvo.dev/created-by").empty());
  EXPECT_TRUE(isQualifiedName("My_Name.x").empty());
  EXPECT_EQ(isQualifiedName("/x"), std::vector<std::string>{"prefix part must be non-empty"});
  // At most one slash may separate prefix and name. A second one rejects the whole value with a
  // single message instead of judging the parts.
  auto errs = isQualifiedName("a/b/c");
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_TRUE(errs[0].starts_with("a qualified name must consist of")) << errs[0];
  EXPECT_TRUE(errs[0].ends_with("with an optional DNS subdomain prefix and '/' (e.g. 'example.com/MyName')"));
  errs = isQualifiedName("Bad_Prefix/x");
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_TRUE(errs[0].starts_with("prefix part a lowercase RFC 1123 subdomain")) << errs[0];
  errs = isQualifiedName("x/");
  // An empty name part gives two messages, since checking goes on after the first, whereas the
  // empty prefix in "/x" gives one.
  ASSERT_EQ(errs.size(), 2u);
  EXPECT_EQ(errs[0], "name part must be non-empty");
  EXPECT_EQ(isQualifiedName(std::string(64, 'a')),
            std::vector<std::string>{"name part must be no more than 63 characters"});

  // Unlike a label name, a label value may be empty.
  EXPECT_TRUE(isValidLabelValue("").empty());
  EXPECT_TRUE(isValidLabelValue("my_value.1").empty());
  errs = isValidLabelValue("-x");
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_EQ(errs[0],
            "a valid label must be an empty string or consist of alphanumeric characters, '-', '_' or '.', "
            "and must start and end with an alphanumeric character (e.g. 'MyValue',  or 'my_value',  or "
            "'12345', regex used for validation is '(([A-Za-z0-9][-A-Za-z0-9_.]*)?[A-Za-z0-9])?')");
}

}  // namespace
}  // namespace kelvo::kube
