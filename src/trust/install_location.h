// Where the per-user launcher lives: the home of its install tree and the
// signer certificate installed with the running launcher. One lookup for
// the self-upgrade and for the installation self-check, so both always
// agree on which home and which trust anchor they mean.
//
// Contract: plain strings, owned by the caller; nothing here logs.
#ifndef WEXL_TRUST_INSTALL_LOCATION_H
#define WEXL_TRUST_INSTALL_LOCATION_H

#include <string>

// The home of the install tree: HOME, else the password database's entry
// of the real user, without trailing slashes. Only an absolute path is
// taken; false (home empty) otherwise.
bool FindInstallHome(std::string &home);

// The signer certificate installed with the launcher whose executable lies
// in `binDir`: cert/domain.crt beside it (the per-user tree) or one
// directory up (the package layout), the first that exists. Empty when
// neither exists.
std::string InstalledSignerCertificate(const std::string &binDir);

// The directory of the running executable (/proc/self/exe); empty when it
// cannot be told.
std::string RunningLauncherDir();

// The parent directory of `path` ("." without a slash, "/" for the root).
std::string ParentDir(const std::string &path);

#endif  // WEXL_TRUST_INSTALL_LOCATION_H
