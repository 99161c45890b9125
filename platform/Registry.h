#pragma once

// The registry seam: the local-machine hive as keys with typed values.
//
// Paths are relative to the local-machine root: key names joined with '\'
// ("software\kvdbclients\X"); names follow the rules of RegistryFormat.h (case-insensitive,
// case kept). Keys are reached through handles that the caller closes.
//
// Consistency: a handle opened for reading sees the hive as it was when it was opened (a
// snapshot), however long it stays open. A handle opened for writing collects the values
// set through it; closing it applies the key and all those values in one atomic change, so
// that no reader ever sees part of them. A key deletion is one atomic change of its own.
// Concurrent writers, in this process or others, are serialised, and each change is made
// to the newest hive, so no writer's change is lost.
//
// Errors: every operation returns a status; none throws (except std::bad_alloc). Its last
// argument receives the reason with the status: after a failure the RegError holds the same
// status with what is known (the file, the line of a hive that does not parse, the system's
// error number, a message); after success it is reset to Ok. No reason is kept between
// calls, so a failure of one call, thread or registry is never reported as another's. A
// hive that does not parse is reported as BadHive with the file and the line. Check()
// reports whether the hive can be read at all.
//
// Implementations: FileRegistry (one .reg text file, the real store) and MemoryRegistry
// (tests). Both are safe to use from several threads; a handle belongs to one thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/FileSystem.h"
#include "platform/RegistryHive.h"

namespace kvoplatform {

enum class RegStatus {
    Ok = 0,
    NotFound, // no such key, value or subkey
    NoMoreItems, // enumeration index past the last subkey
    AccessDenied, // the handle was not opened for this operation, or the key to delete has subkeys
    InvalidHandle,
    InvalidArgument, // a malformed path or name
    BadHive, // the stored hive does not parse; nothing is read from or written to it
    IoError, // the store could not be read, written or locked
};

// Short English name of a status ("not found").
const char* RegStatusText(RegStatus status);

struct RegError {
    RegStatus status = RegStatus::Ok;
    int sysError = 0; // errno of an IoError
    std::string file; // the hive file; empty for a memory hive
    int line = 0; // line of a BadHive, 1-based
    std::string message; // what went wrong, English

    bool Ok() const { return status == RegStatus::Ok; }
    // "file:line: message" (the parts that are known), for people.
    std::string Text() const;
};

using RegKeyHandle = uint32_t;
inline constexpr RegKeyHandle kNoRegKey = 0;

class Registry {
public:
    virtual ~Registry();

    // Opens an existing key for reading ("" is the root). NotFound when missing.
    [[nodiscard]] virtual RegStatus OpenKey(std::string_view path, RegKeyHandle& key, RegError& error) = 0;
    // Opens a key for writing; it and its missing parents are created when the handle is
    // closed. Fails early (BadHive, IoError) when the hive cannot be read.
    [[nodiscard]] virtual RegStatus CreateKey(std::string_view path, RegKeyHandle& key, RegError& error) = 0;
    // Type and data of a value of a read handle ("" is the unnamed value). The data come
    // whole; callers with a size limit apply it themselves.
    [[nodiscard]] virtual RegStatus QueryValue(
        RegKeyHandle key, std::string_view name, uint32_t& type, std::string& data, RegError& error)
        = 0;
    // Records a value to be set when the write handle is closed; a later set of the same
    // name wins.
    [[nodiscard]] virtual RegStatus SetValue(
        RegKeyHandle key, std::string_view name, uint32_t type, std::string_view data, RegError& error)
        = 0;
    // Name of the index-th subkey of a read handle (sorted without regard to case);
    // NoMoreItems past the last.
    [[nodiscard]] virtual RegStatus EnumKey(RegKeyHandle key, uint32_t index, std::string& name, RegError& error)
        = 0;
    // Deletes a subkey (a relative path) of an open key at once. AccessDenied when it has
    // subkeys of its own, NotFound when missing.
    [[nodiscard]] virtual RegStatus DeleteKey(RegKeyHandle key, std::string_view subkey, RegError& error) = 0;
    // Closes a handle. For a write handle this applies its key and values; the result says
    // whether they were stored (durably, for a file). The handle is closed in any case.
    [[nodiscard]] virtual RegStatus CloseKey(RegKeyHandle key, RegError& error) = 0;
    // The body of a Transact: changes the staged registry and returns Ok, or a failure status
    // with its reason in error (left Ok, the reason reads "the changes were given up").
    using TransactBody = std::function<RegStatus(Registry& staged, RegError& error)>;
    // Several changes as one: runs body on a staged registry that starts as the newest hive
    // and is used by body alone. When body returns Ok, everything it changed there is
    // stored in one atomic change (nothing when it changed nothing); otherwise nothing is
    // stored and its status and reason are the result. Other writers wait until it is done,
    // so body must not use this registry itself.
    [[nodiscard]] virtual RegStatus Transact(const TransactBody& body, RegError& error) = 0;

    // Ok when the hive can be read and parses (a missing file is an empty hive).
    [[nodiscard]] virtual RegError Check() = 0;
    // Where the hive lives: the file path, or "memory".
    virtual std::string Location() const = 0;
    // A read-only registry over the hive as it is now, for reads that belong together (a
    // listing and the reads of what it listed): all its handles see that one hive and none
    // goes back to the store, however the store changes later; changes through it are
    // refused with AccessDenied. Null when the hive cannot be read (the reason in error),
    // and null with error Ok from a registry that keeps no snapshots (this one is to be
    // read itself then).
    [[nodiscard]] virtual std::shared_ptr<Registry> SnapshotView(RegError& error);
};

// The operations of Registry on a hive kept as an immutable snapshot; derived classes say
// where the snapshot comes from and how a change is stored.
class HiveRegistry : public Registry {
public:
    HiveRegistry();
    ~HiveRegistry() override;

    RegStatus OpenKey(std::string_view path, RegKeyHandle& key, RegError& error) override;
    RegStatus CreateKey(std::string_view path, RegKeyHandle& key, RegError& error) override;
    RegStatus QueryValue(
        RegKeyHandle key, std::string_view name, uint32_t& type, std::string& data, RegError& error) override;
    RegStatus SetValue(
        RegKeyHandle key, std::string_view name, uint32_t type, std::string_view data, RegError& error) override;
    RegStatus EnumKey(RegKeyHandle key, uint32_t index, std::string& name, RegError& error) override;
    RegStatus DeleteKey(RegKeyHandle key, std::string_view subkey, RegError& error) override;
    RegStatus CloseKey(RegKeyHandle key, RegError& error) override;
    RegStatus Transact(const TransactBody& body, RegError& error) override;
    RegError Check() override;
    std::shared_ptr<Registry> SnapshotView(RegError& error) override;

    // Handles not closed yet (a test sees leaks with it).
    std::size_t OpenHandles() const;

protected:
    // A change to a hive: returns Ok, and sets changed when it altered the hive.
    using Change = std::function<RegStatus(RegHive& hive, bool& changed)>;

    // The current hive. On failure fills error (status, file, line).
    virtual RegStatus Snapshot(std::shared_ptr<const RegHive>& hive, RegError& error) = 0;
    // Applies change to the newest hive and stores the result atomically; nothing is stored
    // when the change fails or alters nothing.
    virtual RegStatus Update(const Change& change, RegError& error) = 0;

private:
    struct Handle;
    // With mu_ held: the open handle `key` for reading or (forWrite) writing, or nullptr
    // with the reason in error.
    Handle* Lookup(RegKeyHandle key, bool forWrite, RegError& error);

    mutable std::mutex mu_;
    std::unordered_map<RegKeyHandle, std::unique_ptr<Handle>> handles_;
    RegKeyHandle next_ = 1;
};

// A hive in memory, empty at first.
class MemoryRegistry : public HiveRegistry {
public:
    MemoryRegistry();
    ~MemoryRegistry() override;

    // Replaces the whole hive by a .reg text; BadHive (with the line) leaves it unchanged.
    [[nodiscard]] RegError Load(std::string_view regText);
    // The hive as .reg text.
    std::string Text() const;
    std::string Location() const override { return "memory"; }

protected:
    RegStatus Snapshot(std::shared_ptr<const RegHive>& hive, RegError& error) override;
    RegStatus Update(const Change& change, RegError& error) override;

private:
    mutable std::mutex hiveMu_;
    std::shared_ptr<const RegHive> hive_;
};

// The largest hive file read: a larger one (or one that is no regular file) is refused with
// IoError before it is read.
inline constexpr uint64_t kRegMaxHiveBytes = uint64_t { 256 } << 20;

// How long a hive writer waits for the lock file by default: $KVO_REGISTRY_LOCK_WAIT
// seconds (a decimal number, 0 = one try) when set and valid, else 10 seconds.
int64_t DefaultHiveLockWaitMs();

// The hive kept in one .reg text file.
//
// A missing file is an empty hive. The parsed hive is reused while the file's device,
// inode, size and modification time stay the same. A path that is a symbolic link names
// the file where its links finally lead: that file is changed, the links stay.
//
// A change takes the advisory lock of the file "<hive>.lock", waiting at most the lock
// wait (DefaultHiveLockWaitMs(), or SetLockWait) and then failing with IoError naming the
// lock file and, where the system tells, the process that holds it. The lock file is
// created with the hive's mode less every right of others. Under the lock the change
// re-reads the hive, writes the new text to a temporary file in the same folder, syncs it,
// gives it the old file's mode, owner and group (a new hive: mode 0644 and the writer's
// own; an owner the writer may not give stays the writer's), renames it over the hive and
// syncs the folder (creating the folder, mode 0755, and the file on the first change). A
// failed step removes the temporary file; a failed folder sync puts the old text back.
// Temporary files that a killed writer left behind are removed by the next change. A hive
// that does not parse is neither read nor changed: every operation on it returns BadHive.
class FileRegistry : public HiveRegistry {
public:
    explicit FileRegistry(std::string path, FileSystem& fs = DefaultFileSystem());
    ~FileRegistry() override;

    const std::string& Path() const { return path_; }
    std::string Location() const override { return path_; }
    // The longest wait for the lock file, in milliseconds (0: one try; negative: for ever).
    void SetLockWait(int64_t ms) { lockWaitMs_ = ms; }
    int64_t LockWait() const { return lockWaitMs_; }

protected:
    RegStatus Snapshot(std::shared_ptr<const RegHive>& hive, RegError& error) override;
    RegStatus Update(const Change& change, RegError& error) override;

private:
    struct Cached {
        bool valid = false;
        bool exists = false;
        FileStat stat;
        std::string text;
        std::shared_ptr<const RegHive> hive; // null when the text does not parse
        RegParseError parseError;
    };
    // The file a change writes and what the new file gets.
    struct Target {
        std::string path; // links followed
        std::string dir;
        std::string base;
        uint32_t mode = 0644;
        bool keepOwner = false;
        uint32_t uid = 0;
        uint32_t gid = 0;
    };

    RegError IoFailure(int err, const std::string& what) const;
    RegError ParseFailure(const RegParseError& e) const;
    RegError ReadFailure(int err) const;
    // Writes text as the new hive file (FileSystem::ReplaceAtomically); on failure names the
    // step that failed.
    int Store(const Target& target, const std::string& text, std::string& step);

    std::string path_;
    std::string dir_;
    FileSystem& fs_;
    int64_t lockWaitMs_;
    std::mutex cacheMu_;
    Cached cache_;
};

// ---- the process-wide hive

// The machine-wide hive file: $KVO_REGISTRY when set and not empty, else /etc/kvo/hklm.reg.
std::string DefaultHivePath();
// The process-wide registry: a FileRegistry on DefaultHivePath() (read when first needed),
// or what SetDefaultRegistry installed. Shared, so that it outlives a later replacement for
// those holding it.
std::shared_ptr<Registry> DefaultRegistryPtr();
// The same as a reference, valid until the next SetDefaultRegistry.
Registry& DefaultRegistry();
// Replaces the process-wide registry (a program's --registry FILE, a test's hive); nullptr
// goes back to the file at DefaultHivePath().
void SetDefaultRegistry(std::shared_ptr<Registry> registry);

} // namespace kvoplatform
