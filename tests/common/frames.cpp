// Native-messaging frames and commands for the launcher's process tests.
#include "common/frames.h"

#include "common/paths.h"

#include <jansson.h>
#include <openssl/evp.h>
#include <signal.h>
#include <string.h>

namespace wexltest {

std::string FrameWithLength(uint32_t length, const std::string &body) {
    std::string out(reinterpret_cast<const char *>(&length), sizeof length);
    return out + body;
}

std::string Frame(const std::string &body) {
    return FrameWithLength((uint32_t)body.size(), body);
}

std::string MessageFrame(const std::string &text) {
    json_t *object = json_object();
    json_object_set_new(object, "message", json_stringn(text.data(), text.size()));
    char *dumped = json_dumps(object, 0);
    std::string body = dumped ? dumped : "";
    free(dumped);
    json_decref(object);
    return Frame(body);
}

std::vector<std::string> ParseFrames(const std::string &out, bool *ok) {
    std::vector<std::string> frames;
    size_t pos = 0;
    bool good = true;
    while (pos < out.size()) {
        if (out.size() - pos < 4) {
            good = false;
            break;
        }
        uint32_t length;
        memcpy(&length, out.data() + pos, 4);
        pos += 4;
        if (out.size() - pos < length) {
            good = false;
            break;
        }
        frames.push_back(out.substr(pos, length));
        pos += length;
    }
    if (ok) *ok = good;
    return frames;
}

std::string CommandText(const KeyValues &pairs) {
    std::string text;
    for (const auto &kv : pairs) {
        if (!text.empty()) text += " ";
        text += "-" + kv.first + " \"" + kv.second + "\"";
    }
    return text;
}

std::string Base64(const std::string &bytes) {
    std::vector<unsigned char> out(4 * ((bytes.size() + 2) / 3) + 1);
    int n = EVP_EncodeBlock(out.data(), reinterpret_cast<const unsigned char *>(bytes.data()),
                            (int)bytes.size());
    return std::string(reinterpret_cast<const char *>(out.data()), n);
}

std::string EncodeCommand(const KeyValues &pairs) {
    return Base64(CommandText(pairs));
}

KeyValues GatewayCommand(const std::string &action, const std::string &appId,
                         const std::string &launchPath, const std::string &host,
                         const std::string &certMd5) {
    return {{"AppId", appId},
            {"AppAction", action},
            {"LaunchParamsURL", launchPath},
            {"ServerTokens", "DSID=secret0123456789"},
            {"Host", host},
            {"SrvCertMd5", certMd5},
            {"UserAgent", "Mozilla/5.0 (X11; Linux x86_64) Firefox/115.0"},
            {"Locale", "en-US"},
            {"ServerVersion", "9.1.4"},
            {"TimeStamp", "1700000000000"}};
}

KeyValues With(KeyValues pairs, const std::string &key, const std::string &value) {
    for (auto &p : pairs)
        if (p.first == key) {
            p.second = value;
            return pairs;
        }
    pairs.push_back({key, value});
    return pairs;
}

KeyValues ValidStartCommand(const std::string &host) {
    return With(GatewayCommand("Start", "nlk", "/dana/home/wexlparams.cgi?app=nlk", host,
                               "0123456789abcdef0123456789abcdef"),
                "ServerTokens", "DSID=0123456789abcdef; DSFirstAccess=1700000000");
}

int LauncherRun::Count(const std::string &text) const {
    int n = 0;
    for (const std::string &l : lines)
        if (l.find(text) != std::string::npos) ++n;
    return n;
}

int LauncherRun::IndexOf(const std::string &text) const {
    for (size_t i = 0; i < lines.size(); ++i)
        if (lines[i].find(text) != std::string::npos) return (int)i;
    return -1;
}

LauncherRun RunLauncher(const TestHome &home, const std::string &input,
                        const std::vector<std::string> &env,
                        const std::vector<std::string> &extraArgs, int timeoutMs,
                        int sigtermAfterMs) {
    return RunLauncherAt(LauncherBinary(), home, input, env, extraArgs, timeoutMs, sigtermAfterMs);
}

LauncherRun RunLauncherAt(const std::string &binary, const TestHome &home, const std::string &input,
                          const std::vector<std::string> &env,
                          const std::vector<std::string> &extraArgs, int timeoutMs,
                          int sigtermAfterMs) {
    ProcessOptions options;
    options.argv = {binary};
    for (const std::string &a : extraArgs) options.argv.push_back(a);
    options.env = home.env();
    options.env.push_back("NO_AT_BRIDGE=1");
    // Under the sanitizers nss_wrapper must not load libc with RTLD_DEEPBIND
    // (the sanitizer runtime aborts the process when it does, e.g. when
    // Xlib looks up the host name).
    options.env.push_back("NSS_WRAPPER_DISABLE_DEEPBIND=1");
    for (const std::string &e : env) options.env.push_back(e);
    bool displaySet = false;
    for (const std::string &e : env) displaySet |= e.rfind("DISPLAY=", 0) == 0;
    if (!displaySet) options.unsetEnv = {"DISPLAY", "WAYLAND_DISPLAY"};
    // The proxy of the machine running the tests is not the test's: the
    // launcher sees only the proxy variables a test gives it.
    for (const char *name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy",
                             "NO_PROXY", "http_proxy", "HTTP_PROXY"}) {
        bool given = false;
        for (const std::string &e : env) given |= e.rfind(std::string(name) + "=", 0) == 0;
        if (!given) options.unsetEnv.push_back(name);
    }
    options.input = input;
    options.workingDir = home.path();
    options.timeoutMs = timeoutMs;
    options.signalAfterMs = sigtermAfterMs;
    options.signal = SIGTERM;
    LauncherRun run;
    run.process = RunProcess(options);
    run.log = ReadFile(home.file("wexl.log"));
    run.lines = Lines(run.log);
    return run;
}

}  // namespace wexltest
