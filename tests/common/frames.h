// Helpers for tests that talk to the launcher as the browser extension
// does: native-messaging frames, JSON "message" bodies, base64 commands
// built from key/value pairs, and a run of the real binary in a test home.
#ifndef WEXL_TESTS_COMMON_FRAMES_H
#define WEXL_TESTS_COMMON_FRAMES_H

#include "common/home.h"
#include "common/process.h"

#include <stdint.h>

#include <string>
#include <utility>
#include <vector>

namespace wexltest {

// 4-byte length in the machine's byte order, then the body.
std::string Frame(const std::string &body);
// A frame announcing `length` bytes followed by `body` (which may be
// shorter or longer).
std::string FrameWithLength(uint32_t length, const std::string &body);
// The frame of {"message": "<text>"} as a browser would send it.
std::string MessageFrame(const std::string &text);

// Splits everything the launcher wrote to standard output into frame
// bodies. `ok` is false when the bytes do not end exactly at a frame end.
std::vector<std::string> ParseFrames(const std::string &out, bool *ok);

typedef std::vector<std::pair<std::string, std::string>> KeyValues;
// The decoded command text: -Key "value" pairs separated by one space.
std::string CommandText(const KeyValues &pairs);
std::string Base64(const std::string &bytes);
// Base64 of CommandText(pairs).
std::string EncodeCommand(const KeyValues &pairs);

// A command of `action` for `appId` whose launch page is `launchPath`, to
// the gateway at `host` ("address:port") presenting the certificate whose
// MD5 is `certMd5`; session tokens "DSID=secret0123456789", a Firefox user
// agent, locale en-US, server version 9.1.4 (With changes any of them).
KeyValues GatewayCommand(const std::string &action, const std::string &appId,
                         const std::string &launchPath, const std::string &host,
                         const std::string &certMd5);
// `pairs` with the value of `key` replaced (added at the end when absent).
KeyValues With(KeyValues pairs, const std::string &key, const std::string &value);

// A complete Start command with every parameter valid. `host` is the
// gateway (use a loopback address with a port nothing listens on).
KeyValues ValidStartCommand(const std::string &host);

struct LauncherRun {
    ProcessResult process;
    std::string log;                 // wexl.log of the test home
    std::vector<std::string> lines;  // its lines
    // Lines that contain `text`.
    int Count(const std::string &text) const;
    bool Has(const std::string &text) const { return Count(text) > 0; }
    // Index of the first line containing `text`, or -1.
    int IndexOf(const std::string &text) const;
};

// Runs the launcher in `home` (also its working directory) with `input`
// on standard input and without a display, unless `env` sets one. The child
// is killed after `timeoutMs`; with sigtermAfterMs > 0 it is sent SIGTERM
// that long after its start.
LauncherRun RunLauncher(const TestHome &home, const std::string &input,
                        const std::vector<std::string> &env = {},
                        const std::vector<std::string> &extraArgs = {}, int timeoutMs = 20000,
                        int sigtermAfterMs = 0);
// The same with another copy of the launcher (e.g. an installation missing
// one of its modules).
LauncherRun RunLauncherAt(const std::string &binary, const TestHome &home, const std::string &input,
                          const std::vector<std::string> &env = {},
                          const std::vector<std::string> &extraArgs = {}, int timeoutMs = 20000,
                          int sigtermAfterMs = 0);

}  // namespace wexltest

#endif
