/*
 * Serves registry keys through numbered handles over hive snapshots. Opening a key for reading
 * takes the hive from Snapshot and pins it in the handle, so later lookups and listings do not
 * return to the store. A handle for writing only gathers values; closing it, deleting a key and
 * Transact each hand a change function to the virtual Update, which decides how the result is
 * stored. The memory variant edits a copy and swaps a shared pointer. The handle table has its own
 * mutex, released before Update is called, and another mutex guards the process-wide registry,
 * which is made on first use.
 */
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
    // Reached only by a value outside the enumerators, since each of them has a case above.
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
    // Points into the tree that hive owns, so it stays good only as long as this handle holds
    // hive.
    const RegHiveKey* key = nullptr; // read handles: the key inside the snapshot
    // At most one entry per name, as SetValue overwrites an earlier one; CloseKey applies them in
    // this order.
    std::vector<RegValue> pending; // write handles
};

HiveRegistry::HiveRegistry() = default;
HiveRegistry::~HiveRegistry() = default;

namespace {

// Puts the reason into error and gives its status.
RegStatus Fail(RegError& error, RegStatus status, std::string message)
{
    // Resetting first clears a file, line or error number left from an earlier failure, which
    // Text() would otherwise print with the new message.
    error = RegError();
    error.status = status;
    error.message = std::move(message);
    return status;
}

} // namespace

RegStatus HiveRegistry::OpenKey(std::string_view path, RegKeyHandle& key, RegError& error)
{
    error = RegError();
    key = kNoRegKey;
    if (!path.empty() && !IsValidRegKeyPath(path))
        return Fail(error, RegStatus::InvalidArgument, "invalid key path");
    std::shared_ptr<const RegHive> hive;
    if (Snapshot(hive, error) != RegStatus::Ok)
        return error.status;
    const RegHiveKey* node = hive->root.FindPath(path);
    if (!node)
        return Fail(error, RegStatus::NotFound, "no key " + std::string(path));
    auto h = std::make_unique<Handle>();
    h->path = std::string(path);
    // Moving the shared pointer does not move the hive itself, so node still points into it.
    h->hive = std::move(hive);
    h->key = node;
    // Taken only after the snapshot and the key lookup, so other handles can be used while those
    // run.
    std::lock_guard<std::mutex> lock(mu_);
    key = next_++;
    handles_.emplace(key, std::move(h));
    return RegStatus::Ok;
}

RegStatus HiveRegistry::CreateKey(std::string_view path, RegKeyHandle& key, RegError& error)
{
    error = RegError();
    key = kNoRegKey;
    if (!IsValidRegKeyPath(path))
        return Fail(error, RegStatus::InvalidArgument, "invalid key path");
    // Fetched only to fail early when the hive cannot be read. It is then dropped, because
    // CloseKey applies the key to whatever hive Update supplies at that time.
    std::shared_ptr<const RegHive> hive;
    if (Snapshot(hive, error) != RegStatus::Ok)
        return error.status;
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
        Fail(error, RegStatus::InvalidHandle, "invalid key handle");
        return nullptr;
    }
    // The mode must match exactly: a write handle cannot read back even the values it has
    // gathered, and a read handle cannot set any.
    if (it->second->write != forWrite) {
        Fail(error, RegStatus::AccessDenied,
            forWrite ? "the key is open for reading only" : "the key is open for writing only");
        return nullptr;
    }
    return it->second.get();
}

RegStatus HiveRegistry::QueryValue(
    RegKeyHandle key, std::string_view name, uint32_t& type, std::string& data, RegError& error)
{
    error = RegError();
    std::lock_guard<std::mutex> lock(mu_);
    const Handle* h = Lookup(key, false, error);
    if (!h)
        return error.status;
    const RegValue* v = h->key->FindValue(name);
    if (!v)
        return Fail(error, RegStatus::NotFound, "no value " + std::string(name));
    // The results are copied out while mu_ is held, so they stay valid after the handle is closed.
    type = v->type;
    data = v->data;
    return RegStatus::Ok;
}

RegStatus HiveRegistry::SetValue(
    RegKeyHandle key, std::string_view name, uint32_t type, std::string_view data, RegError& error)
{
    error = RegError();
    if (!IsValidRegValueName(name))
        return Fail(error, RegStatus::InvalidArgument, "invalid value name");
    std::lock_guard<std::mutex> lock(mu_);
    Handle* h = Lookup(key, true, error);
    if (!h)
        return error.status;
    // A repeated name replaces type and data in place and keeps the spelling of the first call:
    // setting "Port" and then "PORT" leaves one entry named "Port".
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

RegStatus HiveRegistry::EnumKey(RegKeyHandle key, uint32_t index, std::string& name, RegError& error)
{
    error = RegError();
    std::lock_guard<std::mutex> lock(mu_);
    const Handle* h = Lookup(key, false, error);
    if (!h)
        return error.status;
    const RegHiveKey& k = *h->key;
    if (index >= k.SubkeyCount()) {
        // Only the status is set, as the normal end of a listing; Text() then reads "no more
        // items". With three subkeys, index 3 is the first to end here.
        error.status = RegStatus::NoMoreItems;
        return error.status;
    }
    name = k.Subkey(index).Name();
    return RegStatus::Ok;
}

RegStatus HiveRegistry::DeleteKey(RegKeyHandle key, std::string_view subkey, RegError& error)
{
    error = RegError();
    if (!IsValidRegKeyPath(subkey))
        return Fail(error, RegStatus::InvalidArgument, "invalid subkey path");
    std::string path;
    {
        std::lock_guard<std::mutex> lock(mu_);
        const auto it = handles_.find(key);
        if (it == handles_.end())
            return Fail(error, RegStatus::InvalidHandle, "invalid key handle");
        // Only the path is taken from the handle, so either kind will do. Its snapshot plays no
        // part: the deletion acts on the hive that Update passes in, and a read handle still lists
        // the deleted subkey afterwards.
        path = it->second->path;
    }
    if (!path.empty())
        path += '\\';
    path += subkey;
    // A handle on "a\b" with subkey "c\d" gives the path "a\b\c\d", the parent "a\b\c" and the
    // name "d". A root handle with subkey "x" has no separator, so the parent is the empty path.
    const std::size_t slash = path.rfind('\\');
    const std::string parentPath = slash == std::string::npos ? std::string() : path.substr(0, slash);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    return Update(
        [&](RegHive& hive, bool& changed) {
            RegHiveKey* parent = hive.root.FindPath(parentPath);
            const RegHiveKey* child = parent ? parent->FindSubkey(name) : nullptr;
            if (!child)
                return Fail(error, RegStatus::NotFound, "no key " + path);
            // Refused rather than deleted with its whole subtree; a caller has to remove the
            // subkeys first.
            if (child->SubkeyCount() > 0)
                return Fail(error, RegStatus::AccessDenied, "the key " + path + " has subkeys");
            changed = parent->RemoveSubkey(name);
            return RegStatus::Ok;
        },
        error);
}

RegStatus HiveRegistry::CloseKey(RegKeyHandle key, RegError& error)
{
    error = RegError();
    std::unique_ptr<Handle> h;
    {
        std::lock_guard<std::mutex> lock(mu_);
        const auto it = handles_.find(key);
        if (it != handles_.end()) {
            // Taking the handle out of the table under the lock makes a second close fail with
            // InvalidHandle, and keeps the gathered values alive for the change below. The handle
            // is gone even if Update then fails.
            h = std::move(it->second);
            handles_.erase(it);
        }
    }
    if (!h)
        return Fail(error, RegStatus::InvalidHandle, "invalid key handle");
    if (!h->write)
        return RegStatus::Ok;
    return Update(
        [&h](RegHive& hive, bool& changed) {
            // Must be asked before AddPath, which creates the key. A new key counts as a change
            // even with no values set.
            changed = hive.root.FindPath(h->path) == nullptr;
            RegHiveKey& k = hive.root.AddPath(h->path);
            // SetValue stands first in the condition so that it runs for every entry; with changed
            // first, the values after the first change would be skipped.
            for (const RegValue& v : h->pending)
                changed = k.SetValue(v.name, v.type, v.data) || changed;
            return RegStatus::Ok;
        },
        error);
}

RegStatus HiveRegistry::Transact(const TransactBody& body, RegError& error)
{
    error = RegError();
    return Update(
        [&](RegHive& hive, bool& changed) {
            // The staged copy travels as .reg text, whose round trip keeps every key and value.
            const std::string before = WriteHive(hive);
            // Body works on this separate registry, so a failure halfway through leaves the hive
            // given by Update untouched.
            MemoryRegistry staged;
            if (const RegError e = staged.Load(before); !e.Ok()) {
                error = e;
                return e.status;
            }
            RegError reason;
            const RegStatus st = body(staged, reason);
            if (st != RegStatus::Ok) {
                if (reason.Ok())
                    reason.message = "the changes were given up";
                // The status that body returned wins over one it may have put in the reason, so
                // the result and error agree.
                reason.status = st;
                error = std::move(reason);
                return st;
            }
            const std::string after = staged.Text();
            // Comparing texts means that edits which body made and then undid count as no change,
            // and nothing is stored.
            if (after == before)
                return RegStatus::Ok;
            RegHive next;
            RegParseError pe;
            // Parsed into a fresh hive first, so a failure here leaves the target as it was.
            if (!ParseHive(after, next, pe))
                return Fail(error, RegStatus::InvalidArgument, pe.message);
            hive.root = std::move(next.root);
            hive.trailing = std::move(next.trailing);
            changed = true;
            return RegStatus::Ok;
        },
        error);
}

RegError HiveRegistry::Check()
{
    std::shared_ptr<const RegHive> hive;
    RegError error;
    (void)Snapshot(hive, error);
    return error;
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
        // Every handle of the view gets this same hive, so a listing and the reads that follow it
        // agree.
        hive = hive_;
        return RegStatus::Ok;
    }
    // CreateKey and SetValue still succeed on a view, since they only gather; the refusal comes
    // when the write handle is closed. DeleteKey and Transact also end here, and the change
    // function is not run.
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
        return nullptr;
    }
    // The view has a handle table of its own, so handles from this registry mean nothing in it and
    // keys must be opened anew.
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
    // Parsing fills a new hive without the lock, and only the pointer is swapped under it. Read
    // handles already open keep the old hive.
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
        // Copying the pointer is enough, because a published hive is not altered; the text is then
        // written without holding up others.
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
    // Held while change runs, so writers follow one another and none starts from a stale hive. The
    // mutex is not recursive: a change that opened a key of this registry would deadlock.
    std::lock_guard<std::mutex> lock(hiveMu_);
    // The change edits a copy, so snapshots in use keep their content and a failed change is
    // simply dropped with the copy.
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
    // The path is looked up only when the slot is empty, so a later change of the environment
    // variable has no effect until the slot is cleared.
    if (!slot)
        slot = std::make_shared<FileRegistry>(DefaultHivePath());
    return slot;
}

Registry& DefaultRegistry()
{
    // The temporary pointer ends with this statement; from then on only the slot, or another
    // holder, keeps the registry alive.
    return *DefaultRegistryPtr();
}

void SetDefaultRegistry(std::shared_ptr<Registry> registry)
{
    std::lock_guard<std::mutex> lock(DefaultMutex());
    DefaultSlot() = std::move(registry);
}

} // namespace kvoplatform
