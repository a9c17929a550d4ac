// Fuzz target: the executable signature's section reader. Any bytes
// given as an ELF file must be refused or yield sections that lie inside the
// buffer, never a read past its end.
#include "trust/elf_signature.h"

#include <stdint.h>
#include <stdlib.h>

#include <map>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::map<std::string, ElfSectionRef> sections;
    std::string why;
    if (!ParseElfSections(data, size, sections, why)) return 0;
    for (const auto &s : sections) {
        if (s.second.offset > size || s.second.size > size - s.second.offset) abort();
    }
    return 0;
}
