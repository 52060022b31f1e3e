/*
 * Checks that errors keep their text, causes and typed details as layers are added. Details are
 * compared by address, since a search must lead to the very record that was attached.
 */
#include "base/error.h"

#include <gtest/gtest.h>

namespace base {
namespace {

struct CodeDetail : ErrorDetail {
  explicit CodeDetail(int v) : value(v) {}
  int value;
};

TEST(Error, WrappingPutsThePhraseInFrontAndKeepsTheCause) {
  Error cause("address already in use");
  Error wrapped = Error::wrap("could not bind skarnel to port", Error::wrap("could not bind", cause));
  EXPECT_EQ(wrapped.text(), "could not bind skarnel to port: could not bind: address already in use");
  ASSERT_NE(wrapped.cause(), nullptr);
  ASSERT_NE(wrapped.cause()->cause(), nullptr);
  EXPECT_EQ(wrapped.cause()->cause()->text(), "address already in use");
  EXPECT_EQ(wrapped.cause()->cause()->cause(), nullptr);
}

TEST(Error, FindsADetailThroughAnyNumberOfWrappers) {
  auto detail = std::make_shared<const CodeDetail>(-17);
  Error e("timeout", detail);
  // Each round wraps the error of the round before, so the search passes five wrappers without a
  // detail before it reaches the original.
  for (int i = 0; i < 5; ++i) e = Error::wrap("layer", e);
  const auto* found = e.find<CodeDetail>();
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found, detail.get()) << "the same shared record, not a copy";
  // A chain without any detail gives null rather than failing.
  EXPECT_EQ(Error::wrap("x", Error("plain")).find<CodeDetail>(), nullptr);
}

TEST(Error, AnnotatingAddsANoteAndKeepsTheDetailFindable) {
  auto detail = std::make_shared<const CodeDetail>(-4);
  Error noted = Error::annotate(Error::wrap("cannot read from device", Error("device busy", detail)),
                                " (3 events not delivered)");
  // The note follows the whole wrapped text with no separator added, so it brings its own leading
  // space.
  EXPECT_EQ(noted.text(), "cannot read from device: device busy (3 events not delivered)");
  EXPECT_EQ(noted.find<CodeDetail>(), detail.get());
}

TEST(Error, FailHelpersMakeUnexpectedValues) {
  Status s = fail("boom");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "boom");
  // The two-argument form wraps its cause, so the text is joined as in Error::wrap.
  Result<int> r = fail("context", Error("cause"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "context: cause");
}

}  // namespace
}  // namespace base
