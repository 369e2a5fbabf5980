#pragma once
// Error values shared across packages, recognised by identity.

#include "support/error.h"

namespace entity {

// The decipher service could not decrypt a key.
extern const support::Error ErrDecryption;
// No request arrived before the request wait ended.
extern const support::Error ErrRequestNotReceived;
// The request's path matches no route.
extern const support::Error ErrInvalidPluginPath;

}  // namespace entity
