#pragma once

// The connection editor: pick a stored connection by name, edit its server, database name
// and time-out, and save them to the settings store. The logic knows no widgets; it drives
// a ConnEditorView and receives its events.
//
// Save rule: button 1 is enabled exactly when a connection is selected, the database name
// and the server are not empty, and an edit has changed since the connection was loaded.
// Errors of the KvoExceptBase family inside a handler are shown in the library's message
// box; other exceptions pass through.
//
// Limits: a text that the editor loaded is shown whole and is not an edit; only a text the
// user changed is held to its limit. Save stores only the values the user changed (and sets
// the two switches), on the connection as it is stored at that moment, so that what another
// program changed meanwhile is kept.

#include <cstdint>
#include <memory>
#include <string>

#include "ConnEditorView.h"
#include "KvoCliStl/KvConn.h"
#include "KvoCliStl/KvConnParams.h"
#include "KvoUtils/KvoErrorBox.h"
#include "KvoUtils/KvoUtils.h"
#include "platform/HostFacts.h"
#include "platform/Registry.h"

namespace conneditor {

// Limits of the edits: the server and the database name fit their 32-byte fields with the
// terminator (bytes of UTF-8; an accented letter takes two); the time-out takes at most
// five characters.
constexpr int32_t kServiceLimit = 31;
constexpr int32_t kServerLimit = 31;
constexpr int32_t kTimeoutLimit = 5;
constexpr LimitUnit kServiceUnit = LimitUnit::Bytes;
constexpr LimitUnit kServerUnit = LimitUnit::Bytes;
constexpr LimitUnit kTimeoutUnit = LimitUnit::Characters;

// The text that tells the user that edit `id` is over its limit: the field by its label and
// the limit with its unit.
[[nodiscard]] std::string TooLongMessage(int32_t id, int32_t limit);
// Shown in the dialog when the store holds no connection: how one is created.
[[nodiscard]] std::string EmptyStoreHint();

// The number at the start of a time-out text: leading white space, an optional sign, then
// decimal digits; no digits gives 0. Saturates at the limits of int32_t.
[[nodiscard]] int32_t ParseTimeout(const std::string& text);

// The texts of the outcome of a connection test.
constexpr const char* kTestCaption = "Kapcsolat próbája";
constexpr const char* kTestOk = "A kapcsolat működik.";
constexpr const char* kTestRefused = "A bejelentkezés nem sikerült.";
constexpr const char* kTestCancelled = "A kapcsolat próbája megszakítva.";

// The error box of the library (KvoUtils/KvoErrorBox.h); the editor passes its dialog font.
using kvoutils::ShowErrorBox;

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
    // Checks and copies the edits, stores them in the selected connection and closes the
    // dialog. Inside one change of the newest hive it re-reads the connection and writes
    // only the server, the database name and the time-out that the user changed, and the
    // switches "useblob" and "uselock" as 1; every other stored value stays as it is then.
    // An edit over its limit refuses the save with an error box naming the field and the
    // limit. A write that fails, or a connection that no longer exists, shows the error box
    // (naming the connection and the hive) and keeps the dialog open; without a selected
    // connection nothing is written.
    void OnOK() override;
    void OnCancel() override;
    // Logs in to the selected connection as it is edited now, not saved: the edits are
    // checked as for a save and the record goes into a store of its own (the settings
    // store is not written). The log-in dialog asks for the user and password (the
    // connection's default user preset); refusals are shown as the log-in shows them, then
    // the outcome in the library's message box. Enabled exactly when a connection is
    // selected.
    void OnTest() override;
    void OnPaint() override;
    // The icon shown while the window is dragged minimised.
    [[nodiscard]] DlgIcon* OnQueryDragIcon() const { return icon_; }

    // Data exchange: load (record to edits) or save (edits to record), each guarded, then
    // the Save rule. False when a changed text was over its limit (its record field keeps
    // the last text that fitted) or an error was shown.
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
    bool Exchange(bool save, int32_t changedId);
    void LoadExchange();
    // Copies the edits that fit into the texts and the record; reports the edit changedId
    // when it is over its limit. Returns the first edit over its limit, or 0.
    int32_t SaveExchange(int32_t changedId);
    void ApplySaveRule();
    // Throws the refusal of a save for the edit `id` that is over its limit.
    [[noreturn]] void RefuseTooLong(int32_t id) const;
    // Throws the error of a failed store of the connection `name` in registry, for the
    // reason the failed call gave.
    [[noreturn]] static void ThrowStoreFailure(
        const std::string& name, const kvoplatform::Registry& registry, const kvoplatform::RegError& error);

    ConnEditorView& view_;
    std::string serviceText_;
    std::string serverText_;
    std::string timeoutText_;
    // The texts the last load put into the edits; an edit showing them is not an edit.
    std::string loadedService_;
    std::string loadedServer_;
    std::string loadedTimeout_;
    DlgIcon* icon_ = nullptr;
    bool edited_ = false;
    KvConnParams params_ {};
    KvConn conn_;
    kvoplatform::HostFacts& host_;
    // Notifications raised while an exchange runs are not delivered.
    int exchanging_ = 0;
};

} // namespace conneditor
