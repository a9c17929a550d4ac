// The Uninstall gateway fixture (uninstall_gateway.h).
#include "common/uninstall_gateway.h"

#include "common/frames.h"

namespace wexltest {

// Shared fixture for the Uninstall suites: SetUpTestSuite writes the launch page and starts one
// gateway, held in s_gw, for every test; each test builds the framed command against it and counts
// the requests logged since its own mark.
NginxGateway *UninstallGatewayTest::s_gw = nullptr;

void UninstallGatewayTest::SetUpTestSuite() {
    s_gw = new NginxGateway();
    ASSERT_TRUE(s_gw->ok()) << s_gw->error();
    s_gw->writeFile("nlk/wexlparams.cgi", "<PARAM NAME=\"a\" value=\"1\">");
    ASSERT_TRUE(s_gw->start()) << s_gw->error();
}

void UninstallGatewayTest::TearDownTestSuite() {
    delete s_gw;
    s_gw = nullptr;
}

std::string UninstallGatewayTest::GatewayTarget() {
    return "127.0.0.1:" + std::to_string(s_gw->port());
}

std::string UninstallGatewayTest::UninstallFrame() {
    return MessageFrame(EncodeCommand(GatewayCommand(
        "Uninstall", "nlk", "/nlk/wexlparams.cgi?app=nlk", GatewayTarget(), s_gw->certMd5())));
}

void UninstallGatewayTest::MarkGatewayLog() {
    // Call before the action under test; without a mark the count includes every logged request.
    m_before = s_gw->accessLogEntries().size();
}

size_t UninstallGatewayTest::NewGatewayRequests() const {
    return s_gw->accessLogEntries().size() - m_before;
}

}  // namespace wexltest
