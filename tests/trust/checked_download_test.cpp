// Checked downloads from the nginx test gateway: the skip when the file is
// already there, digest mismatches, letter case of the digest, missing
// directories, a destination on another file system, and the revalidation
// of applet archives kept from an earlier Start (validators beside them).
#include "launcher/cmdline.h"
#include "launcher/linuxapplauncher.h"
#include "trust/digests.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <string>

#include "common/home.h"
#include "common/nginx_gateway.h"
#include "common/scripted_peer.h"

using namespace wexltest;

namespace {

// Returns a copy with every byte passed through ::toupper. The tests use it to show that a hex
// digest matches whatever its letter case.
std::string Upper(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), ::toupper);
    return s;
}

// One nginx gateway serves the whole suite. Each test gets its own home directory, command line
// and launcher, and runs with the home as its working directory. That way the tests can check that
// no temporary file.jar is left in the home after a download.
class CheckedDownloadTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The gateway's access log keeps growing across all tests of the suite. Tests therefore
        // count requests from the baseline taken in SetUp, never from zero.
        s_gateway = new NginxGateway();
        ASSERT_TRUE(s_gateway->ok()) << s_gateway->error();
        // The payload is the 23-byte first line plus 100000 'p' bytes, 100023 bytes in all. Tests
        // compare both the downloaded bytes and their SHA-256 against it.
        s_payload = "payload of the archive\n" + std::string(100000, 'p');
        // This path is the default URL that Download fetches.
        s_gateway->writeFile("zarn-cached/wexl/file.jar", s_payload);
        // Answers without usable validators: none at all, and malformed ones
        // (an unquoted entity tag, a date far too long).
        s_gateway->addLocation(
            "location = /applets/plain.jar { default_type application/zip; "
            "return 200 'plain archive'; }");
        // The ETag here lacks its quotes and the Last-Modified is 100 'L' characters long. With
        // "always", nginx adds both headers to the fixed 200 answer.
        s_gateway->addLocation(
            "location = /applets/malformed.jar { default_type application/zip; "
            "add_header ETag 'unquoted-tag' always; add_header Last-Modified '" +
            std::string(100, 'L') + "' always; return 200 'malformed archive'; }");
        // The gateway is started only once every file and location above is in place.
        ASSERT_TRUE(s_gateway->start()) << s_gateway->error();
    }
    static void TearDownTestSuite() {
        // The pointer is reset so nothing refers to the deleted gateway.
        delete s_gateway;
        s_gateway = nullptr;
    }

    // A Start command for the test gateway with the given certificate
    // digest and browser.
    static void AddStartTokens(CmdLine &cmd, const std::string &certMd5, const char *userAgent) {
        // Each entry is a token name and its value. Host joins the gateway's host and port with a
        // colon. SrvCertMd5 carries the certificate digest the launcher is expected to match.
        const std::pair<const char *, std::string> tokens[] = {
            {"Host", s_gateway->host() + ":" + std::to_string(s_gateway->port())},
            {"SrvCertMd5", certMd5},
            {"ServerTokens", "DSID=abc"},
            {"AppAction", "Start"},
            {"LaunchParamsURL", "/launch"},
            {"AppId", "JGPM"},
            {"UserAgent", userAgent}};
        // Each pair becomes two tokens: the name added with true, then its value added with false.
        for (auto &t : tokens) {
            cmd.AddToken(t.first, true);
            cmd.AddToken(t.second.c_str(), false);
        }
    }

    void SetUp() override {
        // The old directory goes into a fixed 4096-byte buffer. If getcwd fails, the ASSERT ends
        // SetUp before anything else changes.
        ASSERT_NE(getcwd(m_oldCwd, sizeof m_oldCwd), nullptr);
        // Relative paths the launcher uses during the download now resolve inside the per-test
        // home.
        ASSERT_EQ(chdir(m_home.path().c_str()), 0);
        AddStartTokens(m_cmd, s_gateway->certMd5(),
                       "Mozilla/5.0 (X11; Linux x86_64) Firefox/115.0");
        // The launcher gets the address of m_cmd. TearDown deletes it while m_cmd, a member, is
        // still alive.
        m_launcher = new LinuxAppLaucher(false, &m_cmd);
        // This is the baseline that NewRequests and the per-test request counts subtract from.
        m_requestsBefore = s_gateway->accessLogEntries().size();
    }
    void TearDown() override {
        // The launcher is deleted before the old working directory is restored.
        delete m_launcher;
        ASSERT_EQ(chdir(m_oldCwd), 0);
    }
    // Counts the gateway log entries added since this test's SetUp.
    size_t NewRequests() { return s_gateway->accessLogEntries().size() - m_requestsBefore; }
    // Wraps DownloadFile. A null expected means no digest is passed. verify goes by reference, so
    // tests read whatever the launcher leaves in it; after a mismatch they expect false.
    bool Download(const std::string &dest, bool &verify, const std::string *expected,
                  const char *url = "/zarn-cached/wexl/file.jar") {
        // e is built in every case but handed over only when a digest was given. It lives until
        // DownloadFile returns.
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
    // Holds the working directory from before SetUp, so TearDown can return to it.
    char m_oldCwd[4096];
};

NginxGateway *CheckedDownloadTest::s_gateway = nullptr;
std::string CheckedDownloadTest::s_payload;

TEST_F(CheckedDownloadTest, DownloadsIntoNewDirectoriesAndSkipsWhenAlreadyThere) {
    // None of a/b/c exists yet, so the download has to create all three directories.
    std::string dest = m_home.path() + "/a/b/c/file.jar";
    std::string sha = Sha256Hex(s_payload);
    bool verify = true;
    ASSERT_TRUE(Download(dest, verify, &sha));
    EXPECT_TRUE(verify);
    EXPECT_EQ(ReadFile(dest), s_payload);
    // The working directory is the home. A file.jar left there would be the temporary copy that
    // was never moved.
    EXPECT_FALSE(FileExists(m_home.path() + "/file.jar"));  // moved out of the working dir
    // waitForAccessLog waits until the log holds the given number of entries. The size check shows
    // that exactly one request was made.
    EXPECT_EQ(s_gateway->waitForAccessLog(m_requestsBefore + 1).size(), m_requestsBefore + 1);

    // Same file again, digest given in capitals: nothing is requested.
    size_t before = s_gateway->accessLogEntries().size();
    // Same digest in capitals. The existing file must still count as matching, with no new
    // download.
    std::string upper = Upper(sha);
    verify = true;
    EXPECT_TRUE(Download(dest, verify, &upper));
    EXPECT_TRUE(verify);
    // The absence of a request can only be seen after a pause. The 200 ms lets any late request
    // reach the log before counting.
    usleep(200000);
    EXPECT_EQ(s_gateway->accessLogEntries().size(), before);
}

TEST_F(CheckedDownloadTest, MismatchDeletesTheDownload) {
    std::string dest = m_home.path() + "/out/file.jar";
    // The three wrong digests are: 64 zeros; the real digest without its first character (63
    // characters); and the real digest with an extra '0' (65 characters).
    struct {
        std::string expected;
    } cases[] = {
        {std::string(64, '0')}, {Sha256Hex(s_payload).substr(1)}, {Sha256Hex(s_payload) + "0"}};
    for (auto &c : cases) {
        bool verify = true;
        // Each mismatch makes the call fail and clears verify. Neither the temporary in the home
        // nor the destination may remain.
        EXPECT_FALSE(Download(dest, verify, &c.expected)) << c.expected;
        EXPECT_FALSE(verify);
        EXPECT_FALSE(FileExists(m_home.path() + "/file.jar"));
        EXPECT_FALSE(FileExists(dest));
    }
    // Verification asked for without a digest is refused before any request.
    bool verify = true;
    // verify is true but no digest is given, so the call must fail.
    EXPECT_FALSE(Download(dest, verify, nullptr));
}

TEST_F(CheckedDownloadTest, FailedTransfersLeaveNoFile) {
    bool verify = false;
    // The gateway answers 404 for this URL. Neither the temporary in the home nor the destination
    // may be left behind.
    EXPECT_FALSE(Download(m_home.path() + "/x/missing.jar", verify, nullptr, "/no/such.jar"));
    EXPECT_FALSE(FileExists(m_home.path() + "/missing.jar"));
    EXPECT_FALSE(FileExists(m_home.path() + "/x/missing.jar"));
    // A destination without "/" has no temporary name to write to.
    verify = false;
    // A bare relative name is refused.
    EXPECT_FALSE(Download("file.jar", verify, nullptr));
}

TEST_F(CheckedDownloadTest, GatewayWithAnotherCertificateIsRefused) {
    CmdLine cmd;
    // The 32 'a' characters cannot be the gateway's certificate digest. The pin check has to
    // refuse the peer.
    AddStartTokens(cmd, std::string(32, 'a'), "UA");
    // A separate launcher with its own command line. The fixture's launcher stays unused in this
    // test.
    LinuxAppLaucher launcher(false, &cmd);
    bool verify = false;
    std::string dest = m_home.path() + "/pinned/file.jar";
    EXPECT_FALSE(launcher.DownloadFile(QXStr("/zarn-cached/wexl/file.jar"), QXStr(dest.c_str()),
                                       verify, nullptr));
    EXPECT_FALSE(FileExists(dest));
    usleep(200000);
    // nginx logs requests, not connections. Zero new entries means the refusal came before any
    // request was sent.
    EXPECT_EQ(NewRequests(), 0u);
}

TEST_F(CheckedDownloadTest, MovesAcrossFileSystems) {
    std::string mnt = m_home.path() + "/tmpfs";
    // The mount point is created inside the home. Mounting needs privileges, so the test is
    // skipped where the mount fails.
    ASSERT_EQ(mkdir(mnt.c_str(), 0755), 0);
    if (mount("wexltest", mnt.c_str(), "tmpfs", 0, "size=4m") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs here: " << strerror(errno);
    std::string dest = mnt + "/sub/file.jar";
    std::string sha = Sha256Hex(s_payload);
    bool verify = true;
    // rename(2) cannot cross file systems (EXDEV), so success here means the file reached the
    // tmpfs without a plain rename from the home.
    bool ok = Download(dest, verify, &sha);
    std::string got = ReadFile(dest);
    bool leftBehind = FileExists(m_home.path() + "/file.jar");
    // Results are captured first and the tmpfs is unmounted before any expectation runs. A failing
    // check therefore never leaves the mount in place.
    umount(mnt.c_str());
    EXPECT_TRUE(ok);
    EXPECT_EQ(got, s_payload);
    EXPECT_FALSE(leftBehind);
}

// The applet archives tree of the launcher's working directory.
class RevalidationTest : public CheckedDownloadTest {
protected:
    // Initialize has to succeed before GetWorkingDir. The directory it reports ends in a
    // separator, because "applets" is appended directly.
    void SetUp() override {
        CheckedDownloadTest::SetUp();
        ASSERT_TRUE(m_launcher->Initialize());
        QXStr dir;
        m_launcher->GetWorkingDir(dir);
        m_applets = std::string(dir.c_str()) + "applets";
    }
    // Downloads `url` to `dest` as DownloadApplets does; answers the gateway's
    // log line of that request.
    AccessLogEntry Fetch(const std::string &url, const std::string &dest) {
        size_t before = s_gateway->accessLogEntries().size();
        bool verify = false;
        EXPECT_TRUE(Download(dest, verify, nullptr, url.c_str())) << url;
        std::vector<AccessLogEntry> log = s_gateway->waitForAccessLog(before + 1);
        EXPECT_EQ(log.size(), before + 1);
        return log.empty() ? AccessLogEntry() : log.back();
    }
    // Returns 0 when stat fails.
    static ino_t Inode(const std::string &path) {
        struct stat st;
        return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
    }
    std::string m_applets;
};

TEST_F(RevalidationTest, KeptArchiveIsRevalidatedAndReplacedWhenChanged) {
    std::string v1 = "first archive " + std::string(5000, '1');
    s_gateway->writeFile("applets/kept.jar", v1);
    // The destination sits in a subdirectory of the applets tree that does not exist yet.
    std::string dest = m_applets + "/cb/kept.jar";
    // The validators are stored in a side file named after the archive.
    std::string side = dest + ".wexl-validators";

    AccessLogEntry first = Fetch("/applets/kept.jar", dest);
    EXPECT_EQ(first.status, 200);
    // The log shows "-" for a header the request did not carry. This first request is
    // unconditional.
    EXPECT_EQ(first.ifNoneMatch, "-");
    EXPECT_EQ(first.ifModifiedSince, "-");
    EXPECT_EQ(ReadFile(dest), v1);
    std::string kept = ReadFile(side);
    // The side file holds one line per validator. Here the size line must read "size 5014": 14
    // bytes of text plus 5000 '1' bytes.
    EXPECT_NE(kept.find("size " + std::to_string(v1.size()) + "\n"), std::string::npos) << kept;
    EXPECT_NE(kept.find("etag \""), std::string::npos) << kept;
    EXPECT_NE(kept.find("last-modified "), std::string::npos) << kept;

    // Second Start: a conditional request, a 304, the same file in place.
    ino_t inode = Inode(dest);
    AccessLogEntry second = Fetch("/applets/kept.jar", dest);
    EXPECT_EQ(second.status, 304);
    EXPECT_EQ(second.bytes, 0);
    // The If-None-Match sent must be exactly the value on the kept etag line. The trailing "\n"
    // rules out a prefix match.
    EXPECT_EQ(kept.find("etag " + second.ifNoneMatch + "\n") != std::string::npos, true)
        << second.ifNoneMatch;
    EXPECT_NE(second.ifModifiedSince, "-");
    EXPECT_EQ(ReadFile(dest), v1);
    EXPECT_EQ(Inode(dest), inode);
    // A 304 rewrites nothing, not even the side file.
    EXPECT_EQ(ReadFile(side), kept);

    // The archive changes on the gateway: the 200 replaces it and its
    // validators.
    std::string v2 = "second archive " + std::string(7000, '2');
    s_gateway->writeFile("applets/kept.jar", v2);
    AccessLogEntry third = Fetch("/applets/kept.jar", dest);
    EXPECT_EQ(third.status, 200);
    // The third request is still conditional on the old tag. Only the gateway's changed tag turns
    // it into a 200.
    EXPECT_NE(third.ifNoneMatch, "-");
    EXPECT_EQ(ReadFile(dest), v2);
    std::string renewed = ReadFile(side);
    EXPECT_NE(renewed, kept);
    EXPECT_NE(renewed.find("size " + std::to_string(v2.size()) + "\n"), std::string::npos);
    // The renewed validators are usable at once: the next request gets a 304.
    EXPECT_EQ(Fetch("/applets/kept.jar", dest).status, 304);
}

TEST_F(RevalidationTest, UnusableValidatorsOnDiskMeanAWholeDownload) {
    std::string body = "archive " + std::string(3000, 'a');
    s_gateway->writeFile("applets/side.jar", body);
    // This archive lies directly in the applets tree, not in a subdirectory.
    std::string dest = m_applets + "/side.jar";
    std::string side = dest + ".wexl-validators";
    std::string elsewhere = m_home.path() + "/elsewhere";
    // Well-formed content with the right size and a tag that looks valid, placed where the
    // symbolic link will point.
    std::string linked = "size " + std::to_string(body.size()) + "\netag \"linked\"\n";
    struct Case {
        const char *name;
        // Each case damages the archive or its validators, after the previous round has left them
        // usable.
        std::function<void()> spoil;
    } cases[] = {
        {"side file missing", [&] { unlink(side.c_str()); }},
        {"entity tag with a control character",
         [&] { WriteFile(side, "size " + std::to_string(body.size()) + "\netag \"a\rb\"\n"); }},
        {"unknown line", [&] { WriteFile(side, ReadFile(side) + "x-header: injected\n"); }},
        {"no final line feed",
         [&] {
             // Drops the last byte, which is the final line feed.
             std::string t = ReadFile(side);
             WriteFile(side, t.substr(0, t.size() - 1));
         }},
        {"larger than its bound",
         [&] { WriteFile(side, ReadFile(side) + std::string(2000, '#')); }},
        {"archive changed on disk", [&] { WriteFile(dest, body + "local change"); }},
        {"archive removed", [&] { unlink(dest.c_str()); }},
        // Well-formed and matching, but reached through a link: not read,
        // and replaced without writing through it.
        {"side file is a symbolic link",
         [&] {
             WriteFile(elsewhere, linked);
             unlink(side.c_str());
             // Inside the lambda, ASSERT returns only from the lambda. The test itself carries on.
             ASSERT_EQ(symlink(elsewhere.c_str(), side.c_str()), 0);
         }},
    };
    // The first download stores validators, so every case below starts from a kept archive.
    ASSERT_EQ(Fetch("/applets/side.jar", dest).status, 200);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A 304 first proves the validators are usable. The previous case's whole download stored
        // them anew.
        ASSERT_EQ(Fetch("/applets/side.jar", dest).status, 304);  // usable before
        c.spoil();
        AccessLogEntry e = Fetch("/applets/side.jar", dest);
        EXPECT_EQ(e.status, 200);
        EXPECT_EQ(e.ifNoneMatch, "-");
        EXPECT_EQ(e.ifModifiedSince, "-");
        EXPECT_EQ(ReadFile(dest), body);
        struct stat st;
        // lstat looks at the side path itself, so a surviving symbolic link would show up as a
        // non-regular file.
        ASSERT_EQ(lstat(side.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));  // stored anew, a link replaced and not followed
    }
    // The link's target is unchanged. The replacement did not write through the link.
    EXPECT_EQ(ReadFile(elsewhere), linked);
}

TEST_F(RevalidationTest, AnswersWithoutUsableValidatorsKeepWholeDownloads) {
    struct {
        const char *url;
        std::string dest;
        std::string body;
    } cases[] = {
        {"/applets/plain.jar", m_applets + "/plain.jar", "plain archive"},
        {"/applets/malformed.jar", m_applets + "/malformed.jar", "malformed archive"},
        // Outside the applets tree nothing is kept, whatever the gateway sends.
        {"/zarn-cached/wexl/file.jar", m_home.path() + "/lib/file.jar", s_payload},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.url);
        // Two rounds stand for two Starts. The second is just as unconditional as the first,
        // because nothing was kept.
        for (int start = 0; start < 2; ++start) {
            AccessLogEntry e = Fetch(c.url, c.dest);
            EXPECT_EQ(e.status, 200);
            EXPECT_EQ(e.ifNoneMatch, "-");
            EXPECT_EQ(e.ifModifiedSince, "-");
            EXPECT_EQ(ReadFile(c.dest), c.body);
            // No side file is written in any of the three cases.
            EXPECT_FALSE(FileExists(c.dest + ".wexl-validators"));
        }
    }
}

// Against the scripted peer: the answers nginx does not give on demand. A
// 304 that announces a body it does not have (none may follow it), a 304 to
// a request that carried no condition, and validators too long or with
// control characters.
TEST(RevalidationScripted, AnswersNginxWillNotGive) {
    TestHome home;
    char oldCwd[4096];
    ASSERT_NE(getcwd(oldCwd, sizeof oldCwd), nullptr);
    ASSERT_EQ(chdir(home.path().c_str()), 0);
    // The entity tag includes its quotes, as it appears in the ETag header and in If-None-Match.
    const std::string etag = "\"v1-archive\"";
    const std::string date = "Sun, 13 Dec 2026 05:00:00 GMT";
    const std::string v1 = "archive one", v2 = "archive two, longer";
    // One entry per request: the If-None-Match value, " | ", then the If-Modified-Since value,
    // with "-" for a header that is absent.
    std::vector<std::string> seen;  // the conditions of each request, as the script saw them
    std::mutex seenLock;
    // Searching for "\r\n" plus the name plus ": " skips the request line and matches the name
    // only as it was sent. The +4 steps over the CRLF and ": ". For example, in
    // "\r\nIf-None-Match: \"v1-archive\"\r\n" the value taken is "\"v1-archive\"".
    auto header = [](const std::string &head, const std::string &name) {
        size_t at = head.find("\r\n" + name + ": ");
        if (at == std::string::npos) return std::string("-");
        at += name.size() + 4;
        return head.substr(at, head.find("\r\n", at) - at);
    };
    // The script handles one connection, reading requests and answering each in turn until
    // readRequest fails. It runs alongside the test, so seen is guarded by seenLock.
    ScriptedPeer peer(ScriptedPeer::Options::Gateway(), [&](PeerConn &c) {
        std::string head;
        while (c.readRequest(&head)) {
            std::string inm = header(head, "If-None-Match");
            {
                std::lock_guard<std::mutex> g(seenLock);
                seen.push_back(inm + " | " + header(head, "If-Modified-Since"));
            }
            std::string answer;
            // Once the request matches the kept tag, the 304 claims Content-Length 5 but sends no
            // body.
            if (head.find("GET /kept.jar ") == 0 && inm == etag) {
                answer =
                    "HTTP/1.1 304 Not Modified\r\nETag: " + etag + "\r\nContent-Length: 5\r\n\r\n";
            } else if (head.find("GET /kept.jar ") == 0) {
                // A request without the matching tag gets the whole archive together with both
                // validators.
                answer = "HTTP/1.1 200 OK\r\nETag: " + etag + "\r\nLast-Modified: " + date +
                         "\r\nContent-Length: " + std::to_string(v1.size()) + "\r\n\r\n" + v1;
            } else if (head.find("GET /always304.jar ") == 0) {
                // Answers 304 even though the request carries no condition.
                answer = "HTTP/1.1 304 Not Modified\r\n\r\n";
            } else if (head.find("GET /badtags.jar ") == 0) {
                // A 300-character entity tag and a Last-Modified containing the control byte \x01.
                // The test expects neither to be kept.
                answer = "HTTP/1.1 200 OK\r\nETag: \"" + std::string(300, 'e') +
                         "\"\r\nLast-Modified: Sun,\x01 13 Dec\r\nContent-Length: " +
                         std::to_string(v2.size()) + "\r\n\r\n" + v2;
            } else {
                answer = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
            }
            // The loop stops once the launcher has closed the connection and a write fails.
            if (!c.write(answer)) break;
        }
    });
    ASSERT_TRUE(peer.ok());
    CmdLine cmd;
    const std::pair<const char *, std::string> tokens[] = {
        {"Host", peer.host()},  {"SrvCertMd5", peer.certMd5()}, {"ServerTokens", "DSID=abc"},
        {"AppAction", "Start"}, {"LaunchParamsURL", "/launch"}, {"AppId", "JGPM"},
        {"UserAgent", "UA"}};
    for (auto &t : tokens) {
        cmd.AddToken(t.first, true);
        cmd.AddToken(t.second.c_str(), false);
    }
    {
        LinuxAppLaucher launcher(false, &cmd);
        ASSERT_TRUE(launcher.Initialize());
        QXStr dir;
        launcher.GetWorkingDir(dir);
        const std::string applets = std::string(dir.c_str()) + "applets/";
        auto fetch = [&](const char *url, const std::string &dest) {
            bool verify = false;
            return launcher.DownloadFile(QXStr(url), QXStr(dest.c_str()), verify, nullptr);
        };
        const std::string kept = applets + "kept.jar";
        // Unconditional: the 200 stores the entity tag and date that the next two requests send
        // back.
        ASSERT_TRUE(fetch("/kept.jar", kept));
        EXPECT_EQ(ReadFile(kept), v1);
        // The 304 says Content-Length 5 but has no body: the file stays, and
        // the next answer on the same connection is read as it stands.
        ASSERT_TRUE(fetch("/kept.jar", kept));
        EXPECT_EQ(ReadFile(kept), v1);
        // A third request on the same connection still gets a clean 304. The five announced bytes
        // were not taken from the stream.
        ASSERT_TRUE(fetch("/kept.jar", kept));
        EXPECT_EQ(ReadFile(kept), v1);

        // A 304 to a request without a condition is no download.
        const std::string never = applets + "always304.jar";
        // The request had no condition, so a 304 brings no file and the call fails.
        EXPECT_FALSE(fetch("/always304.jar", never));
        EXPECT_FALSE(FileExists(never));

        // Unusable validators are not kept: the next request has no condition.
        const std::string bad = applets + "badtags.jar";
        for (int i = 0; i < 2; ++i) {
            ASSERT_TRUE(fetch("/badtags.jar", bad));
            EXPECT_EQ(ReadFile(bad), v2);
            EXPECT_FALSE(FileExists(bad + ".wexl-validators"));
        }
    }
    // seen is read only after finish(), once the script has stopped writing to it.
    peer.finish();
    ASSERT_EQ(chdir(oldCwd), 0);
    // Six requests in order: kept.jar once without and twice with conditions, always304.jar once,
    // badtags.jar twice without.
    EXPECT_EQ(seen, (std::vector<std::string>{"- | -", etag + " | " + date, etag + " | " + date,
                                              "- | -", "- | -", "- | -"}));
    // One TLS connection carried them all: the bodiless 304s left it usable.
    EXPECT_EQ(peer.accepted(), 1);
    EXPECT_EQ(peer.fullHandshakes(), 1);
    EXPECT_EQ(peer.requestCount(), 6);
}

TEST(FileDigest, VerifyCases) {
    TestHome home;
    // TestHome file() names paths inside the home; "absent" is never written.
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
    // The expected string is lowercase hex, so ComputeMD5Hex must write lowercase digits.
    QXStr md5;
    ComputeMD5Hex((const unsigned char *)"abc", 3, md5);
    EXPECT_STREQ(md5.c_str(), "900150983cd24fb0d6963f7d28e17f72");
}

}  // namespace
