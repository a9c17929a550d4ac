// The installer's file work and the saved command: the recorded version and
// the manifest text, atomic replacement, tree removal, and the saved
// command's mode, bounds and log lines.
#include "trust/install_files.h"

#include "common/home.h"
#include "common/log_capture.h"
#include "launcher/cmdline.h"
#include "launcher/linuxapplauncher.h"

#include <dirent.h>
#include <stdlib.h>
#include <string.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include <gtest/gtest.h>

using namespace wexltest;

namespace {

// Creates a fresh, unique directory under TMPDIR, or under /tmp when TMPDIR is unset or empty.
// mkdtemp rewrites the trailing XXXXXX in place, so the template is first copied into a writable,
// NUL-terminated buffer. A failure is recorded as a test failure, but the unrewritten template is
// still returned.
std::string TempDir() {
    const char *tmp = getenv("TMPDIR");
    std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/wexl-files-XXXXXX";
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    EXPECT_NE(mkdtemp(buf.data()), nullptr);
    return buf.data();
}

// Uses lstat so that a symbolic link reports its own mode rather than its target's. Masks to the
// permission and special bits (07777) so results compare directly with values such as 0755.
// Answers 0 when the path cannot be examined.
mode_t ModeOf(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Lists a directory's names without "." and "..", in readdir order, which is unspecified, so
// callers sort before comparing more than one name. A directory that cannot be opened yields an
// empty list.
std::vector<std::string> Entries(const std::string &dir) {
    std::vector<std::string> out;
    DIR *d = opendir(dir.c_str());
    if (!d) return out;
    while (struct dirent *e = readdir(d))
        if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..")) out.push_back(e->d_name);
    closedir(d);
    return out;
}

// Only the version 9.1.1 itself is recorded as 9.1.1812; versions that
// merely contain the pattern keep their value, so that they do not outrank
// every later release.
TEST(InstallFiles, VersionRewrite) {
    const char *cases[][2] = {
        {"9.1.1", "9.1.1812"},  {"9.1.11", "9.1.11"}, {"9.1.14", "9.1.14"}, {"19.1.1", "19.1.1"},
        {"9.1.1.0", "9.1.1.0"}, {"9.1.4", "9.1.4"},   {"9.1.10", "9.1.10"},
    };
    // Streaming the input into the failure message names the row that failed.
    for (auto &c : cases) EXPECT_EQ(InstalledVersion(c[0]), c[1]) << c[0];
    EXPECT_EQ(InstalledVersionFileText("9.1.1"), "WEXL version=9.1.1812\n");
    EXPECT_EQ(InstalledVersionFileText("9.1.4.1"), "WEXL version=9.1.4.1\n");
}

TEST(InstallFiles, ManifestText) {
    EXPECT_EQ(JsonStringContent("/home/ann"), "/home/ann");
    EXPECT_EQ(JsonStringContent("/home/a \"b\"\\c\n\x01"), "/home/a \\\"b\\\"\\\\c\\u000a\\u0001");
    EXPECT_EQ(JsonStringContent("/home/j\xc3\xb6rg"), "/home/j\xc3\xb6rg");
    // Every occurrence is replaced, including two adjacent ones, and text without the pattern is
    // returned unchanged.
    EXPECT_EQ(
        ReplaceAll("{\"path\": \"USR_PATH/x\", \"b\": \"USR_PATHUSR_PATH\"}", "USR_PATH", "/h"),
        "{\"path\": \"/h/x\", \"b\": \"/h/h\"}");
    EXPECT_EQ(ReplaceAll("none", "USR_PATH", "/h"), "none");
}

TEST(InstallFiles, AtomicReplacementAndTreeRemoval) {
    std::string dir = TempDir();
    std::string file = dir + "/wexllinux";
    // The file starts with private mode 0600, so the mode check below shows the mode argument
    // replacing the old mode.
    WriteFile(file, "old");
    chmod(file.c_str(), 0600);
    // 11 is the byte count of "new content".
    ASSERT_TRUE(WriteFileAtomically(file, "new content", 11, 0755));
    EXPECT_EQ(ReadFile(file), "new content");
    EXPECT_EQ(ModeOf(file), 0755u);
    EXPECT_EQ(Entries(dir), std::vector<std::string>{"wexllinux"});  // no temporary left
    // Temporaries of a killed earlier write go; other files stay.
    WriteFile(dir + "/.wexllinux.a1B2c3", "stale");
    WriteFile(dir + "/.wexllinux.keep", "other");
    // This write must remove .wexllinux.a1B2c3, placed as if by an interrupted write, yet keep
    // .wexllinux.keep, whose suffix has a different form.
    ASSERT_TRUE(WriteFileAtomically(file, "newer", 5, 0755));
    std::vector<std::string> entries = Entries(dir);
    std::sort(entries.begin(), entries.end());
    // Sorted because Entries returns names in no fixed order.
    EXPECT_EQ(entries, (std::vector<std::string>{".wexllinux.keep", "wexllinux"}));
    unlink((dir + "/.wexllinux.keep").c_str());
    // A directory that cannot take the new file: the old one stays.
    EXPECT_FALSE(WriteFileAtomically(dir + "/missing/x", "y", 1, 0644));

    // Builds a three-level tree whose permissions below get in the way of an ordinary recursive
    // delete.
    std::string deep = dir + "/a/b/c";
    ASSERT_TRUE(MakeDirectories(deep, 0755));
    WriteFile(deep + "/f", "x");
    // The link points outside the tree, so removal must delete the link itself, and the later
    // check shows its target still exists.
    ASSERT_EQ(symlink("/etc/hostname", (deep + "/link").c_str()), 0);
    // Leaving c with read and execute only and b with no permission at all means entries cannot be
    // listed or unlinked as they stand. RemoveTree is still expected to succeed.
    chmod(deep.c_str(), 0500);
    chmod((dir + "/a/b").c_str(), 0);
    EXPECT_TRUE(RemoveTree(dir));
    EXPECT_FALSE(FileExists(dir));
    EXPECT_TRUE(FileExists("/etc/hostname"));
    // The filesystem root is refused, and false is returned.
    EXPECT_FALSE(RemoveTree("/"));
}

// Each test gets its own temporary directory as the launcher's working directory, where the saved
// command is kept as wexlautoupgrade.params. TearDown removes the whole directory.
class SavedCommandTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_dir = TempDir();
        // snprintf with the buffer size truncates a long path rather than writing past workingDir.
        snprintf(m_launcher.workingDir, sizeof m_launcher.workingDir, "%s", m_dir.c_str());
        m_path = m_dir + "/wexlautoupgrade.params";
    }
    void TearDown() override { RemoveTree(m_dir); }

    CmdLine m_cmd;
    // Members initialise in declaration order, so m_cmd exists before the launcher receives its
    // address.
    LinuxAppLaucher m_launcher{false, &m_cmd};
    std::string m_dir, m_path;
};

TEST_F(SavedCommandTest, WrittenPrivatelyAndReadBack) {
    LogCapture log;
    // An earlier file readable by others loses that mode.
    WriteFile(m_path, "older text that is longer");
    chmod(m_path.c_str(), 0644);
    // The earlier file holds longer text with mode 0644. After the save, the content must be
    // exactly the new command with no leftover tail, and the mode must be 0600.
    ASSERT_TRUE(m_launcher.SaveCmdLine(QXStr("QUJDRA==")));
    EXPECT_EQ(ReadFile(m_path), "QUJDRA==");
    EXPECT_EQ(ModeOf(m_path), 0600u);
    QXStr text;
    ASSERT_TRUE(m_launcher.ReadSavedCmdLine(text));
    EXPECT_STREQ(text.c_str(), "QUJDRA==");
    // After the delete, reading again returns false because the file is missing.
    m_launcher.DeleteSavedCmdLine();
    EXPECT_FALSE(FileExists(m_path));
    EXPECT_FALSE(m_launcher.ReadSavedCmdLine(text));
    // The log must name the file for the write, the delete and the failed open, yet never contain
    // the command text itself.
    std::string lines = log.text();
    EXPECT_NE(lines.find("Wexl::LinuxAppLaucher.info parameters are written to = " + m_path + "."),
              std::string::npos)
        << lines;
    EXPECT_NE(lines.find("Deleted file " + m_path + "."), std::string::npos);
    EXPECT_NE(lines.find("Unable to open file " + m_path + "."), std::string::npos);
    EXPECT_EQ(lines.find("QUJDRA=="), std::string::npos);
}

TEST_F(SavedCommandTest, ReadIsOneBoundedWord) {
    // Each case gives the file content, the expected result and the expected output. "unchanged"
    // marks cases where the output argument must keep its prior value.
    struct Case {
        std::string content;
        bool ok;
        std::string text;
    } cases[] = {
        {"  \n\tQUJD  more", true, "QUJD"},
        {"", true, ""},
        {"   \n", true, ""},
        {std::string(10239, 'A'), true, std::string(10239, 'A')},
        {std::string(10239, 'A') + " tail", true, std::string(10239, 'A')},
        {std::string(10240, 'A'), false, "unchanged"},
        {std::string(100000, 'A'), false, "unchanged"},
        {std::string(2 * 1024 * 1024, ' ') + "QUJD", false, "unchanged"},
    };
    // Reading yields the first whitespace-separated word after leading spaces, newlines and tabs.
    // A word of 10239 characters is the longest accepted, and 10240 fails. 2 MiB of leading spaces
    // before a short word also fails with the over-length message.
    for (const Case &c : cases) {
        // Labels failures with the content size, because the contents are too long to print.
        SCOPED_TRACE(c.content.size());
        LogCapture log;
        WriteFile(m_path, c.content);
        // Pre-filled so that a failed read can be seen to leave the output untouched.
        QXStr text("unchanged");
        EXPECT_EQ(m_launcher.ReadSavedCmdLine(text), c.ok);
        EXPECT_EQ(std::string(text.c_str()), c.text);
        std::string lines = log.text();
        if (!c.ok) {
            EXPECT_NE(lines.find("is longer than 10239 characters"), std::string::npos);
        }
        // An empty or whitespace-only file still returns true with empty text, but it logs a
        // read-failure line.
        if (c.ok && c.text.empty()) {
            EXPECT_NE(lines.find("Failed to read data from " + m_path + "."), std::string::npos);
        }
    }
}

TEST_F(SavedCommandTest, NoSymbolicLinkIsFollowed) {
    std::string target = m_dir + "/elsewhere";
    WriteFile(target, "keep");
    // The saved path is a symbolic link to another file. Saving must fail without writing through
    // it, and reading must fail rather than return the target's text.
    ASSERT_EQ(symlink(target.c_str(), m_path.c_str()), 0);
    EXPECT_FALSE(m_launcher.SaveCmdLine(QXStr("QUJD")));
    EXPECT_EQ(ReadFile(target), "keep");
    QXStr text;
    EXPECT_FALSE(m_launcher.ReadSavedCmdLine(text));
}

// A FIFO or a directory in the saved command's place is refused at once,
// never waited on.
TEST_F(SavedCommandTest, OnlyARegularFileIsRead) {
    // The FIFO has no writer, so a plain blocking open would hang this test instead of failing it.
    QXStr text("unchanged");
    ASSERT_EQ(mkfifo(m_path.c_str(), 0600), 0);
    EXPECT_FALSE(m_launcher.ReadSavedCmdLine(text));
    unlink(m_path.c_str());
    ASSERT_EQ(mkdir(m_path.c_str(), 0700), 0);
    EXPECT_FALSE(m_launcher.ReadSavedCmdLine(text));
    rmdir(m_path.c_str());
    // Neither refusal touches the output.
    EXPECT_STREQ(text.c_str(), "unchanged");
}

// A command that cannot be written whole is not saved at all (a file size
// limit cuts the write short, in a child process).
TEST_F(SavedCommandTest, CutWriteFails) {
    // The size limit and signal change run in a forked child so that they cannot affect the test
    // process. The exit status reports the outcome: 1 if the save claimed success, 2 if it failed
    // but left a file, and 0 if it failed and left nothing.
    pid_t pid = fork();
    if (pid == 0) {
        // Ignoring SIGXFSZ makes an over-limit write return short or fail instead of killing the
        // child.
        signal(SIGXFSZ, SIG_IGN);
        // A soft and hard file size limit of 4 bytes, so the 12-character command cannot be
        // written whole.
        struct rlimit limit = {4, 4};
        setrlimit(RLIMIT_FSIZE, &limit);
        bool saved = m_launcher.SaveCmdLine(QXStr("QUJDREVGR0g="));
        // _exit skips the atexit handlers and stdio flushing inherited from the parent.
        _exit(saved ? 1 : FileExists(m_path) ? 2 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A command that cannot be saved ends the upgrade; its failure line shows
// only the command's length.
TEST_F(SavedCommandTest, FailedSaveEndsTheUpgradeWithoutShowingTheCommand) {
    LogCapture log;
    // Pointing the working directory at a missing subdirectory makes the save fail.
    snprintf(m_launcher.workingDir, sizeof m_launcher.workingDir, "%s/missing", m_dir.c_str());
    EXPECT_FALSE(m_launcher.UpgradeImpl(QXStr("LVNlcnZlclRva2VucyAic2VjcmV0Ig==")));
    std::string lines = log.text();
    // 32 is the command's length in characters. The following checks show that none of its text
    // reaches the log and that the download step never starts.
    EXPECT_NE(lines.find("SaveCmdLine() failed. strCmdLine = [32 characters]"), std::string::npos)
        << lines;
    EXPECT_EQ(lines.find("LVNlcnZlclRva2Vu"), std::string::npos);
    EXPECT_EQ(lines.find("Downloading installer"), std::string::npos);
}

// Without a downloaded package the installer does nothing.
TEST_F(SavedCommandTest, InstallerWithoutDownload) {
    LogCapture log;
    // Fails with no installer path set. After a path is assigned to a package that was never
    // downloaded, it still fails, leaves /tmp in place and logs the missing-package line.
    EXPECT_FALSE(m_launcher.LaunchInstaller());
    ASSERT_TRUE(m_launcher.installerPath.assign("/tmp/QuorvelAppLauncher.deb.zip"));
    EXPECT_FALSE(m_launcher.LaunchInstaller());
    EXPECT_TRUE(FileExists("/tmp"));
    EXPECT_NE(log.text().find("No downloaded installer package"), std::string::npos);
}

}  // namespace
