// Checks on relative paths that come from outside (the page's archive
// names, the applets tree), shared by the downloads.
#ifndef WEXL_SUPPORT_PATHS_H
#define WEXL_SUPPORT_PATHS_H

// True when a "/"-separated component of `path` is "..": the path could
// climb out of the directory it is meant to stay below. Null counts as
// empty (false).
bool HasParentComponent(const char *path);

#endif  // WEXL_SUPPORT_PATHS_H
