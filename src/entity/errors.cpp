/*
 * Defines the shared error values in one place, so that comparisons everywhere use the same ones.
 */
#include "entity/errors.h"

namespace entity {

const support::Error ErrDecryption = support::Error::New("decryption error");
const support::Error ErrRequestNotReceived = support::Error::New("request isn't receive");
const support::Error ErrInvalidPluginPath = support::Error::New("invalid plugin path");

}  // namespace entity
