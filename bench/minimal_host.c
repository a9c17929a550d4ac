/* The floor for the hello benchmark: the least a native-messaging host can
 * do to answer the hello. Reads one frame (4-byte length, then the JSON
 * body), parses it with Jansson and, when its "message" is the hello,
 * answers with one frame serialised by Jansson. Plain C, so it loads only
 * libc and libjansson. Exit status 0 when it answered, 1 otherwise. */
#include <jansson.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int main(void) {
    uint32_t length = 0;
    if (fread(&length, 1, sizeof length, stdin) != sizeof length) return 1;
    if (length == 0 || length > 1024 * 1024) return 1;
    char *body = malloc(length);
    if (!body) return 1;
    if (fread(body, 1, length, stdin) != length) {
        free(body);
        return 1;
    }
    json_error_t error;
    json_t *value = json_loadb(body, length, 0, &error);
    free(body);
    json_t *message = value ? json_object_get(value, "message") : NULL;
    int answered = 0;
    if (json_is_string(message) && strcmp(json_string_value(message), "WEBPAGE_HELLO_WEXL") == 0) {
        json_t *answer = json_pack("{s:s}", "message", "WEXL_HELLO_WEBPAGE");
        char *text = answer ? json_dumps(answer, 0) : NULL;
        if (text) {
            uint32_t n = (uint32_t)strlen(text);
            answered = fwrite(&n, 1, sizeof n, stdout) == sizeof n &&
                       fwrite(text, 1, n, stdout) == n && fflush(stdout) == 0;
        }
        free(text);
        json_decref(answer);
    }
    json_decref(value);
    return answered ? 0 : 1;
}
