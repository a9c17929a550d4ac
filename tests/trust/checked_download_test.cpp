// Checked downloads from the nginx test gateway: the skip when the file is
// already there, digest mismatches, letter case of the digest, missing
// directories, and a destination on another file system.
#include "launcher/cmdline.h"
#include "launcher/linuxapplauncher.h"
#include "trust/digests.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "common/home.h"
#include "common/nginx_gateway.h"

using namespace wexltest;

namespace {

std::string Upper(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), ::toupper);
    return s;
}

class CheckedDownloadTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        s_gateway = new NginxGateway();
        ASSERT_TRUE(s_gateway->ok()) << s_gateway->error();
        s_payload = "payload of the archive\n" + std::string(100000, 'p');
        s_gateway->writeFile("zarn-cached/wexl/file.jar", s_payload);
        ASSERT_TRUE(s_gateway->start()) << s_gateway->error();
    }
    static void TearDownTestSuite() {
        delete s_gateway;
        s_gateway = nullptr;
    }

    // A Start command for the test gateway with the given certificate
    // digest and browser.
    static void AddStartTokens(CmdLine &cmd, const std::string &certMd5, const char *userAgent) {
        const std::pair<const char *, std::string> tokens[] = {
            {"Host", s_gateway->host() + ":" + std::to_string(s_gateway->port())},
            {"SrvCertMd5", certMd5},
            {"ServerTokens", "DSID=abc"},
            {"AppAction", "Start"},
            {"LaunchParamsURL", "/launch"},
            {"AppId", "JGPM"},
            {"UserAgent", userAgent}};
        for (auto &t : tokens) {
            cmd.AddToken(t.first, true);
            cmd.AddToken(t.second.c_str(), false);
        }
    }

    void SetUp() override {
        ASSERT_NE(getcwd(m_oldCwd, sizeof m_oldCwd), nullptr);
        ASSERT_EQ(chdir(m_home.path().c_str()), 0);
        AddStartTokens(m_cmd, s_gateway->certMd5(),
                       "Mozilla/5.0 (X11; Linux x86_64) Firefox/115.0");
        m_launcher = new LinuxAppLaucher(false, &m_cmd);
        m_requestsBefore = s_gateway->accessLogEntries().size();
    }
    void TearDown() override {
        delete m_launcher;
        ASSERT_EQ(chdir(m_oldCwd), 0);
    }
    size_t NewRequests() { return s_gateway->accessLogEntries().size() - m_requestsBefore; }
    bool Download(const std::string &dest, bool &verify, const std::string *expected,
                  const char *url = "/zarn-cached/wexl/file.jar") {
        QXStr e(expected ? expected->c_str() : "");
        return m_launcher->DownloadFile(QXStr(url), QXStr(dest.c_str()), verify,
                                        expected ? &e : nullptr);
    }

    static NginxGateway *s_gateway;
    static std::string s_payload;
    TestHome m_home;
    CmdLine m_cmd;
    LinuxAppLaucher *m_launcher = nullptr;
    size_t m_requestsBefore = 0;
    char m_oldCwd[4096];
};

NginxGateway *CheckedDownloadTest::s_gateway = nullptr;
std::string CheckedDownloadTest::s_payload;

TEST_F(CheckedDownloadTest, DownloadsIntoNewDirectoriesAndSkipsWhenAlreadyThere) {
    std::string dest = m_home.path() + "/a/b/c/file.jar";
    std::string sha = Sha256Hex(s_payload);
    bool verify = true;
    ASSERT_TRUE(Download(dest, verify, &sha));
    EXPECT_TRUE(verify);
    EXPECT_EQ(ReadFile(dest), s_payload);
    EXPECT_FALSE(FileExists(m_home.path() + "/file.jar"));  // moved out of the working dir
    EXPECT_EQ(s_gateway->waitForAccessLog(m_requestsBefore + 1).size(), m_requestsBefore + 1);

    // Same file again, digest given in capitals: nothing is requested.
    size_t before = s_gateway->accessLogEntries().size();
    std::string upper = Upper(sha);
    verify = true;
    EXPECT_TRUE(Download(dest, verify, &upper));
    EXPECT_TRUE(verify);
    usleep(200000);
    EXPECT_EQ(s_gateway->accessLogEntries().size(), before);
}

TEST_F(CheckedDownloadTest, MismatchDeletesTheDownload) {
    std::string dest = m_home.path() + "/out/file.jar";
    struct {
        std::string expected;
    } cases[] = {
        {std::string(64, '0')}, {Sha256Hex(s_payload).substr(1)}, {Sha256Hex(s_payload) + "0"}};
    for (auto &c : cases) {
        bool verify = true;
        EXPECT_FALSE(Download(dest, verify, &c.expected)) << c.expected;
        EXPECT_FALSE(verify);
        EXPECT_FALSE(FileExists(m_home.path() + "/file.jar"));
        EXPECT_FALSE(FileExists(dest));
    }
    // Verification asked for without a digest is refused before any request.
    bool verify = true;
    EXPECT_FALSE(Download(dest, verify, nullptr));
}

TEST_F(CheckedDownloadTest, FailedTransfersLeaveNoFile) {
    bool verify = false;
    EXPECT_FALSE(Download(m_home.path() + "/x/missing.jar", verify, nullptr, "/no/such.jar"));
    EXPECT_FALSE(FileExists(m_home.path() + "/missing.jar"));
    EXPECT_FALSE(FileExists(m_home.path() + "/x/missing.jar"));
    // A destination without "/" has no temporary name to write to.
    verify = false;
    EXPECT_FALSE(Download("file.jar", verify, nullptr));
}

TEST_F(CheckedDownloadTest, GatewayWithAnotherCertificateIsRefused) {
    CmdLine cmd;
    AddStartTokens(cmd, std::string(32, 'a'), "UA");
    LinuxAppLaucher launcher(false, &cmd);
    bool verify = false;
    std::string dest = m_home.path() + "/pinned/file.jar";
    EXPECT_FALSE(launcher.DownloadFile(QXStr("/zarn-cached/wexl/file.jar"), QXStr(dest.c_str()),
                                       verify, nullptr));
    EXPECT_FALSE(FileExists(dest));
    usleep(200000);
    EXPECT_EQ(NewRequests(), 0u);
}

TEST_F(CheckedDownloadTest, MovesAcrossFileSystems) {
    std::string mnt = m_home.path() + "/tmpfs";
    ASSERT_EQ(mkdir(mnt.c_str(), 0755), 0);
    if (mount("wexltest", mnt.c_str(), "tmpfs", 0, "size=4m") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs here: " << strerror(errno);
    std::string dest = mnt + "/sub/file.jar";
    std::string sha = Sha256Hex(s_payload);
    bool verify = true;
    bool ok = Download(dest, verify, &sha);
    std::string got = ReadFile(dest);
    bool leftBehind = FileExists(m_home.path() + "/file.jar");
    umount(mnt.c_str());
    EXPECT_TRUE(ok);
    EXPECT_EQ(got, s_payload);
    EXPECT_FALSE(leftBehind);
}

TEST(FileDigest, VerifyCases) {
    TestHome home;
    std::string empty = home.file("empty"), some = home.file("some");
    WriteFile(empty, "");
    WriteFile(some, "abc");
    const std::string kEmptySha =
        "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
    const std::string kAbcSha = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
    struct {
        std::string path, expected;
        bool ok;
    } cases[] = {
        {empty, kEmptySha, true},
        {some, kAbcSha, true},
        {some, Upper(kAbcSha), true},
        {some, kEmptySha, false},
        {some, kAbcSha.substr(1), false},
        {"", kAbcSha, false},
        {home.file("absent"), kAbcSha, false},
    };
    for (auto &c : cases)
        EXPECT_EQ(VerifyFileSHA256CheckSum(QXStr(c.path.c_str()), QXStr(c.expected.c_str())), c.ok)
            << c.path << " " << c.expected;
    QXStr md5;
    ComputeMD5Hex((const unsigned char *)"abc", 3, md5);
    EXPECT_STREQ(md5.c_str(), "900150983cd24fb0d6963f7d28e17f72");
}

}  // namespace
