// The ".." check on relative paths from outside: only a whole component
// counts, wherever it stands.
#include "support/paths.h"

#include <gtest/gtest.h>

namespace {

TEST(Paths, ParentComponentOnlyWhenWhole) {
    struct Case {
        const char *path;
        bool climbs;
    } cases[] = {
        {"..", true},     {"../a", true},   {"a/..", true},   {"a/../b", true}, {"a//../b", true},
        {"a/b/..", true}, {"...", false},   {"a/..b", false}, {"..a/b", false}, {"a/b.", false},
        {"", false},      {nullptr, false}, {"a/./b", false}, {"/..", true},    {"a/.../b", false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(HasParentComponent(c.path), c.climbs) << (c.path ? c.path : "(null)");
}

}  // namespace
