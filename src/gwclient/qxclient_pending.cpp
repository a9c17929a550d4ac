// Launch page operations of the gateway client (page fetches, applet tag and
// parameter scanner, connection test). They are not built yet: each one logs
// that and fails, so that the launcher links and refuses cleanly.
#include "gwclient/qxclient.h"

#include "support/log.h"

namespace {
const char kModule[] = "qxclient";
}

int QXClient::queryAppParams(const QXStr &, const QXStr &, const QXStr &, QXHash **) {
    QXLOG(kModule, QXLOG_ERROR, "queryAppParams: launch page fetch is not built yet");
    return QXCLIENT_E_CONNECTION;
}

int QXClient::queryJavaAppletParams(const QXStr &, const QXStr &, const QXStr &, QXHash **) {
    QXLOG(kModule, QXLOG_ERROR, "queryJavaAppletParams: launch page fetch is not built yet");
    return QXCLIENT_E_CONNECTION;
}

int QXClient::parseAppletTags(const QXStr &, QXHash **) {
    QXLOG(kModule, QXLOG_ERROR, "parseAppletTags: applet page scanner is not built yet");
    return QXCLIENT_E_UNEXPECTED;
}

void QXClient::setAppletCode(QXStr &) {
    QXLOG(kModule, QXLOG_ERROR, "setAppletCode: applet page scanner is not built yet");
}

void QXClient::addNewAppletParamValue(const QXStr &, const QXStr &) {
    QXLOG(kModule, QXLOG_ERROR, "addNewAppletParamValue: applet page scanner is not built yet");
}

void QXClient::addNewAppletTag(const QXStr &, const QXStr &) {
    QXLOG(kModule, QXLOG_ERROR, "addNewAppletTag: applet page scanner is not built yet");
}

int QXClient::testServerConnection() {
    QXLOG(kModule, QXLOG_ERROR, "testServerConnection: connection test is not built yet");
    return QXCLIENT_E_CONNECTION;
}
