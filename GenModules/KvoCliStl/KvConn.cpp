#include "KvoCliStl/KvConn.h"

#include "KvoUtils/KvoWinUtils.h"

#include <array>
#include <cerrno>
#include <cstring>

#include "KvoUtils/KvoUtils.h"

using kvoplatform::Registry;
using kvoplatform::RegKeyHandle;
using kvoplatform::RegStatus;

namespace {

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
        if (key_ != kvoplatform::kNoRegKey)
            (void)registry_.CloseKey(key_);
    }
    KeyGuard(const KeyGuard&) = delete;
    KeyGuard& operator=(const KeyGuard&) = delete;
    // Closes now and gives the result.
    RegStatus Close()
    {
        const RegKeyHandle key = key_;
        key_ = kvoplatform::kNoRegKey;
        return registry_.CloseKey(key);
    }

private:
    Registry& registry_;
    RegKeyHandle key_;
};

// The value's data in a fresh zero-filled buffer, whatever its type; false when it is
// missing or does not fit.
bool ReadValue(Registry& registry, RegKeyHandle key, const char* name, ValueBuffer& buf)
{
    buf.fill('\0');
    uint32_t type = 0;
    std::string data;
    if (registry.QueryValue(key, name, type, data) != RegStatus::Ok || data.size() > buf.size())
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
    return KvSetFieldText(field, std::string_view(buf.data(), strnlen(buf.data(), buf.size())));
}

void ReadByte(Registry& registry, RegKeyHandle key, const char* name, unsigned char& field)
{
    ValueBuffer buf;
    if (ReadValue(registry, key, name, buf))
        field = static_cast<unsigned char>(buf[0]);
}

void ReadBytes(Registry& registry, RegKeyHandle key, const char* name, unsigned char (&field)[4])
{
    ValueBuffer buf;
    if (ReadValue(registry, key, name, buf))
        std::memcpy(field, buf.data(), sizeof field);
}

[[nodiscard]] RegStatus WriteText(
    Registry& registry, RegKeyHandle key, const char* name, const char (&field)[KvConnParams::kTextSize])
{
    std::string data = KvFieldText(field);
    data += '\0';
    return registry.SetValue(key, name, kvoplatform::kRegSz, data);
}

[[nodiscard]] RegStatus WriteDword(Registry& registry, RegKeyHandle key, const char* name, uint32_t value)
{
    return registry.SetValue(key, name, kvoplatform::kRegDword, kvoplatform::RegDwordData(value));
}

// Stages the chosen values of the record on an open write handle; the first value the
// registry refuses is the result (the later ones are still tried).
[[nodiscard]] RegStatus StageValues(
    Registry& reg, RegKeyHandle key, const KvConnParams& params, uint32_t values)
{
    RegStatus first = RegStatus::Ok;
    auto keep = [&first](RegStatus s) {
        if (first == RegStatus::Ok)
            first = s;
    };
    if (values & kKvService)
        keep(WriteText(reg, key, "service", params.service));
    if (values & kKvServer)
        keep(WriteText(reg, key, "server", params.server));
    if (values & kKvDefaultUser)
        keep(WriteText(reg, key, "defaultuser", params.user));
    if (values & kKvOpenMode)
        keep(WriteText(reg, key, "openmode", params.openmode));
    if (values & kKvUseBlob)
        keep(WriteDword(reg, key, "useblob", params.useblob));
    if (values & kKvTimeout)
        keep(WriteDword(reg, key, "timeout", static_cast<uint32_t>(params.timeout.Get())));
    if (values & kKvEnableEvents)
        keep(WriteDword(reg, key, "enableevents", params.enableevents));
    if (values & kKvUseLock)
        keep(WriteDword(reg, key, "uselock", params.uselock));
    if (values & kKvRegDbPages)
        keep(WriteDword(reg, key, "regdbpages", params.regdbpages));
    if (values & kKvRegOwlPages)
        keep(WriteDword(reg, key, "regowlpages", params.regowlpages));
    return first;
}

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
    for (const auto& [number, text] : reasons)
        if (number == err)
            return std::string(text) + " (" + std::to_string(err) + ")";
    return "rendszerhiba (" + std::to_string(err) + ")";
}

} // namespace

KvConn::KvConn()
    : registry_(kvoplatform::DefaultRegistryPtr())
    , host_(&kvoplatform::DefaultHostFacts())
{
}

KvConn::KvConn(Registry& registry, kvoplatform::HostFacts& host)
    : registry_(Unowned(registry))
    , host_(&host)
{
}

KvConn::KvConn(std::shared_ptr<Registry> registry, kvoplatform::HostFacts& host)
    : registry_(std::move(registry))
    , host_(&host)
{
}

bool KvConn::IsValidConnectionName(std::string_view name)
{
    return kvoplatform::IsValidRegKeyName(name);
}

void KvConn::ListConnections(StrVector& names) const
{
    try {
        Registry& reg = *registry_;
        RegKeyHandle branch = kvoplatform::kNoRegKey;
        if (reg.OpenKey(kBranchKey, branch) != RegStatus::Ok)
            return;
        KeyGuard guard(reg, branch);
        std::string name;
        for (uint32_t index = 0; reg.EnumKey(branch, index, name) == RegStatus::Ok; ++index) {
            // A name that does not fit the 260-byte name buffer ends the enumeration.
            if (name.size() >= kValueBuffer)
                break;
            names.Append(name);
        }
    } catch (...) {
        // The store reports failure by what it leaves, never by throwing.
    }
}

bool KvConn::ReadParams(std::string name, KvConnParams& params)
{
    std::memset(&params, 0, sizeof params);
    if (!IsValidConnectionName(name))
        return false;
    try {
        Registry& reg = *registry_;
        RegKeyHandle key = kvoplatform::kNoRegKey;
        if (reg.OpenKey(std::string(kBranchPrefix) + name, key) != RegStatus::Ok)
            return false;
        KeyGuard guard(reg, key);
        if (ReadText(reg, key, "service", params.service))
            serviceName_ = KvFieldText(params.service);
        ReadText(reg, key, "server", params.server);
        ReadText(reg, key, "defaultuser", params.user);
        ReadText(reg, key, "openmode", params.openmode);
        ReadByte(reg, key, "useblob", params.useblob);
        ReadBytes(reg, key, "timeout", params.timeout.bytes);
        ReadByte(reg, key, "enableevents", params.enableevents);
        ReadByte(reg, key, "uselock", params.uselock);
        std::string computer;
        if (host_->ComputerName(kComputerNameRoom, computer))
            KvSetFieldText(params.computer, computer);
        unsigned char pages = 0;
        ReadByte(reg, key, "regdbpages", pages);
        params.regdbpages = pages;
        pages = 0;
        ReadByte(reg, key, "regowlpages", pages);
        params.regowlpages = pages;
        params.processid = host_->ProcessId();
        params.size = KvConnParams::kSize;
        params.version = KvConnParams::kVersion;
        std::memset(params.spare, 0, sizeof params.spare);
        return true;
    } catch (...) {
        return false;
    }
}

bool KvConn::WriteParams(std::string name, const KvConnParams& params)
{
    if (!IsValidConnectionName(name))
        return false;
    try {
        Registry& reg = *registry_;
        RegKeyHandle key = kvoplatform::kNoRegKey;
        if (reg.CreateKey(std::string(kBranchPrefix) + name, key) != RegStatus::Ok)
            return false;
        KeyGuard guard(reg, key);
        const RegStatus staged = StageValues(reg, key, params, kKvAllValues);
        // The key and its values are stored when the key is closed.
        const RegStatus closed = guard.Close();
        return staged == RegStatus::Ok && closed == RegStatus::Ok;
    } catch (...) {
        return false;
    }
}

bool KvConn::DeleteParams(std::string name)
{
    if (!IsValidConnectionName(name))
        return false;
    try {
        Registry& reg = *registry_;
        RegKeyHandle branch = kvoplatform::kNoRegKey;
        if (reg.OpenKey(kBranchKey, branch) != RegStatus::Ok)
            return false;
        KeyGuard guard(reg, branch);
        return reg.DeleteKey(branch, name) == RegStatus::Ok;
    } catch (...) {
        return false;
    }
}

kvoplatform::RegStatus KvConn::UpdateParams(
    std::string name, const std::function<uint32_t(KvConnParams&)>& edit)
{
    if (!IsValidConnectionName(name))
        return RegStatus::InvalidArgument;
    try {
        const std::string path = std::string(kBranchPrefix) + name;
        return registry_->Transact([&](Registry& staged) {
            KvConn current(staged, *host_);
            KvConnParams params;
            if (!current.ReadParams(name, params))
                return RegStatus::NotFound;
            const uint32_t values = edit(params);
            if (values == 0)
                return RegStatus::Ok;
            RegKeyHandle key = kvoplatform::kNoRegKey;
            const RegStatus opened = staged.CreateKey(path, key);
            if (opened != RegStatus::Ok)
                return opened;
            KeyGuard guard(staged, key);
            const RegStatus written = StageValues(staged, key, params, values);
            // A value that could not be staged fails the whole change: Transact then
            // stores none of it.
            const RegStatus closed = guard.Close();
            return written != RegStatus::Ok ? written : closed;
        });
    } catch (...) {
        return RegStatus::IoError;
    }
}

std::string KvConn::StoreFailureReason(const kvoplatform::RegError& error)
{
    switch (error.status) {
    case RegStatus::Ok:
        return {};
    case RegStatus::BadHive:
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
    return "ismeretlen hiba";
}

void KvConn::CheckStore() const
{
    const kvoplatform::RegError e = registry_->Check();
    if (e.Ok())
        return;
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
