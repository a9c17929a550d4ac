// Dialogs asked for by several threads of one process, on a private X
// server: GTK runs on the one dialog thread, each caller gets its own dialog
// and waits until it is closed, and the dialogs come one after the other.
#include "common/xvfb.h"
#include "launcher/dialogs.h"

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

using namespace wexltest;

namespace {

TEST(DialogThreadTest, DialogsOfSeveralThreadsAreShownOneAfterTheOther) {
    Xvfb x;
    ASSERT_TRUE(x.ok()) << "Xvfb did not start";
    setenv("DISPLAY", x.display().c_str(), 1);
    setenv("NO_AT_BRIDGE", "1", 1);

    std::atomic<int> returned{0};
    size_t mostAtOnce = 0;
    int clicks = 0;
    // The user: closes each dialog as it comes, watching that there is
    // never more than one.
    std::thread user([&] {
        std::string last;
        while (clicks < 3) {
            std::vector<std::string> windows = x.WaitForWindows(getpid(), 15000);
            windows.erase(std::remove(windows.begin(), windows.end(), last), windows.end());
            if (windows.empty()) {
                if (returned == 3) break;
                continue;
            }
            mostAtOnce = std::max(mostAtOnce, windows.size());
            int width = 0, height = 0;
            if (!x.Geometry(windows[0], &width, &height)) continue;
            x.Click(windows[0], width / 2, height - 16);  // the OK button spans the row
            last = windows[0];
            ++clicks;
        }
    });

    // First from this thread, then from two threads at once.
    EXPECT_TRUE(ShowMessageDialog(kMsgContactFailed, 3, kButtonsOk));
    ++returned;
    std::vector<std::thread> callers;
    for (int code : {kMsgAppletLaunchFailed, kMsgJavaLoadFailed})
        callers.emplace_back([&, code] {
            EXPECT_TRUE(ShowMessageDialog(code, 3, kButtonsOk));
            ++returned;
        });
    for (auto &t : callers) t.join();
    user.join();
    EXPECT_EQ(returned, 3);
    EXPECT_EQ(clicks, 3);
    EXPECT_EQ(mostAtOnce, 1u);
}

}  // namespace
