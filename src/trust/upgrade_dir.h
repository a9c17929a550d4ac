// The self-upgrade's private directory: made with an unpredictable name
// ("wexlupgrade-" and six characters) in TMPDIR (or /tmp), only this user
// can enter it, and it is locked (flock) for as long as the upgrade that
// made it runs. A directory of that pattern, owned by this user, that no
// running upgrade holds was left by a killed one and is removed by the next.
//
// Contract: nothing here logs; failures answer false / empty with errno set
// by the failing call.
#ifndef WEXL_TRUST_UPGRADE_DIR_H
#define WEXL_TRUST_UPGRADE_DIR_H

#include <string>

extern const char kUpgradeDirPrefix[];  // "wexlupgrade-"

// The directory private upgrade directories are made in.
std::string UpgradeTempRoot();

// True when `name` (a single path component) has the private directory's
// name pattern.
bool IsUpgradeDirName(const std::string &name);

// Removes, in `root`, every directory of the pattern that belongs to this
// user and is not locked by a running upgrade. Answers how many went.
int RemoveLeftoverUpgradeDirs(const std::string &root);

// Makes a new private directory in `root` and locks it for this process.
// Answers its path, or "" on failure. The lock lasts until
// ReleaseUpgradeDir or the end of the process.
std::string MakeUpgradeDir(const std::string &root);

// Removes the directory made by MakeUpgradeDir and drops its lock.
void ReleaseUpgradeDir(const std::string &dir);

#endif  // WEXL_TRUST_UPGRADE_DIR_H
