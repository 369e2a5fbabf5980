/*
 * Defines the two process-wide error values that pipe operations return for comparison.
 */
#include "namedpipes/pipe.h"

namespace namedpipes {

const support::Error ErrFileClosed = support::Error::New("file has already been closed");
const support::Error ErrTimeout = support::Error::Timeout("i/o timeout");

}  // namespace namedpipes
