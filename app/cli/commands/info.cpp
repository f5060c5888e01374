// info: every field of each camera's device information.
#include "app/cli/commands/commands.h"

namespace cli {

extern const Command kInfoCommand = {
    .name = "info",
    .options = kOptDevice,
    .help = "list every field of each camera's device information",
    .run = [](Found& found) { return found.decided; },
    .listing = Listing::Detailed,
};

}  // namespace cli
