/*
 * Holds the view and an optional registry until InitInstance, which looks up the process-wide
 * registry only when none was given.
 */
#include "ConnEditorApp.h"

#include <utility>

#include "ConnEditorDlg.h"

namespace conneditor {

ConnEditorApp::ConnEditorApp(ConnEditorView& view, std::shared_ptr<kvoplatform::Registry> registry)
    : view_(view)
    , registry_(std::move(registry))
{
}

bool ConnEditorApp::InitInstance()
{
    ConnEditorDlg dlg(view_, registry_ ? registry_ : kvoplatform::DefaultRegistryPtr());
    (void)dlg.DoModal();
    return false;
}

} // namespace conneditor
