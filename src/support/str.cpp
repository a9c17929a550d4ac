// Memory pool, growable strings, hash table, list, base64 and strlcpy.
#include "support/str.h"

#include <assert.h>
#include <ctype.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <new>

// The constructor treats the object itself as the first block of kObjectSize bytes, so the
// object's real size must equal that constant.
static_assert(sizeof(QXUtilMemPool) == QXUtilMemPool::kObjectSize, "a pool object is 2000 bytes");

namespace {

// Stops the process like a failed assertion, also in builds without NDEBUG
// checks: running on with a broken string or pool would corrupt memory.
[[noreturn]] void Fatal(const char *what) {
    // abort() ends the process at once, without running destructors or atexit handlers.
    fprintf(stderr, "Assertion failed: %s\n", what);
    abort();
}

// Rounds up to the next multiple of 8 for n >= 0: 13 gives 16, and 16 stays 16.
int RoundUp8(int n) {
    return (n + 7) & ~7;
}

// The one NUL byte that every string without storage of its own points at; such a string has
// m_size 0, and the write paths check m_size or m_length before they touch the text.
char g_sharedEmpty[1] = {'\0'};

}  // namespace

// ---------------------------------------------------------------- pool

QXUtilMemPool::QXUtilMemPool()
    : m_blockCount(0),
      m_used((int)offsetof(QXUtilMemPool, m_first)),
      m_currentSize(kObjectSize),
      m_current(reinterpret_cast<char *>(this)) {
    // The first allocations come from the object's own bytes after its header fields (m_used
    // starts at m_first's offset), so a small pool never calls malloc.
    for (void *&b : m_blocks) b = nullptr;
}

// Frees only the malloc'd blocks, because the inline area is part of the object; every pointer the
// pool handed out dies here.
QXUtilMemPool::~QXUtilMemPool() {
    for (int i = 0; i < m_blockCount; ++i) free(m_blocks[i]);
}

// Bump allocator. When a request does not fit the rest of the current block, a new block is
// started and the old block's leftover is never used. Sizes run kFirstExtraBlock first, then twice
// the current block, or the request rounded to 8 when that is larger. Null when all kMaxBlocks
// slots are taken, the size passes the int range, or malloc fails.
void *QXUtilMemPool::allocate(int bytes) {
    if (bytes < 0) Fatal("bytes >= 0");
    if (m_used + bytes > m_currentSize) {
        if (m_blockCount >= kMaxBlocks) return nullptr;
        long size = m_blockCount == 0 ? (long)kFirstExtraBlock : 2L * m_currentSize;
        if (size < bytes) size = RoundUp8(bytes);
        // 0x7FFFFFF8 is the largest multiple of 8 that fits an int, so m_currentSize stays a valid
        // int.
        if (size > 0x7FFFFFF8L) return nullptr;
        void *block = malloc((size_t)size);
        if (!block) return nullptr;
        m_blocks[m_blockCount++] = block;
        m_current = static_cast<char *>(block);
        m_currentSize = (int)size;
        m_used = 0;
    }
    void *room = m_current + m_used;
    long advance = RoundUp8(bytes);
    // The fit test above uses the unrounded size, so the rounding can pass the block end, and
    // m_used is clamped. With m_used 100 in a 200-byte block, 99 bytes fit, but they advance by
    // 104, giving 204, which is clamped to 200.
    m_used = advance + m_used > m_currentSize ? m_currentSize : (int)(m_used + advance);
    return room;
}

// A negative copySize copies all size bytes. A smaller copySize leaves the tail of the room
// uninitialized, and a null source leaves all of it so.
void *QXUtilMemPool::allocateCopy(const void *source, int size, int copySize) {
    void *room = allocate(size);
    if (room && source) memcpy(room, source, copySize < 0 ? (size_t)size : (size_t)copySize);
    return room;
}

// ---------------------------------------------------------------- QXStr

QXStr::QXStr(QXUtilMemPool *pool) : m_text(g_sharedEmpty), m_length(0), m_size(0), m_pool(pool) {}

QXStr::QXStr(const char *text) : QXStr(text, text ? (int)strlen(text) : 0, nullptr) {}

QXStr::QXStr(const char *text, QXUtilMemPool *pool)
    : QXStr(text, text ? (int)strlen(text) : 0, pool) {}

// Always takes storage of its own, 100 bytes beyond the text ("abc" gets 103), and aborts the
// process when none can be had. Null bytes or a negative n give an empty string.
QXStr::QXStr(const char *bytes, int n, QXUtilMemPool *pool)
    : m_text(g_sharedEmpty), m_length(0), m_size(0), m_pool(pool) {
    if (!bytes || n < 0) n = 0;
    int size = n + 100;
    char *storage =
        pool ? static_cast<char *>(pool->allocate(size)) : static_cast<char *>(malloc(size));
    if (!storage) Fatal("res != 0");
    memcpy(storage, bytes ? bytes : "", n);
    storage[n] = '\0';
    m_text = storage;
    m_length = n;
    m_size = size;
}

// A shared-empty source stays shared empty with size 0. A heap source is copied into exactly
// length + 1 bytes.
QXStr::QXStr(const QXStr &other)
    : m_text(g_sharedEmpty),
      m_length(other.m_length),
      m_size(other.m_length + 1),
      m_pool(other.m_pool) {
    if (other.m_text == g_sharedEmpty) {
        m_size = 0;
        return;
    }
    if (m_pool) {
        // Pool storage lives as long as the pool: sharing it is safe and cheap.
        m_text = other.m_text;
        return;
    }
    m_text = static_cast<char *>(malloc(m_size));
    if (!m_text) Fatal("res != 0");
    memcpy(m_text, other.m_text, m_length + 1);
}

// Goes through assign, which handles overlap and growth; when memory runs out, the target ends up
// empty.
QXStr &QXStr::operator=(const QXStr &other) {
    if (this != &other && !assign(other.m_text, other.m_length)) clear();
    return *this;
}

// Pool strings are released with their pool, and the shared empty byte is never freed.
QXStr::~QXStr() {
    if (!m_pool && m_text != g_sharedEmpty) free(m_text);
}

bool QXStr::isSharedEmpty() const {
    return m_text == g_sharedEmpty;
}

// Answers true at once when n bytes plus the NUL already fit (m_size > n). Otherwise the size
// rounds up to a step that depends on n: 100 gives 128 (step 64), 2000 gives 2048 (step 1024),
// 5000 gives 8192 (step 4096). The result always exceeds n, which leaves room for the NUL. On
// failure the old text and size stay as they were.
bool QXStr::reallocate(int n) {
    if (n < 0) return false;
    if (m_size > n) return true;
    int step = n < 1024 ? 64 : (n < 4096 ? 1024 : 4096);
    long newSize = ((long)n / step + 1) * step;
    if (newSize > 0x7FFFFFFFL) return false;
    char *res;
    // A string on the shared byte gets a fresh buffer; the shared byte is never passed to realloc.
    if (m_text == g_sharedEmpty) {
        res = m_pool ? static_cast<char *>(m_pool->allocate((int)newSize))
                     : static_cast<char *>(malloc(newSize));
        if (res) res[0] = '\0';
        if (res) res[m_length] = '\0';
    } else if (m_pool) {
        // Pool memory cannot be resized, so the text and its NUL are copied into a new pool
        // allocation, and the old one stays in the pool until the pool dies.
        res = static_cast<char *>(m_pool->allocateCopy(m_text, (int)newSize, m_length + 1));
    } else {
        res = static_cast<char *>(realloc(m_text, newSize));
    }
    if (!res) return false;
    m_text = res;
    m_size = (int)newSize;
    return true;
}

// Only shortens: an n beyond the current length is ignored.
void QXStr::setLength(int n) {
    if (n < 0 || n > m_length) return;
    m_length = n;
    if (m_size > 0) m_text[n] = '\0';
}

// A negative n leaves the string unchanged and answers true, and null text empties it. Growth is
// needed once n + 1 bytes no longer fit (n >= m_size). memmove lets the source overlap the current
// text when no growth happens.
bool QXStr::assign(const char *text, int n) {
    if (n < 0) return true;
    if (!text) {
        clear();
        return true;
    }
    if (n >= m_size) {
        // A source inside our own storage must survive the growth.
        if (text >= m_text && text < m_text + m_size && m_size > 0) {
            QXStr copy;
            if (!copy.assign(text, n)) return false;
            return assign(copy.m_text, n);
        }
        if (!reallocate(n)) return false;
    }
    memmove(m_text, text, n);
    m_length = n;
    m_text[n] = '\0';
    return true;
}

bool QXStr::assign(const char *text) {
    return assign(text, text ? (int)strlen(text) : 0);
}

// Null text or a negative n appends nothing. That returns at once only when the string has
// storage; otherwise it falls through, and reallocate(0) gives the string a buffer of its own.
bool QXStr::append(const char *text, int n) {
    if (n < 0 || !text) n = 0;
    if (n == 0 && m_size > 0) return true;
    if ((long)m_length + n >= m_size) {
        if (text >= m_text && text < m_text + m_size && m_size > 0) {
            QXStr copy;
            if (!copy.assign(text, n)) return false;
            return append(copy.m_text, n);
        }
        // The cap keeps m_length + n, and the rounding in reallocate, inside the int range.
        if ((long)m_length + n > 0x7FFFFFF0L || !reallocate(m_length + n)) return false;
    }
    memmove(m_text + m_length, text ? text : "", n);
    m_length += n;
    m_text[m_length] = '\0';
    return true;
}

bool QXStr::append(const char *text) {
    return append(text, text ? (int)strlen(text) : 0);
}

// Grows when the char plus its NUL do not fit, that is, when m_length + 1 >= m_size.
bool QXStr::appendChar(char c) {
    if (m_length + 1 >= m_size && !reallocate(m_length + 1)) return false;
    m_text[m_length++] = c;
    m_text[m_length] = '\0';
    return true;
}

// Formats straight into the current buffer and retries with a larger one until the output fits.
// Answers the length written, or -1 with the string empty when memory runs out.
int QXStr::format(const char *fmt, ...) {
    if (m_size == 0 && !reallocate(0)) return -1;
    for (;;) {
        va_list ap;
        va_start(ap, fmt);
        // va_start is repeated on every pass because vsnprintf consumes the va_list.
        int r = vsnprintf(m_text, m_size, fmt, ap);
        va_end(ap);
        // r is the full length the output needs, and r + 1 adds the NUL; a negative r gives no
        // length, so the buffer grows by 4096 instead. With a 64-byte buffer and 100 chars of
        // output, r is 100, reallocate(101) gives 128, and the second pass fits.
        int want = r < 0 ? m_size + 4096 : r + 1;
        if (r >= 0 && r < m_size) {
            m_length = r;
            return r;
        }
        m_length = 0;
        m_text[0] = '\0';
        if (!reallocate(want)) return -1;
    }
}

// Replaces count bytes at pos with n bytes. A negative n or pos changes nothing and answers true.
// Answers false only when memory runs out.
bool QXStr::replace(int pos, int count, const char *bytes, int n) {
    if (n < 0 || pos < 0) return true;
    if (count < 0) count = 0;
    QXStr holder;
    // A source inside our own buffer would move under the memmove or the reallocate, so it is
    // copied out first.
    if (bytes && n > 0 && m_size > 0 && bytes >= m_text && bytes < m_text + m_size) {
        // The source would move under us.
        if (!holder.assign(bytes, n)) return false;
        bytes = holder.c_str();
    }
    // A position past the end pads the gap with NUL bytes and inserts there: "abc" with pos 5 and
    // "xy" becomes seven bytes, "abc", two zero bytes, then "xy".
    if (pos > m_length) {
        if ((long)pos + n > 0x7FFFFFF0L || !reallocate(pos + n)) return false;
        memset(m_text + m_length, 0, pos - m_length);
        m_length = pos;
        count = 0;
    } else {
        // count is clamped to what follows pos, and the tail moves once, before the length
        // changes, to open or close a gap of n - count bytes.
        if (count > m_length - pos) count = m_length - pos;
        if (n != count) {
            if ((long)m_length + n - count > 0x7FFFFFF0L || !reallocate(m_length + n - count))
                return false;
            memmove(m_text + pos + n, m_text + pos + count, m_length - pos - count);
        }
    }
    m_length = m_length + n - count;
    // When n equals count nothing grew, so a string still on the shared byte needs storage before
    // the NUL is written.
    if (m_size == 0 && !reallocate(0)) return false;
    m_text[m_length] = '\0';
    if (n > 0) memcpy(m_text + pos, bytes ? bytes : "", bytes ? n : 0);
    return true;
}

// Positions outside the text, or a count of zero or less, change nothing; a count past the end is
// cut to the tail.
void QXStr::erase(int pos, int count) {
    if (pos < 0 || pos >= m_length || count <= 0) return;
    if (count > m_length - pos) count = m_length - pos;
    memmove(m_text + pos, m_text + pos + count, m_length - pos - count);
    m_length -= count;
    m_text[m_length] = '\0';
}

// An empty needle matches at from. The first byte is compared before memcmp, which spares most
// calls.
int QXStr::find(const char *text, int from) const {
    if (!text || from < 0 || from > m_length) return -1;
    size_t tl = strlen(text);
    if (tl == 0) return from;
    if ((size_t)(m_length - from) < tl) return -1;
    for (int i = from; i + (int)tl <= m_length; ++i)
        if (m_text[i] == text[0] && memcmp(m_text + i, text, tl) == 0) return i;
    return -1;
}

int QXStr::findChar(char c, int from) const {
    if (from < 0) from = 0;
    for (int i = from; i < m_length; ++i)
        if (m_text[i] == c) return i;
    return -1;
}

// A from outside the text starts the search at the last character; answers -1 for an empty string.
int QXStr::findCharReverse(char c, int from) const {
    if (from < 0 || from >= m_length) from = m_length - 1;
    for (int i = from; i >= 0; --i)
        if (m_text[i] == c) return i;
    return -1;
}

// An out-of-range start clears target, and n is clamped to the rest of the text.
void QXStr::substr(int start, int n, QXStr &target) const {
    if (start < 0 || start >= m_length || n < 0) {
        target.clear();
        return;
    }
    if (n > m_length - start) n = m_length - start;
    if (!target.assign(m_text + start, n)) target.clear();
}

// Compares the common prefix, then the lengths, so "ab" against "abc" gives -1; a null bytes
// pointer counts as empty.
int QXStr::compare(const char *bytes, int n) const {
    if (!bytes) n = 0;
    if (n < 0) n = 0;
    int common = m_length < n ? m_length : n;
    int r = common ? memcmp(m_text, bytes, common) : 0;
    if (r != 0) return r;
    return m_length == n ? 0 : (m_length > n ? 1 : -1);
}

int QXStr::compare(const char *text) const {
    return compare(text, text ? (int)strlen(text) : 0);
}

void QXStr::toLower() {
    for (int i = 0; i < m_length; ++i) m_text[i] = (char)tolower((unsigned char)m_text[i]);
}

void QXStr::toUpper() {
    for (int i = 0; i < m_length; ++i) m_text[i] = (char)toupper((unsigned char)m_text[i]);
}

// Answers the number of characters removed: "  hi " gives 3 and leaves "hi".
int QXStr::trim() {
    int before = m_length;
    int end = m_length;
    while (end > 0 && isspace((unsigned char)m_text[end - 1])) --end;
    int start = 0;
    while (start < end && isspace((unsigned char)m_text[start])) ++start;
    // An empty string may still point at the shared byte, so it returns before any write.
    if (before == 0) return 0;
    if (start > 0) memmove(m_text, m_text + start, end - start);
    m_length = end - start;
    m_text[m_length] = '\0';
    return before - m_length;
}

// Answers 0 for any position outside the text.
char QXStr::charAt(int pos) const {
    return (pos < 0 || pos >= m_length) ? 0 : m_text[pos];
}

// Writes the NUL only when the string has storage of its own.
void QXStr::clear() {
    m_length = 0;
    if (m_size > 0) m_text[0] = '\0';
}

// ---------------------------------------------------------------- QXHash

namespace {
// Bucket counts start at 16 and grow fourfold (16, 64, 256, ...), so they stay powers of two, and
// 1 << 26 is reached exactly.
const int kMaxBuckets = 1 << 26;
}

// A power-of-two bucket count lets a hash find its bucket by masking the low bits. If the table
// cannot be had, m_buckets stays null, and add, get and remove then refuse every key.
QXHash::QXHash(QXUtilMemPool *pool)
    : m_pool(pool),
      m_count(0),
      m_bucketCount(16),
      m_buckets(nullptr),
      m_free(nullptr),
      m_cursor(0) {
    m_buckets = static_cast<Entry **>(take(sizeof(Entry *) * m_bucketCount));
    if (m_buckets) memset(m_buckets, 0, sizeof(Entry *) * m_bucketCount);
}

// With a pool there is nothing to free one by one; without one, clear frees the live entries, and
// the loop frees the recycled ones.
QXHash::~QXHash() {
    if (m_pool) return;  // the pool holds everything
    clear();
    while (m_free) {
        Entry *n = m_free->next;
        free(m_free);
        m_free = n;
    }
    free(m_buckets);
}

void *QXHash::take(size_t bytes) {
    if (m_pool) return m_pool->allocate((int)bytes);
    return malloc(bytes);
}

void QXHash::give(void *p) {
    if (!m_pool) free(p);
}

// Multiply-by-33 string hash seeded with 5381; bytes above 127 enter as negative values through
// signed char. The forced top bit does not change placement, because indexes use only the low
// bits.
uint32_t QXHash::hashKey(const char *key) {
    uint32_t h = 5381;
    for (const char *p = key; *p; ++p) h = h * 33u + (uint32_t)(int32_t)(signed char)*p;
    return h | 0x80000000u;
}

// Relinks every entry by its stored hash, so no key is hashed again. The old table is freed, or is
// left in the pool when one is used.
bool QXHash::grow() {
    if (m_bucketCount >= kMaxBuckets) return true;  // keep chaining at the largest size
    int newCount = m_bucketCount * 4;
    Entry **table = static_cast<Entry **>(take(sizeof(Entry *) * newCount));
    if (!table) return false;
    memset(table, 0, sizeof(Entry *) * newCount);
    for (int b = 0; b < m_bucketCount; ++b) {
        Entry *e = m_buckets[b];
        while (e) {
            Entry *next = e->next;
            uint32_t idx = e->hash & (uint32_t)(newCount - 1);
            e->next = table[idx];
            table[idx] = e;
            e = next;
        }
    }
    give(m_buckets);
    m_buckets = table;
    m_bucketCount = newCount;
    return true;
}

bool QXHash::add(const char *key, void *value) {
    if (!key || !m_buckets) return false;
    // With 16 buckets the limit is 16 / 4 - 1 = 3, so the table grows once m_count reaches 12; at
    // 64 buckets it grows once m_count reaches 60.
    if (m_count / 4 >= m_bucketCount / 4 - 1 && !grow()) return false;
    // Removed entries are reused before new memory is taken.
    Entry *e = m_free;
    if (e) {
        m_free = e->next;
    } else {
        e = static_cast<Entry *>(take(sizeof(Entry)));
        if (!e) return false;
    }
    size_t len = strlen(key) + 1;
    e->key = static_cast<char *>(take(len));
    // The entry goes back on the free list, so a failed key copy does not lose it.
    if (!e->key) {
        e->next = m_free;
        m_free = e;
        return false;
    }
    memcpy(e->key, key, len);
    e->hash = hashKey(key);
    e->keyOwned = true;
    e->value = value;
    // New entries go to the head of their chain. add does not look for the key, so a key added
    // twice keeps both entries, and lookups find the later one.
    uint32_t idx = e->hash & (uint32_t)(m_bucketCount - 1);
    e->next = m_buckets[idx];
    m_buckets[idx] = e;
    ++m_count;
    return true;
}

// Answers the previous value, or null when the key was new.
void *QXHash::set(const char *key, void *value) {
    Entry *e = findEntry(key);
    if (e) {
        void *old = e->value;
        e->value = value;
        return old;
    }
    add(key, value);
    return nullptr;
}

QXHash::Entry *QXHash::findEntry(const char *key) const {
    if (!key || !m_buckets) return nullptr;
    uint32_t h = hashKey(key);
    for (Entry *e = m_buckets[h & (uint32_t)(m_bucketCount - 1)]; e; e = e->next)
        if (e->hash == h && strcmp(e->key, key) == 0) return e;
    return nullptr;
}

void *QXHash::get(const char *key) const {
    Entry *e = findEntry(key);
    return e ? e->value : nullptr;
}

void QXHash::remove(const char *key) {
    if (!key || !m_buckets) return;
    uint32_t h = hashKey(key);
    // Walking the link pointers unlinks a chain head the same way as an inner entry. The entry
    // moves to the free list.
    Entry **link = &m_buckets[h & (uint32_t)(m_bucketCount - 1)];
    while (*link) {
        Entry *e = *link;
        if (e->hash == h && strcmp(e->key, key) == 0) {
            *link = e->next;
            if (e->keyOwned) give(e->key);
            e->key = nullptr;
            e->next = m_free;
            m_free = e;
            --m_count;
            return;
        }
        link = &e->next;
    }
}

// With a pool, entries go to the free list because the pool cannot free them; without one, they
// are freed.
void QXHash::clear() {
    if (!m_buckets) return;
    for (int b = 0; b < m_bucketCount; ++b) {
        Entry *e = m_buckets[b];
        while (e) {
            Entry *next = e->next;
            if (e->keyOwned) give(e->key);
            if (m_pool) {
                e->next = m_free;
                m_free = e;
            } else {
                free(e);
            }
            e = next;
        }
        m_buckets[b] = nullptr;
    }
    m_count = 0;
}

// first and next share m_cursor, the index of the next bucket to scan, so a walk must start with
// first and one walk runs at a time.
QXHash::Entry *QXHash::first() {
    m_cursor = 0;
    if (!m_buckets) return nullptr;
    while (m_cursor < m_bucketCount) {
        Entry *e = m_buckets[m_cursor++];
        if (e) return e;
    }
    return nullptr;
}

QXHash::Entry *QXHash::next(Entry *entry) {
    // Follows the current chain first, then scans the buckets after m_cursor.
    if (entry && entry->next) return entry->next;
    if (!m_buckets) return nullptr;
    while (m_cursor < m_bucketCount) {
        Entry *e = m_buckets[m_cursor++];
        if (e) return e;
    }
    return nullptr;
}

// ---------------------------------------------------------------- QXList

QXList::QXList(QXUtilMemPool *pool)
    : m_pool(pool),
      m_ownsPool(false),
      m_count(0),
      m_free(nullptr),
      m_head(nullptr),
      m_tail(nullptr) {
    // Without a pool the list makes one and owns it. If that fails, m_pool stays null and pushBack
    // answers null.
    if (!m_pool) {
        m_pool = new (std::nothrow) QXUtilMemPool();
        m_ownsPool = m_pool != nullptr;
    }
}

QXList::~QXList() {
    if (m_ownsPool) delete m_pool;
}

// Reuses a removed node before taking pool memory; answers the node, or null when none can be had.
QXList::Node *QXList::pushBack(void *data) {
    Node *n = m_free;
    if (n) {
        m_free = n->next;
    } else {
        n = m_pool ? static_cast<Node *>(m_pool->allocate(sizeof(Node))) : nullptr;
        if (!n) return nullptr;
    }
    n->data = data;
    n->next = nullptr;
    n->prev = m_tail;
    if (m_tail)
        m_tail->next = n;
    else
        m_head = n;
    m_tail = n;
    ++m_count;
    return n;
}

// The node must belong to this list; it moves to the free list, and its memory stays in the pool.
void QXList::remove(Node *node) {
    if (!node) return;
    if (node->prev)
        node->prev->next = node->next;
    else
        m_head = node->next;
    if (node->next)
        node->next->prev = node->prev;
    else
        m_tail = node->prev;
    node->next = m_free;
    node->prev = nullptr;
    m_free = node;
    --m_count;
}

// Every node goes to the free list; memory is released only with the pool.
void QXList::clear() {
    while (m_head) remove(m_head);
}

// ---------------------------------------------------------------- base64

namespace {
// Standard base64 alphabet. DecodeChar is its inverse and answers -1 for any other character, '='
// included.
const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int DecodeChar(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}
}  // namespace

// Needs 4 output chars per started group of three input bytes, plus the NUL: 5 bytes need 4 * 2 +
// 1 = 9. Short last groups are padded with '='. Answers 0, or -1 for bad arguments or a small
// buffer.
int QXUtilBase64Encode(const unsigned char *in, int inLen, char *out, int outSize) {
    if (inLen < 0 || !out || (inLen > 0 && !in)) return -1;
    long need = 4L * ((inLen + 2L) / 3) + 1;
    if (outSize < need) return -1;
    int o = 0;
    int i = 0;
    for (; i + 3 <= inLen; i += 3) {
        unsigned v = (in[i] << 16) | (in[i + 1] << 8) | in[i + 2];
        out[o++] = kAlphabet[(v >> 18) & 63];
        out[o++] = kAlphabet[(v >> 12) & 63];
        out[o++] = kAlphabet[(v >> 6) & 63];
        out[o++] = kAlphabet[v & 63];
    }
    if (inLen - i == 1) {
        unsigned v = in[i] << 16;
        out[o++] = kAlphabet[(v >> 18) & 63];
        out[o++] = kAlphabet[(v >> 12) & 63];
        out[o++] = '=';
        out[o++] = '=';
    } else if (inLen - i == 2) {
        unsigned v = (in[i] << 16) | (in[i + 1] << 8);
        out[o++] = kAlphabet[(v >> 18) & 63];
        out[o++] = kAlphabet[(v >> 12) & 63];
        out[o++] = kAlphabet[(v >> 6) & 63];
        out[o++] = '=';
    }
    out[o] = '\0';
    return 0;
}

// inLen must be a multiple of 4. Answers -1 for bad arguments or any character outside the
// alphabet, and *outLen gives the bytes written in both cases.
int QXUtilBase64Decode(const char *in, int inLen, unsigned char *out, int outSize, int *outLen) {
    if (outLen) *outLen = 0;
    if (inLen < 0 || inLen % 4 != 0 || (inLen > 0 && (!in || !out))) return -1;
    // Each group of four yields at most three bytes, so out must hold 3 * inLen / 4 bytes even
    // when padding makes the result shorter.
    if ((long)outSize < 3L * ((inLen + 3L) / 4)) return -1;
    bool failed = false;
    int o = 0;
    for (int i = 0; i < inLen; i += 4) {
        int a = DecodeChar(in[i]);
        int b = DecodeChar(in[i + 1]);
        if (a < 0 || b < 0) failed = true;
        // An invalid character marks the result failed, but decoding goes on with its value masked
        // to 6 bits.
        a &= 63;
        b &= 63;
        out[o++] = (unsigned char)((a << 2) | (b >> 4));
        // A '=' in the third or fourth place ends the whole decode, not just the group: '=='
        // leaves one byte from the group, and a single '=' leaves two.
        if (in[i + 2] == '=') break;
        int c = DecodeChar(in[i + 2]);
        if (c < 0) failed = true;
        c &= 63;
        out[o++] = (unsigned char)(((b & 15) << 4) | (c >> 2));
        if (in[i + 3] == '=') break;
        int d = DecodeChar(in[i + 3]);
        if (d < 0) failed = true;
        d &= 63;
        out[o++] = (unsigned char)(((c & 3) << 6) | d);
    }
    if (outLen) *outLen = o;
    return failed ? -1 : 0;
}

// Answers a malloc'd, NUL-terminated copy of n bytes that the caller frees, or null when memory
// runs out.
char *QXUtilCopyBytes(const char *bytes, size_t n) {
    char *p = static_cast<char *>(malloc(n + 1));
    if (!p) return nullptr;
    if (n) memcpy(p, bytes, n);
    p[n] = '\0';
    return p;
}

// Answers strlen(src), so a result >= size means the copy was cut: "hello" with size 4 copies
// "hel" and answers 5. A size of 0 writes nothing.
extern "C" size_t strlcpy(char *dst, const char *src, size_t size) noexcept {
    size_t len = strlen(src);
    if (size != 0) {
        size_t n = len < size - 1 ? len : size - 1;
        memcpy(dst, src, n);
        dst[n] = '\0';
    }
    return len;
}
