// Capture of the default log for tests that check what the code logs.
#ifndef WEXL_TESTS_COMMON_LOG_CAPTURE_H
#define WEXL_TESTS_COMMON_LOG_CAPTURE_H

#include <string>

namespace wexltest {

// Installs a default log at every level (QXLOG_PARA) that is never opened,
// so it writes to descriptor 2, and points descriptor 2 at a temporary file
// for the life of the object. The destructor empties the default-log slot
// (destroying that log), puts descriptor 2 back and removes the file. One
// at a time: the default log and descriptor 2 are process-wide.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    // Everything logged so far ("" when the file could not be made).
    std::string text() const;

private:
    std::string m_path;
    int m_saved = -1;
};

}  // namespace wexltest

#endif  // WEXL_TESTS_COMMON_LOG_CAPTURE_H
