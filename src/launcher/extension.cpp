// Frames to and from the browser extension.
#include "launcher/extension.h"

#include "support/fdio.h"
#include "support/log.h"

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

const char kHelloToExtension[] = "WEXL_HELLO_WEBPAGE";
const char kUpgradeStartedMessage[] = "WEXL_UPGRADE_STARTED";
const char kUpgradeFinishedMessage[] = "WEXL_UPGRADE_FINISHED";
const char kUpgradeFailedMessage[] = "WEXL_UPGRADE_FAILED";
const char kReplayRequestMessage[] = "REPLAY_REQUEST_TO_EXTENSION";

namespace {

const char *const kModule = "Wexl::ExtensionUtils";

// Until ExtensionChannelInit runs, frames go to descriptor 1 itself.
int g_outputFd = 1;
bool g_inputEnded = false;
// Standard error was the channel itself (a host started with 2>&1).
bool g_errorIsChannel = false;
// The value of the message the process acts on (one per process); volatile
// so that the store, which nothing reads, is kept.
json_t *volatile g_receivedValue = nullptr;

// Reads up to `count` bytes, retrying short reads as fread does; answers
// the number read. Marks the end of input when fewer arrive.
size_t ReadFully(void *buffer, size_t count) {
    size_t done = 0;
    while (done < count) {
        ssize_t n = read(0, static_cast<char *>(buffer) + done, count - done);
        if (n > 0) {
            done += (size_t)n;
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            g_inputEnded = true;
            break;
        }
    }
    return done;
}

// Drops `count` bytes of input; false when the input ended first.
bool SkipInput(size_t count) {
    char sink[65536];
    while (count > 0) {
        size_t chunk = count < sizeof sink ? count : sizeof sink;
        size_t got = ReadFully(sink, chunk);
        if (got < chunk) return false;
        count -= got;
    }
    return true;
}

// The JSON library's error text ends with the offending token ("... near
// '<token>'"), which may be a piece of a command: keep only the reason.
std::string ErrorReason(const json_error_t &error) {
    std::string text = error.text;
    size_t near = text.find(" near ");
    if (near != std::string::npos) text.erase(near);
    return text;
}

}  // namespace

bool ExtensionChannelInit() {
    struct stat out, err;
    g_errorIsChannel = fstat(1, &out) == 0 && fstat(2, &err) == 0 && out.st_dev == err.st_dev &&
                       out.st_ino == err.st_ino;
    int fd = fcntl(1, F_DUPFD_CLOEXEC, 3);
    g_outputFd = fd;
    if (g_errorIsChannel) {
        // Nothing but the frames may reach the extension: descriptors 1 and
        // 2 lead nowhere until ExtensionSendOutputTo names a file.
        int null = open("/dev/null", O_WRONLY);
        if (null >= 0) {
            dup2(null, 1);
            dup2(null, 2);
            if (null > 2) close(null);
        }
    } else if (dup2(2, 1) < 0) {
        // (Even without a channel, descriptor 1 must not stay free for the
        // next open(), the log file, to take.)
        // Started without standard error: descriptor 1 would stay the
        // channel itself, so point it at nothing instead. A /dev/null that
        // lands on 2 stays there, so the log file does not take that slot.
        int null = open("/dev/null", O_WRONLY);
        if (null > 1) {
            dup2(null, 1);
            if (null > 2) close(null);
        }
    }
    return fd >= 0;
}

bool ExtensionSendOutputTo(const char *path) {
    if (!g_errorIsChannel || !path) return false;
    int fd = open(path, O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    bool ok = dup2(fd, 1) >= 0 && dup2(fd, 2) >= 0;
    close(fd);
    return ok;
}

bool ExtensionInputEnded() {
    return g_inputEnded;
}

json_t *ReadExtensionMessage() {
    uint32_t length = 0;
    size_t got = ReadFully(&length, sizeof length);
    QXLOG(kModule, QXLOG_DEBUG, "Read result = %d", (int)got);
    if (got < sizeof length) {
        QXLOG(kModule, QXLOG_ERROR, "fread error");
        return nullptr;
    }
    if (length == 0) return nullptr;
    if (length > kMaxExtensionFrameBytes) {
        QXLOG(kModule, QXLOG_ERROR, "Message length = %u exceeds the limit of %d bytes. Skipped",
              length, (int)kMaxExtensionFrameBytes);
        if (!SkipInput(length)) QXLOG(kModule, QXLOG_ERROR, "fread error");
        return nullptr;
    }
    QXLOG(kModule, QXLOG_DEBUG, "Message length = %d", (int)length);
    std::vector<char> body(length, 0);
    got = ReadFully(body.data(), length);
    if (got < length) {
        QXLOG(kModule, QXLOG_ERROR, "fread error");
        return nullptr;
    }
    // The body may carry a command with the session cookie: only its size
    // is logged.
    QXLOG(kModule, QXLOG_DEBUG, "Read result = %d, Message = [%d bytes]", (int)got, (int)length);
    json_error_t error;
    json_t *value = json_loadb(body.data(), length, 0, &error);
    if (value)
        QXLOG(kModule, QXLOG_DEBUG, "Message = [%d bytes]", (int)length);
    else
        QXLOG(kModule, QXLOG_ERROR, "Error = %s", ErrorReason(error).c_str());
    return value;
}

const char *GetExtensionMessageText() {
    json_t *value = ReadExtensionMessage();
    if (!value) return nullptr;
    json_t *message = json_is_object(value) ? json_object_get(value, "message") : nullptr;
    if (!message || !json_is_string(message)) {
        json_decref(value);
        return nullptr;
    }
    // Kept alive for the rest of the process, and reachable from here: the
    // text is handed around as a plain pointer.
    g_receivedValue = value;
    return json_string_value(message);
}

void WriteExtensionMessage(const char *body, size_t length) {
    if (length == 0) QXLOG(kModule, QXLOG_ERROR, "Message is empty");
    uint32_t prefix = (uint32_t)length;
    if (!WriteAll(g_outputFd, &prefix, sizeof prefix)) QXLOG(kModule, QXLOG_ERROR, "fwrite error");
    if (length > 0 && !WriteAll(g_outputFd, body, length))
        QXLOG(kModule, QXLOG_ERROR, "fwrite error");
}

void SendMessageToExtension(const char *name) {
    json_t *object = json_object();
    json_object_set_new(object, "message", json_string(name ? name : ""));
    char *text = json_dumps(object, 0);
    if (!text) {
        QXLOG(kModule, QXLOG_ERROR, "json_dumps error");
        json_decref(object);
        return;
    }
    WriteExtensionMessage(text, strlen(text));
    free(text);
    json_decref(object);
}
