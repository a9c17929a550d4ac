// Construction and destruction of the Java VM client.
#include "apps/jni_client.h"

#include "support/log.h"

namespace {
const char *const kModule = "Wexl::JNIClient";
}

JNIClient::JNIClient()
    : createJavaVM(nullptr),
      launcherClass(nullptr),
      mapClass(nullptr),
      invokeMethod(nullptr),
      mapConstructor(nullptr),
      mapPut(nullptr),
      mapClear(nullptr),
      m_jniMethodToString(nullptr),
      paramMap(nullptr),
      appletPaths(nullptr),
      appletPathCount(0),
      env(nullptr),
      jvm(nullptr) {}

JNIClient::~JNIClient() {
    QXLOG(kModule, QXLOG_DEBUG, "JNIClient destructor %s", "~JNIClient");
    ReleaseJavaVM();
}

void JNIClient::ReleaseJavaVM() {
    if (!env) return;
    if (mapClass) env->DeleteLocalRef(mapClass);
    if (paramMap) env->DeleteLocalRef(paramMap);
    if (launcherClass) env->DeleteLocalRef(launcherClass);
    mapClass = nullptr;
    paramMap = nullptr;
    launcherClass = nullptr;
    if (appletPaths) {
        jsize n = env->GetArrayLength(appletPaths);
        for (jsize i = 0; i < n; ++i) {
            jobject element = env->GetObjectArrayElement(appletPaths, i);
            if (element) env->DeleteLocalRef(element);
        }
        env->DeleteLocalRef(appletPaths);
        appletPaths = nullptr;
    }
    QXLOG(kModule, QXLOG_INFO, "JNIClient about to destroy Java VM instance.");
    if (jvm) jvm->DestroyJavaVM();
    QXLOG(kModule, QXLOG_INFO, "JNIClient exiting post DestroyJavaVM.");
    jvm = nullptr;
    env = nullptr;
}
