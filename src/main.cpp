#include <cstdio>
#include <cstdlib>

#include "app/app.h"

int main(int argc, char** argv) {
  const int status = app::Main(argc, argv);
  // The request reader may still be blocked on standard input after a
  // time-out; ending here skips static destructors it could still touch.
  std::fflush(nullptr);
  std::_Exit(status);
}
