// The fixture of suites whose command is an Uninstall of "nlk" at one
// nginx gateway per suite (its launch page a single parameter block): the
// framed command, and the requests nginx logged since a mark.
#ifndef WEXL_TESTS_COMMON_UNINSTALL_GATEWAY_H
#define WEXL_TESTS_COMMON_UNINSTALL_GATEWAY_H

#include "common/nginx_gateway.h"

#include <gtest/gtest.h>

#include <string>

namespace wexltest {

class UninstallGatewayTest : public ::testing::Test {
protected:
    // Starts the suite's gateway (fails the suite when it cannot), and
    // stops it.
    static void SetUpTestSuite();
    static void TearDownTestSuite();

    // "127.0.0.1:port" of the gateway.
    static std::string GatewayTarget();
    // The native-messaging frame of the Uninstall, with the gateway's
    // certificate digest.
    static std::string UninstallFrame();
    // NewGatewayRequests counts from here.
    void MarkGatewayLog();
    size_t NewGatewayRequests() const;

    static NginxGateway *s_gw;  // owned; lives for the suite

private:
    size_t m_before = 0;
};

}  // namespace wexltest

#endif  // WEXL_TESTS_COMMON_UNINSTALL_GATEWAY_H
