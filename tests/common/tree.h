// Snapshots of a directory tree, for tests that must show a run changed
// nothing outside the place it was allowed to write.
#ifndef WEXL_TESTS_COMMON_TREE_H
#define WEXL_TESTS_COMMON_TREE_H

#include <map>
#include <string>
#include <vector>

namespace wexltest {

// Every entry below `dir`, by relative path: a regular file maps to the
// SHA-256 of its bytes and its mode, a directory to "dir", a link to its
// target. Entries whose relative path starts with one of `skip` are left
// out (with everything below them).
std::map<std::string, std::string> TreeSnapshot(const std::string &dir,
                                                const std::vector<std::string> &skip = {});

// Names in `dir` (not "." or ".."), sorted; empty when it cannot be read.
std::vector<std::string> ListDir(const std::string &dir);

// The entries that differ between two snapshots: added, removed or changed.
std::vector<std::string> TreeChanges(const std::map<std::string, std::string> &before,
                                     const std::map<std::string, std::string> &after);

}  // namespace wexltest

#endif
