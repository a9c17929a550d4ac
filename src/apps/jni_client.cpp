// The Java VM client: creates the VM through the library's JNI_CreateJavaVM,
// looks up the Java launcher's class and entry method, fills the applet
// path array and the parameter map, and calls the entry method. All JNI
// calls of the launcher are in this file.
#include "apps/jni_client.h"

#include "support/log.h"

#include <langinfo.h>
#include <locale.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

namespace {

const char *const kModule = "Wexl::JNIClient";
const char kLauncherClass[] = "QuorvelJavaLauncher/QuorvelJavaLauncher";
// JNI descriptor of a static method returning int and taking, in order, an int, three Strings, a
// String array, a HashMap and three more Strings; it must match the argument order of the
// CallStaticIntMethod call in InvokeQuorvelAppletLauncher, or GetStaticMethodID fails.
const char kInvokeSignature[] =
    "(ILjava/lang/String;Ljava/lang/String;Ljava/lang/String;[Ljava/lang/String;"
    "Ljava/util/HashMap;Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;)I";

// Decodes one UTF-8 sequence at s[*i] (n bytes in all) into a code point;
// a malformed or overlong sequence, a surrogate or a value above U+10FFFF
// yields U+FFFD and consumes one byte.
uint32_t NextCodePoint(const unsigned char *s, size_t n, size_t *i) {
    unsigned char c = s[*i];
    // The sequence length comes from the lead byte alone: 0xC3 gives 2, 0xE2 gives 3, 0xF0 gives
    // 4, while a stray continuation byte (0x80 to 0xBF) or 0xF8 and above gives 0.
    size_t len = c < 0x80             ? 1
                 : (c & 0xE0) == 0xC0 ? 2
                 : (c & 0xF0) == 0xE0 ? 3
                 : (c & 0xF8) == 0xF0 ? 4
                                      : 0;
    // A sequence cut off by the end of the text is rejected: with n = 5, *i = 4 and a lead byte of
    // 0xE2, len 3 exceeds the 1 byte left.
    if (len == 0 || len > n - *i) {
        ++*i;
        return 0xFFFD;
    }
    uint32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    for (size_t k = 1; k < len; ++k) {
        unsigned char cc = s[*i + k];
        // Consuming only the lead byte on a bad continuation lets the next call start again at
        // that byte, so a following valid character is not swallowed.
        if ((cc & 0xC0) != 0x80) {
            ++*i;
            return 0xFFFD;
        }
        cp = (cp << 6) | (cc & 0x3F);
    }
    // Smallest value each length may encode, indexed by len; C0 80 decodes to 0, below 0x80, and
    // is rejected as overlong.
    static const uint32_t kMin[5] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        ++*i;
        return 0xFFFD;
    }
    *i += len;
    return cp;
}

// The client whose VM is being created or runs: the VM's hooks have no
// argument to carry it. One VM per process.
std::atomic<JNIClient *> g_hookClient{nullptr};
// True only while createJavaVM runs, so an exit hook fired inside the creation is reported as a
// failed start and not as the applet's end.
std::atomic<bool> g_creating{false};

// Pieces the VM prints arrive in fragments; each thread collects its own
// until a line is complete. Longer lines are logged in pieces.
thread_local char t_vmLine[1024];
// Stays below sizeof t_vmLine, so FlushVMLine always has room for the terminating null.
thread_local size_t t_vmLineLength = 0;

void FlushVMLine() {
    if (t_vmLineLength == 0) return;
    t_vmLine[t_vmLineLength] = '\0';
    QXLOG(kModule, QXLOG_ERROR, "Java VM: %s", t_vmLine);
    t_vmLineLength = 0;
}

// The VM's own output (start-up errors, warnings, -Xcheck:jni reports,
// thread dumps) goes to the log: standard output and error may lead to the
// extension.
jint JNICALL VMPrintHook(FILE *, const char *format, va_list args) {
    char text[2048];
    // vsnprintf answers the length the whole text would have had; the VM receives that count even
    // when the text was cut.
    int n = vsnprintf(text, sizeof text, format, args);
    if (n < 0) return n;
    // A 3000-character print is kept as its first 2047 characters, the buffer less its null.
    size_t length = (size_t)n < sizeof text ? (size_t)n : sizeof text - 1;
    for (size_t i = 0; i < length; ++i) {
        char c = text[i];
        if (c == '\n') {
            FlushVMLine();
        } else if (c != '\r') {
            // Once 1023 characters are pending, they are logged before the next one is added, so
            // an overlong line appears as several log entries of at most 1023 characters.
            if (t_vmLineLength == sizeof t_vmLine - 1) FlushVMLine();
            t_vmLine[t_vmLineLength++] = c;
        }
    }
    return n;
}

void VMEnded(bool aborted, int status) {
    FlushVMLine();
    // With no client registered, nothing is reported and the process ends at once with status 0.
    JNIClient *client = g_hookClient.load();
    bool creating = g_creating.load();
    if (client) client->JavaVMEnded(aborted, status, creating);
    // Only a client that returned after all gets here.
    _exit(0);
}

void JNICALL VMExitHook(jint status) {
    VMEnded(false, (int)status);
}

// An abort carries no status of its own; 0 is passed.
void JNICALL VMAbortHook() {
    VMEnded(true, 0);
}

// The locale name the environment gives `category`, as setlocale(cat, "")
// reads it.
std::string EnvironmentLocale(const char *category) {
    // Same precedence as setlocale: LC_ALL, then the category, then LANG; an empty value counts as
    // unset, and "C" is the answer when none is set.
    for (const char *name : {"LC_ALL", category, "LANG"}) {
        const char *value = getenv(name);
        if (value && *value) return value;
    }
    return "C";
}

bool IsUtf8Locale(const std::string &name) {
    // A separate locale object is only queried for its codeset; the process locale is left as it
    // is.
    locale_t loc = newlocale(LC_CTYPE_MASK, name.c_str(), (locale_t)0);
    if (!loc) return false;
    const char *codeset = nl_langinfo_l(CODESET, loc);
    bool utf8 = codeset && (strcasecmp(codeset, "UTF-8") == 0 || strcasecmp(codeset, "utf8") == 0);
    freelocale(loc);
    return utf8;
}

}  // namespace

// Only the environment is changed, and the VM reads it when it is created. A second call finds
// LC_CTYPE already naming a UTF-8 locale, because LC_ALL was removed, and returns at once.
void JNIClient::PrepareJavaVMLocale() {
    std::string ctype = EnvironmentLocale("LC_CTYPE");
    if (IsUtf8Locale(ctype)) return;
    // "de_DE.ISO-8859-1" becomes "de_DE.UTF-8" when that is installed.
    std::string base = ctype.substr(0, ctype.find_first_of(".@"));
    std::string utf8 = base + ".UTF-8";
    // Locales without a language part, such as "C" or "POSIX", have no national UTF-8 variant, so
    // C.UTF-8 is used; it is also the fallback when the national variant is not installed.
    if (base.empty() || base == "C" || base == "POSIX" || !IsUtf8Locale(utf8)) utf8 = "C.UTF-8";
    if (!IsUtf8Locale(utf8)) {
        QXLOG(kModule, QXLOG_WARN, "No UTF-8 locale for the Java VM; it keeps %s", ctype.c_str());
        return;
    }
    // LC_ALL overrides every category: hand its value to the others so that
    // only the character type changes.
    const char *all = getenv("LC_ALL");
    if (all && *all) {
        std::string value(all);
        static const char *const kOthers[] = {"LC_COLLATE",     "LC_MESSAGES",      "LC_MONETARY",
                                              "LC_NUMERIC",     "LC_TIME",          "LC_PAPER",
                                              "LC_NAME",        "LC_ADDRESS",       "LC_TELEPHONE",
                                              "LC_MEASUREMENT", "LC_IDENTIFICATION"};
        // Overwriting replaces any value a category had of its own, which LC_ALL had hidden until
        // now, so each category keeps the locale it had in effect.
        for (const char *category : kOthers) setenv(category, value.c_str(), 1);
        unsetenv("LC_ALL");
    }
    setenv("LC_CTYPE", utf8.c_str(), 1);
    QXLOG(kModule, QXLOG_INFO, "Java VM character type %s instead of %s", utf8.c_str(),
          ctype.c_str());
}

// Used when no override replaces it: every path ends with _exit, so neither exit handlers nor
// destructors run after the VM gave up the process.
void JNIClient::JavaVMEnded(bool aborted, int status, bool whileCreating) {
    if (aborted || whileCreating)
        QXLOG(kModule, QXLOG_ERROR, "Java VM ended the process (%s, status %d)",
              aborted ? "abort" : "exit", status);
    else
        QXLOG(kModule, QXLOG_INFO, "Java applet ended the process with status %d", status);
    _exit(0);
}

jstring JNIClient::MakeJavaString(const char *text) {
    // Texts come from the gateway's page: they are decoded here rather than
    // handed to NewStringUTF, which requires well-formed modified UTF-8.
    const unsigned char *s = reinterpret_cast<const unsigned char *>(text ? text : "");
    // The text ends at its first NUL byte; a null text becomes an empty Java string.
    size_t n = strlen(reinterpret_cast<const char *>(s));
    std::vector<jchar> units;
    // No character needs more UTF-16 units than bytes: four bytes become two units, so n units
    // always suffice.
    units.reserve(n);
    for (size_t i = 0; i < n;) {
        uint32_t cp = NextCodePoint(s, n, &i);
        // Code points above the basic plane become a surrogate pair: U+1F600 minus 0x10000 is
        // 0xF600, giving 0xD83D and 0xDE00.
        if (cp >= 0x10000) {
            cp -= 0x10000;
            units.push_back(static_cast<jchar>(0xD800 + (cp >> 10)));
            units.push_back(static_cast<jchar>(0xDC00 + (cp & 0x3FF)));
        } else {
            units.push_back(static_cast<jchar>(cp));
        }
    }
    jstring result = env->NewString(units.data(), static_cast<jsize>(units.size()));
    if (!result && env->ExceptionCheck()) env->ExceptionClear();  // out of memory
    return result;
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

// Through ReleaseJavaVM this destroys the VM when one was made; without one it only logs.
JNIClient::~JNIClient() {
    QXLOG(kModule, QXLOG_DEBUG, "JNIClient destructor %s", "~JNIClient");
    ReleaseJavaVM();
}

// The lookups run only when the creation succeeded; startupJava calls the two steps separately so
// it can wait in between.
bool JNIClient::CreateJVMInstance(const QXStr &classPathOption, bool *noRuntime, bool *otherFlag) {
    return CreateJavaVM(classPathOption, noRuntime, otherFlag) && LoadJVMEnvironmentObjects();
}

bool JNIClient::CreateJavaVM(const QXStr &classPathOption, bool *noRuntime, bool *otherFlag) {
    QXLOG(kModule, QXLOG_DEBUG, "Creating JVM instance  %s", "CreateJVMInstance");
    // A return of 1 marks the runtime as missing for the caller's dialog; another nonzero code
    // fails without setting noRuntime.
    int rc = LoadJVMCreateFunc();
    if (rc != 0) {
        QXLOG(kModule, QXLOG_ERROR, "LoadJVMCreateFunc failed to initialize JVM function");
        if (rc == 1 && noRuntime) *noRuntime = true;
        return false;
    }
    // The flags are cleared only after the library loaded, so a caller sees noRuntime true only
    // for a missing or unloadable runtime.
    if (noRuntime) *noRuntime = false;
    if (otherFlag) *otherFlag = false;
    if (!createJavaVM) return false;

    // The hooks reach their client through one global, so a second client may not create a VM
    // while another one's is registered.
    if (g_hookClient.load() && g_hookClient.load() != this) {
        QXLOG(kModule, QXLOG_ERROR, "A Java VM already runs in this process");
        return false;
    }

    PrepareJavaVMLocale();
    // The VM keeps no pointer to the option texts after creation.
    QXStr option(classPathOption);
    // Besides the class path, the exit, abort and vfprintf hooks are handed over through
    // extraInfo, as the JNI invocation interface defines.
    JavaVMOption options[4];
    memset(options, 0, sizeof options);
    options[0].optionString = const_cast<char *>(option.c_str());
    options[1].optionString = const_cast<char *>("exit");
    options[1].extraInfo = reinterpret_cast<void *>(&VMExitHook);
    options[2].optionString = const_cast<char *>("abort");
    options[2].extraInfo = reinterpret_cast<void *>(&VMAbortHook);
    options[3].optionString = const_cast<char *>("vfprintf");
    options[3].extraInfo = reinterpret_cast<void *>(&VMPrintHook);
    JavaVMInitArgs args;
    memset(&args, 0, sizeof args);
    args.version = JNI_VERSION_1_4;
    args.nOptions = 4;
    args.options = options;
    // An option this VM does not know makes the creation fail instead of being skipped.
    args.ignoreUnrecognized = JNI_FALSE;

    QXLOG(kModule, QXLOG_DEBUG, "Invoking CreateJavaVM with ClassPath %s", option.c_str());
    // The client is registered before the call, so a VM that exits or aborts during creation
    // already reaches this client's JavaVMEnded.
    g_hookClient.store(this);
    g_creating.store(true);
    jint created = createJavaVM(&jvm, reinterpret_cast<void **>(&env), &args);
    g_creating.store(false);
    if (created != 0) {
        // A failed creation unregisters the client so a later attempt is not refused as a second
        // VM.
        g_hookClient.store(nullptr);
        jvm = nullptr;
        env = nullptr;
        QXLOG(kModule, QXLOG_ERROR, "Invocation of CreateJavaVM failed with error code %d",
              (int)created);
        return false;
    }
    // Info, not debug: with the VM made while the archives download, the log
    // shows where its creation ended among them.
    QXLOG(kModule, QXLOG_INFO, "Invocation of CreateJavaVM succeeded");
    return true;
}

bool JNIClient::LoadJVMEnvironmentObjects() {
    QXLOG(kModule, QXLOG_DEBUG, "Entered function %s ", "LoadJVMEnvironmentObjects");
    if (!env) return false;
    // Looked up first so that GetExceptionText can describe the failures of the lookups that
    // follow.
    jclass objectClass = env->FindClass("java/lang/Object");
    if (objectClass) {
        m_jniMethodToString = env->GetMethodID(objectClass, "toString", "()Ljava/lang/String;");
        env->DeleteLocalRef(objectClass);
    }
    QXStr text;
    launcherClass = env->FindClass(kLauncherClass);
    if (!launcherClass) {
        GetExceptionText(text);
        QXLOG(kModule, QXLOG_ERROR, "Loading of Quorvel Java Launcher class failed. %s ",
              text.c_str());
        return false;
    }
    invokeMethod = env->GetStaticMethodID(launcherClass, "invokeQuorvelApplet", kInvokeSignature);
    if (!invokeMethod) {
        GetExceptionText(text);
        QXLOG(kModule, QXLOG_ERROR,
              "Loading of Quorvel Java Launcher invokeQuorvelApplet method failed. %s  ",
              text.c_str());
        return false;
    }
    QXLOG(kModule, QXLOG_INFO,
          "Loading of Quorvel Java Launcher invokeQuorvelApplet method succeeded.");
    mapClass = env->FindClass("java/util/HashMap");
    if (!mapClass) {
        GetExceptionText(text);
        QXLOG(kModule, QXLOG_ERROR, "Loading of java HashMap failed with error code %s ",
              text.c_str());
        return false;
    }
    mapConstructor = env->GetMethodID(mapClass, "<init>", "(I)V");
    mapPut = env->GetMethodID(mapClass, "put",
                              "(Ljava/lang/Object;Ljava/lang/Object;)Ljava/lang/Object;");
    mapClear = env->GetMethodID(mapClass, "clear", "()V");
    // Initial capacity of 50 entries; the map grows past it as HashMap does.
    if (mapConstructor) paramMap = env->NewObject(mapClass, mapConstructor, (jint)50);
    // All five must be present; any one missing makes the whole lookup fail.
    if (mapConstructor && mapPut && mapClear && paramMap && m_jniMethodToString) {
        QXLOG(kModule, QXLOG_INFO, "Loading of JVM objects succeeded.");
        return true;
    }
    GetExceptionText(text);
    QXLOG(kModule, QXLOG_ERROR, "Loading of JVM objects failed. %s ", text.c_str());
    return false;
}

bool JNIClient::InitializeAppletPaths(int count) {
    QXStr text;
    jclass stringClass = env ? env->FindClass("java/lang/String") : nullptr;
    // A negative count leaves the array unset and the call fails.
    if (stringClass && count >= 0) {
        appletPaths = env->NewObjectArray(count, stringClass, nullptr);
    }
    if (stringClass) env->DeleteLocalRef(stringClass);
    if (!appletPaths) {
        if (env) GetExceptionText(text);
        QXLOG(kModule, QXLOG_ERROR, "InitializeAppletPaths method failed.  ");
        return false;
    }
    return true;
}

bool JNIClient::AddDownloadedAppletPath(const QXStr &path) {
    // Without an array the length is 0, so every path is refused as if the array were full.
    jsize length = appletPaths ? env->GetArrayLength(appletPaths) : 0;
    if (appletPathCount >= length) {
        QXLOG(kModule, QXLOG_ERROR,
              "AddDownloadedAppletPath cannot add applet path to array as its full, size= %d.",
              appletPathCount);
        return false;
    }
    jstring element = MakeJavaString(path.c_str());
    if (!element) {
        QXStr text;
        GetExceptionText(text);
        return false;
    }
    // appletPathCount is the next free index; it grows only after a store that raised no
    // exception.
    env->SetObjectArrayElement(appletPaths, appletPathCount, element);
    env->DeleteLocalRef(element);  // the array holds it now
    if (env->ExceptionCheck()) {
        QXStr text;
        GetExceptionText(text);
        return false;
    }
    ++appletPathCount;
    return true;
}

int JNIClient::InvokeQuorvelAppletLauncher(QXHash *table, const QXStr &qxid, const QXStr &qxdid,
                                           const QXStr &appletClass, const QXStr &directory,
                                           const QXStr &directory2, const QXStr &parentDirectory) {
    QXLOG(kModule, QXLOG_DEBUG, "Entered function %s ", "InvokeQuorvelAppletLauncher");
    // Answers -1 without calling Java when the VM or the entry method was never set up.
    if (!env || !launcherClass || !invokeMethod) return -1;
    // A string that could not be made is passed to Java as null.
    jstring strings[6] = {
        MakeJavaString(qxid.c_str()),        MakeJavaString(qxdid.c_str()),
        MakeJavaString(appletClass.c_str()), MakeJavaString(directory.c_str()),
        MakeJavaString(directory2.c_str()),  MakeJavaString(parentDirectory.c_str())};
    FillParamMap(table);
    jint result = env->CallStaticIntMethod(launcherClass, invokeMethod, (jint)0, strings[0],
                                           strings[1], strings[2], appletPaths, paramMap,
                                           strings[3], strings[4], strings[5]);
    // An entry method that threw answered nothing: the launch failed.
    if (env->ExceptionCheck()) result = -1;
    // Only 1 is logged as success, yet the result is returned unchanged; startupJava treats any
    // value of 0 or more as a successful launch.
    if (result == 1) {
        QXLOG(kModule, QXLOG_INFO,
              "Invocation of  Quorvel Java Launcher invokeQuorvelApplet method succeeded.");
    } else {
        QXStr text;
        GetExceptionText(text);
        QXLOG(kModule, QXLOG_ERROR,
              "Invocation of  Quorvel Java Launcher invokeQuorvelApplet method failed with code "
              "%s",
              text.c_str());
    }
    // The six local references are released here because this thread never returns to Java.
    for (jstring s : strings)
        if (s) env->DeleteLocalRef(s);
    QXLOG(kModule, QXLOG_DEBUG, "Leaving function %s ", "InvokeQuorvelAppletLauncher");
    return result;
}

bool JNIClient::FillParamMap(QXHash *table) {
    // Always answers true, also when no map or table exists and nothing is added.
    if (!table || !env || !paramMap || !mapPut) return true;
    for (QXHash::Entry *e = table->first(); e; e = table->next(e)) {
        const char *value = static_cast<const char *>(QXHash::entryValue(e));
        jstring key = MakeJavaString(QXHash::entryKey(e));
        jstring jvalue = MakeJavaString(value ? value : "");
        if (key && jvalue) {
            // HashMap.put replaces the value of an existing key and answers the old value, so a
            // repeated key keeps its last value.
            jobject previous = env->CallObjectMethod(paramMap, mapPut, key, jvalue);
            if (previous) env->DeleteLocalRef(previous);
        }
        // A failed entry is skipped and its exception cleared, so the next put is allowed to run.
        if (env->ExceptionCheck()) env->ExceptionClear();
        // Released at once: a page may carry many parameters and the thread
        // never returns to Java, so local references would pile up.
        if (key) env->DeleteLocalRef(key);
        if (jvalue) env->DeleteLocalRef(jvalue);
    }
    return true;
}

void JNIClient::GetExceptionText(QXStr &out) {
    // Without toString the exception cannot be described: it is only cleared and out left empty.
    if (!m_jniMethodToString) {
        QXLOG(kModule, QXLOG_ERROR, "m_jniMethodToString is nil");
        out.clear();
        if (env && env->ExceptionCheck()) env->ExceptionClear();
        return;
    }
    jthrowable exception = env->ExceptionOccurred();
    // With no exception pending, out is left as it was.
    if (!exception) return;
    // No JNI call other than the exception functions is allowed while an
    // exception is pending: clear it before asking it for its text.
    env->ExceptionClear();
    jstring text = static_cast<jstring>(env->CallObjectMethod(exception, m_jniMethodToString));
    if (env->ExceptionCheck()) env->ExceptionClear();
    if (text) {
        const char *chars = env->GetStringUTFChars(text, nullptr);
        if (chars) {
            QXLOG(kModule, QXLOG_ERROR, "jException occured with error %s", chars);
            // A text that cannot be held is reported as none.
            if (!out.assign(chars)) out.clear();
            env->ReleaseStringUTFChars(text, chars);
        }
        env->DeleteLocalRef(text);
    }
    env->DeleteLocalRef(exception);
}

// Without an env nothing is done, so calling it a second time, as the destructor does after an
// explicit release, is harmless.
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
            // Each element read adds a local reference, released at once.
            jobject element = env->GetObjectArrayElement(appletPaths, i);
            if (element) env->DeleteLocalRef(element);
        }
        env->DeleteLocalRef(appletPaths);
        appletPaths = nullptr;
    }
    QXLOG(kModule, QXLOG_INFO, "JNIClient about to destroy Java VM instance.");
    if (jvm) jvm->DestroyJavaVM();
    QXLOG(kModule, QXLOG_INFO, "JNIClient exiting post DestroyJavaVM.");
    JNIClient *self = this;
    // The hook is cleared only while it still names this client, so another client's registration
    // is left in place.
    g_hookClient.compare_exchange_strong(self, nullptr);
    jvm = nullptr;
    env = nullptr;
}
