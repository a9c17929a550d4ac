// The command values every gateway connection of the launcher needs.
#ifndef WEXL_TRUST_GATEWAY_VALUES_H
#define WEXL_TRUST_GATEWAY_VALUES_H

#include "support/str.h"

class CmdLine;

// Reads, in order, the host, certificate digest, server tokens, action,
// launch-parameters URL, application id and user agent; the first absent
// one is logged and answers false. Fills host, digest and user agent.
bool ReadGatewayValues(CmdLine *cmd, QXStr &host, QXStr &digest, QXStr &userAgent);

#endif  // WEXL_TRUST_GATEWAY_VALUES_H
