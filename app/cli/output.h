// What klm-tool says: lines for the user in the user's language, the one JSON
// document in English, and the early ends of a run with both.
#pragma once

#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

#include "app/core/language.h"
#include "app/core/phrases.h"

namespace cli {

// The user's language, chosen once at start: every text for the user is said
// in it; the JSON document's texts are English.
void SetToolLanguage(app::Language language);
app::Language ToolLanguage();
std::string Say(const app::Text& text);

// "klm-tool: TEXT" on standard error, in the user's language.
void SayError(const app::Text& text);

// --json was asked for: even a usage error is then a document on stdout.
void RequestJson();
bool JsonRequested();

// With --json, standard output carries the one document alone: whatever else
// is printed there while the library runs goes to standard error.
void KeepStdoutForDocument();

// The document, on the real standard output.
void WriteDocument(const nlohmann::json& doc);

// The command as the parser has seen it, for the document of an early end.
void NoteCommand(const std::string& command);

// Ends the run before any camera is looked at: one line on standard error in
// the user's language and, under --json, the document with the same reason in
// English.
[[noreturn]] void EarlyExit(int code, const std::string& command, const app::Text& reason);
[[noreturn]] void UsageError(const app::Text& message);

// Says the reason of a failure on standard error in the user's language and
// records it in English for the document; the exit code.
int Refuse(nlohmann::json* doc, int code, const app::Text& reason);

std::string Hex4(unsigned v);  // "0A2F"
std::string Hex8(unsigned v);  // "0x0000002F"

}  // namespace cli
