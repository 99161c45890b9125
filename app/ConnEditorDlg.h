#pragma once

// The connection editor: pick a stored connection by name, edit its server, database name
// and time-out, and save them to the settings store. The logic knows no widgets; it drives
// a ConnEditorView and receives its events.
//
// Save rule: button 1 is enabled exactly when a connection is selected, the database name
// and the server are not empty, and an edit has changed since the connection was loaded.
// Errors of the KvoExceptBase family inside a handler are shown in the library's message
// box; other exceptions pass through.

#include <cstdint>
#include <memory>
#include <string>

#include "ConnEditorView.h"
#include "KvoCliStl/KvConn.h"
#include "KvoCliStl/KvConnParams.h"
#include "KvoUtils/KvoUtils.h"
#include "platform/HostFacts.h"
#include "platform/Registry.h"

namespace conneditor {

// Character limits of the edits; a text fits its 32-byte field with the terminator.
constexpr int32_t kServiceLimit = 31;
constexpr int32_t kServerLimit = 31;
constexpr int32_t kTimeoutLimit = 5;

// The number at the start of a time-out text: leading white space, an optional sign, then
// decimal digits; no digits gives 0. Saturates at the limits of int32_t.
[[nodiscard]] int32_t ParseTimeout(const std::string& text);

// Shows `error` in the error box: catalogue title 24052, the error's text in red 14-point
// bold (face and character set of `dialogFont`), details with the code and the place, an
// OK button only, topmost, no owner. Texts are cut to 511 bytes at a character boundary.
void ShowErrorBox(const KvoExceptBase& error, const DlgFontDesc& dialogFont);

class ConnEditorDlg : public ConnEditorHandler {
public:
    // On the process-wide registry.
    explicit ConnEditorDlg(ConnEditorView& view);
    ConnEditorDlg(ConnEditorView& view, std::shared_ptr<kvoplatform::Registry> registry,
        kvoplatform::HostFacts& host = kvoplatform::DefaultHostFacts());
    ~ConnEditorDlg() override;
    ConnEditorDlg(const ConnEditorDlg&) = delete;
    ConnEditorDlg& operator=(const ConnEditorDlg&) = delete;

    // Runs the dialog until it is closed; kIdOk after a save, kIdCancel otherwise.
    int32_t DoModal();

    // ConnEditorHandler
    bool OnInitDialog() override;
    void OnSelChange(int32_t id) override;
    void OnEditChange(int32_t id) override;
    // Checks and copies the edits, writes the selected connection and closes the dialog. A
    // write that fails shows the error box (naming the connection and the hive) and keeps
    // the dialog open; without a selected connection nothing is written.
    void OnOK() override;
    void OnCancel() override;
    void OnPaint() override;
    // The icon shown while the window is dragged minimised.
    [[nodiscard]] DlgIcon* OnQueryDragIcon() const { return icon_; }

    // Data exchange: load (record to edits) or save (edits to record), each guarded, then
    // the Save rule. False when a text was over its limit or an error was shown.
    bool UpdateData(bool saveAndValidate);

    // State, for views and tests.
    [[nodiscard]] const std::string& ServiceText() const { return serviceText_; }
    [[nodiscard]] const std::string& ServerText() const { return serverText_; }
    [[nodiscard]] const std::string& TimeoutText() const { return timeoutText_; }
    [[nodiscard]] bool Edited() const { return edited_; }
    [[nodiscard]] const KvConnParams& Params() const { return params_; }
    [[nodiscard]] KvConn& Conn() { return conn_; }

private:
    // Runs body; an error of the family is shown in the error box. False when one was.
    template <class Body> bool Guarded(Body&& body);
    void LoadExchange();
    bool SaveExchange();
    void ApplySaveRule();

    ConnEditorView& view_;
    std::string serviceText_;
    std::string serverText_;
    std::string timeoutText_;
    DlgIcon* icon_ = nullptr;
    bool edited_ = false;
    KvConnParams params_ {};
    KvConn conn_;
    // Notifications raised while an exchange runs are not delivered.
    int exchanging_ = 0;
};

} // namespace conneditor
