// The package's signed statement: what the parser refuses, the signature
// made by the signing tool and checked with the installed certificate, and
// the package reader's member names.
#include "trust/signed_statement.h"

#include "common/home.h"
#include "common/signing.h"
#include "trust/package_archive.h"

#include <gtest/gtest.h>

#include <string>

using namespace wexltest;

namespace {

const std::string kDigest(64, 'a');

std::string FileLine(const std::string &path, const std::string &size = "3",
                     const std::string &digest = kDigest) {
    return "file " + size + " " + digest + " " + path + "\n";
}

std::string Body(const std::string &files, const std::string &version = "9.1.4") {
    return "wexllinux-statement 1\nversion " + version + "\n" + files;
}

bool Parses(const std::string &text, std::string *why = nullptr) {
    Statement s;
    std::string w;
    bool ok =
        ParseStatement(reinterpret_cast<const unsigned char *>(text.data()), text.size(), s, w);
    if (why) *why = w;
    return ok;
}

TEST(SignedStatement, ParserRefusesAnythingButTheFormat) {
    const std::string sig = "signature 00ff\n";
    const std::string good = Body(FileLine("bin/wexllinux") + FileLine("cert/domain.crt")) + sig;
    Statement s;
    std::string why;
    ASSERT_TRUE(
        ParseStatement(reinterpret_cast<const unsigned char *>(good.data()), good.size(), s, why))
        << why;
    EXPECT_EQ(s.version, "9.1.4");
    ASSERT_EQ(s.files.size(), 2u);
    EXPECT_EQ(s.files[0].path, "bin/wexllinux");
    EXPECT_EQ(s.files[0].size, 3u);
    EXPECT_EQ(s.signature, (std::vector<unsigned char>{0x00, 0xff}));
    EXPECT_EQ(s.signedText, good.substr(0, good.size() - sig.size()));
    EXPECT_NE(s.find("cert/domain.crt"), nullptr);
    EXPECT_EQ(s.find("cert"), nullptr);

    std::string many;
    for (size_t i = 0; i <= kMaxStatementFiles; ++i) many += FileLine("f" + std::to_string(i));
    const struct {
        const char *name;
        std::string text;
    } refused[] = {
        {"empty", ""},
        {"other header", "wexllinux-statement 2\nversion 9.1.4\n" + FileLine("a") + sig},
        {"no version", "wexllinux-statement 1\n" + FileLine("a") + sig},
        {"version with a letter", Body(FileLine("a"), "9.1a") + sig},
        {"version with two dots", Body(FileLine("a"), "9..1") + sig},
        {"version ending in a dot", Body(FileLine("a"), "9.1.") + sig},
        {"version too long", Body(FileLine("a"), "1" + std::string(40, '0')) + sig},
        {"no file", Body("") + sig},
        {"path climbing out", Body(FileLine("../x")) + sig},
        {"path climbing out below", Body(FileLine("bin/../../x")) + sig},
        {"absolute path", Body(FileLine("/bin/sh")) + sig},
        {"empty component", Body(FileLine("bin//x")) + sig},
        {"dot component", Body(FileLine("bin/./x")) + sig},
        {"trailing slash", Body(FileLine("bin/")) + sig},
        {"blank in the path", Body(FileLine("bin/a b")) + sig},
        {"path named twice", Body(FileLine("a") + FileLine("a")) + sig},
        {"size with a leading zero", Body(FileLine("a", "03")) + sig},
        {"size too long", Body(FileLine("a", "12345678901234567890")) + sig},
        {"uppercase digest", Body(FileLine("a", "3", std::string(64, 'A'))) + sig},
        {"short digest", Body(FileLine("a", "3", std::string(63, 'a'))) + sig},
        {"too many files", Body(many) + sig},
        {"no signature", Body(FileLine("a"))},
        {"empty signature", Body(FileLine("a")) + "signature \n"},
        {"odd signature", Body(FileLine("a")) + "signature 0ff\n"},
        {"signature too long", Body(FileLine("a")) + "signature " +
                                   std::string(2 * kMaxStatementSignature + 2, '0') + "\n"},
        {"text after the signature", Body(FileLine("a")) + sig + "file x\n"},
        {"signature without a line end", Body(FileLine("a")) + "signature 00ff"},
        {"carriage returns", "wexllinux-statement 1\r\nversion 9.1.4\r\n" + FileLine("a") + sig},
        {"NUL in a path", Body(FileLine(std::string("a\0b", 3))) + sig},
        {"larger than the bound",
         Body(FileLine("a")) + sig + std::string(kMaxStatementBytes, '\n')},
    };
    for (const auto &c : refused) {
        std::string why;
        EXPECT_FALSE(Parses(c.text, &why)) << c.name;
        EXPECT_FALSE(why.empty()) << c.name;
    }
}

class SignedStatementSigning : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        s_shop = new SigningWorkshop();
        ASSERT_TRUE(s_shop->ok());
        s_good = s_shop->makeSigner("good", "/O=Quorvel/CN=Quorvel Launcher Signing");
        s_other = s_shop->makeSigner("other", "/CN=Quorvel Launcher Signing");
        s_stranger = s_shop->recertify(s_good, "stranger", "/CN=Someone Else");
        ASSERT_FALSE(s_good.cert.empty() || s_other.cert.empty() || s_stranger.cert.empty());
    }
    static void TearDownTestSuite() {
        delete s_shop;
        s_shop = nullptr;
    }
    // The signing tool's statement for `body`; empty when it refuses.
    static std::string Sign(const std::string &body, const Signer &signer) {
        const std::string in = s_shop->dir() + "/body", out = s_shop->dir() + "/statement";
        WriteFile(in, body);
        unlink(out.c_str());
        std::string err;
        if (RunTool(
                {SigningTool(), "--key", signer.key, "--cert", signer.cert, "--statement", in, out},
                &err) != 0)
            return "";
        return ReadFile(out);
    }
    static bool Verifies(const std::string &text, const Signer &with) {
        Statement s;
        std::string why;
        return ParseStatement(reinterpret_cast<const unsigned char *>(text.data()), text.size(), s,
                              why) &&
               VerifyStatementSignature(s, ReadFile(with.cert), why);
    }

    static SigningWorkshop *s_shop;
    static Signer s_good, s_other, s_stranger;
};

SigningWorkshop *SignedStatementSigning::s_shop = nullptr;
Signer SignedStatementSigning::s_good, SignedStatementSigning::s_other,
    SignedStatementSigning::s_stranger;

TEST_F(SignedStatementSigning, OnlyTheInstalledSignersKeyVerifies) {
    const std::string body = Body(FileLine("bin/wexllinux") + FileLine("doc/wexllinux.json"));
    const std::string signedText = Sign(body, s_good);
    ASSERT_EQ(signedText.compare(0, body.size(), body), 0) << signedText;
    EXPECT_TRUE(Verifies(signedText, s_good));
    // Another key under the right subject, and the right key under another
    // subject, are both refused.
    EXPECT_FALSE(Verifies(signedText, s_other));
    EXPECT_FALSE(Verifies(signedText, s_stranger));
    // Any change to the signed text breaks the signature: the version, a
    // size, a digest, a path.
    for (const auto &change : std::vector<std::pair<std::string, std::string>>{
             {"version 9.1.4", "version 9.1.5"},
             {"file 3 ", "file 4 "},
             {"aaaa", "aaab"},
             {"doc/wexllinux.json", "doc/wexllinux.jsom"}}) {
        std::string changed = signedText;
        size_t at = changed.find(change.first);
        ASSERT_NE(at, std::string::npos) << change.first;
        changed.replace(at, change.first.size(), change.second);
        EXPECT_FALSE(Verifies(changed, s_good)) << change.second;
    }
    // A statement made by the other signer verifies only with its own key.
    const std::string others = Sign(body, s_other);
    EXPECT_TRUE(Verifies(others, s_other));
    EXPECT_FALSE(Verifies(others, s_good));
    // The tool refuses a body that is not one, and a certificate whose
    // subject does not name the launcher's signer.
    EXPECT_EQ(Sign(Body(FileLine("../x")), s_good), "");
    EXPECT_EQ(Sign(body, s_stranger), "");
}

TEST(PackageArchive, MemberNames) {
    const struct {
        const char *in;
        bool ok;
        const char *out;
    } cases[] = {
        {"./opt/wexllinux/bin/wexllinux", true, "opt/wexllinux/bin/wexllinux"},
        {"wexllinux/bin/", true, "wexllinux/bin"},
        {"./", true, ""},
        {"a/./b//c", true, "a/b/c"},
        {"/etc/passwd", false, ""},
        {"../x", false, ""},
        {"a/../../x", false, ""},
        {"a/..", false, ""},
        {"", false, ""},
    };
    for (const auto &c : cases) {
        std::string out;
        EXPECT_EQ(NormaliseMemberName(c.in, out), c.ok) << c.in;
        if (c.ok) {
            EXPECT_EQ(out, c.out) << c.in;
        }
    }
}

}  // namespace
