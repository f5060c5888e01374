// udev-rule: the rule that lets a user reach the camera without root.
#include "app/cli/commands/commands.h"
#include "app/cli/exit_codes.h"
#include "app/cli/options.h"
#include "app/cli/output.h"
#ifdef KLM_HAVE_LINUX_BACKEND
#include "platform/linux/linux_backend.h"
#endif

namespace cli {
namespace {

// Prints the rule file's name and the rule's text: as one JSON document holding the command, file,
// rule and exit code, or as a "#" comment line naming the file followed by the rule.
int PrintUdevRule(const Options& opt) {
#ifdef KLM_HAVE_LINUX_BACKEND
    if (opt.json)
        WriteDocument({{"command", opt.command},
                       {"file", platform::UdevRuleFileName()},
                       {"rule", platform::UdevRuleText()},
                       {"exit_code", kExitOk}});
    else
        std::printf("# %s\n%s", platform::UdevRuleFileName().c_str(), platform::UdevRuleText().c_str());
    return kExitOk;
#else
    // Without the Linux backend there is no rule to print, so the command ends through EarlyExit
    // with the usage exit code.
    EarlyExit(kExitUsage, opt.command, app::Phrase::NoRealCameras);
#endif
}

}  // namespace

// Given as .alone rather than .run, the command gets only the options, with no Found from a camera
// search.
extern const Command kUdevRuleCommand = {
    .name = "udev-rule",
    .help = "print the udev rule that lets a user reach the camera\n"
            "without root (see README)",
    .alone = PrintUdevRule,
};

}  // namespace cli
