// Loading a module that lies beside the executable.
#include "launcher/module_loader.h"

#include "support/log.h"

#include <dlfcn.h>
#include <limits.h>
#include <string.h>
#include <unistd.h>

namespace {

// The directory of the running executable with a trailing slash, or false
// when /proc/self/exe cannot be read.
bool ExecutableDir(char *dir, size_t size) {
    ssize_t n = readlink("/proc/self/exe", dir, size - 1);
    if (n <= 0) return false;
    dir[n] = '\0';
    char *slash = strrchr(dir, '/');
    if (!slash) return false;
    slash[1] = '\0';
    return true;
}

}  // namespace

void *LoadModuleSymbol(const char *fileName, const char *symbol, const char *logModule) {
    char path[PATH_MAX];
    if (!ExecutableDir(path, sizeof path)) {
        QXLOG(logModule, QXLOG_ERROR, "Unable to find the directory of the executable");
        return nullptr;
    }
    if (strlen(path) + strlen(fileName) >= sizeof path) {
        QXLOG(logModule, QXLOG_ERROR, "Module path too long: %s%s", path, fileName);
        return nullptr;
    }
    strcat(path, fileName);
    // RTLD_NOW: a module that cannot resolve all of its symbols is refused
    // here, not half-way through a command.
    void *handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char *error = dlerror();
        QXLOG(logModule, QXLOG_ERROR, "Unable to load module %s: %s", path,
              error ? error : "unknown error");
        return nullptr;
    }
    dlerror();
    void *address = dlsym(handle, symbol);
    if (!address) {
        const char *error = dlerror();
        QXLOG(logModule, QXLOG_ERROR, "Module %s has no %s: %s", path, symbol,
              error ? error : "null symbol");
        // Stays loaded: its initialisers have run and may have registered
        // handlers that point into it.
        return nullptr;
    }
    QXLOG(logModule, QXLOG_DEBUG, "Loaded module %s", path);
    return address;
}
