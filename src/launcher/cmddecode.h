// The steps a command text goes through before validation: the marker
// texts of the self-upgrade (launcher/hello.h), the base64 compliance check,
// base64 decoding and the split into key and value tokens; plus the helpers
// that keep the session cookie (the ServerTokens value) out of every log
// line.
//
// Contract: all functions take NUL-terminated texts owned by the caller and
// keep no state. Nothing here fails except the compliance check: bad input
// yields fewer or odd tokens that the validators then reject.
#ifndef WEXL_LAUNCHER_CMDDECODE_H
#define WEXL_LAUNCHER_CMDDECODE_H

#include "launcher/hello.h"
#include "support/str.h"

#include <string>
#include <vector>

class CmdLine;

// Length a multiple of 4 and only letters, digits, "/", "+" and "=";
// each failure logs its reason. An empty text is compliant.
bool CheckBase64Compliant(const QXStr &text);

// Base64 decoding of the command text into a new string of exactly the
// decoded byte count (0 when the decoder reports none).
QXStr DecodeCommandLine(const char *text);

// One token of a decoded command, as the split finds it.
struct CommandToken {
    std::string text;
    int start = 0;        // offset in the decoded command
    int end = 0;          // one past the last byte
    bool secret = false;  // part of the ServerTokens value: never logged
};

// Splits a decoded command (up to its first NUL) into its tokens: a new
// token begins where a space is followed by a double quote or a hyphen.
// Tokens after a key that names ServerTokens, up to the next known key,
// are marked secret.
std::vector<CommandToken> ScanCommandTokens(const char *decoded);

// The decoded command with every secret token replaced by "xxxx".
std::string RedactDecodedCommand(const char *decoded);

// Hands the tokens of a decoded command to `cmd` (keys at even positions,
// values at odd ones); stops at an even-position token without a hyphen.
// Always true. Logs with `module`.
bool SplitCommandTokensInto(const char *decoded, CmdLine *cmd, const char *module);

#endif  // WEXL_LAUNCHER_CMDDECODE_H
