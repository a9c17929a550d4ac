// A private D-Bus session bus for tests of what the desktop provides over
// it: GNOME's settings (dconf), the keyring (gnome-keyring) and the PAC
// runner, all started on demand by the bus in the test's home. The bus is
// Debian's dbus-run-session; it and every service it started end with the
// object.
#ifndef WEXL_TESTS_COMMON_DBUS_SESSION_H
#define WEXL_TESTS_COMMON_DBUS_SESSION_H

#include <string>
#include <vector>

namespace wexltest {

class DbusSession {
public:
    // `env`: the environment of the bus and of what it starts (a test
    // home's). A private XDG_RUNTIME_DIR is made under `runtimeParent`.
    DbusSession(const std::vector<std::string> &env, const std::string &runtimeParent);
    ~DbusSession();
    DbusSession(const DbusSession &) = delete;
    DbusSession &operator=(const DbusSession &) = delete;

    bool ok() const { return !m_address.empty(); }
    // Entries for a process that should use this session (bus address,
    // runtime directory, a GNOME session's desktop name).
    std::vector<std::string> env() const;

    // Runs a program in the session (with `input` on its standard input);
    // its exit status, -1 when it did not end within 20 s.
    int Run(const std::vector<std::string> &argv, const std::string &input = "") const;
    // gsettings set <schema> <key> <value>; true when it succeeded.
    bool Set(const std::string &schema, const std::string &key, const std::string &value) const;
    // Starts gnome-keyring's secret service with a login keyring unlocked
    // by `password` (made when there is none).
    bool StartKeyring(const std::string &password) const;

private:
    std::vector<std::string> m_env;
    std::string m_runtime;
    std::string m_address;
    int m_pid = -1;
};

// True when dbus-run-session, gsettings (with dconf) and gnome-keyring are
// installed.
bool DesktopSessionAvailable();

}  // namespace wexltest

#endif  // WEXL_TESTS_COMMON_DBUS_SESSION_H
