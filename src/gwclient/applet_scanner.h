// Scanner helpers for the applet launch page: attribute names read backwards
// from "=", attribute values read forwards, and the Parameter1 clean-up.
// All positions are byte offsets into a NUL-terminated text; they never
// reach past its end.
#ifndef WEXL_GWCLIENT_APPLET_SCANNER_H
#define WEXL_GWCLIENT_APPLET_SCANNER_H

#include "support/str.h"

// Collects the name that ends at `pos`, reading backwards while above
// `lower` (text[lower] itself is never taken). Empty when pos <= lower, or
// when memory runs out.
void readNameBackward(const char *text, int pos, int lower, QXStr &out);

// Collects the value that starts at `pos`, up to `upper` (exclusive; -1 for
// no bound) or the end of the text. Answers the position where it stopped;
// `out` is empty when memory runs out.
int readAttributeValue(const char *text, int pos, int upper, QXStr &out);

// Replaces occurrences of `oldText` one at a time, each search starting where
// the last replacement was made; answers the count. The text is rewritten in
// place, so `newText` may be no longer than `oldText`: a longer one changes
// nothing and answers 0.
int replaceAll(QXStr &text, const char *oldText, const char *newText);

// Collapses runs of backslashes in the startapp and startdir parts of a
// Parameter1 value. A part without a ";" after it runs to the end. When
// memory runs out the value is left as it was.
void trimParameter1(QXStr &value);

class QXClient;

// The page part of queryAppParams, once the launch page is in the client's
// responseBody and `target` is the last request target: the PARAM pairs
// (Parameter1 cleaned up, locale from the client) plus host, Url and
// Cookies go into the client's appletParams, and `table` then points at
// it. QXCLIENT_E_CONNECTION when the page holds no PARAM, else 0.
int readAppParamsPage(QXClient &client, const QXStr &host, const QXStr &target, QXHash **table);

#endif  // WEXL_GWCLIENT_APPLET_SCANNER_H
