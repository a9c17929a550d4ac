// Parts of the launcher that are loaded only when they are needed (the
// GTK dialogs, the command stages with the gateway client and OpenSSL), so
// that answering the hello maps no more libraries than it must. Each part
// is a module file installed beside the executable.
//
// Contract: a loaded module stays loaded until the process ends (GTK and
// OpenSSL cannot be unloaded safely); the handle is never closed. Every
// failure is logged with `logModule`: the path tried and the dynamic
// loader's error text. Not thread-safe: callers load a module from one
// thread at a time.
#ifndef WEXL_LAUNCHER_MODULE_LOADER_H
#define WEXL_LAUNCHER_MODULE_LOADER_H

// The address of `symbol` in the module `fileName` (no directory) that
// lies in the directory of the running executable, or null when the file
// cannot be loaded or lacks the symbol.
void *LoadModuleSymbol(const char *fileName, const char *symbol, const char *logModule);

#endif  // WEXL_LAUNCHER_MODULE_LOADER_H
