// The private D-Bus session of the desktop tests: dbus-run-session kept
// alive by a shell that writes the bus address into a file, and the
// commands that configure GNOME's settings and the keyring in it.
#include "common/dbus_session.h"

#include "common/home.h"
#include "common/process.h"

#include <sys/stat.h>
#include <unistd.h>

namespace wexltest {

bool DesktopSessionAvailable() {
    return access("/usr/bin/dbus-run-session", X_OK) == 0 &&
           access("/usr/bin/gsettings", X_OK) == 0 &&
           access("/usr/bin/gnome-keyring-daemon", X_OK) == 0 &&
           access("/usr/libexec/dconf-service", X_OK) == 0;
}

DbusSession::DbusSession(const std::vector<std::string> &env, const std::string &runtimeParent)
    : m_env(env) {
    m_runtime = runtimeParent + "/runtime";
    mkdir(m_runtime.c_str(), 0700);
    m_env.push_back("XDG_RUNTIME_DIR=" + m_runtime);
    m_env.push_back("XDG_CURRENT_DESKTOP=GNOME");
    m_env.push_back("GSETTINGS_BACKEND=dconf");
    std::string addressFile = m_runtime + "/bus-address";
    m_pid = StartBackground({"/usr/bin/dbus-run-session", "--", "/bin/sh", "-c",
                             "echo \"$DBUS_SESSION_BUS_ADDRESS\" > \"$0.tmp\" && mv \"$0.tmp\" "
                             "\"$0\" && exec sleep 600",
                             addressFile},
                            m_env, m_runtime + "/dbus.log");
    for (long end = NowMs() + 10000; m_pid > 0 && NowMs() < end; usleep(20000)) {
        std::string text = ReadFile(addressFile);
        if (!text.empty() && text.back() == '\n') {
            m_address = text.substr(0, text.size() - 1);
            break;
        }
    }
}

DbusSession::~DbusSession() {
    // The shell's sleep ends, dbus-run-session ends the bus, and the
    // services it started lose it and end too.
    StopBackgroundGroup(m_pid);
}

std::vector<std::string> DbusSession::env() const {
    return {"DBUS_SESSION_BUS_ADDRESS=" + m_address, "XDG_RUNTIME_DIR=" + m_runtime,
            "XDG_CURRENT_DESKTOP=GNOME", "GSETTINGS_BACKEND=dconf"};
}

int DbusSession::Run(const std::vector<std::string> &argv, const std::string &input) const {
    ProcessOptions o;
    o.argv = argv;
    o.env = m_env;
    for (const std::string &e : env()) o.env.push_back(e);
    o.input = input;
    o.timeoutMs = 20000;
    ProcessResult r = RunProcess(o);
    return r.timedOut ? -1 : r.status;
}

bool DbusSession::Set(const std::string &schema, const std::string &key,
                      const std::string &value) const {
    return Run({"/usr/bin/gsettings", "set", schema, key, value}) == 0;
}

bool DbusSession::StartKeyring(const std::string &password) const {
    return Run({"/usr/bin/gnome-keyring-daemon", "--unlock", "--components=secrets"}, password) ==
           0;
}

}  // namespace wexltest
