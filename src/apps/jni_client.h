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

    // The VM work; bodies come with the Java runtime. Results as their
    // names say; failures are logged.
    bool CreateJVMInstance(const QXStr &classPathOption, bool *noRuntime, bool *otherFlag);
    bool LoadJVMEnvironmentObjects();
    bool InitializeAppletPaths(int count);
    bool AddDownloadedAppletPath(const QXStr &path);
    int InvokeQuorvelAppletLauncher(QXHash *table, const QXStr &qxid, const QXStr &qxdid,
                                    const QXStr &appletClass, const QXStr &directory,
                                    const QXStr &directory2, const QXStr &parentDirectory);
    bool FillParamMap(QXHash *table);
    void GetExceptionText(QXStr &out);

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
};

#endif  // WEXL_APPS_JNI_CLIENT_H
