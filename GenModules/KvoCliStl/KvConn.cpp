/*
 * Keeps the client library's connections as registry keys and logs in with one of them. TryLogin
 * hands the record that ReadParams fills to the library's InitUserEx; the handler created just
 * before stays in handle_ for the later calls, while CreateDatabase, RestoreTimestamps and
 * CheckDataFiles work on a short-lived handler of their own. Reads and writes of the store report
 * through a RegError, whereas library failures are thrown as DbDescError. A log-in stands only
 * when both the library and the dbuser table of SYSDB accept the user; a refusal wipes the
 * credentials and, with a dialog, the loop asks again.
 */
#include "KvoCliStl/KvConn.h"

#include "KvoUtils/KvoWinUtils.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <exception>
#include <new>

#include "KvoCliStl/DbDescError.h"
#include "KvoCliStl/DbStatus.h"
#include "KvoCliStl/FunctionLoader.h"
#include "KvoCliStl/KvBlock.h"
#include "KvoCliStl/RdmLogin.h"
#include "KvoUtils/KvoMsgBox.h"
#include "KvoUtils/KvoUtils.h"

using kvoplatform::Registry;
using kvoplatform::RegError;
using kvoplatform::RegKeyHandle;
using kvoplatform::RegStatus;

namespace {

// ListConnections enumerates this key and DeleteParams deletes from it, while the other calls
// build their path from kBranchPrefix and the name, so both constants must lead to the same
// branch.
constexpr std::string_view kBranchKey = "software\\kvdbclients";
// Values are read into a buffer of this size; larger data are not read at all.
constexpr std::size_t kValueBuffer = 260;
// The room the computer-name query gets, terminator included.
constexpr std::size_t kComputerNameRoom = 16;

using ValueBuffer = std::array<char, kValueBuffer>;

// Closes a key on every way out of a scope.
class KeyGuard {
public:
    KeyGuard(Registry& registry, RegKeyHandle key)
        : registry_(registry)
        , key_(key)
    {
    }
    ~KeyGuard()
    {
        // Only a way out that has failed already comes here with the key open; its own
        // reason is the one to report.
        RegError ignored;
        if (key_ != kvoplatform::kNoRegKey)
            (void)registry_.CloseKey(key_, ignored);
    }
    // A copy would close the same handle a second time.
    KeyGuard(const KeyGuard&) = delete;
    KeyGuard& operator=(const KeyGuard&) = delete;
    // Closes now and gives the result.
    RegStatus Close(RegError& error)
    {
        // The handle is forgotten before the close, so the destructor does not close it again even
        // when this close fails.
        const RegKeyHandle key = key_;
        key_ = kvoplatform::kNoRegKey;
        return registry_.CloseKey(key, error);
    }

private:
    Registry& registry_;
    RegKeyHandle key_;
};

// The value's data in a fresh zero-filled buffer, whatever its type; false when it is
// missing or does not fit.
bool ReadValue(Registry& registry, RegKeyHandle key, const char* name, ValueBuffer& buf)
{
    // Data shorter than the buffer is followed by zeros, so a four-byte read of a one-byte value
    // gets three zeros and a short text without a terminator still ends.
    buf.fill('\0');
    uint32_t type = 0;
    std::string data;
    RegError missing; // a value that is not there leaves its field as it is
    // The limit counts a terminator stored with the data: 260 bytes are accepted, 261 are refused
    // and leave the buffer all zeros.
    if (registry.QueryValue(key, name, type, data, missing) != RegStatus::Ok || data.size() > buf.size())
        return false;
    std::memcpy(buf.data(), data.data(), data.size());
    return true;
}

// A text value goes into its field only when it is shorter than the field.
bool ReadText(Registry& registry, RegKeyHandle key, const char* name, char (&field)[KvConnParams::kTextSize])
{
    ValueBuffer buf;
    if (!ReadValue(registry, key, name, buf))
        return false;
    // strnlen stops at the first zero byte, or at 260 when the data fills the buffer without one,
    // so the view stays inside the buffer. The result tells ReadParams whether the "service" field
    // was really set.
    return KvSetFieldText(field, std::string_view(buf.data(), strnlen(buf.data(), buf.size())));
}

// Takes the first byte of the data whatever its type or length: 2C 01 00 00 gives 2C. A missing
// value leaves the field alone, but one with empty data sets it to 0, because the buffer is
// zero-filled.
void ReadByte(Registry& registry, RegKeyHandle key, const char* name, unsigned char& field)
{
    ValueBuffer buf;
    if (ReadValue(registry, key, name, buf))
        field = static_cast<unsigned char>(buf[0]);
}

// Copies the first four bytes as they are stored, without any change of byte order; a value of two
// bytes is completed with two zeros.
void ReadBytes(Registry& registry, RegKeyHandle key, const char* name, unsigned char (&field)[4])
{
    ValueBuffer buf;
    if (ReadValue(registry, key, name, buf))
        std::memcpy(field, buf.data(), sizeof field);
}

// Registry text is stored together with its terminator: "abc" is written as four bytes, and an
// empty field as a single zero byte rather than as no data.
std::string TextValue(const char (&field)[KvConnParams::kTextSize])
{
    std::string data = KvFieldText(field);
    data += '\0';
    return data;
}

// Stages the chosen values of the record on an open write handle; the first value the
// registry refuses is the result, with its reason in error (the later ones are still tried).
[[nodiscard]] RegStatus StageValues(
    Registry& reg, RegKeyHandle key, const KvConnParams& params, uint32_t values, RegError& error)
{
    error = RegError();
    // A value whose bit is not in `values` is skipped, which leaves what is stored untouched. Each
    // attempt has a RegError of its own, because `error` must keep the first refusal while the
    // later values are still tried.
    auto stage = [&](uint32_t bit, const char* name, uint32_t type, const std::string& data) {
        if (!(values & bit))
            return;
        RegError e;
        if (reg.SetValue(key, name, type, data, e) != RegStatus::Ok && error.Ok())
            error = std::move(e);
    };
    auto dword = [](uint32_t value) { return kvoplatform::RegDwordData(value); };
    // The password is not among the stored values, and neither are the computer name and the
    // process id, which come from the host.
    stage(kKvService, "service", kvoplatform::kRegSz, TextValue(params.service));
    stage(kKvServer, "server", kvoplatform::kRegSz, TextValue(params.server));
    stage(kKvDefaultUser, "defaultuser", kvoplatform::kRegSz, TextValue(params.user));
    stage(kKvOpenMode, "openmode", kvoplatform::kRegSz, TextValue(params.openmode));
    stage(kKvUseBlob, "useblob", kvoplatform::kRegDword, dword(params.useblob));
    stage(kKvTimeout, "timeout", kvoplatform::kRegDword, dword(static_cast<uint32_t>(params.timeout.Get())));
    stage(kKvEnableEvents, "enableevents", kvoplatform::kRegDword, dword(params.enableevents));
    stage(kKvUseLock, "uselock", kvoplatform::kRegDword, dword(params.uselock));
    stage(kKvRegDbPages, "regdbpages", kvoplatform::kRegDword, dword(params.regdbpages));
    stage(kKvRegOwlPages, "regowlpages", kvoplatform::kRegDword, dword(params.regowlpages));
    return error.status;
}

// Closes a write handle after its values were staged: the first failure is the result.
[[nodiscard]] RegStatus StageAndClose(
    Registry& reg, KeyGuard& guard, RegKeyHandle key, const KvConnParams& params, uint32_t values, RegError& error)
{
    const RegStatus staged = StageValues(reg, key, params, values, error);
    // The key and its values are stored when the key is closed, those staged even when
    // another was refused.
    RegError closeError;
    // The close gets a separate error so that it cannot overwrite the reason of a refused value.
    // Going through the guard also disarms it, so the key is closed once.
    const RegStatus closed = guard.Close(closeError);
    if (staged != RegStatus::Ok)
        return staged;
    error = std::move(closeError);
    return closed;
}

// Reports a name that failed IsValidConnectionName in the form of a registry failure, though the
// registry was not asked. The status is also returned, so UpdateParams can pass it on directly.
RegStatus InvalidName(RegError& error, const std::string& name)
{
    error = RegError();
    error.status = RegStatus::InvalidArgument;
    error.message = "invalid connection name \"" + name + "\"";
    return error.status;
}

// What a store operation met instead of a registry failure (the store never throws), as
// its reason.
RegStatus ExceptionReason(const std::exception& e, RegError& error)
{
    error = RegError();
    error.status = RegStatus::IoError;
    // Running out of memory is given a system error number, which lets StoreFailureReason name the
    // cause. Other exceptions leave sysError at its default and keep their text only in `message`.
    if (dynamic_cast<const std::bad_alloc*>(&e)) {
        error.sysError = ENOMEM;
        error.message = "out of memory";
    } else {
        error.message = e.what();
    }
    return error.status;
}

// The deleter does nothing, so the pointer can be shared and dropped while the caller keeps
// ownership. The registry must therefore outlive the connection and its copies.
std::shared_ptr<Registry> Unowned(Registry& registry)
{
    return std::shared_ptr<Registry>(&registry, [](Registry*) {});
}

// The system's error numbers that a hive file meets, in Hungarian.
std::string SystemErrorReason(int err)
{
    static const std::pair<int, const char*> reasons[] = {
        { EACCES, "hozzáférés megtagadva" },
        { EPERM, "a művelet nem engedélyezett" },
        { ENOENT, "a fájl vagy könyvtár nem létezik" },
        { ENOTDIR, "az útvonal egyik tagja nem könyvtár" },
        { EISDIR, "az útvonal könyvtárat nevez meg, nem fájlt" },
        { ENOSPC, "nincs elég hely a lemezen" },
        { EDQUOT, "elfogyott a lemezkvóta" },
        { EROFS, "a fájlrendszer csak olvasható" },
        { EIO, "be- vagy kiviteli hiba" },
        { ENAMETOOLONG, "túl hosszú fájlnév" },
        { ELOOP, "túl sok egymásra mutató szimbolikus hivatkozás" },
        { EMFILE, "túl sok megnyitott fájl" },
        { ENFILE, "túl sok megnyitott fájl a rendszerben" },
        { ENOMEM, "nincs elég memória" },
        { EBUSY, "az erőforrás foglalt" },
        { EAGAIN, "az erőforrás átmenetileg nem érhető el" },
        { EFBIG, "túl nagy fájl" },
        { EEXIST, "a fájl már létezik" },
        { EINVAL, "érvénytelen paraméter" },
    };
    // The number is kept behind the text for whoever has to look into it: ENOENT gives its
    // Hungarian text followed by "(2)".
    for (const auto& [number, text] : reasons)
        if (number == err)
            return std::string(text) + " (" + std::to_string(err) + ")";
    // A number that is not in the table still reaches the user: 999 gives "rendszerhiba (999)".
    return "rendszerhiba (" + std::to_string(err) + ")";
}

} // namespace

namespace {

// Built once, at first use. The constructors copy it into texts_, where Login later adds its
// labels, so this shared map stays unchanged.
const std::map<int32_t, std::string>& RefusalTexts()
{
    static const std::map<int32_t, std::string> texts = {
        { KvConn::kTextWrongPassword, "Nem megfelelő jelszó!" },
        { KvConn::kTextUnknownUser, "Ismeretlen felhasználónév!" },
        { KvConn::kTextUserDisabled, "A felhasználó tiltott!" },
    };
    return texts;
}

} // namespace

KvConn::KvConn()
    : registry_(kvoplatform::DefaultRegistryPtr())
    , host_(&kvoplatform::DefaultHostFacts())
    , texts_(RefusalTexts())
{
}

// Leaves the registry in the caller's ownership. UpdateParams uses this form to read a record
// through the staged registry of a transaction.
KvConn::KvConn(Registry& registry, kvoplatform::HostFacts& host)
    : registry_(Unowned(registry))
    , host_(&host)
    , texts_(RefusalTexts())
{
}

// Shares ownership of the registry, but host_ is a plain pointer here too, so `host` must outlive
// the connection.
KvConn::KvConn(std::shared_ptr<Registry> registry, kvoplatform::HostFacts& host)
    : registry_(std::move(registry))
    , host_(&host)
    , texts_(RefusalTexts())
{
}

// A connection name becomes one key name under the branch, so the registry's rule for key names
// decides. Reading, writing, deleting and updating all ask this before a path is built from the
// name.
bool KvConn::IsValidConnectionName(std::string_view name)
{
    return kvoplatform::IsValidRegKeyName(name);
}

// Scopes nest by counting. With two open the depth is 2, and only the destructor that brings it
// back to 0 drops the view and the remembered host facts. The connection must outlive the scope.
KvConn::StoreSnapshot::StoreSnapshot(KvConn& conn)
    : conn_(conn)
{
    ++conn_.reads_.depth;
}

KvConn::StoreSnapshot::~StoreSnapshot()
{
    if (--conn_.reads_.depth == 0)
        conn_.reads_ = ReadScope();
}

// Reads go to the live registry unless a StoreSnapshot is open. Inside one, the view is taken at
// the first read, not when the scope opens, and is then reused, so several records read in one
// scope agree with each other.
Registry& KvConn::ReadRegistry() const
{
    if (reads_.depth == 0)
        return *registry_;
    if (!reads_.view) {
        // A hive that cannot be read gives no view: the registry itself then reports it.
        kvoplatform::RegError error;
        reads_.view = registry_->SnapshotView(error);
        if (!reads_.view)
            return *registry_;
    }
    return *reads_.view;
}

void KvConn::FillHostFacts(KvConnParams& params) const
{
    ReadScope& r = reads_;
    // Outside a snapshot the host is asked at every call. Inside one its first answer is reused, a
    // failed query for the computer name included, since haveHost becomes true whenever the depth
    // is above 0.
    if (r.depth == 0 || !r.haveHost) {
        r.haveComputer = host_->ComputerName(kComputerNameRoom, r.computer);
        r.processId = host_->ProcessId();
        r.haveHost = r.depth > 0;
    }
    // Without a computer name the field keeps the zeros that ReadParams put there.
    if (r.haveComputer)
        KvSetFieldText(params.computer, r.computer);
    params.processid = r.processId;
}

// Adds to `names` without clearing it first. A branch that cannot be opened adds nothing, and
// names appended before a failure stay in the list.
void KvConn::ListConnections(StrVector& names) const
{
    try {
        Registry& reg = ReadRegistry();
        RegKeyHandle branch = kvoplatform::kNoRegKey;
        RegError error; // a store that cannot be listed leaves the list as it is
        if (reg.OpenKey(kBranchKey, branch, error) != RegStatus::Ok)
            return;
        KeyGuard guard(reg, branch);
        std::string name;
        // Any status other than Ok ends the loop, so an error halfway looks the same to the caller
        // as the end of the list.
        for (uint32_t index = 0; reg.EnumKey(branch, index, name, error) == RegStatus::Ok; ++index) {
            // A name that does not fit the 260-byte name buffer ends the enumeration.
            if (name.size() >= kValueBuffer)
                break;
            names.Append(name);
        }
    } catch (const std::exception&) {
        // The store reports failure by what it leaves, never by throwing.
    }
}

bool KvConn::ReadParams(std::string name, KvConnParams& params)
{
    RegError error;
    return ReadParams(std::move(name), params, error);
}

bool KvConn::ReadParams(std::string name, KvConnParams& params, RegError& error)
{
    // The whole record is cleared before anything can fail, so a caller never finds the data of an
    // earlier connection in it. Values missing from the key keep these zeros.
    std::memset(&params, 0, sizeof params);
    error = RegError();
    if (!IsValidConnectionName(name)) {
        (void)InvalidName(error, name);
        return false;
    }
    try {
        Registry& reg = ReadRegistry();
        RegKeyHandle key = kvoplatform::kNoRegKey;
        if (reg.OpenKey(std::string(kBranchPrefix) + name, key, error) != RegStatus::Ok)
            return false;
        KeyGuard guard(reg, key);
        // Reading a record also changes the connection itself: serviceName_ follows the last
        // record that had a service fitting its field. ReadOtherParams undoes this for records
        // read only in passing.
        if (ReadText(reg, key, "service", params.service))
            serviceName_ = KvFieldText(params.service);
        ReadText(reg, key, "server", params.server);
        ReadText(reg, key, "defaultuser", params.user);
        ReadText(reg, key, "openmode", params.openmode);
        ReadByte(reg, key, "useblob", params.useblob);
        ReadBytes(reg, key, "timeout", params.timeout.bytes);
        ReadByte(reg, key, "enableevents", params.enableevents);
        ReadByte(reg, key, "uselock", params.uselock);
        unsigned char pages = 0;
        ReadByte(reg, key, "regdbpages", pages);
        params.regdbpages = pages;
        // Without this reset a missing "regowlpages" would inherit the value of "regdbpages": 5
        // stored for the first alone would be read for both.
        pages = 0;
        ReadByte(reg, key, "regowlpages", pages);
        params.regowlpages = pages;
        FillHostFacts(params);
        // Size, version and spare are filled in by the code, not read from the key, so stored data
        // cannot change how the record describes its own layout.
        params.size = KvConnParams::kSize;
        params.version = KvConnParams::kVersion;
        std::memset(params.spare, 0, sizeof params.spare);
        return true;
    } catch (const std::exception& e) {
        // Some fields may be filled already when an exception arrives; the caller gets a zeroed
        // record instead of half of one.
        std::memset(&params, 0, sizeof params);
        (void)ExceptionReason(e, error);
        return false;
    }
}

bool KvConn::WriteParams(std::string name, const KvConnParams& params)
{
    RegError error;
    return WriteParams(std::move(name), params, error);
}

bool KvConn::WriteParams(std::string name, const KvConnParams& params, RegError& error)
{
    StoreChanged();
    error = RegError();
    if (!IsValidConnectionName(name)) {
        (void)InvalidName(error, name);
        return false;
    }
    try {
        // Changes go to the registry itself, not to the view that an open StoreSnapshot may be
        // reading from.
        Registry& reg = *registry_;
        RegKeyHandle key = kvoplatform::kNoRegKey;
        if (reg.CreateKey(std::string(kBranchPrefix) + name, key, error) != RegStatus::Ok)
            return false;
        KeyGuard guard(reg, key);
        // Every value is staged here, whereas UpdateParams stages only those its caller picks. The
        // result includes that of the close, so values that were accepted but could not be stored
        // count as a failure.
        return StageAndClose(reg, guard, key, params, kKvAllValues, error) == RegStatus::Ok;
    } catch (const std::exception& e) {
        (void)ExceptionReason(e, error);
        return false;
    }
}

bool KvConn::DeleteParams(std::string name)
{
    RegError error;
    return DeleteParams(std::move(name), error);
}

bool KvConn::DeleteParams(std::string name, RegError& error)
{
    StoreChanged();
    error = RegError();
    if (!IsValidConnectionName(name)) {
        (void)InvalidName(error, name);
        return false;
    }
    try {
        Registry& reg = *registry_;
        RegKeyHandle branch = kvoplatform::kNoRegKey;
        if (reg.OpenKey(kBranchKey, branch, error) != RegStatus::Ok)
            return false;
        KeyGuard guard(reg, branch);
        // The connection's key is deleted by name as a child of the branch, which is why the
        // branch is opened and not the key itself. The guard closes the branch afterwards, and a
        // failure of that close is not reported.
        return reg.DeleteKey(branch, name, error) == RegStatus::Ok;
    } catch (const std::exception& e) {
        (void)ExceptionReason(e, error);
        return false;
    }
}

kvoplatform::RegStatus KvConn::UpdateParams(
    std::string name, const std::function<uint32_t(KvConnParams&)>& edit, RegError& error)
{
    // Reading, editing and writing happen inside one transaction. `edit` gets the current record
    // and returns the bits of the values to store; fields it changes without their bit are not
    // stored, and 0 ends the call with Ok and nothing written.
    StoreChanged();
    error = RegError();
    if (!IsValidConnectionName(name))
        return InvalidName(error, name);
    // What edit throws is the caller's own: it goes on to the caller once the change has been
    // given up, and is not taken for a failure of the store.
    std::exception_ptr editFailure;
    RegStatus status = RegStatus::Ok;
    try {
        const std::string path = std::string(kBranchPrefix) + name;
        status = registry_->Transact(
            [&](Registry& staged, RegError& reason) {
                // A temporary connection on the staged registry reads the record as the
                // transaction sees it. It also takes the side effect on serviceName_, so this
                // object's own stays as it was.
                KvConn current(staged, *host_);
                KvConnParams params;
                if (!current.ReadParams(name, params, reason))
                    return reason.status;
                uint32_t values = 0;
                try {
                    values = edit(params);
                } catch (...) {
                    editFailure = std::current_exception();
                    // The status only has to differ from Ok, so that the transaction is given up.
                    // The caller does not see it, because the exception is rethrown before the
                    // return.
                    return RegStatus::InvalidArgument;
                }
                if (values == 0)
                    return RegStatus::Ok;
                RegKeyHandle key = kvoplatform::kNoRegKey;
                // The key was read just before, so it exists; this call is made to get a handle
                // for writing.
                if (staged.CreateKey(path, key, reason) != RegStatus::Ok)
                    return reason.status;
                KeyGuard guard(staged, key);
                // A value that could not be staged fails the whole change: Transact then
                // stores none of it.
                return StageAndClose(staged, guard, key, params, values, reason);
            },
            error);
    } catch (const std::exception& e) {
        status = ExceptionReason(e, error);
    }
    if (editFailure)
        std::rethrow_exception(editFailure);
    return status;
}

// Gives the reason as Hungarian text for the user, chosen by status alone with its line or system
// number; `message` is not used.
std::string KvConn::StoreFailureReason(const kvoplatform::RegError& error)
{
    switch (error.status) {
    case RegStatus::Ok:
        return {};
    case RegStatus::BadHive:
        // A line number of 12 gives "12. sor: hibás bejegyzés". Without a line the fault concerns
        // the file as a whole.
        return error.line > 0 ? std::to_string(error.line) + ". sor: hibás bejegyzés"
                              : "a fájl nem .reg formátumú";
    case RegStatus::IoError:
        return error.sysError != 0 ? SystemErrorReason(error.sysError) : "be- vagy kiviteli hiba";
    case RegStatus::NotFound:
        return "a kulcs nem létezik";
    case RegStatus::NoMoreItems:
        return "nincs több kulcs";
    case RegStatus::AccessDenied:
        return "a művelet nem megengedett";
    case RegStatus::InvalidHandle:
        return "érvénytelen kulcsazonosító";
    case RegStatus::InvalidArgument:
        return "érvénytelen név vagy adat";
    }
    // Reached only by a value outside the cases above. With no default label, a compiler can warn
    // when a new status is left out.
    return "ismeretlen hiba";
}

void KvConn::CheckStore() const
{
    const kvoplatform::RegError e = registry_->Check();
    if (e.Ok())
        return;
    // The file named by the error comes first, and the registry's location is the fallback. Both
    // exceptions below carry the file as their first argument and the reason as the second.
    const std::string file = e.file.empty() ? registry_->Location() : e.file;
    StrVector args;
    args.Append(file);
    if (e.status == RegStatus::BadHive) {
        args.Append(StoreFailureReason(e));
        // 752 lies outside the file errors' own range, so the text is given with the code.
        const std::string text = kvoutils::LoadResString(20752, nullptr, false, true);
        throw KvoExceptBaseArg(752, text.c_str(), KVO_POS, args);
    }
    args.Append(StoreFailureReason(e));
    throw KvoFileExcept(701, KVO_POS, args);
}

// ---- the log-in dialog

bool KvConn::PromptLogin(
    std::string& database, std::string& user, std::string& password, bool listEnabled, const StrVector* list)
{
    // A given list replaces the stored connections even when it is empty; only a null pointer
    // makes the names come from the store.
    StrVector names;
    if (list)
        names = *list;
    else
        ListConnections(names);
    // Owned by this call for its whole run: nothing else can delete it under it.
    auto dialog = std::make_unique<TRdmLogin>();
    dialog->SetDatabases(names);
    dialog->SetDatabase(database);
    dialog->SetUser(user);
    dialog->SetPassword(password);
    dialog->SetTexts(std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, listEnabled);
    if (!dialog->Run())
        return false;
    // The arguments are written only after the dialog was confirmed, so cancelling leaves the
    // caller's values alone. They are returned as the dialog gives them, without the upper-casing
    // that Login does.
    database = dialog->GetDatabase();
    user = dialog->GetUser();
    password = dialog->GetPassword();
    return true;
}

// ---- the log-in

namespace {

// The engine compares the password upper-cased by ASCII rules; the log-in values follow it.
std::string UpperAscii(std::string text)
{
    // Only a to z change, independent of the locale: "jános" becomes "JáNOS".
    for (char& c : text)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return text;
}

// clear() alone would leave the characters in the string's buffer, so they are overwritten with
// zeros first.
void Wipe(std::string& text)
{
    std::fill(text.begin(), text.end(), '\0');
    text.clear();
}

void WipeField(char (&field)[KvConnParams::kTextSize])
{
    // The whole array is zeroed, not just its first byte, so no tail of a password stays behind a
    // terminator.
    std::memset(field, 0, sizeof field);
}

StrVector Args(std::initializer_list<std::string> args)
{
    StrVector v;
    for (const std::string& a : args)
        v.Append(a);
    return v;
}

// Makes `dialog` the running dialog of `conn` for a scope; the one before comes back.
class RunningDialog {
public:
    RunningDialog(TRdmLogin*& slot, TRdmLogin* dialog)
        : slot_(slot)
        , previous_(slot)
    {
        slot_ = dialog;
    }
    ~RunningDialog() { slot_ = previous_; }
    RunningDialog(const RunningDialog&) = delete;
    RunningDialog& operator=(const RunningDialog&) = delete;

private:
    // Refers to the connection's pointer itself, since the destructor has to write the earlier
    // value back. Nested scopes must end in reverse order, which holds as long as guards are local
    // variables.
    TRdmLogin*& slot_;
    TRdmLogin* previous_;
};

} // namespace

// The labels of earlier log-ins are not copied: texts_ starts from the refusal texts alone. The
// rest is left to the assignment, so copying a connected object logs in again and may throw.
KvConn::KvConn(const KvConn& other)
    : registry_(other.registry_)
    , host_(other.host_)
    , texts_(RefusalTexts())
{
    *this = other;
}

KvConn& KvConn::operator=(const KvConn& other)
{
    if (this == &other)
        return *this;
    // The old handler goes back to the library first, because handle_ is overwritten below and
    // could not be freed afterwards.
    if (connected_)
        Disconnect();
    params_ = other.params_;
    serviceName_ = other.serviceName_;
    userId_ = other.userId_;
    callback_ = other.callback_;
    callbackPending_ = other.callbackPending_;
    userName_ = other.userName_;
    password_ = other.password_;
    databaseName_ = other.databaseName_;
    code_ = other.code_;
    scrambler_ = other.scrambler_;
    descMap_ = other.descMap_;
    systemDesc_ = other.systemDesc_;
    userTable_ = other.userTable_;
    handle_ = kNoHandler;
    connected_ = false;
    // Nothing of the copy may reach the other object's handler or descriptors.
    ResetLogin();
    // ResetLogin has just cleared these along with the handler, so they are taken from `other` a
    // second time; the log-in below needs them.
    userId_ = other.userId_;
    userName_ = other.userName_;
    password_ = other.password_;
    databaseName_ = other.databaseName_;
    serviceName_ = other.serviceName_;
    // A table without a name was never bound to a descriptor and is left alone. A bound one is
    // moved to this object's systemDesc_, so that it does not depend on the other's.
    if (!userTable_.GetTableName().empty())
        userTable_.Rebind(systemDesc_);
    // The copy logs in for itself, without a dialog, so two objects do not share a handler. A
    // refusal does not throw: the assignment returns with connected_ false.
    if (other.connected_)
        Login(databaseName_, userName_, password_, false, code_, std::nullopt, std::nullopt, std::nullopt,
            std::nullopt, std::nullopt, std::nullopt, true, nullptr);
    return *this;
}

KvConn::~KvConn()
{
    if (!connected_)
        return;
    try {
        Disconnect();
    } catch (...) {
        // A destructor reports nothing; the state is reset whatever Disconnect reported.
    }
}

std::string KvConn::Text(int32_t id) const
{
    // find is used because operator[] would insert an empty entry and is not available in a const
    // method.
    const auto it = texts_.find(id);
    return it == texts_.end() ? std::string() : it->second;
}

// Built at first need and then kept, which serves calls made before any log-in. Login replaces it
// each time.
const KvScrambler& KvConn::Scrambler()
{
    if (!scrambler_)
        scrambler_ = KvScrambler::FromSetting();
    return *scrambler_;
}

bool KvConn::Login(std::string database, std::string user, std::string password, bool showDialog,
    const std::string& code, const OptText& userLabel, const OptText& passwordLabel, const OptText& databaseLabel,
    const OptText& okText, const OptText& cancelText, const OptText& caption, bool listEnabled,
    const StrVector* list)
{
    // Disconnect wipes userName_, password_ and databaseName_. The credentials are therefore
    // parameters by value, which lets a caller such as LoginLike pass this object's own; `code`
    // can stay a reference because ResetLogin leaves code_ alone.
    if (connected_)
        Disconnect();
    // The key fails closed before a handler or a dialog is made.
    scrambler_ = KvScrambler::FromSetting();
    // No refusal has been shown in this log-in yet; ShowRefusal stores the text id here.
    lastRefusal_ = -1;
    // Lets TryLogin run the callback after a confirmed dialog. It clears the flag before the call,
    // so asking again after a refusal does not run the callback again.
    callbackPending_ = true;
    databaseName_ = UpperAscii(std::move(database));
    userName_ = UpperAscii(std::move(user));
    password_ = UpperAscii(std::move(password));
    code_ = code;
    const OptText* given[] = { &userLabel, &passwordLabel, &databaseLabel, &okText, &cancelText, &caption };
    // Relies on the six text ids being consecutive in the order of `given`: index 3 is okText, so
    // kTextUserLabel + 3 has to be kTextOk. An absent or empty label keeps the text already there,
    // including one given at an earlier log-in.
    for (int32_t i = 0; i < 6; ++i)
        if (*given[i] && !(*given[i])->empty())
            texts_[kTextUserLabel + i] = **given[i];
    StrVector names;
    if (list)
        names = *list;
    else
        ListConnections(names);

    // This call owns its dialog for its whole run: a nested log-in (from the callback) or
    // another connection's Disconnect cannot take it away.
    TRdmLogin dialog;
    dialog.SetDatabases(names);
    dialog.SetDatabase(databaseName_);
    dialog.SetUser(userName_);
    dialog.SetPassword(password_);
    // Differs from Text() in that a missing text is passed as unset, not as an empty string.
    auto text = [this](int32_t id) -> OptText {
        const auto it = texts_.find(id);
        return it == texts_.end() ? OptText() : OptText(it->second);
    };
    dialog.SetTexts(text(kTextUserLabel), text(kTextPasswordLabel), text(kTextDatabaseLabel), text(kTextOk),
        text(kTextCancel), text(kTextCaption), listEnabled);
    RunningDialog running(dialog_, &dialog);
    try {
        // The result of TryLogin means "go on", not "logged in": it is true after a success and
        // also after a refusal when there is a dialog, so connected_ has to end the loop. A
        // cancelled dialog, or a refusal without one, returns false and ends it at once.
        while (TryLogin(showDialog) && !connected_) {
        }
    } catch (...) {
        // A failure halfway, such as SYSDB not opening, leaves a live handler in handle_. It has
        // to be freed before ResetLogin overwrites it.
        ReleaseHandler();
        ResetLogin();
        throw;
    }
    if (!connected_) {
        // After a refusal DropRefused has already freed the handler and handle_ is kNoHandler, so
        // this does nothing; ResetLogin then clears what the attempt left in the descriptors.
        ReleaseHandler();
        ResetLogin();
    }
    return connected_;
}

bool KvConn::LoginLike(const KvConn& other, bool showDialog)
{
    // Copies first: `other` may be this object.
    return Login(other.databaseName_, other.userName_, other.password_, showDialog, other.code_, std::nullopt,
        std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, true, nullptr);
}

// Makes one attempt in a fixed order: dialog, connection record, handler, InitUserEx, code, SYSDB,
// and last the user's row in dbuser. A refused user returns `showDialog`, so that a dialog leads
// to another try. Library failures throw, and the catch in Login frees a handler made by then.
bool KvConn::TryLogin(bool showDialog)
{
    if (showDialog) {
        std::unique_ptr<TRdmLogin> own;
        TRdmLogin* dialog = dialog_;
        // During a Login the same dialog is shown again at each try. When none is running, one is
        // made for this attempt alone and filled from the connection's current values.
        if (!dialog) {
            own = std::make_unique<TRdmLogin>();
            dialog = own.get();
            StrVector names;
            ListConnections(names);
            dialog->SetDatabases(names);
            dialog->SetDatabase(databaseName_);
            dialog->SetUser(userName_);
            dialog->SetPassword(password_);
            dialog->SetTexts(std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, true);
        }
        if (!dialog->Run())
            return false;
        userName_ = UpperAscii(dialog->GetUser());
        password_ = UpperAscii(dialog->GetPassword());
        databaseName_ = dialog->GetDatabase();
        if (callback_ && callbackPending_) {
            callbackPending_ = false;
            try {
                // A copy: the callback may replace the connection's own.
                const ConnectCallback callback = callback_;
                callback(*this);
            } catch (...) {
                // The callback's failures are its own.
            }
        }
    }

    // The record is read again at every attempt, since the dialog may have named another
    // connection. The default user stored with it is replaced below by the one logging in.
    if (!ReadParams(databaseName_, params_))
        throw DbDescError(kvodesc::kUnknownConnection, KVO_POS, Args({ databaseName_ }));
    (void)Scrambler();
    // A credential the record cannot hold whole is refused here: cut short it could be
    // accepted as another one.
    if (userName_.size() > kMaxCredential || password_.size() > kMaxCredential) {
        // No handler exists at this point, so the credentials are cleared here directly rather
        // than through DropRefused, which would free one. When both are too long, the user name is
        // the one reported.
        ShowRefusal(userName_.size() > kMaxCredential ? kTextUnknownUser : kTextWrongPassword);
        Wipe(userName_);
        Wipe(password_);
        databaseName_.clear();
        WipeField(params_.password);
        return showDialog;
    }
    KvSetFieldText(params_.user, userName_);
    KvSetFieldText(params_.password, password_);

    const FunctionLoader& table = GetFunctionLoader();
    // Both entries are checked before either is called, so that a library without InitUserEx does
    // not leave a handler created for nothing.
    if (!table.pfCreateDbHandler)
        FunctionLoader::ThrowMissing("pfCreateDbHandler", KVO_POS);
    if (!table.pfInitUserEx)
        FunctionLoader::ThrowMissing("pfInitUserEx", KVO_POS);
    int32_t created = kNoHandler;
    const int32_t rc = table.pfCreateDbHandler(&created);
    if (rc != 0) {
        WipeField(params_.password);
        throw DbDescError(rc, KVO_POS, Args({ databaseName_, "CreateDbHandler" }));
    }
    // Taken over only after the call succeeded, so a value written by a failed call is not
    // mistaken for a handler to free.
    handle_ = created;

    const int32_t init = table.pfInitUserEx(handle_, &params_);
    // The password is not kept in the record longer than the call needs it.
    WipeField(params_.password);
    // These three codes say something about the user and are shown to them. Any other code but 0
    // is a failure of the call and is thrown below.
    if (init == kvodesc::kUnknownUser || init == kvodesc::kUserDisabled || init == kvodesc::kWrongPassword) {
        ShowRefusal(init == kvodesc::kUnknownUser ? kTextUnknownUser
                : init == kvodesc::kUserDisabled  ? kTextUserDisabled
                                                  : kTextWrongPassword);
        DropRefused();
        return showDialog;
    }
    if (init != 0)
        throw DbDescError(init, KVO_POS, Args({ databaseName_, "InitUserEx" }));
    // Provisional: the connection counts as made while its databases are opened, and CheckUser
    // below gives the final value.
    connected_ = true;

    // Without a code the entry is not needed, so a library lacking SetCode can still be logged in
    // to. The length excludes the terminator: "abc" is passed with 3.
    if (!code_.empty()) {
        if (!table.pfSetCode)
            FunctionLoader::ThrowMissing("pfSetCode", KVO_POS);
        const int32_t set = table.pfSetCode(handle_, static_cast<int32_t>(code_.size()), code_.c_str());
        if (set != 0)
            throw DbDescError(set, KVO_POS, Args({ databaseName_, "SetCode" }));
    }

    OpenDatabases();
    // The order matters: OpenDatabases has to open SYSDB before its descriptor can be fetched, and
    // the table is built on that descriptor.
    descMap_.GetDesc(DbDescMap::kSysdb, systemDesc_);
    userTable_ = RdmTable(systemDesc_, "dbuser");

    connected_ = CheckUser(userName_, password_, true);
    if (connected_)
        return true;
    // The library accepted the user but dbuser did not, so a live handler exists and goes back as
    // after a refusal by the library.
    DropRefused();
    return showDialog;
}

void KvConn::OpenDatabases()
{
    // Databases loaded under an earlier handler are opened again under this one; none
    // keeps a released handle.
    std::vector<std::pair<std::string, int32_t>> loaded;
    // SYSDB is left out because it is opened separately below. Names and ids are copied, since
    // Clear drops the descriptors they come from.
    for (int32_t i = 0; i < descMap_.Count(); ++i) {
        const DbDesc& d = descMap_.GetDescAt(i);
        if (d.GetDbName() != DbDescMap::kSysdb)
            loaded.emplace_back(d.GetDbName(), d.GetDbId());
    }
    descMap_.Clear();
    descMap_.SetHandle(handle_);
    // SYSDB is the one database that must open, as the user cannot be checked without it. The
    // result of opening the others again is ignored, so one that fails does not stop the log-in.
    if (!descMap_.Open(DbDescMap::kSysdb, DbDescMap::kSysdbId, 0, false))
        throw DbDescError(kvodesc::kDatabaseNotOpen, KVO_POS, Args({ databaseName_, "OpenTablespace: SYSDB" }));
    for (const auto& [name, dbid] : loaded)
        (void)descMap_.OpenDb(name, dbid, 0, true);
}

bool KvConn::CheckUser(const std::string& user, const std::string& password, bool showMessages)
{
    try {
        const KvScrambler& scrambler = Scrambler();
        // The table holds names and passwords in scrambled form, so the given values are scrambled
        // and compared that way; the stored password is not unscrambled.
        std::string name = scrambler.Scrambled(user);
        std::string psw = scrambler.Scrambled(password);
        // The record doubles as the search key: it is emptied, given the name, and holds the
        // user's row once the search succeeds.
        userTable_.ClearRecord();
        userTable_.Field("NAME").SetText(name);
        if (!userTable_.FindByKey("NAME")) {
            Wipe(psw);
            if (showMessages)
                ShowRefusal(kTextUnknownUser);
            return false;
        }
        std::string stored = userTable_.Field("PSW").GetText();
        // An empty scrambled password does not match, not even an empty stored one. The outcome is
        // kept in a flag so that both copies can be wiped before any return below.
        const bool good = !psw.empty() && stored == psw;
        Wipe(stored);
        Wipe(psw);
        // Only the exact value 1 counts as enabled. This is tested before the password result, so
        // a disabled user gets that message whatever password was typed.
        const bool enabled = userTable_.Field("enabled").GetChar() == 1;
        if (!enabled) {
            if (showMessages)
                ShowRefusal(kTextUserDisabled);
            return false;
        }
        if (!good) {
            if (showMessages)
                ShowRefusal(kTextWrongPassword);
            return false;
        }
        // Set only for an accepted user; a refusal leaves the earlier id in place.
        userId_ = userTable_.Field("userid").GetLong();
        return true;
    } catch (const KvoExceptBase&) {
        // A table that cannot be read counts as a refusal, but shows no message and leaves
        // lastRefusal_ as it was.
        return false;
    }
}

void KvConn::ShowRefusal(int32_t id)
{
    lastRefusal_ = id;
    // A reporter takes the place of the message box entirely. The id is stored before either is
    // used, so lastRefusal_ is set even if reporting throws.
    if (reporter_) {
        reporter_(id, Text(id));
        return;
    }
    kvoutils::_TextInfo main;
    main.text = Text(id);
    main.font.size = 14;
    main.font.style = kvoutils::kFontBold;
    main.font.color = DlgRgb(164, 0, 0);
    kvoutils::_TextInfo details;
    (void)kvoutils::ShowMsgBox(nullptr, "", main, details, kvoutils::kMsgBoxTopmost);
}

void KvConn::DropRefused()
{
    // The object is cleared before the release entry is looked up. If that entry is missing, the
    // throw leaves handle_ at kNoHandler, and the clean-up in Login has nothing to free.
    const int32_t handle = handle_;
    handle_ = kNoHandler;
    connected_ = false;
    Wipe(userName_);
    Wipe(password_);
    databaseName_.clear();
    const auto free = GetFunctionLoader().pfFreeDbHandler;
    if (!free)
        FunctionLoader::ThrowMissing("pfFreeDbHandler", KVO_POS);
    (void)free(handle);
}

// Forgets the handler without freeing it, so the caller must free it first, as Login does, or keep
// a copy, as Disconnect does. code_, params_ and texts_ are not touched.
void KvConn::ResetLogin()
{
    handle_ = kNoHandler;
    connected_ = false;
    serviceName_.clear();
    userId_ = -1;
    Wipe(userName_);
    Wipe(password_);
    databaseName_.clear();
    // The map and the copied descriptors stay, without a handler.
    descMap_.SetHandle(kNoHandler);
    // The descriptors are given a handler individually, so clearing the one in the map is not
    // enough.
    for (int32_t i = 0; i < descMap_.Count(); ++i)
        descMap_.GetDescAt(i).SetHandler(kNoHandler);
    systemDesc_.SetHandler(kNoHandler);
}

void KvConn::ReleaseHandler() noexcept
{
    // Runs while a failed log-in is being cleaned up, so a missing entry is passed over in silence
    // and the original exception remains the one reported.
    const auto free = GetFunctionLoader().pfFreeDbHandler;
    if (handle_ != kNoHandler && free)
        (void)free(handle_);
    handle_ = kNoHandler;
}

void KvConn::Disconnect()
{
    // ResetLogin overwrites handle_, hence the copy. Resetting first means that the object is
    // logged out whatever happens in the release or the throw below.
    const int32_t handle = handle_;
    ResetLogin();
    const auto free = GetFunctionLoader().pfFreeDbHandler;
    if (free) {
        (void)free(handle);
        return;
    }
    // While another exception is under way the missing entry goes unreported, so that it does not
    // come on top of the first failure.
    if (std::uncaught_exceptions() == 0)
        FunctionLoader::ThrowMissing("pfFreeDbHandler", KVO_POS);
}

std::string KvConn::GetUserName(int32_t userId)
{
    // Searches with the same record CheckUser uses, so the table's current row changes. An id
    // without a row gives an empty string.
    userTable_.ClearRecord();
    userTable_.Field("userid").SetLong(userId);
    if (!userTable_.FindByKey("userid"))
        return {};
    std::string name = userTable_.Field("name").GetText();
    // The cut applies to the scrambled text, before it is turned back and upper-cased like the
    // names used at log-in.
    if (name.size() > kMaxCredential)
        name.resize(kMaxCredential);
    return UpperAscii(Scrambler().Unscrambled(name));
}

// ---- maintenance

namespace {

// A handler of an operation's own: created at once, released on every way out.
class OwnHandler {
public:
    OwnHandler()
    {
        // Called without a check for null, so the entry must be verified before a handler is
        // constructed; each user of this class does so with table.Check. If the call fails, the
        // throw leaves the constructor, no destructor runs and nothing is freed.
        const int32_t rc = GetFunctionLoader().pfCreateDbHandler(&handle_);
        if (rc != 0) {
            handle_ = KvConn::kNoHandler;
            throw DbDescError(rc, KVO_POS, StrVector());
        }
    }
    ~OwnHandler()
    {
        if (auto free = GetFunctionLoader().pfFreeDbHandler)
            (void)free(handle_);
    }
    // A copy would free the same handler twice.
    OwnHandler(const OwnHandler&) = delete;
    OwnHandler& operator=(const OwnHandler&) = delete;
    int32_t Get() const { return handle_; }

private:
    int32_t handle_ = KvConn::kNoHandler;
};

void ThrowCode(int32_t rc, const KvoExceptPos& pos)
{
    throw DbDescError(rc, pos, StrVector());
}

constexpr int32_t kDamagedBlock = kvodesc::kDamaged;
// The fixed width of the name field in a descriptor block; CheckDataFiles steps over all 260 bytes
// however short the name is.
constexpr std::size_t kServiceNameField = 260;

// Built byte by byte, so neither the machine's byte order nor the alignment of `p` matters: 2C 01
// 00 00 gives 300. The caller must have made sure of four readable bytes.
uint32_t ReadLe32(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16)
        | (static_cast<uint32_t>(p[3]) << 24);
}

} // namespace

void KvConn::RequireConnected() const
{
    // kNoHandler serves as the error code too. Calls that work on handle_ start with this, so they
    // do not reach the library without a log-in.
    if (!connected_)
        throw DbDescError(kNoHandler, KVO_POS, StrVector());
}

bool KvConn::ReadOtherParams(const std::string& name, KvConnParams& params)
{
    // ReadParams would replace serviceName_ with the other record's service, although this object
    // stays logged in to its own.
    const std::string own = serviceName_;
    const bool read = ReadParams(name, params);
    serviceName_ = own;
    return read;
}

bool KvConn::ArchiveDb()
{
    RequireConnected();
    const int32_t rc = KVO_PF(ArchiveDb)(handle_);
    if (rc != 0) {
        StrVector args;
        args.Append(databaseName_).Append("ArchiveDb");
        throw DbDescError(rc, KVO_POS, args);
    }
    return true;
}

bool KvConn::RestoreArchive(int32_t number)
{
    RequireConnected();
    const int32_t rc = KVO_PF(RestoreArchive)(handle_, number);
    if (rc != 0)
        ThrowCode(rc, KVO_POS);
    return true;
}

void KvConn::DropDatabase(const std::string& name)
{
    RequireConnected();
    const int32_t rc = KVO_PF(DropDatabase)(handle_, name.c_str());
    if (rc != 0)
        ThrowCode(rc, KVO_POS);
}

void KvConn::CreateTablespace(const std::string& name)
{
    RequireConnected();
    const int32_t rc = KVO_PF(CreateTablespace)(handle_, name.c_str());
    if (rc != 0)
        ThrowCode(rc, KVO_POS);
}

void KvConn::Reindex(int32_t recType)
{
    RequireConnected();
    const FunctionLoader& table = GetFunctionLoader();
    int32_t rc = 0;
    // -1 stands for every table. Without the ReindexAll entry, -1 is passed on to pfReindex
    // instead; a single type works only through pfReindex, which is also the name reported when
    // neither can serve.
    if (recType == -1 && table.pfReindexAll)
        rc = table.pfReindexAll(handle_);
    else if (table.pfReindex)
        rc = table.pfReindex(handle_, recType);
    else
        FunctionLoader::ThrowMissing("pfReindex", KVO_POS);
    if (rc != 0)
        ThrowCode(rc, KVO_POS);
}

// Mirrors the choice in Reindex: one table needs pfReindex, while every table can be done with
// either entry.
bool KvConn::CanReindex(bool oneTable)
{
    const FunctionLoader& table = GetFunctionLoader();
    if (oneTable)
        return table.pfReindex != nullptr;
    return table.pfReindex != nullptr || table.pfReindexAll != nullptr;
}

void KvConn::GetServiceNames(StrVector& names)
{
    const auto getNames = KVO_PF(GetServiceNames);
    KvBlock block(KVO_POS);
    int32_t bytes = 0;
    int32_t count = 0;
    const int32_t rc = getNames(handle_, reinterpret_cast<char**>(block.Out()), &bytes, &count);
    if (rc != 0)
        ThrowCode(rc, KVO_POS);
    // A count of 0 with no block is valid and gives no names; a positive count without a block is
    // damage.
    if (count < 0 || bytes < 0 || (count > 0 && block.Get() == nullptr))
        ThrowCode(kDamagedBlock, KVO_POS);
    const char* p = static_cast<const char*>(block.Get());
    std::vector<std::string> found;
    std::size_t at = 0;
    const std::size_t size = static_cast<std::size_t>(bytes);
    for (int32_t i = 0; i < count; ++i) {
        // Each name has to end inside the block, so only the remaining bytes are searched. With 6
        // bytes holding "ab" and "cd", each with its terminator, the names start at 0 and 3; a
        // count of 3 would find `at` equal to 6 and be reported as damage.
        const void* end = at < size ? std::memchr(p + at, '\0', size - at) : nullptr;
        if (!end)
            ThrowCode(kDamagedBlock, KVO_POS);
        const std::size_t length = static_cast<std::size_t>(static_cast<const char*>(end) - (p + at));
        found.emplace_back(p + at, length);
        at += length + 1;
    }
    // The names are copies by now, so the block can go. They are appended only after the whole
    // block proved readable, so a damaged one leaves the caller's list unchanged.
    block.Free();
    for (const std::string& name : found)
        names.Append(name);
}

void KvConn::CreateDatabase(
    const std::string& server, const std::string& first, const std::string& second, const std::string& third)
{
    const FunctionLoader& table = GetFunctionLoader();
    // All four entries are checked before anything is created. FreeDbHandler is included because
    // OwnHandler skips the release silently when it is missing.
    table.Check(KvEntry::CreateDbHandler, KVO_POS);
    table.Check(KvEntry::Connect, KVO_POS);
    table.Check(KvEntry::CreateDatabase, KVO_POS);
    table.Check(KvEntry::FreeDbHandler, KVO_POS);
    int32_t rc = 0;
    {
        // The scope ends before the code is examined, so the handler is already released when the
        // exception is thrown. A failed Connect skips the creation and its code is the one
        // reported.
        OwnHandler handler;
        rc = table.pfConnect(handler.Get(), server.c_str());
        if (rc == 0)
            rc = table.pfCreateDatabase(handler.Get(), first.c_str(), second.c_str(), third.c_str());
    }
    if (rc != 0)
        ThrowCode(rc, KVO_POS);
}

bool KvConn::RestoreTimestamps(
    std::string database, std::string user, std::string password, bool ask, bool listEnabled)
{
    const FunctionLoader& table = GetFunctionLoader();
    table.Check(KvEntry::CreateDbHandler, KVO_POS);
    table.Check(KvEntry::Connect, KVO_POS);
    table.Check(KvEntry::RestoreTimestamps, KVO_POS);
    table.Check(KvEntry::FreeDbHandler, KVO_POS);
    // A false result means only that the user cancelled; failures throw. The entries are checked
    // earlier, so nobody is asked for a password that could not be used.
    if (ask && !PromptLogin(database, user, password, listEnabled))
        return false;
    KvConnParams params;
    if (!ReadOtherParams(database, params))
        ThrowCode(kvodesc::kUnknownConnection, KVO_POS);
    int32_t rc = 0;
    {
        OwnHandler handler;
        rc = table.pfConnect(handler.Get(), params.server);
        if (rc == 0)
            rc = table.pfRestoreTimestamps(handler.Get(), params.service, user.c_str(), password.c_str());
    }
    // Zeroed before the code is examined, so it happens after a failed call as well.
    std::memset(&params, 0, sizeof params);
    if (rc != 0)
        ThrowCode(rc, KVO_POS);
    return true;
}

void KvConn::CheckDataFiles(const std::string& database, std::vector<DbFileState>& result)
{
    const FunctionLoader& table = GetFunctionLoader();
    table.Check(KvEntry::CreateDbHandler, KVO_POS);
    table.Check(KvEntry::Connect, KVO_POS);
    table.Check(KvEntry::GetV3FileInfo, KVO_POS);
    table.Check(KvEntry::FreeDbHandler, KVO_POS);
    table.Check(KvEntry::GetAllBinaryDescriptor, KVO_POS);
    table.Check(KvEntry::FreePtr, KVO_POS);
    KvConnParams params;
    if (!ReadOtherParams(database, params))
        ThrowCode(kvodesc::kUnknownConnection, KVO_POS);
    // Results are gathered here and appended at the very end, so an exception halfway leaves
    // `result` as it was.
    std::vector<DbFileState> found;
    {
        OwnHandler handler;
        int32_t rc = table.pfConnect(handler.Get(), params.server);
        if (rc != 0)
            ThrowCode(rc, KVO_POS);
        // Declared after the handler and therefore released before it, while the handler still
        // exists.
        KvBlock block(KVO_POS);
        int32_t size = 0;
        rc = table.pfGetAllBinaryDescriptor(handler.Get(), params.service, block.Out(), &size);
        if (rc != 0)
            ThrowCode(rc, KVO_POS);
        if (size < 0 || (size > 0 && block.Get() == nullptr))
            ThrowCode(kDamagedBlock, KVO_POS);
        const uint8_t* p = block.Bytes();
        const std::size_t total = static_cast<std::size_t>(size);
        // The block starts with a four-byte count of records, so anything shorter cannot be read.
        if (total < 4)
            ThrowCode(kDamagedBlock, KVO_POS);
        const uint32_t count = ReadLe32(p);
        std::size_t at = 4;
        for (uint32_t i = 0; i < count; ++i) {
            // A record is a 260-byte name, a four-byte length and that many bytes of dictionary:
            // with a length of 100 it takes 364. The checks compare with what is left, total - at,
            // which cannot wrap because `at` never passes `total`; adding a length to `at` first
            // would not have that certainty where size_t is 32 bits.
            if (total - at < kServiceNameField + 4)
                ThrowCode(kDamagedBlock, KVO_POS);
            const char* nameField = reinterpret_cast<const char*>(p + at);
            // A name that fills its field has no terminator, so the search for one is limited to
            // the field.
            const std::string name(nameField, strnlen(nameField, kServiceNameField));
            at += kServiceNameField;
            const uint32_t length = ReadLe32(p + at);
            at += 4;
            if (length > total - at)
                ThrowCode(kDamagedBlock, KVO_POS);
            // A dictionary of this call's own.
            DbStruct dictionary;
            dictionary.Load(p + at, length, name, -1);
            at += length;
            std::vector<DbFileEntry> files;
            dictionary.GetFileEntries(files);
            for (const DbFileEntry& file : files) {
                // Only entries whose byte 51 is 'd' are asked about; the others do not appear in
                // the result.
                if (file.bytes[51] != 'd')
                    continue;
                DbFileState state;
                state.entry = file;
                const int32_t info = table.pfGetV3FileInfo(
                    handler.Get(), params.service, file.bytes, &state.state, &state.value1, &state.value2);
                // A failed query does not end the check. The file is still listed, with kReadError
                // as its state, so that one unreadable file does not hide the rest.
                if (info != 0)
                    state.state = kvodesc::kReadError;
                found.push_back(state);
            }
        }
    }
    result.insert(result.end(), found.begin(), found.end());
}
