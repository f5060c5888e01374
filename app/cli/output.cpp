/*
 * Holds the tool's process-wide output state: the language, whether --json was asked for, the
 * stream kept for the document and the command the parser saw. Texts for people go to standard
 * error in the chosen language, and the document is in English. KeepStdoutForDocument must run
 * before WriteDocument for the document to have stdout to itself. EarlyExit and UsageError flush
 * and end the process.
 */
#include "app/cli/output.h"

#ifdef _WIN32
#include <io.h>
#endif
#include <unistd.h>

#include <cstdlib>

#include "app/cli/exit_codes.h"

namespace cli {
namespace {

app::Language gLanguage = app::Language::English;
bool gJsonRequested = false;
// Where the document goes: the real standard output, kept for it alone while
// the library runs.
std::FILE* gDocumentOut = stdout;
std::string gCommand;

}  // namespace

void SetToolLanguage(app::Language language) { gLanguage = language; }

app::Language ToolLanguage() { return gLanguage; }

std::string Say(const app::Text& text) { return text.In(gLanguage); }

void SayError(const app::Text& text) { std::fprintf(stderr, "klm-tool: %s\n", Say(text).c_str()); }

void RequestJson() { gJsonRequested = true; }

bool JsonRequested() { return gJsonRequested; }

void KeepStdoutForDocument() {
    std::fflush(stdout);
    std::FILE* out = nullptr;
    const int documentFd = ::dup(STDOUT_FILENO);
    // The real stdout is duplicated first, then fd 1 is pointed at stderr, so later prints reach
    // stderr. If either step fails, the document falls back to stdout.
    if (documentFd >= 0 && ::dup2(STDERR_FILENO, STDOUT_FILENO) >= 0) out = ::fdopen(documentFd, "w");
    gDocumentOut = out ? out : stdout;
}

void WriteDocument(const nlohmann::json& doc) {
    std::fflush(stdout);
    // Invalid UTF-8, for instance in a user's path, is replaced rather than making dump throw.
    std::fprintf(gDocumentOut, "%s\n", doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
    std::fflush(gDocumentOut);
}

void NoteCommand(const std::string& command) { gCommand = command; }

void EarlyExit(int code, const std::string& command, const app::Text& reason) {
    SayError(reason);
    if (gJsonRequested)
        WriteDocument({{"command", command.empty() ? nlohmann::json(nullptr) : nlohmann::json(command)},
                       {"exit_code", code},
                       {"reason", reason.In(app::Language::English)}});
    std::fflush(stdout);
    std::exit(code);
}

void UsageError(const app::Text& message) {
    EarlyExit(kExitUsage, gCommand, app::Text(app::Phrase::SeeHelp, {message}));
}

int Refuse(nlohmann::json* doc, int code, const app::Text& reason) {
    SayError(reason);
    (*doc)["reason"] = reason.In(app::Language::English);
    return code;
}

std::string Hex4(unsigned v) {
    char b[8];
    // Only the low 16 bits are kept, so 0x12345 prints as 2345.
    std::snprintf(b, sizeof b, "%04X", v & 0xFFFF);
    return b;
}

std::string Hex8(unsigned v) {
    char b[12];
    std::snprintf(b, sizeof b, "0x%08X", v);
    return b;
}

}  // namespace cli
