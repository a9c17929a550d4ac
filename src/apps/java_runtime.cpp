// The Java runtime on the machine and the Java thread: finds and loads the VM
// library, then, on a thread of its own, creates the VM with the class path
// of the downloaded archives, calls the Java launcher's entry method, shows
// what went wrong and ends the process once the VM is gone.
#include "apps/java_runtime.h"

#include "launcher/dialogs.h"
#include "launcher/linuxapplauncher.h"
#include "support/log.h"

#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char *const kModule = "Wexl::LinuxAppLaucher";

// The applet parameter table of the launch, written by LaunchQuorvelApplet
// before it lets the Java thread go on and read only by that thread.
QXHash *g_appletTable = nullptr;

// What the main thread decided once the archives were downloaded: the Java
// thread, started as soon as the class path was known, makes the VM
// meanwhile and then waits for this.
enum JavaDecision { kUndecided, kGo, kAbandon };

// The one Java thread of the process. classPath is written before the
// thread starts; decision is guarded by lock. The lock also orders what the
// main thread wrote before deciding (the downloaded files, the parameter
// table) before what the Java thread reads after the decision.
struct JavaThread {
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t changed = PTHREAD_COND_INITIALIZER;
    JavaDecision decision = kUndecided;
    bool launcherReady = false;  // the launcher archive is in place
    bool started = false;
    pthread_t thread{};
    QXStr classPath;
};
JavaThread g_java;

void Decide(JavaDecision decision) {
    pthread_mutex_lock(&g_java.lock);
    g_java.decision = decision;
    pthread_cond_broadcast(&g_java.changed);
    pthread_mutex_unlock(&g_java.lock);
}

// Waits until the launcher archive is in place or the main thread decided;
// answers the decision so far.
JavaDecision AwaitLauncherArchive() {
    pthread_mutex_lock(&g_java.lock);
    while (g_java.decision == kUndecided && !g_java.launcherReady)
        pthread_cond_wait(&g_java.changed, &g_java.lock);
    JavaDecision decision = g_java.decision;
    pthread_mutex_unlock(&g_java.lock);
    return decision;
}

JavaDecision AwaitDecision() {
    pthread_mutex_lock(&g_java.lock);
    while (g_java.decision == kUndecided) pthread_cond_wait(&g_java.changed, &g_java.lock);
    JavaDecision decision = g_java.decision;
    pthread_mutex_unlock(&g_java.lock);
    return decision;
}

JavaDecision CurrentDecision() {
    pthread_mutex_lock(&g_java.lock);
    JavaDecision decision = g_java.decision;
    pthread_mutex_unlock(&g_java.lock);
    return decision;
}

// Starts the Java thread for `launcher` on the main thread; false when the
// class path cannot be copied or the thread could not be made.
bool StartJavaThread(LinuxAppLaucher *launcher) {
    if (g_java.started) return true;
    // The VM's locale is settled here, before another thread exists that
    // could read the environment while it changes.
    JNIClient::PrepareJavaVMLocale();
    if (!g_java.classPath.assign(launcher->classPath)) return false;
    if (pthread_create(&g_java.thread, nullptr, startupJava, launcher) != 0) return false;
    g_java.started = true;
    return true;
}

bool IsFile(const QXStr &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

}  // namespace

bool getJVMPath(QXStr &out) {
    QXStr javaHome;
    const char *env = getenv("JAVA_HOME");
    if (env) {
        if (!javaHome.assign(env)) return false;
    } else {
        char buffer[4096];
        memset(buffer, 0, sizeof buffer);
        if (!realpath("/usr/bin/java", buffer)) {
            QXLOG(kModule, QXLOG_ERROR, "java path is not found = %s", buffer);
            return false;
        }
        QXLOG(kModule, QXLOG_INFO, "java path is found = %s", buffer);
        QXStr resolved(buffer);
        int cut = resolved.find("/jre/");
        if (cut < 0) cut = resolved.find("/bin");
        if (cut < 0) {
            QXLOG(kModule, QXLOG_INFO, "java path is not found");
            return false;
        }
        resolved.substr(0, cut, javaHome);
    }
    // Runtimes before Java 9 keep the library under an architecture
    // directory; later ones directly under lib/server.
    static const char *const kPlaces[] = {"/jre/lib/amd64/server/libjvm.so",
                                          "/lib/amd64/server/libjvm.so", "/lib/server/libjvm.so"};
    for (const char *place : kPlaces) {
        QXStr library(javaHome);
        if (!library.append(place)) return false;
        if (IsFile(library)) {
            if (!out.assign(library)) return false;
            QXLOG(kModule, QXLOG_INFO, "jvm path  = %s", out.c_str());
            return true;
        }
    }
    QXLOG(kModule, QXLOG_INFO, "java path is not found");
    return false;
}

int LinuxAppLaucher::LoadJVMCreateFunc() {
    QXStr path;
    if (!getJVMPath(path)) {
        QXLOG(kModule, QXLOG_INFO, "getJVMPath failed");
        return 1;
    }
    QXLOG(kModule, QXLOG_INFO, "jvm path  = %s", path.c_str());
    if (jvmLibHandle) dlclose(jvmLibHandle);
    jvmLibHandle = dlopen(path.c_str(), RTLD_LAZY);
    if (!jvmLibHandle) {
        QXLOG(kModule, QXLOG_ERROR, "Loading of JVM dll failed with error %s from path %s.",
              dlerror(), path.c_str());
        return 1;
    }
    QXLOG(kModule, QXLOG_INFO, "Loading of JVM dll succeeded from path %s.", path.c_str());
    dlerror();
    void *symbol = dlsym(jvmLibHandle, "JNI_CreateJavaVM");
    if (!symbol) {
        int err = errno;
        const char *dlText = dlerror();
        QXLOG(kModule, QXLOG_ERROR, "Loading of JNI_CreateJavaVM failed with error %s (%s)",
              strerror(err), dlText ? dlText : "");
        return 1;
    }
    createJavaVM = reinterpret_cast<CreateJavaVMFunc>(symbol);
    return 0;
}

bool BeginJavaThread(AppLauncher &launcher) {
    LinuxAppLaucher *self = dynamic_cast<LinuxAppLaucher *>(&launcher);
    // A thread that cannot be made now is tried again, and reported, by
    // LaunchQuorvelApplet.
    return self && StartJavaThread(self);
}

void LauncherArchiveReady() {
    pthread_mutex_lock(&g_java.lock);
    g_java.launcherReady = true;
    pthread_cond_broadcast(&g_java.changed);
    pthread_mutex_unlock(&g_java.lock);
}

void AbandonJavaThread() {
    if (!g_java.started) return;
    Decide(kAbandon);
    pthread_join(g_java.thread, nullptr);
    g_java.started = false;
    pthread_mutex_lock(&g_java.lock);
    g_java.decision = kUndecided;
    g_java.launcherReady = false;
    pthread_mutex_unlock(&g_java.lock);
}

bool LinuxAppLaucher::LaunchQuorvelApplet(QXHash *table) {
    if (!table) {
        QXLOG(kModule, QXLOG_ERROR, "LaunchQuorvelApplet failed because of invalid inputs");
        AbandonJavaThread();
        return false;
    }
    g_appletTable = table;
    if (!StartJavaThread(this)) {
        QXLOG(kModule, QXLOG_ERROR, "Create thread failed during launch quorvel applet");
        ShowErrorBox(kMsgAppletLaunchFailed, kErrorBoxStyleError);
        return false;
    }
    Decide(kGo);
    // The Java thread ends the process; the join returns only if it did not.
    pthread_join(g_java.thread, nullptr);
    g_java.started = false;
    QXLOG(kModule, QXLOG_INFO, "thread join successful");
    return true;
}

void LinuxAppLaucher::JavaVMEnded(bool aborted, int status, bool whileCreating) {
    if (!aborted && status > 128 && status < 128 + 65 && CurrentDecision() == kUndecided) {
        // Before the main thread let it go on, neither the entry method nor
        // an applet has run (at most the launcher class was looked up): an
        // exit of 128 + N is the VM's own handling of signal N (a SIGTERM
        // while the archives download). The launcher ends as it did before
        // the VM existed: by that signal.
        int sig = status - 128;
        signal(sig, SIG_DFL);
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, sig);
        pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
        raise(sig);
        _exit(status);
    }
    if (whileCreating) {
        // The VM gave up inside JNI_CreateJavaVM (its message is in the log
        // above): the same failure as a creation that returned an error. It
        // is reported once the downloads that run meanwhile are over, as a
        // failed creation is, not while the main thread is still using the
        // process.
        AwaitDecision();
        QXLOG(kModule, QXLOG_ERROR,
              "Invocation of CreateJavaVM failed: the Java VM ended the process while starting "
              "(%s, status %d)",
              aborted ? "abort" : "exit", status);
        QXLOG(kModule, QXLOG_ERROR, "Failed to invoke Quorvel Java Launcher to host applet.");
        ShowMessage(kMsgAppletLaunchFailed, kDialogInformation, kButtonsOkCancel);
        // The VM is half made and cannot be destroyed; it would call exit
        // itself next.
        exit(0);
    }
    if (aborted) {
        // A fatal error of a running VM: its report is in the log. No dialog
        // on a thread in the middle of a crash, and no exit handlers.
        QXLOG(kModule, QXLOG_ERROR, "The Java VM aborted while the applet ran.");
        _exit(0);
    }
    QXLOG(kModule, QXLOG_INFO, "Java applet ended the process with status %d", status);
    exit(0);
}

void *startupJava(void *arg) {
    LinuxAppLaucher *launcher = static_cast<LinuxAppLaucher *>(arg);
    QXLOG(kModule, QXLOG_DEBUG, "Creating JVM instance  %s", "startupJava");
    if (!launcher) {
        QXLOG(kModule, QXLOG_ERROR, "Found invalid input during startupJava call");
    } else {
        bool noRuntime = false;
        bool otherFlag = false;
        // The VM is made while the main thread downloads the archives. The
        // launcher class is looked up once its archive (first on the class
        // path, so no applet archive is opened for it) is in place, while
        // the applet archives still download; nothing runs before the
        // decision to go on.
        bool created = launcher->CreateJavaVM(g_java.classPath, &noRuntime, &otherFlag);
        if (AwaitLauncherArchive() != kAbandon && created)
            created = launcher->LoadJVMEnvironmentObjects();
        if (AwaitDecision() == kAbandon) {
            // The launcher archive did not arrive: the main thread reports
            // it once the VM made for it is gone.
            launcher->ReleaseJavaVM();
            return nullptr;
        }
        if (!created) {
            if (noRuntime) {
                QXLOG(kModule, QXLOG_ERROR,
                      "Failed to launch applets as proper JRE was not available.");
                launcher->ShowMessage(kMsgJavaLoadFailed, kDialogInformation, kButtonsOkCancel);
            } else {
                QXLOG(kModule, QXLOG_ERROR,
                      "Failed to invoke Quorvel Java Launcher to host applet.");
                launcher->ShowMessage(kMsgAppletLaunchFailed, kDialogInformation, kButtonsOkCancel);
            }
        } else if (!launcher->ConstructAppletSignatureVerificationList()) {
            QXLOG(kModule, QXLOG_ERROR,
                  "Failed to queue applet for signature verification. Exiting.");
            launcher->ShowMessage(kMsgAppletLaunchFailed, kDialogInformation, kButtonsOkCancel);
        } else {
            QXStr directory, parent;
            launcher->GetWorkingDir(directory);
            launcher->GetWorkingDir(parent);
            // A parent directory that cannot be held fails like the call.
            int result = -1;
            if (parent.append("../")) {
                QXLOG(kModule, QXLOG_INFO, "Calling InvokeQuorvelAppletLauncher =%s.",
                      directory.c_str());
                QXStr qxid(launcher->qxidValue), qxdid(launcher->qxdidValue),
                    appletClass(launcher->appletCode);
                result = launcher->InvokeQuorvelAppletLauncher(
                    g_appletTable, qxid, qxdid, appletClass, directory, directory, parent);
            }
            if (result < 0) {
                QXLOG(kModule, QXLOG_ERROR,
                      "Failed to invoke Quorvel Java Launcher to host applet with retVal=%d.",
                      result);
                launcher->ShowMessage(kMsgAppletLaunchFailed, kDialogInformation, kButtonsOkCancel);
            } else {
                QXLOG(kModule, QXLOG_INFO, "Quorvel Java Launcher sucessfully launched applet.");
            }
        }
        // Destroys the VM (waiting for the applet's non-daemon threads),
        // then closes the VM library.
        delete launcher;
    }
    exit(0);
}
