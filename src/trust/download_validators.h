// The validators (ETag, Last-Modified) kept beside a downloaded archive, so
// that the next download of it can ask the gateway whether it changed.
//
// The side file of "<dir>/<name>" is "<dir>/<name>.wexl-validators", a few
// text lines ("size N", "etag V", "last-modified V") bound to the archive's
// size when it was stored: an archive changed on disk since then is fetched
// whole. Files are read with a bound and never through a symbolic link; a
// side file that is too large, malformed or does not match the archive
// counts as absent.
#ifndef WEXL_TRUST_DOWNLOAD_VALIDATORS_H
#define WEXL_TRUST_DOWNLOAD_VALIDATORS_H

#include "gwclient/http_request.h"
#include "support/str.h"

// The side file's path for `archive`; false when memory for it cannot be had.
[[nodiscard]] bool ValidatorsPath(const QXStr &archive, QXStr &out);

// Fills `out` (replaced) with the validators stored for `archive`. False,
// with `out` empty, when the archive is not a regular file, the side file is
// absent, larger than 1 KiB, malformed, holds no well-formed validator or
// was stored for an archive of another size.
bool LoadValidators(const QXStr &archive, QXValidators &out);

// Stores `v` for `archive` as it is on disk now (written to a temporary file
// beside it, then renamed over the side file). Malformed validators are not
// stored; with none left the side file is removed. False when it could not be
// written (no side file is left then).
bool StoreValidators(const QXStr &archive, const QXValidators &v);

// Removes the side file of `archive`, if any.
void ForgetValidators(const QXStr &archive);

#endif  // WEXL_TRUST_DOWNLOAD_VALIDATORS_H
