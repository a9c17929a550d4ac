// The default log redirected into a temporary file while a test runs.
#include "common/log_capture.h"

#include "common/home.h"
#include "support/log.h"

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <vector>

namespace wexltest {

LogCapture::LogCapture() {
    const char *tmp = getenv("TMPDIR");
    std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/wexl-log-XXXXXX";
    std::vector<char> path(templ.begin(), templ.end());
    path.push_back('\0');
    int fd = mkstemp(path.data());
    if (fd >= 0) {
        m_path = path.data();
        // Flushes stdio's buffered stderr before descriptor 2 moves, so earlier text goes to the
        // old target and not into the capture file.
        fflush(stderr);
        // A copy of the original descriptor 2, which the destructor puts back.
        m_saved = dup(2);
        dup2(fd, 2);
        close(fd);
    }
    // The log is installed even when mkstemp failed; it then writes to the real descriptor 2 and
    // text() gives "".
    QXLog *log = QXLogCreate("Test", "wexltest", "wexltest");
    QXLogSetLevel(log, QXLOG_PARA);
    QXLogSetDefault(log);
}

LogCapture::~LogCapture() {
    QXLogSetDefault(nullptr);
    if (m_saved >= 0) {
        fflush(stderr);
        dup2(m_saved, 2);
        close(m_saved);
    }
    if (!m_path.empty()) unlink(m_path.c_str());
}

std::string LogCapture::text() const {
    return m_path.empty() ? std::string() : ReadFile(m_path);
}

}  // namespace wexltest
