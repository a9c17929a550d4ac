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
std::vector<std::string> LauncherModules() {
    return {std::string(WEXL_BUILD_DIR) + "/wexl_command.so",
            std::string(WEXL_BUILD_DIR) + "/wexl_dialogs.so",
            std::string(WEXL_BUILD_DIR) + "/wexl_desktop.so"};
}
}  // namespace wexltest
