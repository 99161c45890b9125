#pragma once

// The editor program's application object: runs the connection editor once, modally.
// The process-wide objects (KvoCliStl/KvoProcess.h) exist before it starts and go after it.

#include <memory>

#include "ConnEditorView.h"
#include "platform/Registry.h"

namespace conneditor {

class ConnEditorApp {
public:
    // The editor is shown through `view` and edits `registry` (null: the process-wide one).
    explicit ConnEditorApp(ConnEditorView& view, std::shared_ptr<kvoplatform::Registry> registry = nullptr);

    // Builds the editor dialog, runs it until it is closed and destroys it. Always false:
    // the program ends once the dialog has closed, whatever its result.
    bool InitInstance();

private:
    ConnEditorView& view_;
    std::shared_ptr<kvoplatform::Registry> registry_;
};

} // namespace conneditor
