// The order of the virtual operations of the launcher classes is fixed
// (other parts call the stages through these slots). With the Itanium C++
// ABI (GCC and Clang on x86-64 and arm64), a pointer to a virtual member
// function holds 1 + the byte offset of its slot in the virtual table, which
// makes the order checkable.
#include "apps/jni_client.h"
#include "launcher/cmdline.h"
#include "launcher/linuxapplauncher.h"
#include "launcher/paramvalidator.h"

#include <stdint.h>
#include <string.h>

#include <gtest/gtest.h>

namespace {

// Returns the virtual-table index that a pointer to a member function encodes, or -1 when the low
// bit of its first word is clear. Worked number on a 64-bit target: a member in slot 9 is stored
// as 1 + 9*8 = 73, and (73 - 1) / 8 gives back 9. A member that stops being virtual yields -1 and
// so fails every slot expectation below.
template <class F>
long Slot(F member) {
    struct {
        uintptr_t ptr;
        ptrdiff_t adj;
    } rep;
    // The representation read below is two words, a pointer and a this-adjustment. Any other size
    // means it does not apply, so the build stops rather than reading the wrong bytes.
    static_assert(sizeof member == sizeof rep, "Itanium member pointer expected");
    // Copying the bytes is how the representation is seen, since a member pointer cannot be cast
    // to an integer.
    memcpy(&rep, &member, sizeof rep);
    return (rep.ptr & 1) ? (long)((rep.ptr - 1) / sizeof(void *)) : -1;
}

// Indexes count pointer-sized entries from where the object's table pointer points. The gaps (0 to
// 8, 10 to 15, 17 and 18) are virtuals not named here, so a virtual added or moved before a listed
// one shifts every later number and fails this test.
TEST(Slots, AppLauncher) {
    typedef AppLauncher A;
    EXPECT_EQ(Slot(&A::CheckServerCertChain), 9);
    EXPECT_EQ(Slot(&A::onProxyAuthRequired), 16);
    EXPECT_EQ(Slot(&A::onLoginDone), 19);
    EXPECT_EQ(Slot(&A::ParseCommandLine), 20);
    EXPECT_EQ(Slot(&A::ValidateParams), 21);
    EXPECT_EQ(Slot(&A::IsHostAllowed), 22);
    EXPECT_EQ(Slot(&A::IsAppLaunchTokenExpired), 23);
    EXPECT_EQ(Slot(&A::VerifyServerCertificate), 24);
    EXPECT_EQ(Slot(&A::NeedUpgrade), 25);
    EXPECT_EQ(Slot(&A::UpgradeImpl), 26);
    EXPECT_EQ(Slot(&A::LaunchApp), 27);
    EXPECT_EQ(Slot(&A::ShowErrorBox), 28);
    EXPECT_EQ(Slot(&A::ReservedHook29), 29);
    EXPECT_EQ(Slot(&A::IsBase64Compliant), 30);
    EXPECT_EQ(Slot(&A::queryAppLaunchParams), 31);
    EXPECT_EQ(Slot(&A::queryJavaAppLaunchParams), 32);
    EXPECT_EQ(Slot(&A::FormatHostBlock), 33);
    EXPECT_EQ(Slot(&A::FormatServerBlock), 34);
    EXPECT_EQ(Slot(&A::AddBrowserParams), 35);
    EXPECT_EQ(Slot(&A::AddAdditionalZorvatelAppletParams), 36);
    EXPECT_EQ(Slot(&A::FormatParamTable), 37);
    EXPECT_EQ(Slot(&A::StartApp), 38);
    EXPECT_EQ(Slot(&A::StopApp), 39);
    EXPECT_EQ(Slot(&A::UnInstallApp), 40);
    EXPECT_EQ(Slot(&A::SetTivCookieApp), 41);
    EXPECT_EQ(Slot(&A::LaunchQuorvelApplet), 42);
    EXPECT_EQ(Slot(&A::ReservedHook43), 43);
    EXPECT_EQ(Slot(&A::MoveFile), 44);
    EXPECT_EQ(Slot(&A::GetClientVersion), 45);
    EXPECT_EQ(Slot(&A::GetWorkingDir), 46);
    EXPECT_EQ(Slot(&A::DownloadFile), 47);
    EXPECT_EQ(Slot(&A::ReservedHook48), 48);
    EXPECT_EQ(Slot(&A::CheckLaunchTokenTime), 49);
}

// The derived class keeps each inherited slot at its base number, overrides included (9, 16, 49).
// Its own new virtuals continue at 50, after the last one of AppLauncher.
TEST(Slots, LinuxAppLaucher) {
    typedef LinuxAppLaucher L;
    EXPECT_EQ(Slot(&L::CheckServerCertChain), 9);
    EXPECT_EQ(Slot(&L::onProxyAuthRequired), 16);
    EXPECT_EQ(Slot(&L::CheckLaunchTokenTime), 49);
    EXPECT_EQ(Slot(&L::Initialize), 50);
    EXPECT_EQ(Slot(&L::ReservedHook51), 51);
    EXPECT_EQ(Slot(&L::ConnectAfterUpgrade), 52);
    EXPECT_EQ(Slot(&L::DeleteSavedCmdLine), 53);
    EXPECT_EQ(Slot(&L::ShowMessage), 54);
    EXPECT_EQ(Slot(&L::ReservedHook55), 55);
    EXPECT_EQ(Slot(&L::ReservedHook56), 56);
    EXPECT_EQ(Slot(&L::ReservedHook57), 57);
    EXPECT_EQ(Slot(&L::ReservedHook58), 58);
    EXPECT_EQ(Slot(&L::SaveCmdLine), 59);
    EXPECT_EQ(Slot(&L::ReadSavedCmdLine), 60);
    EXPECT_EQ(Slot(&L::DownloadInstaller), 61);
    EXPECT_EQ(Slot(&L::HttpDownload), 62);
    EXPECT_EQ(Slot(&L::LaunchInstaller), 63);
    EXPECT_EQ(Slot(&L::LoadJVMCreateFunc), 64);
    EXPECT_EQ(Slot(&L::ReservedHook65), 65);
    // JNIClient is numbered in its own table, so the same name sits at a different index there.
    EXPECT_EQ(Slot(&JNIClient::LoadJVMCreateFunc), 2);
}

// Each class is numbered in its own table; gaps are again virtuals that are not named here.
TEST(Slots, CmdLineAndValidators) {
    EXPECT_EQ(Slot(&CmdLine::AddToken), 2);
    EXPECT_EQ(Slot(&CmdLine::GetAppId), 3);
    EXPECT_EQ(Slot(&CmdLine::GetServerVersion), 10);
    EXPECT_EQ(Slot(&CmdLine::GetTimeStamp), 11);
    EXPECT_EQ(Slot(&CmdLine::GetTimeStampString), 12);
    EXPECT_EQ(Slot(&CmdLine::GetLocale), 13);
    EXPECT_EQ(Slot(&CmdLine::GetBrowser), 14);
    EXPECT_EQ(Slot(&CmdLine::IsStart), 15);
    EXPECT_EQ(Slot(&CmdLine::IsTivApp), 19);
    EXPECT_EQ(Slot(&ParamValidator::Validate), 2);
    EXPECT_EQ(Slot(&ParamValidator::ValidateAppId), 3);
    EXPECT_EQ(Slot(&ParamValidator::ValidateLaunchParamsURL), 5);
    EXPECT_EQ(Slot(&ParamValidator::ValidateHost), 6);
    EXPECT_EQ(Slot(&ParamValidator::ValidateSrvCertMd5), 7);
    EXPECT_EQ(Slot(&ParamValidator::ValidateServerTokens), 8);
    EXPECT_EQ(Slot(&ParamValidator::ValidateTimestamp), 12);
}

}  // namespace
