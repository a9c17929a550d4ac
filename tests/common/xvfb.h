// A private X server (Xvfb) for tests that show real GTK windows, plus the
// few window operations those tests need: finding a process's windows,
// clicking into them, asking them to close as a window manager's close
// button would, and taking a screenshot.
#ifndef WEXL_TESTS_COMMON_XVFB_H
#define WEXL_TESTS_COMMON_XVFB_H

#include <string>
#include <vector>

namespace wexltest {

class Xvfb {
public:
    // Starts Xvfb on a display number it picks itself (-displayfd), with
    // no TCP listener. ok() tells whether it came up.
    Xvfb();
    ~Xvfb();
    Xvfb(const Xvfb &) = delete;
    Xvfb &operator=(const Xvfb &) = delete;

    bool ok() const { return !m_display.empty(); }
    const std::string &display() const { return m_display; }  // e.g. ":3"
    std::string env() const { return "DISPLAY=" + m_display; }

    // Runs xdotool with these arguments on this display; its output.
    std::string Xdotool(const std::vector<std::string> &args, int *status = nullptr) const;
    // Visible windows of a process (by _NET_WM_PID), polling up to
    // `timeoutMs` for at least one.
    std::vector<std::string> WaitForWindows(int pid, int timeoutMs) const;
    // Width and height of a window.
    bool Geometry(const std::string &window, int *width, int *height) const;
    // A left click at (x, y) inside the window.
    void Click(const std::string &window, int x, int y) const;
    // Sends WM_DELETE_WINDOW, as a window manager's close control does.
    bool RequestClose(const std::string &window) const;
    // Screenshot of the whole screen into a PNG file.
    bool Screenshot(const std::string &pngPath) const;

private:
    int m_pid = -1;
    std::string m_display;
};

// Number of distinct colours and the standard deviation (0..1) of a region
// of a picture, as ImageMagick reports them; false when it cannot be read.
bool ImageStats(const std::string &pngPath, int x, int y, int width, int height, int *colours,
                double *deviation);

}  // namespace wexltest

#endif
