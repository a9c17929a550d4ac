// Fuzz target: a command text through the base64 check, decoding, the
// split into the command line and the validator of its action; the same
// bytes are also split directly, as a decoded command.
#include "launcher/cmddecode.h"
#include "launcher/cmdline.h"
#include "launcher/paramvalidator.h"

#include <stddef.h>
#include <stdint.h>

#include <string>

namespace {

void SplitAndValidate(const char *decoded) {
    CmdLine cmd;
    SplitCommandTokensInto(decoded, &cmd, "fuzz");
    RedactDecodedCommand(decoded);
    QXStr action;
    cmd.GetAppAction(action);
    ParamValidator *validator = CreateValidator(&cmd, action);
    if (validator) {
        validator->Validate();
        delete validator;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string text(reinterpret_cast<const char *>(data), size);
    QXStr command(text.c_str());
    if (CheckBase64Compliant(command)) {
        QXStr decoded = DecodeCommandLine(command.c_str());
        SplitAndValidate(decoded.c_str());
    }
    SplitAndValidate(text.c_str());
    return 0;
}
