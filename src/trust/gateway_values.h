// The command values and proxy setting that every gateway connection of the
// launcher needs.
#ifndef WEXL_TRUST_GATEWAY_VALUES_H
#define WEXL_TRUST_GATEWAY_VALUES_H

#include "support/str.h"

class AppLauncher;
class CmdLine;

// Reads, in order, the host, certificate digest, server tokens, action,
// launch-parameters URL, application id and user agent; the first absent
// one is logged and answers false. Fills host, digest and user agent.
bool ReadGatewayValues(CmdLine *cmd, QXStr &host, QXStr &digest, QXStr &userAgent);

// When the launcher has a proxy server name, logs "Using proxy. Proxy server
// = %s, proxy port = %d" under `module` and hands the proxy, with an empty
// user and password, to the launcher's gateway client. Nothing otherwise.
void ApplyLauncherProxy(AppLauncher &launcher, const char *module);

#endif  // WEXL_TRUST_GATEWAY_VALUES_H
