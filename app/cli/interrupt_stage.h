// Where the tool is, for the interrupt watcher: at the question nothing runs
// and the tool may end at once; anywhere else a request may be under way and
// the tool ends only where it has made sure none is.
#pragma once

namespace cli {

enum class Stage { Working, Prompt, Updating };

void SetStage(Stage stage);

// The watcher's side (see signals.h). The update's own loop acts on the
// interrupt while it runs.
void OnInterrupt(int count, const char* name);

}  // namespace cli
