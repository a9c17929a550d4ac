// The channel to the browser extension: frames of a 4-byte length in the
// machine's byte order followed by a JSON object with one string member
// "message", on standard input and (a private duplicate of) standard output.
//
// Contract: only the main thread uses the channel. The frames go to the
// descriptor kept by ExtensionChannelInit; descriptor 1 itself is pointed at
// standard error so that nothing else in the process can write into the
// channel. Read and write failures are logged, never fatal.
#ifndef WEXL_LAUNCHER_EXTENSION_H
#define WEXL_LAUNCHER_EXTENSION_H

#include <jansson.h>
#include <stddef.h>

// Names the launcher sends to the extension.
extern const char kHelloToExtension[];        // "WEXL_HELLO_WEBPAGE"
extern const char kUpgradeStartedMessage[];   // "WEXL_UPGRADE_STARTED"
extern const char kUpgradeFinishedMessage[];  // "WEXL_UPGRADE_FINISHED"
extern const char kUpgradeFailedMessage[];    // "WEXL_UPGRADE_FAILED"
extern const char kReplayRequestMessage[];    // "REPLAY_REQUEST_TO_EXTENSION"

// A frame that announces more than this is never allocated: its body is
// skipped and no message results.
enum { kMaxExtensionFrameBytes = 1024 * 1024 };

// Keeps a close-on-exec duplicate of descriptor 1 for the frames and points
// descriptor 1 at standard error (at /dev/null when the process was started
// without one). When standard error is the same file as standard output
// (st_dev and st_ino), both descriptors 1 and 2 go to /dev/null instead,
// until ExtensionSendOutputTo. Call once, first thing in the process.
// False when descriptor 1 could not be duplicated (frames then fail).
bool ExtensionChannelInit();

// Only when standard error was the channel: points descriptors 1 and 2 at
// the file `path` (appending), so that what the process and the Java
// applet print ends up there. False when it did nothing.
bool ExtensionSendOutputTo(const char *path);

// Parsed value of one frame from standard input, or null (short read, empty
// frame, oversized frame, JSON error). The caller owns the reference.
json_t *ReadExtensionMessage();

// The "message" string of the next frame, or null when there is no frame,
// no "message" member or it is not a string. The text lives as long as the
// process (its JSON value is kept on purpose).
const char *GetExtensionMessageText();

// True once a read met the end of standard input (or a read error): no
// further frame can come.
bool ExtensionInputEnded();

// Writes one frame: the length, then `length` bytes of `body`.
void WriteExtensionMessage(const char *body, size_t length);

// Writes the frame {"message": "<name>"} as the JSON library serialises it
// with its default settings.
void SendMessageToExtension(const char *name);

#endif  // WEXL_LAUNCHER_EXTENSION_H
