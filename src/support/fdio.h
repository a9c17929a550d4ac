// Whole writes to file descriptors, for the files the launcher writes
// (downloads, the saved command, installed files), and the bounded read of
// the small local files it trusts (version file, signer certificate, saved
// command).
#ifndef WEXL_SUPPORT_FDIO_H
#define WEXL_SUPPORT_FDIO_H

#include <stddef.h>

#include <string>

// Writes all `n` bytes of `data` to `fd`, going on after short writes and
// interruptions. False (errno set by write) when a write fails or writes
// nothing; part of the data may then have been written.
bool WriteAll(int fd, const void *data, size_t n);

// True when `path` names a regular file. The caller says whether a symbolic
// link counts as the file it points at (`followLinks` true: stat) or is
// never a regular file (false: lstat). `size`, when given, receives the
// file's size on success.
bool IsRegularFile(const char *path, bool followLinks, long long *size = nullptr);

// Reads the regular file `path` of at most `maxBytes` bytes into `out`.
// Opened non-blocking and checked with fstat before any read, so a FIFO or
// device never blocks the caller; with `followLinks` false a symbolic link
// is refused. False (out empty, errno set) when the file is missing, not
// regular, larger than `maxBytes` or unreadable.
bool ReadRegularFile(const std::string &path, size_t maxBytes, std::string &out,
                     bool followLinks = true);

#endif  // WEXL_SUPPORT_FDIO_H
