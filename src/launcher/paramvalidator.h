// Per-action checks of the command's parameters: presence, length and
// characters of every value the action needs, and the gateway page named by
// the launch-parameters URL. Every failure is a log line and false.
//
// Contract: a validator reads the command through the CmdLine it was given
// (not owned, must outlive the validator) and never changes it. The first
// failing check ends Validate, so only its message is logged.
#ifndef WEXL_LAUNCHER_PARAMVALIDATOR_H
#define WEXL_LAUNCHER_PARAMVALIDATOR_H

#include "launcher/cmdline.h"
#include "support/str.h"

#include <vector>

class ParamValidator {
public:
    explicit ParamValidator(CmdLine *cmdLine);
    virtual ~ParamValidator();
    ParamValidator(const ParamValidator &) = delete;
    ParamValidator &operator=(const ParamValidator &) = delete;

    // Runs the checks of `checks` in order (the base class runs none and
    // answers true). An id without a check answers false.
    virtual bool Validate();

    virtual bool ValidateAppId();
    virtual bool ValidateAppAction();
    virtual bool ValidateLaunchParamsURL();
    virtual bool ValidateHost();
    virtual bool ValidateSrvCertMd5();
    virtual bool ValidateServerTokens();
    virtual bool ValidateUserAgent();
    virtual bool ValidateLocale();
    virtual bool ValidateServerVersion();
    virtual bool ValidateTimestamp();

    const std::vector<int> &Checks() const { return checks; }

protected:
    bool RunChecks();

    CmdLine *cmdLine;
    std::vector<int> checks;
};

class StartParamValidator : public ParamValidator {
public:
    explicit StartParamValidator(CmdLine *cmdLine);
    ~StartParamValidator() override;
    bool Validate() override;
};

class StopParamValidator : public ParamValidator {
public:
    explicit StopParamValidator(CmdLine *cmdLine);
    ~StopParamValidator() override;
    bool Validate() override;
};

class UnInstallParamValidator : public ParamValidator {
public:
    explicit UnInstallParamValidator(CmdLine *cmdLine);
    ~UnInstallParamValidator() override;
    bool Validate() override;
};

class SetCookieParamValidator : public ParamValidator {
public:
    explicit SetCookieParamValidator(CmdLine *cmdLine);
    ~SetCookieParamValidator() override;
    bool Validate() override;
};

// The validator for an action word (exact, case-sensitive); null, after a
// log line, for any other word. The caller owns the result (delete).
ParamValidator *CreateValidator(CmdLine *cmdLine, const QXStr &action);

#endif  // WEXL_LAUNCHER_PARAMVALIDATOR_H
