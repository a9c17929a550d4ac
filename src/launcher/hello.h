// The texts of the extension channel that name no command (the hello and
// the self-upgrade markers), what a log line may show of a received text,
// and the answer to the hello. These are all a hello needs, so they live
// apart from the command stages.
//
// Contract: functions take NUL-terminated texts owned by the caller (null
// is accepted) and keep no state.
#ifndef WEXL_LAUNCHER_HELLO_H
#define WEXL_LAUNCHER_HELLO_H

#include <string>

// Texts of the extension channel that name no command.
extern const char kHelloFromExtension[];       // "WEBPAGE_HELLO_WEXL"
extern const char kConnectAfterUpgradeText[];  // "WEXLConnectAfterUpgrade"
extern const char kInstallFinishedText[];      // "WEXLInstallFinished"

// True when the text, trimmed, equals the marker ignoring case.
bool IsConnectAfterUpgradeMarker(const char *text);
bool IsInstallFinishedMarker(const char *text);

// What a log line may show of a received or command text: the text itself
// when it is the hello or one of the marker texts, otherwise only its length
// ("[N characters]"), because a command carries the session cookie.
std::string LogSafeMessageText(const char *text);

// True when `text` is exactly the hello; it has then been answered with
// one "WEXL_HELLO_WEBPAGE" frame. Logs as the launcher object's hello
// operation does.
bool AnswerExtensionHello(const char *text);

#endif  // WEXL_LAUNCHER_HELLO_H
