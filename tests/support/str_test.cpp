// Pool, string, hash, list and base64 behaviour at the boundaries that
// matter to their callers (block sizes, growth steps, ordering, decoding).
#include "support/str.h"

#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

TEST(MemPool, BuiltInBlockThenGrowingExtraBlocks) {
    QXUtilMemPool pool;
    // 1864 bytes of the object itself serve 233 allocations of 8 bytes.
    char *prev = nullptr;
    // 233 × 8 = 1864 bytes come from the block inside the pool object, each allocation 8 bytes
    // after the last. blockCount stays 0 until they are used up.
    for (int i = 0; i < 233; ++i) {
        char *p = static_cast<char *>(pool.allocate(8));
        ASSERT_NE(p, nullptr);
        EXPECT_GE(p, reinterpret_cast<char *>(&pool));
        EXPECT_LT(p, reinterpret_cast<char *>(&pool) + sizeof pool);
        if (prev) {
            EXPECT_EQ(p, prev + 8);
        }
        prev = p;
    }
    EXPECT_EQ(pool.blockCount(), 0);
    // The 234th allocation does not fit and opens the first extra block, of 8192 bytes.
    pool.allocate(8);
    EXPECT_EQ(pool.blockCount(), 1);
    EXPECT_EQ(pool.currentSize(), 8192);
    pool.allocate(8192);  // does not fit the rest: doubles
    // 8 of the 8192 bytes are used, so 8192 more cannot fit, and the next block is twice the last.
    EXPECT_EQ(pool.currentSize(), 16384);
}

TEST(MemPool, LargeRequestGetsItsOwnSizeAndAlignment) {
    QXUtilMemPool pool;
    // 10000 exceeds the default 8192, so the block is exactly the request. The next 10000 gets
    // twice that, 20000.
    pool.allocate(10000);
    EXPECT_EQ(pool.blockCount(), 1);
    EXPECT_EQ(pool.currentSize(), 10000);
    pool.allocate(10000);
    EXPECT_EQ(pool.currentSize(), 20000);

    QXUtilMemPool small;
    int start = small.used();
    struct {
        int bytes, advance;
    } cases[] = {{1, 8}, {5, 8}, {8, 8}, {9, 16}, {0, 0}};
    // Sizes are rounded up to multiples of 8 and start on 8-byte boundaries. 1, 5 and 8 each use
    // 8, 9 uses 16 and 0 uses nothing, 40 in all.
    for (auto c : cases) {
        int before = small.used();
        void *p = small.allocate(c.bytes);
        if (p) {
            EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 8, 0u);
        }
        EXPECT_EQ(small.used() - before, c.advance) << c.bytes;
    }
    EXPECT_EQ(small.used() - start, 40);
}

TEST(MemPool, FifteenthBlockIsRefused) {
    QXUtilMemPool pool;
    // Each request just larger than the current block forces a new block.
    for (int i = 0; i < 14; ++i) {
        // A request 8 bytes above the current block always opens a new one, each twice the one
        // before, so the 14th block is 8192 << 13.
        ASSERT_NE(pool.allocate(pool.currentSize() + 8), nullptr) << i;
        EXPECT_EQ(pool.blockCount(), i + 1);
    }
    EXPECT_EQ(pool.currentSize(), 8192 << 13);
    // Fourteen extra blocks are the limit: the next request returns null and adds no block.
    EXPECT_EQ(pool.allocate(pool.currentSize() + 8), nullptr);
    EXPECT_EQ(pool.blockCount(), 14);
    // What still fits the last block is served.
    char src[16] = "copy me";
    // 16 bytes still fit in the last block, so the copy is served.
    char *c = static_cast<char *>(pool.allocateCopy(src, 16, -1));
    ASSERT_NE(c, nullptr);
    EXPECT_STREQ(c, "copy me");
}

TEST(Str, GrowthSteps) {
    struct {
        int len, size;
    } cases[] = {{10, 64}, {63, 64}, {64, 128}, {1500, 2048}, {4095, 4096}, {5000, 8192}};
    // Capacity is the power of two, from 64 upward, that holds the text and its NUL. 63 fits 64,
    // 64 needs 128, 1500 gives 2048, 4095 gives 4096 and 5000 gives 8192.
    for (auto c : cases) {
        QXStr s;
        std::string text(c.len, 'x');
        EXPECT_TRUE(s.assign(text.c_str(), c.len));
        EXPECT_EQ(s.size(), c.size) << c.len;
        EXPECT_EQ(s.length(), c.len);
        EXPECT_EQ(std::string(s.c_str()), text);
    }
    QXStr fromText("abc");
    // A string built from text gets 103 for three characters, not a size rounded as assign rounds
    // it.
    EXPECT_EQ(fromText.size(), 103);
    QXStr empty;
    // A default string points at a shared empty text with capacity 0. After clear and an assign of
    // null with 0 it still reads as an empty string.
    EXPECT_TRUE(empty.isSharedEmpty());
    EXPECT_EQ(empty.size(), 0);
    EXPECT_STREQ(empty.c_str(), "");
    empty.clear();
    EXPECT_TRUE(empty.assign(nullptr, 0));
    EXPECT_STREQ(empty.c_str(), "");
}

TEST(Str, CopiesShareOnlyPoolStorage) {
    QXUtilMemPool pool;
    QXStr pooled("pooled text", &pool);
    QXStr pooledCopy(pooled);
    // A copy of a pool-backed string shares its buffer, whose size is the exact length plus the
    // NUL.
    EXPECT_EQ(pooledCopy.c_str(), pooled.c_str());
    EXPECT_EQ(pooledCopy.size(), pooled.length() + 1);

    QXStr heap("heap text");
    QXStr heapCopy(heap);
    // A heap string is copied into storage of its own, so appending to the copy leaves the
    // original unchanged.
    EXPECT_NE(heapCopy.c_str(), heap.c_str());
    EXPECT_STREQ(heapCopy.c_str(), "heap text");
    EXPECT_TRUE(heapCopy.append("!"));
    EXPECT_STREQ(heap.c_str(), "heap text");

    // A pool-backed string grows inside its pool and stays intact.
    QXStr grow(&pool);
    // 3000 appended characters force several growths inside the pool. The last character checks
    // that the text survived them.
    for (int i = 0; i < 3000; ++i) EXPECT_TRUE(grow.appendChar(char('a' + i % 26)));
    EXPECT_EQ(grow.length(), 3000);
    EXPECT_EQ(grow.charAt(2999), char('a' + 2999 % 26));
}

TEST(Str, EditingOperations) {
    QXStr s("Hello, World");
    // The count limits how many bytes are taken: 4 of " and more" is " and".
    EXPECT_TRUE(s.append(" and more", 4));
    EXPECT_STREQ(s.c_str(), "Hello, World and");
    // A negative count appends nothing but still reports success. Likewise, assign with -1 leaves
    // the string unchanged.
    EXPECT_TRUE(s.append("x", -3));
    EXPECT_STREQ(s.c_str(), "Hello, World and");
    EXPECT_TRUE(s.assign("ignored", -1));
    EXPECT_STREQ(s.c_str(), "Hello, World and");
    EXPECT_TRUE(s.replace(0, 5, "Bye", 3));
    EXPECT_STREQ(s.c_str(), "Bye, World and");
    EXPECT_TRUE(s.replace(3, 100, "", 0));  // count cut at the end
    EXPECT_STREQ(s.c_str(), "Bye");
    EXPECT_TRUE(s.replace(5, 0, "!", 1));  // beyond the end: gap of NULs
    // "Bye" has 3 characters, so positions 3 and 4 become NULs, '!' lands at 5, and the length is
    // 6.
    EXPECT_EQ(s.length(), 6);
    EXPECT_EQ(s.charAt(3), 0);
    EXPECT_EQ(s.charAt(5), '!');
    EXPECT_TRUE(s.assign("abc"));
    EXPECT_TRUE(s.insert(1, "XY", 2));
    EXPECT_STREQ(s.c_str(), "aXYbc");
    s.erase(0, 2);
    EXPECT_STREQ(s.c_str(), "Ybc");
    s.erase(3, 1);  // outside the string: nothing to remove
    // A count past the end is cut there, leaving only "Y".
    s.erase(1, 100);
    EXPECT_STREQ(s.c_str(), "Y");
    EXPECT_TRUE(s.append("bc"));
    EXPECT_TRUE(s.append(s.c_str(), s.length()));  // self-append
    EXPECT_STREQ(s.c_str(), "YbcYbc");

    EXPECT_GE(s.format("%s-%d", "n", 42), 0);
    EXPECT_STREQ(s.c_str(), "n-42");
    std::string big(5000, 'z');
    // 5000 characters need more than the current capacity, so format grows the string.
    EXPECT_GE(s.format("%s", big.c_str()), 0);
    EXPECT_EQ(s.length(), 5000);
    EXPECT_EQ(std::string(s.c_str()), big);

    EXPECT_TRUE(s.assign("MiXeD"));
    s.toLower();
    EXPECT_STREQ(s.c_str(), "mixed");
    s.toUpper();
    EXPECT_STREQ(s.c_str(), "MIXED");
}

TEST(Str, SearchingAndComparing) {
    QXStr s("a/b/c/d");
    // find returns a zero-based index or -1, and its optional second argument is the start
    // position.
    EXPECT_EQ(s.find("/c"), 3);
    EXPECT_EQ(s.find("/", 2), 3);
    EXPECT_EQ(s.find("zz"), -1);
    EXPECT_EQ(s.findChar('/', 4), 5);
    EXPECT_EQ(s.findChar('x'), -1);
    // A reverse search from -1 starts at the end. From 4 it finds the '/' at 3, the last one at or
    // before that position.
    EXPECT_EQ(s.findCharReverse('/', -1), 5);
    EXPECT_EQ(s.findCharReverse('/', 4), 3);
    EXPECT_EQ(s.findCharReverse('a', 0), 0);
    // charAt outside 0 to length - 1 returns 0.
    EXPECT_EQ(s.charAt(-1), 0);
    EXPECT_EQ(s.charAt(7), 0);

    QXStr part;
    // substr clamps the count at the end. A start at the length, or a negative count, gives an
    // empty result.
    s.substr(2, 100, part);
    EXPECT_STREQ(part.c_str(), "b/c/d");
    s.substr(7, 1, part);
    EXPECT_STREQ(part.c_str(), "");
    s.substr(0, -1, part);
    EXPECT_STREQ(part.c_str(), "");

    QXStr abc("abc");
    EXPECT_EQ(abc.compare("abc"), 0);
    // A string compares greater than its own prefix and less than a longer string that extends it.
    EXPECT_GT(abc.compare("ab"), 0);
    EXPECT_LT(abc.compare("abcd"), 0);
    EXPECT_LT(abc.compare("abd"), 0);
}

TEST(Str, Trim) {
    struct {
        const char *in, *out;
        int removed;
    } cases[] = {{"  a b \t\n", "a b", 5}, {"x", "x", 0}, {" \t\r\n ", "", 5}, {"", "", 0}};
    for (auto c : cases) {
        QXStr s(c.in);
        // trim returns how many whitespace bytes it cut from both ends: 2 leading and 3 trailing
        // in the first case.
        EXPECT_EQ(s.trim(), c.removed) << c.in;
        EXPECT_STREQ(s.c_str(), c.out);
    }
}

TEST(Hash, Djb2WithTopBit) {
    // djb2 starts at 5381 (0x1505), and each result here has the top bit set, so the empty key
    // gives 0x80001505.
    EXPECT_EQ(QXHash::hashKey(""), 0x80001505u);
    // 5381*33 + 'a' = 177670 = 0x2B606
    EXPECT_EQ(QXHash::hashKey("a"), 0x8002B606u);
    // High bytes count as signed chars.
    EXPECT_EQ(QXHash::hashKey("\xff"), (5381u * 33u - 1u) | 0x80000000u);
}

TEST(Hash, GrowsFourfoldAtThirteenthEntry) {
    QXHash h;
    std::vector<std::string> keys;
    for (int i = 0; i < 61; ++i) keys.push_back("key" + std::to_string(i));
    for (int i = 0; i < 12; ++i) h.add(keys[i].c_str(), (void *)(intptr_t)(i + 1));
    // 16 buckets hold 12 entries, and the 13th add quadruples them to 64. Those hold up to 60, and
    // the 61st add makes 256. Every value must be found again after both rehashes.
    EXPECT_EQ(h.bucketCount(), 16);
    h.add(keys[12].c_str(), (void *)13);
    EXPECT_EQ(h.bucketCount(), 64);
    for (int i = 13; i < 60; ++i) h.add(keys[i].c_str(), (void *)(intptr_t)(i + 1));
    EXPECT_EQ(h.bucketCount(), 64);
    h.add(keys[60].c_str(), (void *)61);
    EXPECT_EQ(h.bucketCount(), 256);
    for (int i = 0; i < 61; ++i) EXPECT_EQ(h.get(keys[i].c_str()), (void *)(intptr_t)(i + 1));
    EXPECT_EQ(h.count(), 61);
}

TEST(Hash, SetGetRemoveAndCase) {
    QXUtilMemPool pool;
    for (QXUtilMemPool *p : {(QXUtilMemPool *)nullptr, &pool}) {
        QXHash h(p);
        int a = 1, b = 2;
        // set returns the value it replaced, or null for a new key.
        EXPECT_EQ(h.set("Key", &a), nullptr);
        EXPECT_EQ(h.set("Key", &b), &a);
        EXPECT_EQ(h.get("key"), nullptr);  // case matters
        EXPECT_EQ(h.get("Key"), &b);
        h.set("key", &a);
        EXPECT_EQ(h.count(), 2);
        h.remove("Key");
        EXPECT_EQ(h.get("Key"), nullptr);
        EXPECT_EQ(h.get("key"), &a);
        // Removing an absent key changes nothing, so the count stays 1.
        h.remove("absent");
        EXPECT_EQ(h.count(), 1);
        h.add("again", &b);  // reuses the recycled entry
        EXPECT_EQ(h.get("again"), &b);
        // After clear there is nothing left for iteration or lookup.
        h.clear();
        EXPECT_EQ(h.count(), 0);
        EXPECT_EQ(h.first(), nullptr);
        EXPECT_EQ(h.get("again"), nullptr);
    }
}

TEST(Hash, IterationIsBucketOrderNewestFirst) {
    QXHash h;
    // Keys chosen so that two share a bucket of 16.
    std::vector<std::string> keys = {"alpha", "beta", "gamma", "delta", "epsilon"};
    for (auto &k : keys) h.add(k.c_str(), nullptr);
    std::vector<std::string> seen;
    for (QXHash::Entry *e = h.first(); e; e = h.next(e)) seen.push_back(QXHash::entryKey(e));
    ASSERT_EQ(seen.size(), keys.size());
    // Expected order computed from the hash rule.
    std::vector<std::pair<uint32_t, int>> order;
    // Iteration visits buckets by ascending index (hash & 15), and within one bucket the newest
    // entry comes first. Sorting on the pair (bucket, -i) gives exactly that order.
    for (int i = 0; i < (int)keys.size(); ++i)
        order.push_back({QXHash::hashKey(keys[i].c_str()) & 15, -i});
    std::sort(order.begin(), order.end());
    for (size_t i = 0; i < order.size(); ++i) EXPECT_EQ(seen[i], keys[-order[i].second]);
    QXHash empty;
    EXPECT_EQ(empty.first(), nullptr);
}

TEST(List, PushRemoveClear) {
    QXList l;
    int v[4] = {0, 1, 2, 3};
    QXList::Node *n[4];
    for (int i = 0; i < 4; ++i) n[i] = l.pushBack(&v[i]);
    EXPECT_EQ(l.count(), 4);
    l.remove(n[0]);  // head
    l.remove(n[3]);  // tail
    l.remove(n[1]);  // middle of what is left... now head
    std::vector<int> seen;
    for (QXList::Node *x = l.head(); x; x = QXList::nodeNext(x))
        seen.push_back(*static_cast<int *>(QXList::nodeData(x)));
    EXPECT_EQ(seen, std::vector<int>({2}));
    EXPECT_EQ(l.tail(), n[2]);
    QXList::Node *again = l.pushBack(&v[0]);  // recycled node
    // Freed nodes are reused last-freed first: n[1] was the last node removed.
    EXPECT_EQ(again, n[1]);
    l.clear();
    EXPECT_EQ(l.count(), 0);
    EXPECT_EQ(l.head(), nullptr);
    EXPECT_EQ(l.tail(), nullptr);
}

TEST(Base64, DecodeCases) {
    struct {
        const char *in;
        int ret;
        const char *out;
        int len;
    } cases[] = {
        {"TWFu", 0, "Man", 3},    {"TWE=", 0, "Ma", 2},       {"TQ==", 0, "M", 1},
        {"", 0, "", 0},           {"TWFu\n", -1, nullptr, 0}, {"TW*u", -1, nullptr, 0},
        {"T=Fu", -1, nullptr, 0}, {"TWFuTQ==", 0, "ManM", 4}, {"TQ==TWFu", 0, "M", 1},
        {"TWF", -1, nullptr, 0},  {"TW u", -1, nullptr, 0},
    };
    // Decoding is strict: whitespace, a character outside the alphabet, padding inside a group, or
    // a length that is not a multiple of 4 all fail. After a padded group decoding stops, so
    // "TQ==TWFu" gives only "M".
    for (auto c : cases) {
        unsigned char out[16];
        // len is compared only for the cases that succeed.
        int len = -7;
        EXPECT_EQ(QXUtilBase64Decode(c.in, (int)strlen(c.in), out, sizeof out, &len), c.ret)
            << c.in;
        if (c.out) {
            EXPECT_EQ(len, c.len) << c.in;
            EXPECT_EQ(std::string((char *)out, len), c.out);
        }
    }
    unsigned char small[2];
    int len;
    EXPECT_EQ(QXUtilBase64Decode("TWFu", 4, small, 2, &len), -1);  // needs 3
}

TEST(Base64, EncodeAndRoundTrip) {
    char out[16];
    // The output size counts the NUL: "M" encodes to 4 characters and so needs 5 bytes.
    EXPECT_EQ(QXUtilBase64Encode((const unsigned char *)"M", 1, out, 4), -1);
    EXPECT_EQ(QXUtilBase64Encode((const unsigned char *)"M", 1, out, 5), 0);
    EXPECT_STREQ(out, "TQ==");
    EXPECT_EQ(QXUtilBase64Encode((const unsigned char *)"Ma", 2, out, sizeof out), 0);
    EXPECT_STREQ(out, "TWE=");
    EXPECT_EQ(QXUtilBase64Encode((const unsigned char *)"", 0, out, 1), 0);
    EXPECT_STREQ(out, "");
    unsigned char all[256];
    for (int i = 0; i < 256; ++i) all[i] = (unsigned char)i;
    char enc[400];
    // 256 bytes encode to 344 characters, which fit in 400 with the NUL. The decode must give all
    // 256 bytes back in order.
    ASSERT_EQ(QXUtilBase64Encode(all, 256, enc, sizeof enc), 0);
    unsigned char dec[300];
    int len = 0;
    ASSERT_EQ(QXUtilBase64Decode(enc, (int)strlen(enc), dec, sizeof dec, &len), 0);
    ASSERT_EQ(len, 256);
    EXPECT_EQ(memcmp(dec, all, 256), 0);
}

TEST(Strlcpy, TruncatesAndReportsSourceLength) {
    char buf[4] = {'x', 'x', 'x', 'x'};
    // The return is the source length, 6 here, so a result at or above the buffer size shows that
    // the copy was truncated.
    EXPECT_EQ(strlcpy(buf, "abcdef", sizeof buf), 6u);
    EXPECT_STREQ(buf, "abc");
    EXPECT_EQ(strlcpy(buf, "ab", sizeof buf), 2u);
    EXPECT_STREQ(buf, "ab");
    char untouched = 'q';
    // Size 0 writes nothing, not even a NUL.
    EXPECT_EQ(strlcpy(&untouched, "zz", 0), 2u);
    EXPECT_EQ(untouched, 'q');
}

}  // namespace

#include "support/redact.h"

namespace {

TEST(Redact, SessionValuesInTargets) {
    struct {
        const char *in, *out;
    } cases[] = {
        {"/apps/,QXID=abc123,QXDID=d9+/a.jar", "/apps/,QXID=xxxx,QXDID=xxxx+/a.jar"},
        {"DSID=1; QXID=v; QXDID=w", "DSID=1; QXID=xxxx; QXDID=xxxx"},
        {"/x?QXID=&y", "/x?QXID=&y"},
        {"/plain/path.jar", "/plain/path.jar"},
        {"", ""},
    };
    for (auto &c : cases) {
        QXStr out;
        // The value after QXID= or QXDID= becomes xxxx up to a ',', ';' or '+'. An empty value,
        // other names such as DSID, and text without these names pass through unchanged.
        EXPECT_STREQ(RedactSessionValues(c.in, out), c.out) << c.in;
    }
    QXStr out;
    // A null input gives an empty string.
    EXPECT_STREQ(RedactSessionValues(nullptr, out), "");
}

// Growth that cannot be had is reported, never fatal: outside input decides
// how long these strings get.
TEST(Str, GrowthFailureIsReported) {
    QXStr s("kept");
    // Impossible sizes are refused and leave the text in place.
    EXPECT_FALSE(s.reallocate(0x7FFFFFFF));
    EXPECT_FALSE(s.reallocate(-1));
    EXPECT_STREQ(s.c_str(), "kept");
    // A length that would pass 2 GiB fails before any byte is read.
    static const char one[] = "x";
    // one holds two bytes, so a count near 2 GiB must be refused on the length alone. The string
    // stays usable afterwards.
    EXPECT_FALSE(s.append(one, 0x7FFFFFF0));
    EXPECT_FALSE(s.replace(1, 0, one, 0x7FFFFFF0));
    EXPECT_STREQ(s.c_str(), "kept");
    EXPECT_TRUE(s.append("!"));
    EXPECT_STREQ(s.c_str(), "kept!");
}

}  // namespace
