// Small building blocks of the gateway client and the launcher: an arena
// (QXUtilMemPool), a growable byte string (QXStr), a chained hash table with
// text keys (QXHash), a doubly linked list (QXList), base64 and strlcpy.
//
// Ownership: memory taken from a pool is released only with the pool; heap
// storage of a QXStr is released by its destructor; QXHash and QXList never
// release the values they hold. None of these types locks: one thread at a
// time. Growing a QXStr beyond what the heap or pool gives (or past 2 GiB)
// fails without changing the string: the growing call answers false, so
// text that comes from outside can never abort the process. The growing
// calls are [[nodiscard]]: a caller either fails the operation the text
// serves or says in a comment why the shorter text is still right.
//
// Which string to use: QXStr where the text crosses the launcher object's
// slots or the gateway client's interfaces (command values, URLs, page and
// header text, paths handed to the downloads), where it lives in a request's
// pool, and wherever text from the gateway or the page grows without a
// fixed bound, so that running out of memory is a false return rather than
// an exception. std::string in code that owns its text privately and is
// bounded by design (the installer, the signed statement, the ELF reader,
// the checks of an installation, log assembly), and where the standard
// library's interfaces (containers, streams) want it.
#ifndef WEXL_SUPPORT_STR_H
#define WEXL_SUPPORT_STR_H

#include <stddef.h>
#include <stdint.h>

// Arena with its first block inside the 2000-byte object itself.
class QXUtilMemPool {
public:
    enum { kObjectSize = 2000, kMaxBlocks = 14, kFirstExtraBlock = 8192 };

    QXUtilMemPool();
    ~QXUtilMemPool();  // releases every extra block
    QXUtilMemPool(const QXUtilMemPool &) = delete;
    QXUtilMemPool &operator=(const QXUtilMemPool &) = delete;

    // 8-byte aligned room for `bytes` bytes, or null when a 15th extra block
    // would be needed or the heap refuses one. Aborts on bytes < 0.
    void *allocate(int bytes);
    // allocate(size), then copy `copySize` bytes of `source` (all `size`
    // when copySize < 0); no copy when source is null.
    void *allocateCopy(const void *source, int size, int copySize);

    int blockCount() const { return m_blockCount; }
    int used() const { return m_used; }
    int currentSize() const { return m_currentSize; }

private:
    int m_blockCount;
    int m_used;
    int m_currentSize;
    char *m_current;
    void *m_blocks[kMaxBlocks];
    // The rest of the 2000 bytes is the built-in first block (1864 bytes).
    alignas(8) char m_first[kObjectSize - 4 * 4 - sizeof(char *) - kMaxBlocks * sizeof(void *)];
};

// Growable, always NUL-terminated byte string on the heap or in a pool.
class QXStr {
public:
    explicit QXStr(QXUtilMemPool *pool = nullptr);
    QXStr(const char *text);                               // heap, size length+100
    QXStr(const char *text, QXUtilMemPool *pool);          // pool, size length+100
    QXStr(const char *bytes, int n, QXUtilMemPool *pool);  // n bytes, pool or heap
    QXStr(const QXStr &other);             // heap source copied; pool source's storage shared
    QXStr &operator=(const QXStr &other);  // copies the contents; empty when memory runs out
    ~QXStr();

    // The growing calls answer false (string unchanged) when memory for the
    // result cannot be had.
    [[nodiscard]] bool assign(const char *text, int n);  // n < 0 changes nothing; null text clears
    [[nodiscard]] bool assign(const char *text);         // whole text; null clears
    [[nodiscard]] bool assign(const QXStr &other) { return assign(other.m_text, other.m_length); }
    [[nodiscard]] bool append(const char *text, int n);  // n < 0 counts as 0
    [[nodiscard]] bool append(const char *text);
    [[nodiscard]] bool append(const QXStr &other) { return append(other.m_text, other.m_length); }
    [[nodiscard]] bool appendChar(char c);
    // Replaces the contents with printf-formatted text; answers the length,
    // or -1 (empty string) when memory runs out.
    [[nodiscard]] int format(const char *fmt, ...) __attribute__((format(printf, 2, 3)));
    // Replaces `count` bytes at `pos` by `n` bytes of `bytes` (n >= 0).
    [[nodiscard]] bool replace(int pos, int count, const char *bytes, int n);
    [[nodiscard]] bool insert(int pos, const char *bytes, int n) {
        return replace(pos, 0, bytes, n);
    }
    // Removes up to `count` bytes at `pos` inside the string (nothing when
    // pos is outside it); never needs memory, so it cannot fail.
    void erase(int pos, int count);

    int find(const char *text, int from = 0) const;  // -1 when absent
    int find(const QXStr &text, int from = 0) const { return find(text.m_text, from); }
    int findChar(char c, int from = 0) const;
    int findCharReverse(char c, int from = -1) const;  // from < 0: from the end
    // `n` bytes from `start` into `target`; target empty when the range is
    // outside the string or memory runs out.
    void substr(int start, int n, QXStr &target) const;
    int compare(const char *bytes, int n) const;  // <0, 0, >0
    int compare(const char *text) const;
    bool equals(const char *text) const { return compare(text) == 0; }
    void toLower();
    void toUpper();
    int trim();  // answers the number of bytes removed
    char charAt(int pos) const;

    int length() const { return m_length; }
    int size() const { return m_size; }
    const char *c_str() const { return m_text; }
    bool isEmpty() const { return m_length == 0; }
    void clear();
    QXUtilMemPool *pool() const { return m_pool; }
    // Grows the storage so that size > n (steps of 64, 1024 or 4096).
    // False, with the string as it was, when the memory cannot be had or n
    // is out of range.
    [[nodiscard]] bool reallocate(int n);
    // Direct access to the storage, for parsers that rewrite the text in
    // place; the length may then only shrink (setLength).
    char *data() { return m_size > 0 ? m_text : nullptr; }
    void setLength(int n);
    // True while the string still points at the shared empty text.
    bool isSharedEmpty() const;

private:
    char *m_text;
    int m_length;
    int m_size;
    QXUtilMemPool *m_pool;
};

// Chained hash table from NUL-terminated keys to untyped pointers.
class QXHash {
public:
    struct Entry {
        uint32_t hash;
        char *key;
        bool keyOwned;
        void *value;
        Entry *next;
    };

    explicit QXHash(QXUtilMemPool *pool = nullptr);
    virtual ~QXHash();
    QXHash(const QXHash &) = delete;
    QXHash &operator=(const QXHash &) = delete;

    static uint32_t hashKey(const char *key);  // djb2 with the top bit set

    // Adds without looking for an existing key; false when out of memory.
    bool add(const char *key, void *value);
    // Replaces the value of an existing key (answers the old one) or adds.
    void *set(const char *key, void *value);
    Entry *findEntry(const char *key) const;
    void *get(const char *key) const;
    void remove(const char *key);
    void clear();  // values are not touched

    Entry *first();
    Entry *next(Entry *entry);
    static const char *entryKey(const Entry *e) { return e ? e->key : nullptr; }
    static void *entryValue(const Entry *e) { return e ? e->value : nullptr; }

    int count() const { return m_count; }
    int bucketCount() const { return m_bucketCount; }

private:
    void *take(size_t bytes);
    void give(void *p);
    bool grow();

    QXUtilMemPool *m_pool;
    int m_count;
    int m_bucketCount;
    Entry **m_buckets;
    Entry *m_free;
    int m_cursor;
};

// Doubly linked list of untyped pointers; nodes come from its pool.
class QXList {
public:
    struct Node {
        void *data;
        Node *next;
        Node *prev;
    };

    explicit QXList(QXUtilMemPool *pool = nullptr);  // null: makes and owns a pool
    virtual ~QXList();
    QXList(const QXList &) = delete;
    QXList &operator=(const QXList &) = delete;

    Node *pushBack(void *data);  // null when no node can be had
    void remove(Node *node);
    void clear();
    Node *head() const { return m_head; }
    Node *tail() const { return m_tail; }
    static Node *nodeNext(const Node *n) { return n ? n->next : nullptr; }
    static void *nodeData(const Node *n) { return n ? n->data : nullptr; }
    int count() const { return m_count; }

private:
    QXUtilMemPool *m_pool;
    bool m_ownsPool;
    int m_count;
    Node *m_free;
    Node *m_head;
    Node *m_tail;
};

// Standard alphabet, "=" padding, no line breaks. Encode answers 0, or -1
// when outSize < 4*((inLen+2)/3)+1; the output is NUL-terminated.
int QXUtilBase64Encode(const unsigned char *in, int inLen, char *out, int outSize);
// Answers 0, or -1 on any error (the output is then meaningless). No NUL.
int QXUtilBase64Decode(const char *in, int inLen, unsigned char *out, int outSize, int *outLen);

// Heap copy (malloc) of `n` bytes with a NUL after them; null when memory
// runs out. The caller frees it.
char *QXUtilCopyBytes(const char *bytes, size_t n);

// BSD strlcpy: copies at most size-1 bytes, terminates when size != 0,
// answers strlen(src).
extern "C" size_t strlcpy(char *dst, const char *src, size_t size) noexcept;

#endif  // WEXL_SUPPORT_STR_H
