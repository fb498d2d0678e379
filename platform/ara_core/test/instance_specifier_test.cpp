/*
 * Runs one table of paths through both the non-throwing check and the throwing constructor, so the
 * two cannot disagree on these cases unnoticed, then checks that specifiers compare by their text.
 */
#include "ara/core/instance_specifier.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

struct PathCase {
  const char* path;
  bool valid;
};

class InstanceSpecifierPaths : public ::testing::TestWithParam<PathCase> {};

TEST_P(InstanceSpecifierPaths, AcceptsOnlyWellFormedPaths) {
  const PathCase& c = GetParam();
  EXPECT_EQ(ara::core::InstanceSpecifier::IsValid(c.path), c.valid);
  if (c.valid) {
    EXPECT_EQ(ara::core::InstanceSpecifier(c.path).ToString(), c.path);
  } else {
    EXPECT_THROW(ara::core::InstanceSpecifier{c.path}, std::invalid_argument);
  }
}

// The valid rows include digits, an underscore and a single element without '/'. The invalid ones
// cover the empty path, a slash at either end, an empty element, a space and a hyphen.
INSTANTIATE_TEST_SUITE_P(Table, InstanceSpecifierPaths,
                         ::testing::Values(PathCase{"oriel/oriel/OrielPPort", true},
                                           PathCase{"tarnis/tarnis/CAN2SWC_Provide", true}, PathCase{"a", true},
                                           PathCase{"", false}, PathCase{"/oriel/oriel/P", false},
                                           PathCase{"oriel/oriel/", false}, PathCase{"oriel//P", false},
                                           PathCase{"oriel/ori el/P", false}, PathCase{"oriel/oriel/P-1", false}));

TEST(InstanceSpecifier, ComparesByPath) {
  ara::core::InstanceSpecifier a("x/x/A");
  ara::core::InstanceSpecifier b("x/x/B");
  EXPECT_TRUE(a == ara::core::InstanceSpecifier("x/x/A"));
  EXPECT_TRUE(a != b);
  EXPECT_TRUE(a < b);
}

}  // namespace
