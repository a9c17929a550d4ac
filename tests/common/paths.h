// Where the tests find the launcher binary, the source tree and the build tree.
#ifndef WEXL_TESTS_COMMON_PATHS_H
#define WEXL_TESTS_COMMON_PATHS_H

namespace wexltest {
const char *LauncherBinary();  // the built wexllinux
const char *SourceDir();       // repository root
const char *BuildDir();        // CMake build tree
}  // namespace wexltest

#endif
