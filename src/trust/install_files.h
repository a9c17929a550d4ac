// File work of the self-upgrade installer, done in the program instead of
// through a shell: bounded reads of local files, files written beside their
// final place and renamed over it, removal of the installer's private
// directory, and the texts of the installed version file and host manifest.
//
// Contract: paths are plain texts owned by the caller; nothing here logs.
// Every function reports failure by its result and leaves errno as the
// failing call set it.
#ifndef WEXL_TRUST_INSTALL_FILES_H
#define WEXL_TRUST_INSTALL_FILES_H

#include <stddef.h>
#include <sys/types.h>

#include <string>
#include <vector>

// Reads a regular file (not through a symbolic link, without blocking on a
// FIFO) of at most `maxBytes` bytes. False when it is missing, not regular,
// larger, or unreadable.
bool ReadSmallFile(const std::string &path, size_t maxBytes, std::string &out);

// Writes `data` to a new file beside `path`, gives it `mode`, flushes it to
// disk and renames it over `path`, so that `path` always holds either its
// old or its complete new content. The new file is removed on failure, and
// temporaries of `path` that an interrupted earlier write left are removed
// first.
bool WriteFileAtomically(const std::string &path, const void *data, size_t size, mode_t mode);

// Creates `path` and its missing parents with `mode` (before the umask).
// True when it is a directory at the end.
bool MakeDirectories(const std::string &path, mode_t mode);

// Removes a directory tree without following symbolic links, making
// unwritable directories writable first. True when it is gone.
bool RemoveTree(const std::string &dir);

// The version recorded for the signed version `version`: 9.1.1 (exactly
// that version) is recorded as 9.1.1812, every other version as it is.
std::string InstalledVersion(const std::string &version);

// The installed version file's text for `version`: "WEXL version=" and
// InstalledVersion(version) on one line.
std::string InstalledVersionFileText(const std::string &version);

// `text` as the inside of a JSON string (quotes, backslashes and control
// characters escaped; no surrounding quotes).
std::string JsonStringContent(const std::string &text);

// `text` with every `from` replaced by `to` (`from` not empty).
std::string ReplaceAll(const std::string &text, const std::string &from, const std::string &to);

#endif  // WEXL_TRUST_INSTALL_FILES_H
