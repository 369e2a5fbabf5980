#pragma once

namespace app {

// Process entry: runs the command-line application; always returns 0.
int Main(int argc, char** argv);

}  // namespace app
