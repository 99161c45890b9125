/*
 * Moves connection settings between a registry-backed KvConn and the edit controls of a view,
 * which calls back into the On... handlers. Selecting a connection loads its record into three
 * texts and keeps a second copy as the loaded state. Typing copies the controls into the texts and
 * params_; OnOK then writes the texts that differ from the loaded state, while OnTest tries the
 * edited record in a temporary store. exchanging_ stops the handlers from reacting to the dialog's
 * own updates, and Guarded turns KvoExceptBase errors into a message box.
 */
#include "ConnEditorDlg.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "KvoUtils/KvoMsgBox.h"
#include "KvoUtils/KvoWinUtils.h"

namespace conneditor {

namespace {

// Characters of a UTF-8 text: the bytes that do not continue a sequence.
std::size_t CountCharacters(const std::string& text)
{
    // Continuation bytes look like 10xxxxxx, so the mask leaves 0x80 for them. "é" is C3 A9: C3
    // gives C0 and counts, A9 gives 80 and does not, which makes one character.
    return static_cast<std::size_t>(std::count_if(
        text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

struct EditSpec {
    int32_t id;
    int32_t limit;
    LimitUnit unit;
};
constexpr EditSpec kEditSpecs[] = {
    { kIdService, kServiceLimit, kServiceUnit },
    { kIdServer, kServerLimit, kServerUnit },
    { kIdTimeout, kTimeoutLimit, kTimeoutUnit },
};

// An id that is not in the table gets the first entry, the one of the service edit.
const EditSpec& SpecOf(int32_t id)
{
    for (const EditSpec& e : kEditSpecs)
        if (e.id == id)
            return e;
    return kEditSpecs[0];
}

// A text exactly as long as the limit still fits.
bool OverLimit(const std::string& text, const EditSpec& spec)
{
    const std::size_t size = spec.unit == LimitUnit::Bytes ? text.size() : CountCharacters(text);
    return size > static_cast<std::size_t>(spec.limit);
}

// The white space of the C locale, spelled out so that the global locale has no influence on
// parsing.
bool IsBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Counts a running exchange for as long as it lives.
class ExchangeScope {
public:
    explicit ExchangeScope(int& depth)
        : depth_(depth)
    {
        // A counter instead of a flag lets scopes nest; the destructor lowers it again even when
        // an exception leaves the block.
        ++depth_;
    }
    ~ExchangeScope() { --depth_; }
    ExchangeScope(const ExchangeScope&) = delete;
    ExchangeScope& operator=(const ExchangeScope&) = delete;

private:
    int& depth_;
};

} // namespace

ConnEditorHandler::~ConnEditorHandler() = default;
ConnEditorView::~ConnEditorView() = default;

// Skips blanks, takes one optional sign and reads digits up to the first other character: " 12x"
// gives 12, "-5" gives -5, and "" or "abc" gives 0. It never fails; numbers out of range end at
// the nearest int32_t limit.
int32_t ParseTimeout(const std::string& text)
{
    std::size_t i = 0;
    while (i < text.size() && IsBlank(text[i]))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    // The cap is 2147483648, one above the largest int32_t, so that the smallest value can be
    // reached with a minus sign. Applied after each digit, it keeps the product far inside int64_t
    // however many digits follow.
    constexpr int64_t kMagnitudeCap = int64_t { std::numeric_limits<int32_t>::max() } + 1;
    int64_t magnitude = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
        magnitude = std::min(kMagnitudeCap, magnitude * 10 + (text[i] - '0'));
    const int64_t value = negative ? -magnitude : magnitude;
    // For "99999999999" the capped 2147483648 becomes 2147483647 here; with a minus sign it is
    // already the exact minimum.
    return static_cast<int32_t>(
        std::clamp<int64_t>(value, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
}

// Bytes or characters are named by the id, not by the unit in kEditSpecs, so a change of unit
// there needs a change of wording here.
std::string TooLongMessage(int32_t id, int32_t limit)
{
    const std::string n = std::to_string(limit);
    const std::string bytes = " bájt lehet (egy ékezetes betű két bájt)!";
    switch (id) {
    case kIdServer:
        return "A „Kiszolgáló (szerver)” mező legfeljebb " + n + bytes;
    case kIdService:
        return "Az „Adatbázis neve” mező legfeljebb " + n + bytes;
    case kIdTimeout:
        return "Az „Időtúllépés (másodperc)” mező legfeljebb " + n + " karakter lehet!";
    default:
        return "A mező legfeljebb " + n + " karakter lehet!";
    }
}

std::string EmptyStoreHint()
{
    return "Még nincs tárolt kapcsolat. Kapcsolatot a parancssorban lehet létrehozni:\n"
           "velmora set NÉV --server KISZOLGÁLÓ --service ADATBÁZIS";
}

ConnEditorDlg::ConnEditorDlg(ConnEditorView& view)
    : ConnEditorDlg(view, kvoplatform::DefaultRegistryPtr())
{
}

ConnEditorDlg::ConnEditorDlg(
    ConnEditorView& view, std::shared_ptr<kvoplatform::Registry> registry, kvoplatform::HostFacts& host)
    : view_(view)
    , icon_(view.LoadProgramIcon(kIconId))
    , conn_(std::move(registry), host)
    , host_(host)
{
}

ConnEditorDlg::~ConnEditorDlg() = default;

int32_t ConnEditorDlg::DoModal()
{
    return view_.RunModal(*this);
}

// True means only that nothing was thrown: a body that returns early counts as success too.
// Exceptions outside the KvoExceptBase family pass through to the caller.
template <class Body> bool ConnEditorDlg::Guarded(Body&& body)
{
    try {
        body();
        return true;
    } catch (const KvoExceptBase& error) {
        ShowErrorBox(error, view_.DialogFont());
        return false;
    }
}

bool ConnEditorDlg::OnInitDialog()
{
    UpdateData(false); // the combo box is empty: the edits get empty texts and their limits
    // After an error in this block the dialog still opens, because the icons and the result are
    // set outside it.
    Guarded([&] {
        // A hive that cannot be read is reported with its file (and line), not shown as empty.
        conn_.CheckStore();
        view_.ComboResetContent(kIdConnection);
        StrVector names;
        conn_.ListConnections(names);
        for (std::size_t i = 0; i < names.size(); ++i)
            view_.ComboAddString(kIdConnection, names[i]);
        const bool empty = view_.ComboGetCount(kIdConnection) == 0;
        // The selection has to be made before the UpdateData below, which reads the combo box text
        // to learn which connection to load.
        view_.ComboSetCurSel(kIdConnection, empty ? -1 : 0);
        if (empty)
            view_.ShowHint(EmptyStoreHint());
        edited_ = false;
        UpdateData(false);
    });
    view_.SetIcon(icon_, true);
    view_.SetIcon(icon_, false);
    return true;
}

bool ConnEditorDlg::UpdateData(bool saveAndValidate)
{
    return Exchange(saveAndValidate, 0);
}

bool ConnEditorDlg::Exchange(bool save, int32_t changedId)
{
    // Covers the whole transfer, so change notifications raised while the edits are being filled
    // are ignored by the handlers.
    ExchangeScope scope(exchanging_);
    bool completed = false;
    const bool noError = Guarded([&] {
        if (save) {
            completed = SaveExchange(changedId) == 0;
            return;
        }
        LoadExchange();
        completed = true;
    });
    // The load and save steps set the buttons as their last act, which a throw skips, so it is
    // made up for here.
    if (!noError)
        ApplySaveRule();
    return noError && completed;
}

void ConnEditorDlg::LoadExchange()
{
    const std::string name = view_.ComboGetText(kIdConnection);
    if (name.empty()) {
        serviceText_.clear();
        serverText_.clear();
        timeoutText_.clear();
    } else {
        (void)conn_.ReadParams(name, params_); // a missing key leaves the record zero
        serviceText_ = KvFieldText(params_.service);
        serverText_ = KvFieldText(params_.server);
        timeoutText_ = std::to_string(params_.timeout.Get());
    }
    // These copies decide what counts as changed. Texts are compared, not values: "30" retyped as
    // "030" is a change and is written, again as 30.
    loadedService_ = serviceText_;
    loadedServer_ = serverText_;
    loadedTimeout_ = timeoutText_;
    view_.SetEditText(kIdService, serviceText_);
    view_.LimitEditText(kIdService, kServiceLimit, kServiceUnit);
    view_.SetEditText(kIdServer, serverText_);
    view_.LimitEditText(kIdServer, kServerLimit, kServerUnit);
    view_.SetEditText(kIdTimeout, timeoutText_);
    view_.LimitEditText(kIdTimeout, kTimeoutLimit, kTimeoutUnit);
    ApplySaveRule();
}

// Returns the first edit over its limit in the order service, server, timeout, or 0 when all fit.
// params_ is filled either way, with the last fitting text for an edit that was over.
int32_t ConnEditorDlg::SaveExchange(int32_t changedId)
{
    struct Edit {
        const EditSpec& spec;
        const std::string& loaded;
        std::string& text;
    };
    const Edit edits[] = { { SpecOf(kIdService), loadedService_, serviceText_ },
        { SpecOf(kIdServer), loadedServer_, serverText_ },
        { SpecOf(kIdTimeout), loadedTimeout_, timeoutText_ } };
    int32_t overLimit = 0;
    for (const Edit& e : edits) {
        // A text equal to the loaded one is accepted at any length, so an overlong stored value
        // does not block changes to the other edits.
        std::string text = view_.GetEditText(e.spec.id);
        // An edit over its limit keeps its last text that fitted; an edit other than the
        // one being changed is never reported, so typing is never taken elsewhere.
        if (text != e.loaded && OverLimit(text, e.spec)) {
            if (e.spec.id == changedId)
                view_.ReportTooLong(changedId, e.spec.limit);
            if (overLimit == 0)
                overLimit = e.spec.id;
            continue;
        }
        e.text = std::move(text);
    }

    (void)KvSetFieldText(params_.service, serviceText_);
    (void)KvSetFieldText(params_.server, serverText_);
    params_.timeout = ParseTimeout(timeoutText_);
    // Both switches are turned on whatever the record held; OnOK does the same to the stored
    // record.
    params_.useblob = 1;
    params_.uselock = 1;
    ApplySaveRule();
    return overLimit;
}

// Does not return. Its callers run inside Guarded, so the message is shown and the handler ends
// before anything is written.
void ConnEditorDlg::RefuseTooLong(int32_t id) const
{
    const std::string text = TooLongMessage(id, SpecOf(id).limit);
    // Code 10: the value is too large.
    throw KvoExceptBaseArg(10, text.c_str(), KVO_POS, StrVector());
}

void ConnEditorDlg::ThrowStoreFailure(
    const std::string& name, const kvoplatform::Registry& registry, const kvoplatform::RegError& error)
{
    // The arguments are, in order, the store's location, the branch of the connection and the
    // reason.
    StrVector args;
    args.Append(registry.Location());
    args.Append(std::string(KvConn::kBranchPrefix) + name);
    if (error.status == kvoplatform::RegStatus::NotFound)
        args.Append("a kapcsolat már nem létezik, egy másik program törölhette");
    else
        args.Append(KvConn::StoreFailureReason(error));
    throw KvoFileExcept(702, KVO_POS, args);
}

// Judges the copied texts, not the controls, so an edit over its limit counts with its last
// fitting text. An empty timeout does not block OK and is stored as 0; a test needs just a
// selected connection.
void ConnEditorDlg::ApplySaveRule()
{
    const bool selected = !view_.ComboGetText(kIdConnection).empty();
    view_.EnableButton(kIdOk, selected && edited_ && !serviceText_.empty() && !serverText_.empty());
    view_.EnableButton(kIdTest, selected);
}

void ConnEditorDlg::OnSelChange(int32_t id)
{
    if (exchanging_ > 0 || id != kIdConnection)
        return;
    // Unsaved edits of the previous connection are dropped. The flag is cleared first because the
    // load ends in ApplySaveRule, which reads it.
    edited_ = false;
    UpdateData(false);
}

void ConnEditorDlg::OnEditChange(int32_t id)
{
    if (exchanging_ > 0 || (id != kIdServer && id != kIdService && id != kIdTimeout))
        return;
    // Stays set even when the user types the loaded text back; OK then writes just the two
    // switches.
    edited_ = true;
    Exchange(true, id);
}

void ConnEditorDlg::OnOK()
{
    Guarded([&] {
        const std::string name = view_.ComboGetText(kIdConnection);
        if (name.empty())
            return; // nothing is written under an empty name
        // The edits are checked and copied before anything is written, so that a text the
        // record cannot take is never half saved.
        int32_t overLimit = 0;
        {
            ExchangeScope scope(exchanging_);
            // Called directly and not through Exchange, whose bool result would not tell which
            // edit was too long.
            overLimit = SaveExchange(0);
        }
        if (overLimit != 0)
            RefuseTooLong(overLimit);
        // Only what the user changed is written, into the connection as it is stored now.
        kvoplatform::RegError error;
        const kvoplatform::RegStatus status = conn_.UpdateParams(
            name,
            [&](KvConnParams& stored) {
            // The returned mask names the values to write. When just the server was changed it is
            // kKvUseBlob | kKvUseLock | kKvServer, so a timeout stored meanwhile by another
            // program is kept.
            uint32_t values = kKvUseBlob | kKvUseLock;
            stored.useblob = 1;
            stored.uselock = 1;
            if (serviceText_ != loadedService_) {
                (void)KvSetFieldText(stored.service, serviceText_);
                values |= kKvService;
            }
            if (serverText_ != loadedServer_) {
                (void)KvSetFieldText(stored.server, serverText_);
                values |= kKvServer;
            }
            if (timeoutText_ != loadedTimeout_) {
                stored.timeout = ParseTimeout(timeoutText_);
                values |= kKvTimeout;
            }
            return values;
            },
            error);
        if (status != kvoplatform::RegStatus::Ok)
            ThrowStoreFailure(name, conn_.GetRegistry(), error);
        // Reached only after a successful write; after an error the dialog stays open with the
        // user's texts.
        view_.EndDialog(kIdOk);
    });
}

void ConnEditorDlg::OnTest()
{
    Guarded([&] {
        const std::string name = view_.ComboGetText(kIdConnection);
        if (name.empty())
            return;
        int32_t overLimit = 0;
        {
            ExchangeScope scope(exchanging_);
            overLimit = SaveExchange(0);
        }
        if (overLimit != 0)
            RefuseTooLong(overLimit);
        // The connection as edited, alone in a store of its own: nothing is saved.
        auto store = std::make_shared<kvoplatform::MemoryRegistry>();
        KvConn probe(store, host_);
        kvoplatform::RegError error;
        // Unlike OnOK this passes the whole record: the new store is empty, so values without an
        // edit, such as the user, have to come from params_.
        if (!probe.WriteParams(name, params_, error))
            ThrowStoreFailure(name, *store, error);
        StrVector list;
        list.Append(name);
        // There are three outcomes: true for a connection, false with a LastRefusal() of 0 or more
        // for a refusal that has a text, and false with a negative one, shown as cancelled.
        const bool connected = probe.Login(name, KvFieldText(params_.user), "", true, "", std::nullopt,
            std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::string(kTestCaption), false, &list);

        kvoutils::_TextInfo main;
        kvoutils::_TextInfo details;
        const DlgFontDesc font = view_.DialogFont();
        main.font.face = font.face;
        main.font.charset = font.charset;
        main.font.style = kvoutils::kFontBold;
        uint32_t style = kvoutils::kMsgBoxTopmost;
        if (connected) {
            main.text = kTestOk;
            details.text = "Kiszolgáló: " + probe.GetServerName() + "\nAdatbázis: " + probe.GetServiceName()
                + "\nFelhasználó: " + probe.GetLoginUser();
            style |= kvoutils::kMsgBoxIconInformation;
            // Comes after the names have been read from the probe and before the box opens, so the
            // connection is not held while the user reads.
            probe.Disconnect();
        } else if (probe.LastRefusal() >= 0) {
            main.text = kTestRefused;
            details.text = probe.Text(probe.LastRefusal());
            style |= kvoutils::kMsgBoxIconStop;
        } else {
            main.text = kTestCancelled;
        }
        (void)kvoutils::ShowMsgBox(nullptr, kTestCaption, main, details, style);
    });
}

void ConnEditorDlg::OnCancel()
{
    // Nothing has to be undone, since edits stay in the dialog's members until OnOK writes them.
    view_.EndDialog(kIdCancel);
}

void ConnEditorDlg::OnPaint()
{
    if (view_.IsMinimized())
        view_.DrawIconCentred(icon_);
}

} // namespace conneditor
