// Fuzz target: the signed statement of an installer package. Any bytes must
// be refused or yield a statement within its bounds (version, file count,
// paths, signature length), never a read past the end.
#include "trust/signed_statement.h"

#include <stdint.h>
#include <stdlib.h>

#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    Statement s;
    std::string why;
    if (ParseStatement(data, size, s, why)) {
        if (s.files.empty() || s.files.size() > kMaxStatementFiles) abort();
        if (s.version.empty() || s.version.size() > kMaxStatementVersion) abort();
        if (s.signature.empty() || s.signature.size() > kMaxStatementSignature) abort();
        if (s.signedText.size() >= size) abort();
        for (const StatementFile &f : s.files)
            if (!IsStatementPath(f.path) || s.find(f.path) != &f) abort();
    }
    ParseStatementBody(data, size, s, why);
    return 0;
}
