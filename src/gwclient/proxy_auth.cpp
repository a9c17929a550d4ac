// Proxy authentication step run when a proxy answers CONNECT with 407.
// No authentication scheme is implemented yet: the step declines, so the
// connection fails with the "proxy credentials needed" error kind.
#include "gwclient/proxy_auth.h"

bool handle_proxy_auth(QXHTTPConnection * /*connection*/, QXUtilMemPool * /*pool*/) {
    return false;
}
