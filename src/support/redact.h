// Keeps the gateway's session cookie values out of the log. A code base URL
// carries the QXID and QXDID values in its path (",QXID=<value>,QXDID=
// <value>+/"), so every logged request target goes through here first.
#ifndef WEXL_SUPPORT_REDACT_H
#define WEXL_SUPPORT_REDACT_H

#include "support/str.h"

// Copies `text` (null counts as empty) into `out` with every session value
// the log knows (QXLogAddSecret) replaced by "xxxx", and then the value
// after every "QXID=" and "QXDID=" too. Such a value ends at ",", "+", ";",
// "&", "/", a blank or the end of the text. Answers out.c_str(); `out` is
// empty when memory for the copy cannot be had.
const char *RedactSessionValues(const char *text, QXStr &out);

// Registers with the log every value of a cookie text ("a=1; b=2"), so
// that no later log line shows one of them.
void RememberCookieValues(const char *cookieText);

// Registers with the log the values that follow "QXID=", "QXDID=" and
// "DSID=" inside `text` (a code base, a page), each up to the ends above.
void RememberMarkedValues(const char *text);

#endif  // WEXL_SUPPORT_REDACT_H
