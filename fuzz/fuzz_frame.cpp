// Fuzz target: frames from the extension on standard input (length prefix,
// body, JSON) and the "message" text as the entry looks at it.
#include "launcher/extension.h"
#include "launcher/hello.h"

#include <stddef.h>
#include <stdint.h>
#include <sys/mman.h>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // The bytes become standard input, as the browser would write them.
    int fd = memfd_create("frames", 0);
    if (fd < 0) return 0;
    if (write(fd, data, size) != (ssize_t)size || lseek(fd, 0, SEEK_SET) != 0 || dup2(fd, 0) < 0) {
        close(fd);
        return 0;
    }
    close(fd);
    for (int frames = 0; frames < 64; ++frames) {
        json_t *value = ReadExtensionMessage();
        if (value) {
            json_t *message = json_is_object(value) ? json_object_get(value, "message") : nullptr;
            if (json_is_string(message)) {
                const char *text = json_string_value(message);
                LogSafeMessageText(text);
                IsConnectAfterUpgradeMarker(text);
            }
            json_decref(value);
        }
        if (ExtensionInputEnded()) break;
    }
    close(0);
    return 0;
}
