// klm-tool's command line.
#pragma once

#include <string>

#include "app/core/emulation.h"

namespace cli {

struct Command;

struct Options {
    bool version = false;
    std::string command;
    const Command* row = nullptr;  // the command's row, once the command line has been checked
    app::EmulationOptions emulation;  // --emulate, --emulate=FILE, --clock
    std::string stateDir;             // --state DIR, which implies --emulate
    std::string logLevel = "quiet";
    bool json = false;
    bool quiet = false;
    bool stats = false;
    std::string image;
    bool yes = false;
    bool force = false;
    bool allowOlder = false;
    std::string sha256;
    std::string out;
    std::string device;  // --device: a camera's id or node
    bool all = false;    // update --all
};

// The checked command line; a usage error (or --help) ends the run here.
Options Parse(int argc, char** argv);

}  // namespace cli
