// Paths baked in by CMake for the test programs.
#include "common/paths.h"

namespace wexltest {
const char *LauncherBinary() {
    return WEXL_BINARY;
}
const char *SourceDir() {
    return WEXL_SOURCE_DIR;
}
const char *BuildDir() {
    return WEXL_BUILD_DIR;
}
}  // namespace wexltest
