// Whole writes to file descriptors, for the files the launcher writes
// (downloads, the saved command, installed files).
#ifndef WEXL_SUPPORT_FDIO_H
#define WEXL_SUPPORT_FDIO_H

#include <stddef.h>

// Writes all `n` bytes of `data` to `fd`, going on after short writes and
// interruptions. False (errno set by write) when a write fails or writes
// nothing; part of the data may then have been written.
bool WriteAll(int fd, const void *data, size_t n);

#endif  // WEXL_SUPPORT_FDIO_H
