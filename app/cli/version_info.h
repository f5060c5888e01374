// klm-tool --version: the program's version, fixed when it was built, and the
// firmware image it carries, as the image itself names it.
#pragma once

#include <cstdio>

namespace cli {

// Prints the version as text, or as one JSON document; returns the exit code.
int PrintVersion(std::FILE* out, bool json);

}  // namespace cli
