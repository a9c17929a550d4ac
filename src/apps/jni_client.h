// The Java VM client: the second base of the launcher object. It holds the
// VM that the launcher creates in its own process through the JNI invocation
// interface, and the Java classes, methods and objects used to call the Java
// launcher's entry method.
//
// Contract: every reference is owned by this object and valid only on the
// thread that created the VM (the launcher's Java thread). The VM library is
// loaded by the derived class (LoadJVMCreateFunc); it must stay loaded until
// ReleaseJavaVM has returned, so a derived class that closes the library
// calls ReleaseJavaVM first.
#ifndef WEXL_APPS_JNI_CLIENT_H
#define WEXL_APPS_JNI_CLIENT_H

#include "support/str.h"

#include <jni.h>

class JNIClient {
public:
    typedef jint(JNICALL *CreateJavaVMFunc)(JavaVM **vm, void **env, void *args);

    JNIClient();
    // Releases the Java references and destroys the VM (ReleaseJavaVM).
    virtual ~JNIClient();
    JNIClient(const JNIClient &) = delete;
    JNIClient &operator=(const JNIClient &) = delete;

    // Loads the Java VM library and its JNI_CreateJavaVM into
    // createJavaVM: 0 on success, 1 when no usable runtime was found.
    virtual int LoadJVMCreateFunc() = 0;

    // Called when the VM ends the process on its own: `aborted` for its
    // abort hook (a VM that cannot start, or a fatal error), otherwise its
    // exit hook with the status the Java code asked for (System.exit).
    // `whileCreating` tells that CreateJVMInstance had not returned yet. It
    // runs on whichever thread the VM ends on (the creating thread, the VM's
    // own thread for System.exit) and must not return; the VM's own message
    // has reached the log by then. This default logs and ends the process
    // with status 0.
    virtual void JavaVMEnded(bool aborted, int status, bool whileCreating);

    // Loads the VM library (LoadJVMCreateFunc) and creates the VM on the
    // calling thread, which then owns env. Options: the class-path option
    // text and the VM's exit, abort and vfprintf hooks (JavaVMEnded; the
    // VM's messages go to the log, never to standard output or error). The
    // character type is made UTF-8 for the VM first (PrepareJavaVMLocale).
    // At most one VM per process. False on failure: *noRuntime is set when
    // no usable runtime was found (LoadJVMCreateFunc answered 1); both flags
    // are cleared once the library is loaded. On success the launcher class,
    // its entry method and the parameter map are ready
    // (LoadJVMEnvironmentObjects).
    bool CreateJVMInstance(const QXStr &classPathOption, bool *noRuntime, bool *otherFlag);
    // The first half of CreateJVMInstance: the VM made and env owned by the
    // calling thread, nothing looked up in it yet. The VM opens the archives
    // of its class path only when a class is looked up, so this half may run
    // while they are still downloading.
    bool CreateJavaVM(const QXStr &classPathOption, bool *noRuntime, bool *otherFlag);
    // Looks up the classes and methods and creates the parameter map; false
    // (with the Java exception text logged) when one is missing.
    bool LoadJVMEnvironmentObjects();
    // Creates the applet path array with `count` null elements.
    bool InitializeAppletPaths(int count);
    // Stores `path` at the next free index; false when the array is full.
    bool AddDownloadedAppletPath(const QXStr &path);
    // Fills the parameter map from `table` (names to value texts) and calls
    // the Java launcher's entry method; answers its int result (0 when the
    // call threw, -1 when the VM objects are not ready).
    int InvokeQuorvelAppletLauncher(QXHash *table, const QXStr &qxid, const QXStr &qxdid,
                                    const QXStr &appletClass, const QXStr &directory,
                                    const QXStr &directory2, const QXStr &parentDirectory);
    // Puts every entry of `table` into the parameter map. Always true.
    bool FillParamMap(QXHash *table);
    // Takes the pending Java exception, if any: clears it and stores its
    // toString() in `out` (left unchanged when none is pending).
    void GetExceptionText(QXStr &out);

    // Makes the environment's LC_CTYPE name a UTF-8 locale when it does not
    // (C/POSIX or a legacy charset), keeping the language where a UTF-8
    // form of it is installed. The VM takes its file-name charset from the
    // environment's locale when it starts, and paths here are UTF-8 bytes.
    // Changes the process environment: call while no other thread reads it.
    // Idempotent.
    static void PrepareJavaVMLocale();

    // Releases the class and object references and the applet path array,
    // then destroys the VM; afterwards env and jvm are null. Does nothing
    // when no VM environment exists.
    void ReleaseJavaVM();

    // Fields, in their fixed order.
    CreateJavaVMFunc createJavaVM;
    jclass launcherClass;
    jclass mapClass;
    jmethodID invokeMethod;
    jmethodID mapConstructor;
    jmethodID mapPut;
    jmethodID mapClear;
    jmethodID m_jniMethodToString;
    jobject paramMap;
    jobjectArray appletPaths;
    int appletPathCount;
    JNIEnv *env;
    JavaVM *jvm;

private:
    // A Java string of a UTF-8 text; malformed bytes become U+FFFD. A local
    // reference owned by the caller, or null (exception pending).
    jstring MakeJavaString(const char *text);
};

#endif  // WEXL_APPS_JNI_CLIENT_H
