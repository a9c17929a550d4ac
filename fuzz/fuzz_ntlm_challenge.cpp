// Fuzz target: the NTLM challenge of a proxy's "Proxy-Authenticate" value,
// decoded from base64 into the bounded buffer, then read with the bounded
// reader. A target name and target information must point inside the
// message, never past it; the AV pairs are walked for the time stamp.
#include "gwclient/ntlm.h"

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string value(reinterpret_cast<const char *>(data), size);
    unsigned char message[1024];
    size_t length = 0;
    if (!ntlm_decode_challenge(value.c_str(), message, sizeof message, &length)) return 0;
    if (length > sizeof message) abort();
    NtlmChallenge challenge;
    if (!ntlm_read_challenge(message, length, &challenge)) return 0;
    if (challenge.targetName &&
        (challenge.targetName < message ||
         challenge.targetNameLength > length - (size_t)(challenge.targetName - message)))
        abort();
    if (challenge.targetInfo &&
        (challenge.targetInfo < message ||
         challenge.targetInfoLength > length - (size_t)(challenge.targetInfo - message)))
        abort();
    // The AV pairs are read with bounds too.
    unsigned char stamp[NTLM_TIMESTAMP_SIZE];
    ntlm_target_timestamp(challenge.targetInfo, challenge.targetInfoLength, stamp);
    return 0;
}
