#include "ConnEditorDlg.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "KvoUtils/KvoMsgBox.h"
#include "KvoUtils/KvoWinUtils.h"

namespace conneditor {

namespace {

// The error box's texts come from fixed buffers of 512 bytes.
constexpr std::size_t kBoxTextBytes = 511;

// At most `bytes` bytes of a UTF-8 text, never ending inside a character.
std::string CutUtf8(std::string text, std::size_t bytes)
{
    if (text.size() <= bytes)
        return text;
    std::size_t end = bytes;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
        --end;
    text.resize(end);
    return text;
}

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
    constexpr int64_t kMagnitudeCap = int64_t { std::numeric_limits<int32_t>::max() } + 1;
    int64_t magnitude = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
        magnitude = std::min(kMagnitudeCap, magnitude * 10 + (text[i] - '0'));
    const int64_t value = negative ? -magnitude : magnitude;
    return static_cast<int32_t>(
        std::clamp<int64_t>(value, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
}

void ShowErrorBox(const KvoExceptBase& error, const DlgFontDesc& dialogFont)
{
    using kvoutils::LoadResString;
    const std::string title = LoadResString(24052, "Error occured:", nullptr, false, true);

    kvoutils::_TextInfo main(CutUtf8(error.what(), kBoxTextBytes));
    main.font.face = dialogFont.face;
    main.font.charset = dialogFont.charset;
    main.font.size = 14;
    main.font.style = kvoutils::kFontBold;
    main.font.color = DlgRgb(164, 0, 0);

    // "%s\n%s\t%d\n%s": the heading, the code's label, the code and the place.
    const std::string details = LoadResString(24050, "Additional datas:", nullptr, false, true) + "\n"
        + LoadResString(24051, "ErrCode:", nullptr, false, true) + "\t" + std::to_string(error.GetCode())
        + "\n" + error.GetPosText("%s\t%s\n%s\t%s\n%s\t%d");
    const kvoutils::_TextInfo detailsInfo(CutUtf8(details, kBoxTextBytes));

    (void)kvoutils::ShowMsgBox(nullptr, title, main, detailsInfo, kvoutils::kMsgBoxTopmost);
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
{
}

ConnEditorDlg::~ConnEditorDlg() = default;

int32_t ConnEditorDlg::DoModal()
{
    return view_.RunModal(*this);
}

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
    Guarded([&] {
        // A hive that cannot be read is reported with its file (and line), not shown as empty.
        conn_.CheckStore();
        view_.ComboResetContent(kIdConnection);
        StrVector names;
        conn_.ListConnections(names);
        for (std::size_t i = 0; i < names.size(); ++i)
            view_.ComboAddString(kIdConnection, names[i]);
        view_.ComboSetCurSel(kIdConnection, view_.ComboGetCount(kIdConnection) > 0 ? 0 : -1);
        edited_ = false;
        UpdateData(false);
    });
    view_.SetIcon(icon_, true);
    view_.SetIcon(icon_, false);
    return true;
}

bool ConnEditorDlg::UpdateData(bool saveAndValidate)
{
    ExchangeScope scope(exchanging_);
    bool completed = false;
    const bool noError = Guarded([&] {
        if (saveAndValidate) {
            completed = SaveExchange();
            return;
        }
        LoadExchange();
        completed = true;
    });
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
    view_.SetEditText(kIdService, serviceText_);
    view_.LimitEditText(kIdService, kServiceLimit);
    view_.SetEditText(kIdServer, serverText_);
    view_.LimitEditText(kIdServer, kServerLimit);
    view_.SetEditText(kIdTimeout, timeoutText_);
    view_.LimitEditText(kIdTimeout, kTimeoutLimit);
    ApplySaveRule();
}

bool ConnEditorDlg::SaveExchange()
{
    struct Edit {
        int32_t id;
        int32_t limit;
        std::string text;
    };
    Edit edits[] = { { kIdService, kServiceLimit, {} }, { kIdServer, kServerLimit, {} },
        { kIdTimeout, kTimeoutLimit, {} } };
    for (Edit& e : edits) {
        e.text = view_.GetEditText(e.id);
        // Characters never outnumber bytes, so the byte count checks both.
        if (e.text.size() > static_cast<std::size_t>(e.limit)) {
            view_.ReportTooLong(e.id, e.limit);
            return false;
        }
    }
    serviceText_ = std::move(edits[0].text);
    serverText_ = std::move(edits[1].text);
    timeoutText_ = std::move(edits[2].text);

    (void)KvSetFieldText(params_.service, serviceText_);
    (void)KvSetFieldText(params_.server, serverText_);
    params_.timeout = ParseTimeout(timeoutText_);
    params_.useblob = 1;
    params_.uselock = 1;
    ApplySaveRule();
    return true;
}

void ConnEditorDlg::ApplySaveRule()
{
    const bool selected = !view_.ComboGetText(kIdConnection).empty();
    view_.EnableButton(kIdOk, selected && edited_ && !serviceText_.empty() && !serverText_.empty());
}

void ConnEditorDlg::OnSelChange(int32_t id)
{
    if (exchanging_ > 0 || id != kIdConnection)
        return;
    edited_ = false;
    UpdateData(false);
}

void ConnEditorDlg::OnEditChange(int32_t id)
{
    if (exchanging_ > 0 || (id != kIdServer && id != kIdService && id != kIdTimeout))
        return;
    edited_ = true;
    UpdateData(true);
}

void ConnEditorDlg::OnOK()
{
    Guarded([&] {
        const std::string name = view_.ComboGetText(kIdConnection);
        if (name.empty())
            return; // nothing is written under an empty name
        // The edits are checked and copied before anything is written, so that a text the
        // record cannot take is never half saved.
        if (!UpdateData(true))
            return;
        if (!conn_.WriteParams(name, params_)) {
            kvoplatform::Registry& registry = conn_.GetRegistry();
            StrVector args;
            args.Append(registry.Location());
            args.Append(std::string(KvConn::kBranchPrefix) + name);
            const std::string reason = registry.LastError().message;
            if (!reason.empty())
                args.Append(reason);
            throw KvoFileExcept(702, KVO_POS, args);
        }
        view_.EndDialog(kIdOk);
    });
}

void ConnEditorDlg::OnCancel()
{
    view_.EndDialog(kIdCancel);
}

void ConnEditorDlg::OnPaint()
{
    if (view_.IsMinimized())
        view_.DrawIconCentred(icon_);
}

} // namespace conneditor
