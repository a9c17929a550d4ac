// The command values and proxy setting that every gateway connection of the
// launcher needs.
#ifndef WEXL_LAUNCHER_GATEWAY_VALUES_H
#define WEXL_LAUNCHER_GATEWAY_VALUES_H

#include "support/str.h"

class AppLauncher;
class CmdLine;

// Reads, in order, the host, certificate digest, server tokens, action,
// launch-parameters URL, application id and user agent; the first absent
// one is logged and answers false. Fills host, digest and user agent.
bool ReadGatewayValues(CmdLine *cmd, QXStr &host, QXStr &digest, QXStr &userAgent);

// Points the launcher's gateway client at "https://" + host with the user
// agent, the cookie text the requests carry, the certificate mode and the
// expected certificate digest. When the launcher has a proxy server name,
// also logs "Using proxy. Proxy server = %s, proxy port = %d" under `module`
// and hands that proxy, with an empty user and password, to the client;
// otherwise the route comes from the environment (RouteClientToGateway).
void PointClientAtGateway(AppLauncher &launcher, const QXStr &host, const QXStr &userAgent,
                          const char *cookieText, int certificateMode, const QXStr &digest,
                          const char *module);

#endif  // WEXL_LAUNCHER_GATEWAY_VALUES_H
