// Stages of the launcher whose bodies come with later work (Java runtime).
// Until then each one fails with one log line saying that its stage is not
// built yet; a body that lands elsewhere replaces the matching definition
// here.
#include "launcher/linuxapplauncher.h"
#include "support/log.h"

namespace {

bool NotBuilt(const char *module, const char *operation) {
    QXLOG(module, QXLOG_ERROR, "%s: stage not built yet", operation);
    return false;
}

const char *const kLinux = "Wexl::LinuxAppLaucher";

}  // namespace

// Java runtime.
bool LinuxAppLaucher::LaunchQuorvelApplet(QXHash *) {
    return NotBuilt(kLinux, "LaunchQuorvelApplet");
}
int LinuxAppLaucher::LoadJVMCreateFunc() {
    NotBuilt(kLinux, "LoadJVMCreateFunc");
    return 1;
}
