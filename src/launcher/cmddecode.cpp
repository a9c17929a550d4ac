// Base64 check, decoding and split of the command text.
#include "launcher/cmddecode.h"

#include "launcher/cmdline.h"
#include "support/log.h"

#include <string.h>
#include <strings.h>

namespace {

bool IsKnownKeyToken(const std::string &token, CmdLine &keys) {
    // A key is "-" followed by a name CmdLine knows, so a lone "-" is never a key.
    return token.size() > 1 && token[0] == '-' && keys.FindKeyId(token.c_str() + 1) != kKeyNone;
}

// Compares after trimming and ignoring letter case, so for example "- servertokens" still starts a
// secret run.
bool NamesServerTokens(const std::string &token) {
    if (token.empty() || token[0] != '-') return false;
    QXStr name(token.c_str() + 1);
    name.trim();
    return strcasecmp(name.c_str(), "ServerTokens") == 0;
}

}  // namespace

bool CheckBase64Compliant(const QXStr &text) {
    // The length is checked before any character. A 10-character text fails here.
    if (text.length() % 4 != 0) {
        QXLOG("Wexl::AppLauncher", QXLOG_ERROR,
              "Base64 encoded message should be multiple of 4 bytes");
        return false;
    }
    for (int i = 0; i < text.length(); ++i) {
        char c = text.c_str()[i];
        // '=' is accepted at any position, not only as trailing padding.
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                  c == '/' || c == '+' || c == '=';
        if (!ok) {
            QXLOG("Wexl::AppLauncher", QXLOG_ERROR, "Contains non-base64 character");
            return false;
        }
    }
    return true;
}

QXStr DecodeCommandLine(const char *text) {
    if (!text) text = "";
    int n = (int)strlen(text);
    // Four input characters decode to at most three bytes: 10 characters give (13/4)*3 = 9 bytes.
    int size = (n + 3) / 4 * 3;
    // One spare zero byte so the decoded bytes can be logged as text.
    std::vector<unsigned char> buffer(size + 1, 0);
    int count = 0;
    QXUtilBase64Decode(text, n, buffer.data(), size, &count);
    // A count outside 0..size counts as nothing decoded, which keeps buffer[count] inside the
    // buffer.
    if (count < 0 || count > size) count = 0;
    buffer[count] = 0;
    const char *decoded = reinterpret_cast<const char *>(buffer.data());
    QXLOG("Wexl::Utils", QXLOG_INFO, "decode commandline= %s   %d",
          RedactDecodedCommand(decoded).c_str(), count);
    return QXStr(decoded, count, nullptr);
}

std::vector<CommandToken> ScanCommandTokens(const char *decoded) {
    std::vector<CommandToken> tokens;
    if (!decoded) return tokens;
    // The appended space and quote close the last token; the quote itself
    // is left in the unfinished token and dropped.
    std::string ext = std::string(decoded) + " \"";
    // start is -1 between tokens. A token ends at a space followed by '"' or '-', so spaces
    // elsewhere stay inside it. Example: -a "x" -b gives the tokens -a, "x" and -b, and the
    // appended quote opens a token that is never closed.
    int start = -1;
    for (size_t i = 0; i < ext.size(); ++i) {
        char next = i + 1 < ext.size() ? ext[i + 1] : '\0';
        if (ext[i] == ' ' && (next == '"' || next == '-')) {
            if (start >= 0) {
                CommandToken t;
                t.start = start;
                t.end = (int)i;
                t.text = ext.substr(start, i - start);
                tokens.push_back(t);
            }
            start = -1;
        } else if (start < 0) {
            start = (int)i;
        }
    }
    CmdLine keys;
    bool inSecret = false;
    // Only the ServerTokens key starts a secret run, and any other key ends it. Values in between
    // are marked secret, while keys themselves never are.
    for (CommandToken &t : tokens) {
        if (IsKnownKeyToken(t.text, keys)) {
            inSecret = keys.FindKeyId(t.text.c_str() + 1) == kKeyServerTokens;
        } else if (NamesServerTokens(t.text)) {
            inSecret = true;
        } else {
            t.secret = inSecret;
        }
    }
    return tokens;
}

std::string RedactDecodedCommand(const char *decoded) {
    if (!decoded) return std::string();
    std::string text(decoded);
    std::vector<CommandToken> tokens = ScanCommandTokens(decoded);
    // Built front to back: replacing in place would move the rest of the
    // text once per secret token, which a command cut into many pieces
    // makes quadratic.
    std::string out;
    // Token offsets index the extended text, which only adds characters at its end, so they line
    // up with text. Each secret token becomes "xxxx".
    out.reserve(text.size());
    size_t copied = 0;
    for (const CommandToken &t : tokens) {
        if (!t.secret) continue;
        out.append(text, copied, t.start - copied);
        out.append("xxxx");
        copied = t.end;
    }
    out.append(text, copied, std::string::npos);
    return out;
}

bool SplitCommandTokensInto(const char *decoded, CmdLine *cmd, const char *module) {
    if (!decoded) decoded = "";
    QXLOG(module, QXLOG_INFO, "Decoded msg = %s", RedactDecodedCommand(decoded).c_str());
    std::vector<CommandToken> tokens = ScanCommandTokens(decoded);
    // Tokens alternate by position. An even index must be a key starting with '-', or the split
    // stops there. An odd token loses its first and last characters (the quotes): "abc" with
    // quotes becomes abc, and a one-character value becomes empty.
    for (size_t i = 0; i < tokens.size(); ++i) {
        const CommandToken &t = tokens[i];
        const char *shown = t.secret ? "xxxx" : nullptr;
        std::string value;
        bool isKey = i % 2 == 0;
        if (isKey) {
            if (t.text.empty() || t.text[0] != '-') break;
            QXLOG(module, QXLOG_ERROR, "bExpectKey = %s", shown ? shown : t.text.c_str());
            value = t.text.substr(1);
        } else {
            QXLOG(module, QXLOG_ERROR, "not bExpectKey = %s", shown ? shown : t.text.c_str());
            value = t.text.size() >= 2 ? t.text.substr(1, t.text.size() - 2) : std::string();
        }
        QXLOG(module, QXLOG_INFO, "command line = %s", shown ? shown : value.c_str());
        if (cmd) cmd->AddToken(value.c_str(), isKey);
    }
    // True even when the split stopped early at a token that was not a key.
    return true;
}
