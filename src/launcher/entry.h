// The launcher process's stage order: one message from the extension,
// answered (hello) or taken through decoding, validation, the certificate
// check, the upgrade decision and the action.
#ifndef WEXL_LAUNCHER_ENTRY_H
#define WEXL_LAUNCHER_ENTRY_H

// Runs the whole process after start-up: answers 0 when the message was
// handled (or standard input ended before any message), -1 when a stage
// failed. Expects ExtensionChannelInit and InitLogging to have run.
int RunLauncherCycles();

#endif  // WEXL_LAUNCHER_ENTRY_H
