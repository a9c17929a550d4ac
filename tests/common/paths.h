// Where the tests find the launcher binary, the source tree and the build tree.
#ifndef WEXL_TESTS_COMMON_PATHS_H
#define WEXL_TESTS_COMMON_PATHS_H

#include <string>
#include <vector>

namespace wexltest {
const char *LauncherBinary();  // the built wexllinux
const char *SourceDir();       // repository root
const char *BuildDir();        // CMake build tree
// The launcher's modules (wexl_command.so, wexl_dialogs.so, wexl_desktop.so) as built; an
// installed launcher needs them beside its executable.
std::vector<std::string> LauncherModules();
}  // namespace wexltest

#endif
