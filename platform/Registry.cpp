#include "platform/Registry.h"

#include <cstdlib>
#include <utility>

namespace kvoplatform {

const char* RegStatusText(RegStatus status)
{
    switch (status) {
    case RegStatus::Ok:
        return "success";
    case RegStatus::NotFound:
        return "not found";
    case RegStatus::NoMoreItems:
        return "no more items";
    case RegStatus::AccessDenied:
        return "access denied";
    case RegStatus::InvalidHandle:
        return "invalid handle";
    case RegStatus::InvalidArgument:
        return "invalid argument";
    case RegStatus::BadHive:
        return "the hive does not parse";
    case RegStatus::IoError:
        return "input/output error";
    }
    return "unknown status";
}

std::string RegError::Text() const
{
    std::string out;
    if (!file.empty()) {
        out = file;
        if (line > 0)
            out += ":" + std::to_string(line);
        out += ": ";
    }
    out += message.empty() ? RegStatusText(status) : message;
    return out;
}

Registry::~Registry() = default;

std::shared_ptr<Registry> Registry::SnapshotView(RegError& error)
{
    error = RegError();
    return nullptr;
}

// ---- HiveRegistry

struct HiveRegistry::Handle {
    bool write = false;
    std::string path;
    std::shared_ptr<const RegHive> hive; // read handles: the snapshot
    const RegHiveKey* key = nullptr; // read handles: the key inside the snapshot
    std::vector<RegValue> pending; // write handles
};

HiveRegistry::HiveRegistry() = default;
HiveRegistry::~HiveRegistry() = default;

RegStatus HiveRegistry::Fail(RegError error)
{
    const RegStatus status = error.status;
    std::lock_guard<std::mutex> lock(mu_);
    last_ = std::move(error);
    return status;
}

RegStatus HiveRegistry::Fail(RegStatus status, std::string message)
{
    RegError e;
    e.status = status;
    e.message = std::move(message);
    return Fail(std::move(e));
}

RegStatus HiveRegistry::OpenKey(std::string_view path, RegKeyHandle& key)
{
    key = kNoRegKey;
    if (!path.empty() && !IsValidRegKeyPath(path))
        return Fail(RegStatus::InvalidArgument, "invalid key path");
    std::shared_ptr<const RegHive> hive;
    RegError error;
    if (Snapshot(hive, error) != RegStatus::Ok)
        return Fail(std::move(error));
    const RegHiveKey* node = hive->root.FindPath(path);
    if (!node)
        return Fail(RegStatus::NotFound, "no key " + std::string(path));
    auto h = std::make_unique<Handle>();
    h->path = std::string(path);
    h->hive = std::move(hive);
    h->key = node;
    std::lock_guard<std::mutex> lock(mu_);
    key = next_++;
    handles_.emplace(key, std::move(h));
    return RegStatus::Ok;
}

RegStatus HiveRegistry::CreateKey(std::string_view path, RegKeyHandle& key)
{
    key = kNoRegKey;
    if (!IsValidRegKeyPath(path))
        return Fail(RegStatus::InvalidArgument, "invalid key path");
    std::shared_ptr<const RegHive> hive;
    RegError error;
    if (Snapshot(hive, error) != RegStatus::Ok)
        return Fail(std::move(error));
    auto h = std::make_unique<Handle>();
    h->write = true;
    h->path = std::string(path);
    std::lock_guard<std::mutex> lock(mu_);
    key = next_++;
    handles_.emplace(key, std::move(h));
    return RegStatus::Ok;
}

HiveRegistry::Handle* HiveRegistry::Lookup(RegKeyHandle key, bool forWrite, RegError& error)
{
    const auto it = handles_.find(key);
    if (it == handles_.end()) {
        error.status = RegStatus::InvalidHandle;
        error.message = "invalid key handle";
        return nullptr;
    }
    if (it->second->write != forWrite) {
        error.status = RegStatus::AccessDenied;
        error.message = forWrite ? "the key is open for reading only" : "the key is open for writing only";
        return nullptr;
    }
    return it->second.get();
}

RegStatus HiveRegistry::QueryValue(RegKeyHandle key, std::string_view name, uint32_t& type, std::string& data)
{
    RegError error;
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (const Handle* h = Lookup(key, false, error)) {
            const RegValue* v = h->key->FindValue(name);
            if (v) {
                type = v->type;
                data = v->data;
                return RegStatus::Ok;
            }
            error.status = RegStatus::NotFound;
            error.message = "no value " + std::string(name);
        }
    }
    return Fail(std::move(error));
}

RegStatus HiveRegistry::SetValue(
    RegKeyHandle key, std::string_view name, uint32_t type, std::string_view data)
{
    if (!IsValidRegValueName(name))
        return Fail(RegStatus::InvalidArgument, "invalid value name");
    RegError error;
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (Handle* h = Lookup(key, true, error)) {
            for (RegValue& v : h->pending) {
                if (RegNamesEqual(v.name, name)) {
                    v.type = type;
                    v.data = std::string(data);
                    return RegStatus::Ok;
                }
            }
            h->pending.push_back(RegValue { std::string(name), type, std::string(data) });
            return RegStatus::Ok;
        }
    }
    return Fail(std::move(error));
}

RegStatus HiveRegistry::EnumKey(RegKeyHandle key, uint32_t index, std::string& name)
{
    RegError error;
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (const Handle* h = Lookup(key, false, error)) {
            const RegHiveKey& k = *h->key;
            if (index >= k.SubkeyCount())
                return RegStatus::NoMoreItems;
            name = k.Subkey(index).Name();
            return RegStatus::Ok;
        }
    }
    return Fail(std::move(error));
}

RegStatus HiveRegistry::DeleteKey(RegKeyHandle key, std::string_view subkey)
{
    if (!IsValidRegKeyPath(subkey))
        return Fail(RegStatus::InvalidArgument, "invalid subkey path");
    std::string path;
    {
        std::lock_guard<std::mutex> lock(mu_);
        const auto it = handles_.find(key);
        if (it != handles_.end())
            path = it->second->path;
        else
            key = kNoRegKey;
    }
    if (key == kNoRegKey)
        return Fail(RegStatus::InvalidHandle, "invalid key handle");
    if (!path.empty())
        path += '\\';
    path += subkey;
    const std::size_t slash = path.rfind('\\');
    const std::string parentPath = slash == std::string::npos ? std::string() : path.substr(0, slash);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    RegError error;
    const RegStatus status = Update(
        [&](RegHive& hive, bool& changed) {
            RegHiveKey* parent = hive.root.FindPath(parentPath);
            const RegHiveKey* child = parent ? parent->FindSubkey(name) : nullptr;
            if (!child) {
                error.status = RegStatus::NotFound;
                error.message = "no key " + path;
                return RegStatus::NotFound;
            }
            if (child->SubkeyCount() > 0) {
                error.status = RegStatus::AccessDenied;
                error.message = "the key " + path + " has subkeys";
                return RegStatus::AccessDenied;
            }
            changed = parent->RemoveSubkey(name);
            return RegStatus::Ok;
        },
        error);
    return status == RegStatus::Ok ? status : Fail(std::move(error));
}

RegStatus HiveRegistry::CloseKey(RegKeyHandle key)
{
    std::unique_ptr<Handle> h;
    {
        std::lock_guard<std::mutex> lock(mu_);
        const auto it = handles_.find(key);
        if (it != handles_.end()) {
            h = std::move(it->second);
            handles_.erase(it);
        }
    }
    if (!h)
        return Fail(RegStatus::InvalidHandle, "invalid key handle");
    if (!h->write)
        return RegStatus::Ok;
    RegError error;
    const RegStatus status = Update(
        [&h](RegHive& hive, bool& changed) {
            changed = hive.root.FindPath(h->path) == nullptr;
            RegHiveKey& k = hive.root.AddPath(h->path);
            for (const RegValue& v : h->pending)
                changed = k.SetValue(v.name, v.type, v.data) || changed;
            return RegStatus::Ok;
        },
        error);
    return status == RegStatus::Ok ? status : Fail(std::move(error));
}

RegStatus HiveRegistry::Transact(const std::function<RegStatus(Registry& staged)>& body)
{
    RegError error;
    const RegStatus status = Update(
        [&](RegHive& hive, bool& changed) {
            // The staged copy travels as .reg text, whose round trip keeps every key and value.
            const std::string before = WriteHive(hive);
            MemoryRegistry staged;
            if (const RegError e = staged.Load(before); !e.Ok()) {
                error = e;
                return e.status;
            }
            const RegStatus st = body(staged);
            if (st != RegStatus::Ok) {
                error.status = st;
                error.message = "the changes were given up";
                return st;
            }
            const std::string after = staged.Text();
            if (after == before)
                return RegStatus::Ok;
            RegHive next;
            RegParseError pe;
            if (!ParseHive(after, next, pe)) {
                error.status = RegStatus::InvalidArgument;
                error.message = pe.message;
                return error.status;
            }
            hive.root = std::move(next.root);
            hive.trailing = std::move(next.trailing);
            changed = true;
            return RegStatus::Ok;
        },
        error);
    return status == RegStatus::Ok ? status : Fail(std::move(error));
}

RegError HiveRegistry::Check()
{
    std::shared_ptr<const RegHive> hive;
    RegError error;
    if (Snapshot(hive, error) != RegStatus::Ok)
        Fail(error);
    return error;
}

RegError HiveRegistry::LastError() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return last_;
}

namespace {

// One hive, fixed for the life of the view.
class HiveSnapshotView : public HiveRegistry {
public:
    HiveSnapshotView(std::shared_ptr<const RegHive> hive, std::string location)
        : hive_(std::move(hive))
        , location_(std::move(location))
    {
    }
    std::string Location() const override { return location_; }

protected:
    RegStatus Snapshot(std::shared_ptr<const RegHive>& hive, RegError&) override
    {
        hive = hive_;
        return RegStatus::Ok;
    }
    RegStatus Update(const Change&, RegError& error) override
    {
        error.status = RegStatus::AccessDenied;
        error.message = "a snapshot of the hive cannot be changed";
        return error.status;
    }

private:
    const std::shared_ptr<const RegHive> hive_;
    const std::string location_;
};

} // namespace

std::shared_ptr<Registry> HiveRegistry::SnapshotView(RegError& error)
{
    error = RegError();
    std::shared_ptr<const RegHive> hive;
    if (Snapshot(hive, error) != RegStatus::Ok) {
        Fail(error);
        return nullptr;
    }
    return std::make_shared<HiveSnapshotView>(std::move(hive), Location());
}

std::size_t HiveRegistry::OpenHandles() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return handles_.size();
}

// ---- MemoryRegistry

MemoryRegistry::MemoryRegistry()
    : hive_(std::make_shared<RegHive>())
{
}

MemoryRegistry::~MemoryRegistry() = default;

RegError MemoryRegistry::Load(std::string_view regText)
{
    auto hive = std::make_shared<RegHive>();
    RegParseError pe;
    RegError error;
    if (!ParseHive(regText, *hive, pe)) {
        error.status = RegStatus::BadHive;
        error.line = pe.line;
        error.message = pe.message;
        return error;
    }
    std::lock_guard<std::mutex> lock(hiveMu_);
    hive_ = std::move(hive);
    return error;
}

std::string MemoryRegistry::Text() const
{
    std::shared_ptr<const RegHive> hive;
    {
        std::lock_guard<std::mutex> lock(hiveMu_);
        hive = hive_;
    }
    return WriteHive(*hive);
}

RegStatus MemoryRegistry::Snapshot(std::shared_ptr<const RegHive>& hive, RegError&)
{
    std::lock_guard<std::mutex> lock(hiveMu_);
    hive = hive_;
    return RegStatus::Ok;
}

RegStatus MemoryRegistry::Update(const Change& change, RegError& error)
{
    std::lock_guard<std::mutex> lock(hiveMu_);
    auto next = std::make_shared<RegHive>(*hive_);
    bool changed = false;
    const RegStatus status = change(*next, changed);
    if (status != RegStatus::Ok) {
        error.status = status;
        return status;
    }
    if (changed)
        hive_ = std::move(next);
    return RegStatus::Ok;
}

// ---- the process-wide hive

namespace {

std::mutex& DefaultMutex()
{
    static std::mutex mu;
    return mu;
}

std::shared_ptr<Registry>& DefaultSlot()
{
    static std::shared_ptr<Registry> slot;
    return slot;
}

} // namespace

std::string DefaultHivePath()
{
    const char* env = std::getenv("KVO_REGISTRY");
    if (env && *env)
        return env;
    return "/etc/kvo/hklm.reg";
}

std::shared_ptr<Registry> DefaultRegistryPtr()
{
    std::lock_guard<std::mutex> lock(DefaultMutex());
    std::shared_ptr<Registry>& slot = DefaultSlot();
    if (!slot)
        slot = std::make_shared<FileRegistry>(DefaultHivePath());
    return slot;
}

Registry& DefaultRegistry()
{
    return *DefaultRegistryPtr();
}

void SetDefaultRegistry(std::shared_ptr<Registry> registry)
{
    std::lock_guard<std::mutex> lock(DefaultMutex());
    DefaultSlot() = std::move(registry);
}

} // namespace kvoplatform
