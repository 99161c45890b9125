/*
 * Gives tests a registry to seed and inspect, held either in memory or in a file inside a
 * temporary folder. Load and Text deal with the whole hive as text and branch on the kind; the
 * other methods go through the common Registry interface and work alike for both. Seeding throws
 * std::runtime_error on failure, while HasKey and GetValue answer false. Each method that opens a
 * key closes it again before it returns.
 */
#include "support/TempHive.h"

#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>

using kvoplatform::RegKeyHandle;
using kvoplatform::RegStatus;

namespace kvotest {

std::string HiveKindName(HiveKind kind)
{
    return kind == HiveKind::Memory ? "Memory" : "File";
}

std::string ConnectionKey(std::string_view name)
{
    // The name "a" gives software\kvdbclients\a.
    return "software\\kvdbclients\\" + std::string(name);
}

// Text values are stored with their terminating zero, so "abc" becomes 4 bytes and an empty text
// becomes 1.
std::string TextData(std::string_view text)
{
    std::string data(text);
    data += '\0';
    return data;
}

TempHive::TempHive(HiveKind kind, kvoplatform::FileSystem* fs)
    : kind_(kind)
{
    if (kind == HiveKind::Memory) {
        registry_ = std::make_shared<kvoplatform::MemoryRegistry>();
        return;
    }
    // Only the path is formed here; Load creates the folders above the file when it writes it.
    path_ = dir_.Path() / "etc" / "kvo" / "hklm.reg";
    registry_ = std::make_shared<kvoplatform::FileRegistry>(
        path_.string(), fs ? *fs : kvoplatform::DefaultFileSystem());
}

// Once the delegated constructor has finished, the object counts as constructed, so an exception
// from AddConnection still runs the destructors that clean up.
TempHive::TempHive(HiveKind kind, std::initializer_list<TestConnection> connections)
    : TempHive(kind)
{
    for (const TestConnection& c : connections)
        AddConnection(c);
}

void TempHive::Load(std::string_view regText)
{
    if (kind_ == HiveKind::Memory) {
        // The cast relies on kind_ and registry_ having been set together in the constructor.
        const kvoplatform::RegError e = static_cast<kvoplatform::MemoryRegistry&>(*registry_).Load(regText);
        if (!e.Ok())
            throw std::runtime_error("test hive text does not parse: " + e.Text());
        return;
    }
    std::filesystem::create_directories(path_.parent_path());
    // The text goes to a neighbouring file that is then renamed over the hive, so a reader finds
    // either the old text or the new one, not a half-written file. The same folder keeps the
    // rename within one file system.
    const std::filesystem::path tmp = path_.string() + ".edit";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out.write(regText.data(), static_cast<std::streamsize>(regText.size()));
        if (!out)
            throw std::runtime_error("cannot write " + tmp.string());
    }
    std::filesystem::rename(tmp, path_);
}

std::string TempHive::Text() const
{
    if (kind_ == HiveKind::Memory)
        return static_cast<const kvoplatform::MemoryRegistry&>(*registry_).Text();
    // A hive file that does not exist yet reads as empty text, not as an error.
    std::ifstream in(path_, std::ios::binary);
    if (!in)
        return {};
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void TempHive::SetValue(std::string_view keyPath, std::string_view name, uint32_t type, std::string_view data)
{
    kvoplatform::Registry& reg = *registry_;
    RegKeyHandle key = kvoplatform::kNoRegKey;
    kvoplatform::RegError err;
    RegStatus st = reg.CreateKey(keyPath, key, err);
    if (st == RegStatus::Ok) {
        st = reg.SetValue(key, name, type, data, err);
        kvoplatform::RegError closeErr;
        // The key is closed even when the value was refused. A failure to close is reported only
        // if nothing failed before it, so the message names the first cause.
        if (reg.CloseKey(key, closeErr) != RegStatus::Ok && st == RegStatus::Ok) {
            st = closeErr.status;
            err = closeErr;
        }
    }
    if (st != RegStatus::Ok)
        throw std::runtime_error("cannot seed the test hive: " + err.Text());
}

void TempHive::SetText(std::string_view keyPath, std::string_view name, std::string_view text)
{
    SetValue(keyPath, name, kvoplatform::kRegSz, TextData(text));
}

void TempHive::SetDword(std::string_view keyPath, std::string_view name, uint32_t value)
{
    SetValue(keyPath, name, kvoplatform::kRegDword, kvoplatform::RegDwordData(value));
}

void TempHive::AddConnection(const TestConnection& c)
{
    // Uses one open key for all the values, where SetText and SetDword would open and close it for
    // each.
    kvoplatform::Registry& reg = *registry_;
    RegKeyHandle key = kvoplatform::kNoRegKey;
    kvoplatform::RegError err;
    RegStatus st = reg.CreateKey(ConnectionKey(c.name), key, err);
    if (st == RegStatus::Ok) {
        // The first value refused is the reason.
        const auto set = [&](const char* n, uint32_t type, const std::string& data) {
            // Each call has its own error object, so a later value cannot overwrite the reason
            // kept in err. The values after a refused one are still tried.
            kvoplatform::RegError e;
            if (reg.SetValue(key, n, type, data, e) != RegStatus::Ok && st == RegStatus::Ok) {
                st = e.status;
                err = e;
            }
        };
        const auto text = [&](const char* n, const std::string& v) { set(n, kvoplatform::kRegSz, TextData(v)); };
        const auto dword
            = [&](const char* n, uint32_t v) { set(n, kvoplatform::kRegDword, kvoplatform::RegDwordData(v)); };
        text("service", c.service);
        text("server", c.server);
        text("defaultuser", c.defaultuser);
        text("openmode", c.openmode);
        dword("useblob", c.useblob);
        // The registry type is unsigned: a timeout of -1 would be stored as 0xFFFFFFFF.
        dword("timeout", static_cast<uint32_t>(c.timeout));
        dword("enableevents", c.enableevents);
        dword("uselock", c.uselock);
        dword("regdbpages", c.regdbpages);
        dword("regowlpages", c.regowlpages);
        kvoplatform::RegError closeErr;
        if (reg.CloseKey(key, closeErr) != RegStatus::Ok && st == RegStatus::Ok) {
            st = closeErr.status;
            err = closeErr;
        }
    }
    // Values set before a failure are not taken back, so the key may be left partly filled when
    // this throws.
    if (st != RegStatus::Ok)
        throw std::runtime_error("cannot seed the test hive: " + err.Text());
}

bool TempHive::HasKey(std::string_view keyPath) const
{
    RegKeyHandle key = kvoplatform::kNoRegKey;
    kvoplatform::RegError err;
    // Every failure to open counts as absent, not just a missing key.
    if (registry_->OpenKey(keyPath, key, err) != RegStatus::Ok)
        return false;
    (void)registry_->CloseKey(key, err);
    return true;
}

bool TempHive::GetValue(
    std::string_view keyPath, std::string_view name, uint32_t& type, std::string& data) const
{
    RegKeyHandle key = kvoplatform::kNoRegKey;
    kvoplatform::RegError err;
    if (registry_->OpenKey(keyPath, key, err) != RegStatus::Ok)
        return false;
    // The status is kept in its own variable because closing the key reuses err; only the query
    // decides the result.
    const RegStatus st = registry_->QueryValue(key, name, type, data, err);
    (void)registry_->CloseKey(key, err);
    return st == RegStatus::Ok;
}

} // namespace kvotest
