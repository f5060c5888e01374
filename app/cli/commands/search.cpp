// search: the cameras, each with its id, and what the updater would decide.
#include "app/cli/commands/commands.h"

namespace cli {

extern const Command kSearchCommand = {
    .name = "search",
    .help = "list the cameras, each with its id, and what the updater\n"
            "would decide",
    .run = [](Found& found) { return found.decided; },
    .listing = Listing::Brief,
};

}  // namespace cli
