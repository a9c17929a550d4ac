// Launch page operations of the gateway client: the two page fetches with
// their redirects and cookies, the APPLET tag and PARAM scanner, the stores
// for what it finds, and the plain connection test.
#include "gwclient/applet_scanner.h"
#include "gwclient/qxclient.h"
#include "support/log.h"
#include "support/redact.h"

#include <stdlib.h>
#include <string.h>
#include <strings.h>

namespace {

const char kModule[] = "qxclient";
const int kMaxPageRequests = 5;
const int kLocationBufferSize = 1024;
// Each archive entry costs one request to the gateway: a page may name at
// most this many.
const int kMaxArchiveEntries = 256;

char *HeapCopy(const QXStr &s) {
    char *copy = static_cast<char *>(malloc(s.length() + 1));
    if (copy) memcpy(copy, s.c_str(), s.length() + 1);
    return copy;
}

// The earlier of two texts at or after a position, for positions that only
// grow: each text is searched again only once the scan has passed its last
// hit, so a page is read once per text however many times it is asked.
class EarlierOf {
public:
    EarlierOf(const QXStr &text, const char *a, const char *b) : m_text(text), m_a(a), m_b(b) {}
    int from(int pos) {
        if (m_pa != -1 && m_pa < pos) m_pa = m_text.find(m_a, pos);
        if (m_pb != -1 && m_pb < pos) m_pb = m_text.find(m_b, pos);
        if (m_pa < 0) return m_pb;
        if (m_pb < 0) return m_pa;
        return m_pa < m_pb ? m_pa : m_pb;
    }

private:
    const QXStr &m_text;
    const char *m_a;
    const char *m_b;
    int m_pa = -2;  // -2: not searched yet; -1: absent from here on
    int m_pb = -2;
};

bool EndsWithSlash(const QXStr &s) {
    return s.length() > 0 && s.charAt(s.length() - 1) == '/';
}

void CutAt(QXStr &s, const char *marker) {
    int at = s.find(marker);
    if (at >= 0) s.erase(at, s.length() - at);
}

}  // namespace

// ---------------------------------------------------------------- scanner

void readNameBackward(const char *text, int pos, int lower, QXStr &out) {
    out.clear();
    QXStr reversed;
    for (int i = pos; i > lower && i >= 0; --i) {
        char c = text[i];
        if (c == ' ') {
            if (reversed.isEmpty()) continue;
            break;
        }
        if (!reversed.appendChar(c)) return;
    }
    for (int i = reversed.length() - 1; i >= 0; --i) {
        if (!out.appendChar(reversed.charAt(i))) {
            out.clear();
            return;
        }
    }
}

int readAttributeValue(const char *text, int pos, int upper, QXStr &out) {
    out.clear();
    if (upper >= 0 && pos >= upper) return pos;
    bool started = false, quoted = false, held = true;
    int i = pos;
    for (; (upper < 0 || i < upper) && text[i] != '\0'; ++i) {
        char c = text[i];
        if (c == '"') {
            if (started) break;
            started = quoted = true;
            continue;
        }
        if (c == ' ') {
            if (!started) continue;
            if (!quoted) break;
            held = held && out.appendChar(c);
            continue;
        }
        if (c == '>') {
            if (started && !quoted) break;
            continue;
        }
        started = true;
        held = held && out.appendChar(c);
    }
    if (!held) out.clear();
    return i;
}

int replaceAll(QXStr &text, const char *oldText, const char *newText) {
    int oldLen = (int)strlen(oldText), newLen = (int)strlen(newText);
    if (oldLen == 0) return 0;
    int count = 0;
    if (newLen == oldLen && memcmp(oldText, newText, oldLen) == 0) {
        for (int at = text.find(oldText, 0); at >= 0; at = text.find(oldText, at + oldLen)) ++count;
        return count;
    }
    if (newLen > oldLen) return 0;
    // In place, in one pass: the text is buf[0, w) + buf[r, n). A
    // replacement puts the new text back in front of the unread rest, so the
    // next search starts at the replacement itself, as the rule asks (a run
    // of backslashes collapses to one), without moving the tail each time.
    char *buf = text.data();
    if (!buf) return 0;
    int n = text.length(), w = 0, r = 0;
    while (r < n) {
        if (n - r >= oldLen && buf[r] == oldText[0] && memcmp(buf + r, oldText, oldLen) == 0) {
            r += oldLen - newLen;
            memcpy(buf + r, newText, newLen);
            ++count;
            // A new text as long as the old one starts no match at its own
            // place (unless equal, where the search would never end): move
            // on by one character; a shorter one is searched again.
            if (newLen == oldLen) buf[w++] = buf[r++];
            continue;
        }
        buf[w++] = buf[r++];
    }
    text.setLength(w);
    return count;
}

void trimParameter1(QXStr &value) {
    QXLOG(kModule, QXLOG_INFO, "Total length = %d .Parameter1 Actual .value = %s", value.length(),
          value.c_str());
    int appAt = value.find("startapp");
    int dirAt = value.find("startdir");
    if (appAt < 0 && dirAt < 0) {
        QXLOG(kModule, QXLOG_DEBUG, "startapp not present");
        QXLOG(kModule, QXLOG_DEBUG, "startdir not present");
        QXLOG(kModule, QXLOG_DEBUG, "Parameter1 does not contain startdir startapp");
        return;
    }
    QXStr prefix, appPart, dirPart, rest;
    int restFrom = 0;
    // A part runs up to and including its ";", or to the end of the value.
    auto takePart = [&](int start, int searchFrom, QXStr &part) {
        int semi = value.findChar(';', searchFrom);
        int end = semi >= 0 ? semi + 1 : value.length();
        value.substr(start, end - start, part);
        restFrom = end;
    };
    if (appAt >= 0) {
        value.substr(0, appAt, prefix);
        takePart(appAt, appAt, appPart);
        replaceAll(appPart, "\\\\", "\\");
        QXLOG(kModule, QXLOG_INFO, "After trimming strstartApp = %s", appPart.c_str());
    } else {
        QXLOG(kModule, QXLOG_DEBUG, "startapp not present");
    }
    if (dirAt >= 0) {
        if (appAt < 0) value.substr(0, dirAt, prefix);
        takePart(dirAt, dirAt + 1, dirPart);
        replaceAll(dirPart, "\\\\", "\\");
        QXLOG(kModule, QXLOG_INFO, "After trimming strstartDir = %s", dirPart.c_str());
    } else {
        QXLOG(kModule, QXLOG_DEBUG, "startdir not present");
    }
    value.substr(restFrom, value.length() - restFrom, rest);
    QXStr result(prefix);
    if (!result.append(appPart) || !result.append(dirPart) || !result.append(rest) ||
        !value.assign(result))
        return;
    QXLOG(kModule, QXLOG_INFO, "Trimmed Parameter1 = %s ", value.c_str());
}

// ---------------------------------------------------------------- stores

bool QXClient::setAppletCode(QXStr &className) {
    int len = className.length();
    const char *tail = className.c_str() + len - 6;
    if (len >= 6 && (strcmp(tail, ".class") == 0 || strcmp(tail, ".CLASS") == 0)) {
        className.erase(len - 6, 6);
    } else {
        QXLOG(kModule, QXLOG_ERROR, "Applet class name did not contain \".class\".");
    }
    return appletCode.assign(className);
}

bool QXClient::addNewAppletParamValue(const QXStr &name, const QXStr &value) {
    if (name.isEmpty()) {
        QXLOG(kModule, QXLOG_ERROR, "addNewAppletParamValue tried to add an empty parameter.");
        return true;
    }
    char *copy = HeapCopy(value);
    if (!copy) return false;
    QXHash::Entry *e = appletParams.findEntry(name.c_str());
    if (e) {
        QXLOG(kModule, QXLOG_INFO, "%s param value  \"%s\" is overwritten by \"%s\" .",
              name.c_str(), static_cast<const char *>(e->value), value.c_str());
        free(e->value);
        e->value = copy;
        return true;
    }
    if (appletParams.add(name.c_str(), copy)) return true;
    free(copy);
    return false;
}

bool QXClient::addNewAppletTag(const QXStr &name, const QXStr &value) {
    if (name.isEmpty()) {
        QXLOG(kModule, QXLOG_ERROR, "addNewAppletTag tried to add an empty parameter.");
        return true;
    }
    bool stored = true;
    if (strcasecmp(name.c_str(), "archive") == 0) {
        stored = appletArchive.assign(value);
    } else if (strcasecmp(name.c_str(), "code") == 0) {
        QXStr code(value.c_str());
        stored = setAppletCode(code);
    } else if (strcasecmp(name.c_str(), "codebase") == 0) {
        RememberMarkedValues(value.c_str());
        stored = setCodeBase(value);
    }
    return addNewAppletParamValue(name, value) && stored;
}

// The codebase as a path below the applets directory and as the URL the
// archives are fetched from (session values added when the page left them
// out). False when memory runs out.
bool QXClient::setCodeBase(const QXStr &value) {
    if (!codebaseUrl.assign(value) || !codebasePath.assign(value)) return false;
    CutAt(codebasePath, ",+");
    CutAt(codebasePath, ",QXID=");
    if (!EndsWithSlash(codebasePath) && !codebasePath.appendChar('/')) return false;
    if (codebasePath.charAt(0) != '/' && !codebasePath.insert(0, "/", 1)) return false;
    CutAt(codebaseUrl, ",+");
    if (codebaseUrl.find(",QXID=") < 0 &&
        !(codebaseUrl.append(",QXID=") && codebaseUrl.append(qxidValue) &&
          codebaseUrl.append(",QXDID=") && codebaseUrl.append(qxdidValue) &&
          codebaseUrl.append("+/")))
        return false;
    return EndsWithSlash(codebaseUrl) || codebaseUrl.appendChar('/');
}

int QXClient::parseAppletTags(const QXStr &page, QXHash **result) {
    if (!result) {
        QXLOG(kModule, QXLOG_ERROR, "Invalid parameter");
        return QXCLIENT_E_PARAMETER;
    }
    // A page script writes the tag piecewise: prefer that form wherever it is.
    int appletStart = EarlierOf(page, "'<' + 'applet", "'<' + 'APPLET").from(0);
    if (appletStart < 0) {
        QXLOG(kModule, QXLOG_INFO, "appletExtendedTagStartHeader1 \"%s\" not found",
              "'<' + 'applet");
        appletStart = EarlierOf(page, "<applet", "<APPLET").from(0);
        if (appletStart < 0) {
            QXLOG(kModule, QXLOG_ERROR, "appletTagStartHeader \"%s\" not found", "<applet");
            return QXCLIENT_E_UNEXPECTED;
        }
    }
    int paramStart = EarlierOf(page, "param name", "PARAM NAME").from(appletStart);
    if (paramStart < 0) {
        QXLOG(kModule, QXLOG_ERROR, "appletParamString \"%s\" not found", "param name");
        return QXCLIENT_E_UNEXPECTED;
    }
    const char *text = page.c_str();
    QXStr name, value;
    bool stored = true;

    QXLOG(kModule, QXLOG_DEBUG, "Starting parsing of applet tags");
    // A name is read back from its "=" no further than where the previous
    // value stopped: a name never takes in an earlier attribute, and the
    // tag is read once however its attributes are packed.
    int nameFloor = appletStart;
    for (int from = appletStart;;) {
        int eq = page.findChar('=', from);
        if (eq < 0 || eq > paramStart) break;
        readNameBackward(text, eq - 1, nameFloor, name);
        from = readAttributeValue(text, eq + 1, paramStart, value);
        stored = addNewAppletTag(name, value) && stored;
        if (from <= eq) from = eq + 1;
        nameFloor = from;
    }
    QXLOG(kModule, QXLOG_DEBUG, "End parsing of applet tags");

    QXLOG(kModule, QXLOG_DEBUG, "Starting parsing of applet parameters");
    EarlierOf paramAt(page, "param name", "PARAM NAME");
    EarlierOf valueOf(page, "value", "VALUE");
    for (int from = appletStart;;) {
        int at = paramAt.from(from);
        if (at < 0) break;
        int eq = page.findChar('=', at);
        if (eq < 0) break;
        readAttributeValue(text, eq + 1, -1, name);
        int valueAt = valueOf.from(eq);
        if (valueAt < 0) {
            QXLOG(kModule, QXLOG_ERROR,
                  "Parsing of applet parameters ended abruptly without value.");
            break;
        }
        int eq2 = page.findChar('=', valueAt);
        if (eq2 < 0) {
            QXLOG(kModule, QXLOG_ERROR, "Parsing of applet parameters ended abruptly without '='.");
            break;
        }
        readAttributeValue(text, eq2 + 1, -1, value);
        stored = addNewAppletParamValue(name, value) && stored;
        from = eq2;
    }
    QXLOG(kModule, QXLOG_DEBUG, "End parsing of applet parameters");
    return stored ? 0 : QXCLIENT_E_OUTOFMEMORY;
}

// ---------------------------------------------------------------- fetches

namespace {

void FreeParams(QXHash &table) {
    for (QXHash::Entry *e = table.first(); e; e = table.next(e)) free(e->value);
    table.clear();
}

}  // namespace

// Common first half of both page fetches: connect, follow up to four
// redirects keeping the cookies current, and insist on a final 200.
// Answers 0, or the result the caller must return. `target` receives the
// last request target.
static int FetchLaunchPage(QXClient &client, const QXStr &launchPath, QXHash **table,
                           QXStr &target) {
    if (!table) {
        QXLOG(kModule, QXLOG_ERROR, "Invalid parameter");
        return QXCLIENT_E_PARAMETER;
    }
    int rc = client.prepareInetAndOpen(true);
    if (rc != 0) {
        QXLOG(kModule, QXLOG_ERROR, "unable to open URL: (%s) with error %d",
              client.serverURL->text().c_str(), rc);
        return QXCLIENT_E_CONNECTION;
    }
    FreeParams(client.appletParams);
    *table = nullptr;
    bool held = target.assign(launchPath);
    QXStr shown;  // the target as logged, session values masked
    int code = 0;
    int error = 0;
    for (int request = 0; held && request < kMaxPageRequests; ++request) {
        error = client.m_inet.httpSendRequest("GET", target.c_str(), "1.0");
        if (error != 0) {
            QXLOG(kModule, QXLOG_ERROR, "an error %d occurred sending request to:%s", error,
                  RedactSessionValues(target.c_str(), shown));
            break;
        }
        error = client.m_inet.httpGetResponseCode(&code);
        if (error != 0) {
            QXLOG(kModule, QXLOG_ERROR, "an error %d occurred reading HTTP responsecode: %s", error,
                  RedactSessionValues(target.c_str(), shown));
            break;
        }
        if (code == 302) {
            char location[kLocationBufferSize];
            memset(location, 0, sizeof location);
            if (client.m_inet.httpGetResponseHeader("Location", location, sizeof location) != 0)
                location[0] = '\0';
            held = target.assign(location);
        }
        QXStr cookies;
        client.m_inet.getCookies(nullptr, cookies, false);
        held = client.cookieText.assign(cookies) && held;
        if (code != 302) break;
    }
    if (!held) {
        client.m_inet.close();
        QXLOG(kModule, QXLOG_ERROR, "No memory for the launch page target");
        return QXCLIENT_E_OUTOFMEMORY;
    }
    if (error != 0 || code != 200) {
        client.m_inet.close();
        QXLOG(kModule, QXLOG_ERROR, "an error %d occurred while contacting server.resp code = %d",
              error, code);
        return QXCLIENT_E_CONNECTION;
    }
    return 0;
}

// Reads the page body into responseBody. The connection stays open for the
// downloads that follow, unless the read failed.
static bool ReadPageBody(QXClient &client, const QXStr &target) {
    int err = client.m_inet.httpRecvResponse(client.responseBody);
    if (err != 0) {
        client.m_inet.close();
        QXStr shown;
        QXLOG(kModule, QXLOG_ERROR, "an error %d occurred while reading response to: %s", err,
              RedactSessionValues(target.c_str(), shown));
        return false;
    }
    return true;
}

int QXClient::queryJavaAppletParams(const QXStr &, const QXStr &launchPath, const QXStr &,
                                    QXHash **table) {
    QXStr target, shown;
    int rc = FetchLaunchPage(*this, launchPath, table, target);
    if (rc != 0) return rc;
    if (!pageCookies.assign(cookieText)) {
        m_inet.close();
        return QXCLIENT_E_OUTOFMEMORY;
    }

    int qxid = cookieText.find("QXID=");
    int qxidEnd = qxid >= 0 ? cookieText.findChar(';', qxid) : -1;
    if (qxid >= 0 && qxidEnd >= 0) {
        cookieText.substr(qxid + 5, qxidEnd - qxid - 5, qxidValue);
    } else {
        QXLOG(kModule, QXLOG_ERROR, "QXID cookie could not be parsed while readingresponse to: %s",
              RedactSessionValues(target.c_str(), shown));
    }
    int qxdid = cookieText.find("QXDID=");
    if (qxdid >= 0) {
        int end = cookieText.findChar(';', qxdid);
        if (end < 0) end = cookieText.length();
        cookieText.substr(qxdid + 6, end - qxdid - 6, qxdidValue);
    } else {
        QXLOG(kModule, QXLOG_INFO, "QXDID cookie could not be parsed while readingresponse to: %s",
              RedactSessionValues(target.c_str(), shown));
    }

    if (!ReadPageBody(*this, target)) return QXCLIENT_E_CONNECTION;
    QXHash *parsed = nullptr;
    if (parseAppletTags(responseBody, &parsed) != 0) {
        QXLOG(kModule, QXLOG_ERROR,
              "An error occurred while parsing applet parameters inresponse to: %s",
              RedactSessionValues(target.c_str(), shown));
        return QXCLIENT_NO_APPLET;
    }
    int entries = 1;
    for (const char *p = appletArchive.c_str(); *p; ++p) entries += *p == ',';
    if (entries > kMaxArchiveEntries) {
        QXLOG(kModule, QXLOG_ERROR, "Applet archive names %d entries, more than %d: not launched",
              entries, kMaxArchiveEntries);
        return QXCLIENT_NO_APPLET;
    }
    *table = &appletParams;
    return 0;
}

int QXClient::queryAppParams(const QXStr &, const QXStr &launchPath, const QXStr &host,
                             QXHash **table) {
    QXStr target;
    int rc = FetchLaunchPage(*this, launchPath, table, target);
    if (rc != 0) return rc;
    if (!ReadPageBody(*this, target)) return QXCLIENT_E_CONNECTION;
    return readAppParamsPage(*this, host, target, table);
}

int readAppParamsPage(QXClient &client, const QXStr &host, const QXStr &target, QXHash **table) {
    int count = replaceAll(client.responseBody, "PARAM NAME=", "param name=");
    QXLOG(kModule, QXLOG_DEBUG, "Number of params received = %d", count);
    if (count == 0) {
        QXLOG(kModule, QXLOG_ERROR, "No params received. resp = %s", client.responseBody.c_str());
        return QXCLIENT_E_CONNECTION;
    }
    replaceAll(client.responseBody, "value=", "VALUE=");

    QXStr hostUrl("https://");
    QXStr url;
    if (!hostUrl.append(host) || !url.assign(hostUrl) || !url.append(target))
        return QXCLIENT_E_OUTOFMEMORY;
    auto setParam = [&client](const char *name, const QXStr &value) {
        char *copy = HeapCopy(value);
        if (copy) free(client.appletParams.set(name, copy));
    };
    setParam("host", hostUrl);
    setParam("Url", url);
    setParam("Cookies", client.cookieText);

    const QXStr &body = client.responseBody;
    QXStr name, value;
    for (int from = 0;;) {
        int at = body.find("<param name=\"", from);
        if (at < 0) break;
        int nameStart = at + 13;
        int nameEnd = body.findChar('"', nameStart);
        if (nameEnd < 0) break;
        int valueAt = body.find("VALUE=\"", nameEnd + 1);
        if (valueAt < 0) break;
        int valueStart = valueAt + 7;
        int valueEnd = body.findChar('"', valueStart);
        if (valueEnd < 0) break;
        body.substr(nameStart, nameEnd - nameStart, name);
        body.substr(valueStart, valueEnd - valueStart, value);
        from = valueEnd;
        if (name.equals("Parameter1") &&
            (value.find("startapp") >= 0 || value.find("startdir") >= 0))
            trimParameter1(value);
        if (strcasecmp(name.c_str(), "locale") == 0) {
            if (!value.assign(client.locale)) return QXCLIENT_E_OUTOFMEMORY;
            QXLOG(kModule, QXLOG_DEBUG, "New name=%s value=%s", name.c_str(), value.c_str());
        }
        setParam(name.c_str(), value);
        QXLOG(kModule, QXLOG_DEBUG, "name = %s value = %s ", name.c_str(), value.c_str());
    }
    *table = &client.appletParams;
    return 0;
}

int QXClient::testServerConnection() {
    int rc = prepareInetAndOpen(false);
    if (rc != 0) {
        QXLOG(kModule, QXLOG_ERROR, "unable to open URL: (%s) with error %d",
              serverURL->text().c_str(), rc);
        m_inet.close();
        return QXCLIENT_E_CONNECTION;
    }
    // The connection whose certificate was just accepted stays open: it
    // carries the launch page and the downloads that follow.
    return 0;
}
