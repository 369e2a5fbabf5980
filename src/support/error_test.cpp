/*
 * Checks how errors chain: Is() finds a match at each depth of wrapping, by identity rather than
 * by text, and timeout() carries through the wrappers from the innermost cause.
 */
#include "support/error.h"

#include <gtest/gtest.h>

namespace support {
namespace {

const Error ErrSentinel = Error::New("the sentinel");
const Error ErrOther = Error::New("another sentinel");

TEST(Error, ASentinelIsRecognisedThroughEveryWrapping) {
  const Error once = Error::Wrapf(ErrSentinel, "reading {}: the sentinel", "x");
  const Error twice = Error::Wrap(once, "request failed");
  // The braced list copies the three errors, so the loop also shows that a copy keeps the identity
  // Is() compares.
  for (const Error& e : {ErrSentinel, once, twice}) {
    EXPECT_TRUE(e.Is(ErrSentinel)) << e.message();
    EXPECT_FALSE(e.Is(ErrOther)) << e.message();
    EXPECT_FALSE(e.Is(Error())) << "a null sentinel matches nothing";
  }
  EXPECT_TRUE(twice.Is(once));
  EXPECT_FALSE(once.Is(twice)) << "a cause is not its wrapper";
  // The words are the wrapper's own; the cause stays reachable.
  EXPECT_EQ(twice.message(), "request failed");
  EXPECT_EQ(twice.cause(), once);
  EXPECT_EQ(once.cause(), ErrSentinel);
  EXPECT_FALSE(ErrSentinel.cause());
  // The same words are not the same error.
  EXPECT_FALSE(Error::New("the sentinel").Is(ErrSentinel));
  EXPECT_FALSE(Error().Is(ErrSentinel));
}

TEST(Error, ATimeOutStaysOneWhenWrapped) {
  const Error timeout = Error::Timeout("i/o timeout");
  EXPECT_TRUE(Error::Wrap(Error::Wrap(timeout, "read"), "request").timeout());
  EXPECT_FALSE(Error::Wrap(ErrSentinel, "read").timeout());
  // With a null cause there is nothing to inherit: the wrapper is no timeout and its cause() is
  // null.
  EXPECT_FALSE(Error::Wrap(Error(), "no cause").timeout());
  EXPECT_FALSE(Error::Wrap(Error(), "no cause").cause());
}

}  // namespace
}  // namespace support
