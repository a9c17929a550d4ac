// A private home directory for a test, with passwd and group files that
// nss_wrapper serves, so getpwuid() answers this home instead of the real
// user's. The directory is removed when the object goes away.
#ifndef WEXL_TESTS_COMMON_HOME_H
#define WEXL_TESTS_COMMON_HOME_H

#include <string>
#include <vector>

namespace wexltest {

class TestHome {
public:
    // `homeDir` empty: a fresh directory under the temp dir. A given path is
    // used as is (it need not exist, e.g. for over-long paths).
    explicit TestHome(const std::string &homeDir = "");
    ~TestHome();
    TestHome(const TestHome &) = delete;
    TestHome &operator=(const TestHome &) = delete;

    const std::string &path() const { return m_home; }
    std::string file(const std::string &name) const { return m_home + "/" + name; }
    // Environment entries ("NAME=value") that make a child process see this
    // home through the password database (and as HOME).
    std::vector<std::string> env() const;
    // Directory holding the passwd/group files.
    const std::string &nssDir() const { return m_nssDir; }

private:
    std::string m_home;
    std::string m_nssDir;
    bool m_ownsHome;
};

// Leak detection in the launcher processes that TestHome::env() prepares
// (sanitizer builds): as the suite's ASAN_OPTIONS ask, unless a test
// program turns it off because its launchers load the Java VM, whose
// threads and signal handlers make the leak check at exit fail
// ("LeakSanitizer has encountered a fatal error"). Address and undefined-
// behaviour checks stay on either way.
void SetChildLeakCheck(bool on);

// A fresh directory "wexl-<tag>-XXXXXX" under TMPDIR (else /tmp); the
// caller removes it. Empty when it cannot be made.
std::string MakeTempDir(const char *tag);

// Reads a whole file; empty when it does not exist.
std::string ReadFile(const std::string &path);
void WriteFile(const std::string &path, const std::string &data);
bool FileExists(const std::string &path);
// Splits text into lines (without the newlines).
std::vector<std::string> Lines(const std::string &text);

// For test programs that call getpwuid() themselves: unless this process
// already runs under nss_wrapper, creates a home (kept in WEXL_TEST_HOME)
// and re-executes the program with nss_wrapper preloaded. Call first thing
// in main(); answers only in the re-executed (or already wrapped) process.
void ReexecUnderNssWrapper(int argc, char **argv);
// In the re-executed program, at its end: removes the home and the passwd
// directory that ReexecUnderNssWrapper made. Does nothing otherwise.
void RemoveReexecHome();

}  // namespace wexltest

#endif
