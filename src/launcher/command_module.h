// The interface between the launcher's hello path and its command stages,
// the module "wexl_command.so" beside the executable. The module holds the
// launcher object with the gateway client, the TLS layer (OpenSSL), the
// validators, the actions and the Java client; the executable holds only
// what a hello needs (log, channel, dialogs), and loads the module when a
// received text is not the hello.
//
// Contract: WexlRunCommand takes a received text that is not the hello
// (owned by the caller, alive for the rest of the process) and the working
// directory the entry recorded, creates the cycle's command line and
// launcher object (the latter lives until the process ends) and takes the
// text through the stages from the header check to the action. It answers
// the process's exit status: 0 when the message was handled, -1 when a
// stage failed. It may not return at all (a Java-hosted application ends
// the process from its own thread). Main thread only.
#ifndef WEXL_LAUNCHER_COMMAND_MODULE_H
#define WEXL_LAUNCHER_COMMAND_MODULE_H

extern "C" {

typedef int (*WexlRunCommandFn)(const char *received, const char *workingDir);

int WexlRunCommand(const char *received, const char *workingDir);
}

#define WEXL_COMMAND_MODULE_FILE "wexl_command.so"
#define WEXL_COMMAND_MODULE_SYMBOL "WexlRunCommand"

#endif  // WEXL_LAUNCHER_COMMAND_MODULE_H
