// Realistic documents of both modes decode, write back, and decode again to
// the same tree.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "core/common/json/document.h"
#include "core/include/registry.h"
#include "core/option/options.h"
#include "tests/support/source_dir.h"

namespace quorlane::option {
namespace {

std::string ReadFixture(const std::string& name) {
  std::ifstream in(std::string(testutil::SourceDir()) + "/tests/core/option/fixtures/" + name);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class Fixture : public ::testing::TestWithParam<const char*> {};

TEST_P(Fixture, DecodesWritesBackAndDecodesAgain) {
  Context ctx = include::WithRegistries(Context::Background());
  std::string text = ReadFixture(GetParam());
  ASSERT_FALSE(text.empty());
  auto first = ReadConfigDocument(ctx, text);
  ASSERT_TRUE(first.ok()) << first.error().Text();
  auto written = WriteConfigDocument(ctx, *first);
  ASSERT_TRUE(written.ok()) << written.error().Text();
  auto second = ReadConfigDocument(ctx, *written);
  ASSERT_TRUE(second.ok()) << second.error().Text();
  auto rewritten = WriteConfigDocument(ctx, *second);
  ASSERT_TRUE(rewritten.ok());
  EXPECT_EQ(*rewritten, *written);
  // Nothing is dropped on the way: the entries and rules all come back
  // (the written form may be shorter: one-element lists become bare values,
  // default actions and empty keys are left out).
  EXPECT_EQ(second->outbounds.size(), first->outbounds.size());
  EXPECT_EQ(second->inbounds.size(), first->inbounds.size());
  EXPECT_EQ(second->route->rules.size(), first->route->rules.size());
  EXPECT_EQ(second->route->rule_set.size(), first->route->rule_set.size());
  auto in_tree = json::ParseDocument(text);
  auto out_tree = json::ParseJSON(*written);
  ASSERT_TRUE(in_tree.ok() && out_tree.ok());
  EXPECT_EQ((*in_tree)["dns"]["servers"].size(), (*out_tree)["dns"]["servers"].size());
}

INSTANTIATE_TEST_SUITE_P(Modes, Fixture, ::testing::Values("proxy_mode.json", "tun_mode.json"));

}  // namespace
}  // namespace quorlane::option
