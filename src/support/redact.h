// Keeps the gateway's session cookie values out of the log. A code base URL
// carries the QXID and QXDID values in its path (",QXID=<value>,QXDID=
// <value>+/"), so every logged request target goes through here first.
#ifndef WEXL_SUPPORT_REDACT_H
#define WEXL_SUPPORT_REDACT_H

#include "support/str.h"

// Copies `text` (null counts as empty) into `out` with the value after every
// "QXID=" and "QXDID=" replaced by "xxxx". A value ends at ",", "+", ";",
// "&", "/", a blank or the end of the text. Answers out.c_str().
const char *RedactSessionValues(const char *text, QXStr &out);

#endif  // WEXL_SUPPORT_REDACT_H
