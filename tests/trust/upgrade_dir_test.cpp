// The self-upgrade's private directories: what a killed upgrade left is
// removed, a running upgrade's directory and everything else stay.
#include "trust/upgrade_dir.h"

#include "common/home.h"
#include "common/tree.h"
#include "trust/install_files.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

using namespace wexltest;

namespace {

TEST(UpgradeDir, LeftoversGoRunningUpgradesAndOthersStay) {
    const std::string root = MakeTempDir("upgradedirs");
    ASSERT_FALSE(root.empty());
    // Left by killed upgrades: with content, and one made unwritable.
    ASSERT_EQ(mkdir((root + "/wexlupgrade-a1B2c3").c_str(), 0700), 0);
    WriteFile(root + "/wexlupgrade-a1B2c3/QuorvelAppLauncher.deb.zip", "old download");
    ASSERT_EQ(mkdir((root + "/wexlupgrade-zzzzzz").c_str(), 0700), 0);
    ASSERT_EQ(mkdir((root + "/wexlupgrade-zzzzzz/sub").c_str(), 0), 0);
    // Not of the pattern, or not a directory: kept.
    ASSERT_EQ(mkdir((root + "/wexlupgrade-short").c_str(), 0700), 0);
    ASSERT_EQ(mkdir((root + "/wexlupgrade-a.b..c").c_str(), 0700), 0);
    ASSERT_EQ(mkdir((root + "/other").c_str(), 0700), 0);
    ASSERT_EQ(symlink((root + "/other").c_str(), (root + "/wexlupgrade-LINK00").c_str()), 0);
    WriteFile(root + "/wexlupgrade-file00", "a file");
    // A running upgrade holds its lock (another process here).
    ASSERT_EQ(mkdir((root + "/wexlupgrade-RUN123").c_str(), 0700), 0);
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t holder = fork();
    if (holder == 0) {
        int fd = open((root + "/wexlupgrade-RUN123").c_str(), O_RDONLY | O_DIRECTORY);
        if (fd < 0 || flock(fd, LOCK_EX) != 0) _exit(1);
        if (write(ready[1], "x", 1) != 1) _exit(1);
        pause();
        _exit(0);
    }
    char c;
    ASSERT_EQ(read(ready[0], &c, 1), 1);

    EXPECT_EQ(RemoveLeftoverUpgradeDirs(root), 2);
    EXPECT_EQ(ListDir(root), (std::vector<std::string>{"other", "wexlupgrade-LINK00",
                                                       "wexlupgrade-RUN123", "wexlupgrade-a.b..c",
                                                       "wexlupgrade-file00", "wexlupgrade-short"}));

    // Once its process has ended, the lock is gone and so is the directory.
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    EXPECT_EQ(RemoveLeftoverUpgradeDirs(root), 1);

    // This process's own directory is never taken for a leftover.
    const std::string mine = MakeUpgradeDir(root);
    ASSERT_FALSE(mine.empty());
    struct stat st;
    ASSERT_EQ(stat(mine.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(RemoveLeftoverUpgradeDirs(root), 0);
    EXPECT_EQ(stat(mine.c_str(), &st), 0);
    ReleaseUpgradeDir(mine);
    EXPECT_NE(stat(mine.c_str(), &st), 0);
    close(ready[0]);
    close(ready[1]);
    RemoveTree(root);
}

}  // namespace
