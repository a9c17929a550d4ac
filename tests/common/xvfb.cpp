// Private X server and window operations for GUI tests.
#include "common/xvfb.h"

#include "common/process.h"

#include <X11/Xlib.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>

namespace wexltest {

namespace {

// Strips spaces, tabs, CR and LF at both ends; an empty or all-blank string gives "". When b is
// found, e is found too, so e - b + 1 is the kept length.
std::string Trim(const std::string &s) {
    size_t b = s.find_first_not_of(" \t\r\n");
    size_t e = s.find_last_not_of(" \t\r\n");
    return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

}  // namespace

Xvfb::Xvfb() {
    int fds[2];
    if (pipe(fds) != 0) return;
    pid_t pid = fork();
    // Child side: the standard streams go to /dev/null and the read end is closed, while the write
    // end fds[1] stays open and is handed to Xvfb by number through -displayfd.
    if (pid == 0) {
        int nul = open("/dev/null", O_RDWR);
        if (nul >= 0) {
            dup2(nul, 0);
            dup2(nul, 1);
            dup2(nul, 2);
        }
        close(fds[0]);
        // The server goes with the test program, even when that crashes.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        std::string fd = std::to_string(fds[1]);
        // -noreset: by default the server resets when its last client
        // leaves, and a client that connects during the reset is refused.
        execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1024x768x24", "-nolisten",
               "tcp", "-noreset", (char *)nullptr);
        // Reached only when execlp fails; _exit leaves the forked copy of the test program's stdio
        // buffers and exit handlers untouched.
        _exit(127);
    }
    // The parent drops its copy of the write end at once, so once Xvfb closes or exits, read
    // returns 0 and the loop below ends instead of waiting out the deadline.
    close(fds[1]);
    if (pid < 0) {
        close(fds[0]);
        return;
    }
    m_pid = pid;
    std::string number;
    long deadline = NowMs() + 20000;
    // Reads the display number in 200 ms polls for up to 20 s, stopping at end of file, a read
    // error or the first newline; "3\n" becomes ":3" after Trim.
    while (NowMs() < deadline) {
        struct pollfd p = {fds[0], POLLIN, 0};
        // A poll time-out or poll error just retries until the deadline.
        if (poll(&p, 1, 200) <= 0) continue;
        char buf[32];
        ssize_t n = read(fds[0], buf, sizeof buf);
        if (n <= 0) break;
        number.append(buf, n);
        if (number.find('\n') != std::string::npos) break;
    }
    close(fds[0]);
    number = Trim(number);
    // If no number arrived, ok() is false but m_pid is set, so the destructor still terminates and
    // reaps the child.
    if (!number.empty()) m_display = ":" + number;
}

// waitpid after SIGTERM reaps the child, so no zombie outlives the object.
Xvfb::~Xvfb() {
    if (m_pid > 0) {
        kill(m_pid, SIGTERM);
        int st;
        waitpid(m_pid, &st, 0);
    }
}

// Runs xdotool with DISPLAY naming this server and a 10 s limit; status is optional and the output
// is returned whatever the exit status.
std::string Xvfb::Xdotool(const std::vector<std::string> &args, int *status) const {
    ProcessOptions o;
    o.argv = {"/usr/bin/xdotool"};
    for (const auto &a : args) o.argv.push_back(a);
    o.env = {env()};
    o.timeoutMs = 10000;
    ProcessResult r = RunProcess(o);
    if (status) *status = r.status;
    return r.out;
}

// Every 100 ms it runs one search and takes each non-blank output line as a window id; it returns
// on the first round that finds any, or an empty list at the deadline.
std::vector<std::string> Xvfb::WaitForWindows(int pid, int timeoutMs) const {
    std::vector<std::string> windows;
    long deadline = NowMs() + timeoutMs;
    while (windows.empty() && NowMs() < deadline) {
        std::istringstream in(Xdotool({"search", "--onlyvisible", "--pid", std::to_string(pid)}));
        std::string line;
        while (std::getline(in, line))
            if (!Trim(line).empty()) windows.push_back(Trim(line));
        if (windows.empty()) usleep(100000);
    }
    return windows;
}

// Both outputs are zeroed first, so a failed run or missing lines gives false with 0 x 0.
// rfind(prefix, 0) == 0 is a starts-with test: "WIDTH=640" gives 640.
bool Xvfb::Geometry(const std::string &window, int *width, int *height) const {
    std::string out = Xdotool({"getwindowgeometry", "--shell", window});
    *width = *height = 0;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("WIDTH=", 0) == 0) *width = atoi(line.c_str() + 6);
        if (line.rfind("HEIGHT=", 0) == 0) *height = atoi(line.c_str() + 7);
    }
    return *width > 0 && *height > 0;
}

void Xvfb::Click(const std::string &window, int x, int y) const {
    Xdotool({"mousemove", "--window", window, std::to_string(x), std::to_string(y), "click", "1"});
}

bool Xvfb::RequestClose(const std::string &window) const {
    // Xlib through dlopen: the test programs are not linked with it.
    void *lib = dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
    if (!lib) return false;
    // If any of the five symbols is missing, nothing is sent and the call returns false.
    auto openDisplay = (Display * (*)(const char *)) dlsym(lib, "XOpenDisplay");
    auto internAtom = (Atom(*)(Display *, const char *, Bool))dlsym(lib, "XInternAtom");
    auto sendEvent = (Status(*)(Display *, Window, Bool, long, XEvent *))dlsym(lib, "XSendEvent");
    auto flush = (int (*)(Display *))dlsym(lib, "XFlush");
    auto closeDisplay = (int (*)(Display *))dlsym(lib, "XCloseDisplay");
    bool ok = false;
    if (openDisplay && internAtom && sendEvent && flush && closeDisplay) {
        Display *d = openDisplay(m_display.c_str());
        if (d) {
            XEvent ev{};
            ev.xclient.type = ClientMessage;
            // Window ids come from xdotool as decimal text, hence base 10.
            ev.xclient.window = (Window)strtoul(window.c_str(), nullptr, 10);
            ev.xclient.message_type = internAtom(d, "WM_PROTOCOLS", False);
            ev.xclient.format = 32;
            ev.xclient.data.l[0] = (long)internAtom(d, "WM_DELETE_WINDOW", False);
            ev.xclient.data.l[1] = CurrentTime;
            // ok only says XSendEvent accepted the event; whether the window then closes is up to
            // its client.
            ok = sendEvent(d, ev.xclient.window, False, NoEventMask, &ev) != 0;
            flush(d);
            closeDisplay(d);
        }
    }
    // The library is unloaded on every path that opened it, after the display is closed.
    dlclose(lib);
    return ok;
}

bool Xvfb::Screenshot(const std::string &pngPath) const {
    ProcessOptions o;
    o.argv = {"/usr/bin/import", "-window", "root", pngPath};
    o.env = {env()};
    o.timeoutMs = 20000;
    return RunProcess(o).status == 0;
}

bool ImageStats(const std::string &pngPath, int x, int y, int width, int height, int *colours,
                double *deviation) {
    ProcessOptions o;
    // The crop geometry reads WxH+X+Y, e.g. "100x50+10+20"; +repage drops the page offset so the
    // figures cover only that region.
    std::string crop = std::to_string(width) + "x" + std::to_string(height) + "+" +
                       std::to_string(x) + "+" + std::to_string(y);
    o.argv = {"/usr/bin/convert",
              pngPath,
              "-crop",
              crop,
              "+repage",
              "-format",
              "%k %[fx:standard_deviation]",
              "info:"};
    // Falls back to /usr/local/bin/convert when the /usr/bin one is not executable; the fallback
    // is not checked before the run.
    if (access(o.argv[0].c_str(), X_OK) != 0) o.argv[0] = "/usr/local/bin/convert";
    o.timeoutMs = 20000;
    ProcessResult r = RunProcess(o);
    if (r.status != 0) return false;
    std::istringstream in(r.out);
    // Both numbers must parse for true; on partial output *colours may already be written although
    // false is returned.
    return static_cast<bool>(in >> *colours >> *deviation);
}

}  // namespace wexltest
