// The one reader of untrusted binary data (ELF files, NTLM challenges): a
// window on a byte buffer that knows how many bytes remain. Every read
// checks that its bytes are there first and fails, without moving, when
// they are not, so no call site does pointer arithmetic of its own.
//
// Contract: the cursor never owns the bytes; the buffer must outlive it and
// every window taken from it. Integers are read little-endian.
#ifndef WEXL_SUPPORT_BYTE_CURSOR_H
#define WEXL_SUPPORT_BYTE_CURSOR_H

#include <stddef.h>
#include <stdint.h>

class ByteCursor {
public:
    ByteCursor() : m_data(nullptr), m_left(0) {}
    ByteCursor(const unsigned char *data, size_t size) : m_data(data), m_left(data ? size : 0) {}

    // A cursor on `size` bytes at `offset` of this window (counted from the
    // current position); false, `out` unchanged, unless they lie in it.
    bool window(uint64_t offset, uint64_t size, ByteCursor &out) const {
        if (offset > m_left || size > m_left - offset) return false;
        out = ByteCursor(m_data + offset, (size_t)size);
        return true;
    }
    bool skip(size_t n) {
        if (n > m_left) return false;
        m_data += n;
        m_left -= n;
        return true;
    }
    // Points `at` at the next `n` bytes and moves past them.
    bool take(size_t n, const unsigned char *&at) {
        if (n > m_left) return false;
        at = m_data;
        return skip(n);
    }
    bool u8(uint8_t &v) { return little(1, v); }
    bool u16(uint16_t &v) { return little(2, v); }
    bool u32(uint32_t &v) { return little(4, v); }
    bool u64(uint64_t &v) { return little(8, v); }
    const unsigned char *data() const { return m_data; }
    size_t left() const { return m_left; }

private:
    template <typename T>
    bool little(size_t n, T &v) {
        if (n > m_left) return false;
        uint64_t r = 0;
        for (size_t i = 0; i < n; ++i) r |= (uint64_t)m_data[i] << (8 * i);
        v = (T)r;
        m_data += n;
        m_left -= n;
        return true;
    }

    const unsigned char *m_data;
    size_t m_left;
};

#endif  // WEXL_SUPPORT_BYTE_CURSOR_H
