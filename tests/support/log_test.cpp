// The log on real files in a home of the test's own (nss_wrapper answers
// getpwuid with it): line layout, levels, dropping rules, rotation,
// re-opening after deletion and the fall-back to standard error.
#include "support/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <regex>
#include <string>

#include "common/home.h"

using wexltest::FileExists;
using wexltest::ReadFile;

namespace {

std::string Home() {
    return getenv("HOME");
}

// Captures what is written to descriptor 2 while alive.
class StderrCapture {
public:
    // Flushing before the redirect keeps earlier buffered standard-error output out of the
    // capture. The file under HOME is truncated, so each capture starts empty.
    StderrCapture() : m_path(Home() + "/stderr.capture") {
        fflush(stderr);
        m_saved = dup(2);
        int fd = open(m_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(fd, 2);
        close(fd);
    }
    // Restores even when text() was never called. A second restore() does nothing because the
    // first one clears m_saved.
    ~StderrCapture() { restore(); }
    std::string text() {
        // Descriptor 2 must be back and flushed before the file is read, or the last writes could
        // be missing from the result.
        restore();
        return ReadFile(m_path);
    }

private:
    void restore() {
        if (m_saved < 0) return;
        fflush(stderr);
        dup2(m_saved, 2);
        close(m_saved);
        m_saved = -1;
    }
    std::string m_path;
    int m_saved = -1;
};

// Replaces the test user's passwd entry (nss_wrapper re-reads a changed file).
void SetPasswdHome(const std::string &home) {
    // A passwd line holds the name, a password placeholder, the caller's own uid and gid, a
    // comment, the home and the shell. Lookups of the current user therefore return the given
    // home.
    std::string line = "wexluser:x:" + std::to_string(getuid()) + ":" + std::to_string(getgid()) +
                       ":Test User:" + home + ":/bin/sh\n";
    std::string file = getenv("NSS_WRAPPER_PASSWD");
    std::string tmp = file + ".new";
    wexltest::WriteFile(tmp, line);
    // The new text is written beside the file and renamed over it, so the file is replaced in one
    // step and never read half-written.
    rename(tmp.c_str(), file.c_str());
}

class LogTest : public ::testing::Test {
protected:
    void SetUp() override {
        // FailingOpenFallsBackToStandardError points the home elsewhere, so each test sets it back
        // to HOME. Both log files are removed so expectations start from empty, and the check
        // clock is reset before the first write.
        SetPasswdHome(Home());
        unlink((Home() + "/wexl.log").c_str());
        unlink((Home() + "/wexl.log.old").c_str());
        QXLogResetCheckClock();
    }
    void TearDown() override { QXLogSetDefault(nullptr); }

    // The launcher's own set-up of its log.
    QXLog *OpenLauncherLog() {
        QXLog *log = QXLogCreate("Quorvel", "WEXLLinux", "wexl");
        QXLogSetDefault(log);
        QXLogSetEnabled(log, 1);
        QXLogSetLogDir(log, "");
        // Threshold 30 is the info level (see LevelWords). Info lines are written and debug lines
        // (40) are dropped.
        QXLogSetLevel(log, 30);
        EXPECT_GE(QXLogOpen(log), 0);
        return log;
    }

    // A log writing bare lines (no time, tag or location) to a file.
    QXLog *BareLog() {
        QXLog *log = OpenLauncherLog();
        // Format flags 0 leave only the module, the level word and the message. Level 100 lets
        // every level through, up to debug4 at 55.
        QXLogSetFormatFlags(log, 0);
        QXLogSetLevel(log, 100);
        return log;
    }
    std::string LogText() { return ReadFile(Home() + "/wexl.log"); }
};

TEST_F(LogTest, LauncherLineLayoutAndThreshold) {
    OpenLauncherLog();
    EXPECT_EQ(QXLogGetPath(QXLogGetDefault()), Home() + "/wexl.log");
    EXPECT_EQ(QXLogGetOldPath(QXLogGetDefault()), Home() + "/wexl.log.old");
    // Both QXLOG and QXLogWrite return 1 for a written line. They return 0 when the line is
    // dropped by its level, by a disabled log or by a null log.
    EXPECT_EQ(QXLOG("Wexl::Utils", QXLOG_INFO, "hello %s %d", "world", 7), 1);
    EXPECT_EQ(QXLOG("Wexl::Utils", QXLOG_DEBUG, "dropped"), 0);
    QXLogSetEnabled(QXLogGetDefault(), 0);
    EXPECT_EQ(QXLOG("Wexl::Utils", QXLOG_ERROR, "disabled"), 0);
    EXPECT_EQ(QXLogWrite(nullptr, "m", 0, nullptr, 0, "null log"), 0);

    // The default layout is: 14 digits of compact time with a fraction, then the third argument of
    // QXLogCreate with the process and thread ids, then module.level, the message and the source
    // file name without its directories.
    std::string expected = "^[0-9]{14}\\.[1-9]?[0-9]* wexl\\[p" + std::to_string(getpid()) +
                           "\\.t" + std::to_string((int)syscall(SYS_gettid)) +
                           "\\] Wexl::Utils\\.info hello world 7 \\(log_test\\.cpp:[0-9]+\\)\n$";
    EXPECT_TRUE(std::regex_match(LogText(), std::regex(expected))) << LogText();
}

TEST_F(LogTest, LevelWords) {
    QXLog *log = BareLog();
    struct {
        int level;
        const char *word;
    } cases[] = {{-1, "panic "}, {0, "panic "}, {1, "error "},   {10, "error "},
                 {11, "warn "},  {20, "warn "}, {30, "info "},   {40, "debug "},
                 {41, "para "},  {50, "para "}, {51, "debug0 "}, {55, "debug4 "}};
    std::string expected;
    // Words by level: up to 0 is panic, 1 to 10 error, 11 to 20 warn, 30 info, 40 debug and 41 to
    // 50 para. Above 50 it is debug followed by the level minus 51, so 55 gives debug4.
    for (auto c : cases) {
        EXPECT_EQ(QXLogWrite(log, "M", c.level, nullptr, 0, "x"), 1);
        expected += std::string("M.") + c.word + "x\n";
    }
    EXPECT_EQ(LogText(), expected);
}

TEST_F(LogTest, PiecesThatDoNotFitAreLeftOutWhole) {
    QXLog *log = BareLog();
    QXLogSetFormatFlags(log, QXLOG_FMT_LOCATION);
    // With 40 bytes, "Mod.error " takes 10 and the 60-byte message cannot fit. The message is
    // dropped whole rather than cut, while the location suffix is still written.
    QXLogSetLineCapacity(log, 40);
    std::string longMsg(60, 'm');
    QXLogWrite(log, "Mod", 10, "/a/b/file.cpp", 12, "%s", longMsg.c_str());
    // Message omitted, the suffix after it still appended.
    EXPECT_EQ(LogText(), "Mod.error  (file.cpp:12)\n");

    // A fresh file and a fresh default log, so the next log starts with no line and with its own
    // capacity.
    unlink((Home() + "/wexl.log").c_str());
    QXLogSetDefault(nullptr);
    log = BareLog();
    QXLogSetLineCapacity(log, 10);
    QXLogWrite(log, nullptr, 10, nullptr, 0, "abc");  // 9 bytes: one byte of room left
    QXLogWrite(log, nullptr, 10, nullptr, 0, "ab");   // 8 bytes: room for the newline
    // With capacity 10, the 9-byte first line loses its newline and the second line follows it
    // directly. The 8-byte second line keeps its newline.
    EXPECT_EQ(LogText(), "error abcerror ab\n");
}

TEST_F(LogTest, LocationSuffixRules) {
    QXLog *log = BareLog();
    QXLogSetFormatFlags(log, QXLOG_FMT_LOCATION);
    QXLogWrite(log, nullptr, 10, "/deep/dir/src.cpp", 5, "a");
    QXLogWrite(log, nullptr, 10, "plain.cpp", 0, "b");
    QXLogWrite(log, nullptr, 10, nullptr, 9, "c");
    EXPECT_EQ(LogText(), "error a (src.cpp:5)\nerror b\nerror c\n");
}

TEST_F(LogTest, TimeStampForms) {
    QXLog *log = BareLog();
    QXLogSetFormatFlags(log, QXLOG_FMT_LONG_TIME);
    QXLogWrite(log, nullptr, 10, nullptr, 0, "long");
    QXLogSetFormatFlags(log, QXLOG_FMT_LONG_TIME | QXLOG_FMT_COMPACT_TIME);
    QXLogWrite(log, nullptr, 10, nullptr, 0, "compact");
    // The long form is date, time and milliseconds. Adding the compact flag gives 14 digits and a
    // fraction of at most six digits with no leading zeros.
    std::regex re(
        "[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3} error long\n"
        "[0-9]{14}\\.(0|[1-9][0-9]{0,5}) error compact\n");
    EXPECT_TRUE(std::regex_match(LogText(), re)) << LogText();
}

TEST_F(LogTest, LogDirectoryIsCreatedSkippingEmptyParts) {
    QXLog *log = QXLogCreate("V", "P", "some/path/mylog");
    // Empty parts from "//" are skipped, and so is the part starting with a newline. The log name
    // keeps only its last component, giving a/b/c/mylog.log under the home.
    QXLogSetLogDir(log, "a//b/\nskipped/c");
    ASSERT_GE(QXLogOpen(log), 0);
    EXPECT_EQ(std::string(QXLogGetPath(log)), Home() + "/a/b/c/mylog.log");
    EXPECT_FALSE(FileExists(Home() + "/a/b/\nskipped"));
    // A second open on an open log fails with -1 instead of reopening.
    EXPECT_EQ(QXLogOpen(log), -1);  // already open
    QXLogWrite(log, nullptr, 10, nullptr, 0, "in dir");
    EXPECT_NE(ReadFile(Home() + "/a/b/c/mylog.log").find("in dir"), std::string::npos);
    QXLogDestroy(log);
    // Creating a log with a null first argument yields no log.
    EXPECT_EQ(QXLogCreate(nullptr, "P", "m"), nullptr);
}

TEST_F(LogTest, RotatesPastTenMebibytes) {
    QXLog *log = BareLog();
    QXLogWrite(log, nullptr, 10, nullptr, 0, "first");
    // Grow the file past the cap from outside, as a long run would.
    {
        int fd = open((Home() + "/wexl.log").c_str(), O_WRONLY | O_APPEND);
        std::string chunk(1 << 20, 'z');
        for (int i = 0; i < 10; ++i)
            ASSERT_EQ(write(fd, chunk.data(), chunk.size()), (ssize_t)chunk.size());
        close(fd);
    }
    struct stat st;
    stat((Home() + "/wexl.log").c_str(), &st);
    // 10485760 is 10 MiB. The file is grown past it from outside, so the next checked write must
    // rotate.
    ASSERT_GT(st.st_size, 10485760);
    QXLogResetCheckClock();
    // With the clock reset, this write checks the size. The whole old file, first line included,
    // becomes wexl.log.old, and the new line starts a fresh file.
    QXLogWrite(log, nullptr, 10, nullptr, 0, "after");
    EXPECT_EQ(LogText(), "error after\n");
    std::string old = ReadFile(Home() + "/wexl.log.old");
    EXPECT_EQ(old.size(), (size_t)st.st_size);
    EXPECT_EQ(old.substr(0, 12), "error first\n");

    // Exactly at the cap nothing rotates.
    QXLogSetMaxSize(log, (int)LogText().size());
    QXLogResetCheckClock();
    QXLogWrite(log, nullptr, 10, nullptr, 0, "kept");
    EXPECT_EQ(LogText(), "error after\nerror kept\n");
}

TEST_F(LogTest, ReopensAfterDeletion) {
    QXLog *log = BareLog();
    QXLogWrite(log, nullptr, 10, nullptr, 0, "before");
    std::string path = Home() + "/wexl.log";
    ASSERT_EQ(unlink(path.c_str()), 0);
    QXLogResetCheckClock();
    std::string err;
    {
        StderrCapture cap;
        // The deletion is noticed at the next checked write. That write reports the re-open on
        // standard error and goes into a new file at the same path.
        QXLogWrite(log, nullptr, 10, nullptr, 0, "after");
        err = cap.text();
    }
    EXPECT_EQ(err, "qxlog: re-opening " + path + "\n");
    EXPECT_EQ(LogText(), "error after\n");

    // Replaced by another file (new inode): same.
    wexltest::WriteFile(path + ".tmp", "");
    rename((path + ".tmp").c_str(), path.c_str());
    QXLogResetCheckClock();
    {
        StderrCapture cap;
        QXLogWrite(log, nullptr, 10, nullptr, 0, "replaced");
        err = cap.text();
    }
    EXPECT_EQ(err, "qxlog: re-opening " + path + "\n");
    EXPECT_EQ(LogText(), "error replaced\n");
}

TEST_F(LogTest, FailingOpenFallsBackToStandardError) {
    struct {
        std::string home;
        std::string message;
    } cases[] = {
        {"/dev/null/nohome", "open(/dev/null/nohome/wexl.log) failed: Not a directory\n"},
        {"/" + std::string(4100, 'h'),
         "logPath too big! pw_dir = /" + std::string(4100, 'h') + "\n"},
    };
    // Two failures are tried: a home that is not a directory, and a home too long for the log
    // path, which is refused before any open. Either way the log keeps descriptor 2 and no path,
    // and lines go to standard error after the error message.
    for (auto &c : cases) {
        SetPasswdHome(c.home);
        QXLog *log = QXLogCreate("Quorvel", "WEXLLinux", "wexl");
        QXLogSetLevel(log, 30);
        StderrCapture cap;
        EXPECT_LT(QXLogOpen(log), 0);
        EXPECT_EQ(QXLogGetDescriptor(log), 2);
        EXPECT_EQ(QXLogGetPath(log), nullptr);
        QXLogSetFormatFlags(log, 0);
        EXPECT_EQ(QXLogWrite(log, "Wexl::Utils", 10, nullptr, 0, "Failed to open file"), 1);
        std::string err = cap.text();
        EXPECT_EQ(err, c.message + "Wexl::Utils.error Failed to open file\n");
        QXLogDestroy(log);
    }
}

// A burst of lines within one second: the size is checked again after every
// MiB written, so the file and its rotated copy stay near the cap.
TEST_F(LogTest, BurstStaysNearTheCap) {
    // 8000 lines of about 900 bytes make roughly 7 MB in one second, against a 1 MiB cap. The
    // bound allows two caps, plus one MiB written between checks, plus 2048 bytes.
    QXLog *log = OpenLauncherLog();
    const long cap = 1 << 20;
    QXLogSetMaxSize(log, (int)cap);
    std::string piece(900, 'b');
    for (int i = 0; i < 8000; ++i) QXLOG("Wexl", QXLOG_ERROR, "%s", piece.c_str());
    struct stat cur, old;
    ASSERT_EQ(stat((Home() + "/wexl.log").c_str(), &cur), 0);
    ASSERT_EQ(stat((Home() + "/wexl.log.old").c_str(), &old), 0);
    EXPECT_LE(cur.st_size + old.st_size, 2 * cap + (1 << 20) + 2048);
}

// Registered session values are masked in every line, whatever stands
// around them; short values are not taken (they would garble the log).
TEST_F(LogTest, SessionValuesAreMaskedWherever) {
    QXLog *log = BareLog();
    // The longer value contains the shorter one and is registered too. "abc" is too short to be
    // taken, so its case is logged unchanged.
    QXLogAddSecret("Qx+9xQ/LEAK,1", -1);
    QXLogAddSecret("Qx+9xQ/LEAK,1-longer", -1);
    QXLogAddSecret("abc", -1);
    struct {
        const char *text, *logged;
    } cases[] = {
        {"QXID=Qx+9xQ/LEAK,1;", "QXID=xxxx;"},
        {"a/Qx+9xQ/LEAK,1+b Qx+9xQ/LEAK,1", "a/xxxx+b xxxx"},
        {"Qx+9xQ/LEAK,1-longer!", "xxxx!"},  // the longer value is masked whole
        {"abc stays", "abc stays"},
    };
    // Each case writes into a fresh file, so LogText shows exactly one line.
    for (auto &c : cases) {
        unlink((Home() + "/wexl.log").c_str());
        QXLogResetCheckClock();
        QXLogWrite(log, nullptr, 10, nullptr, 0, "%s", c.text);
        EXPECT_EQ(LogText(), std::string("error ") + c.logged + "\n") << c.text;
    }
    // After clearing, the same value is logged as it is.
    QXLogClearSecrets();
    unlink((Home() + "/wexl.log").c_str());
    QXLogResetCheckClock();
    QXLogWrite(log, nullptr, 10, nullptr, 0, "Qx+9xQ/LEAK,1");
    EXPECT_EQ(LogText(), "error Qx+9xQ/LEAK,1\n");
}

}  // namespace

int main(int argc, char **argv) {
    // The re-exec comes before gtest parses the arguments, so every test runs under the wrapped
    // passwd lookups. Its home is removed after the run, and the test result is returned
    // unchanged.
    wexltest::ReexecUnderNssWrapper(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    int rc = RUN_ALL_TESTS();
    wexltest::RemoveReexecHome();
    return rc;
}
