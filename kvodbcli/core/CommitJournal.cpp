/*
 * Lets one transaction span several database files and the blob store by means of a redo journal
 * in the server folder. EncodeJournal and DecodeJournal turn a Journal into hashed bytes and back.
 * WrittenJournal locks the transaction's mark and puts the journal on disk, and ApplyJournal
 * replays its parts store by store. Each store records the mark in the same commit as the replayed
 * entries, so a replay can be repeated without applying a part twice. RepairCommits finishes the
 * journals whose lock is free and then removes their files.
 */
#include "kvodbcli/core/CommitJournal.h"

#include <sodium.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <set>

#include "kvodbcli/KvodbError.h"
#include "kvodbcli/core/KvEngine.h"
#include "kvodbcli/storage/sqlite/KvBlobStore.h"

namespace kvodb {

namespace {

constexpr std::string_view kMagic = "KVOCJ1\n";
// Starts the names of the journal, its lock and its temporary file alike. RepairCommits finds
// leftovers by it and reads the mark from the 32 characters that follow.
constexpr std::string_view kPrefix = "kvo-commit-";
constexpr std::size_t kHashBytes = 32;

[[noreturn]] void Fail(int32_t code, const std::string& what)
{
    throw KvodbError(code, what, KVO_POS);
}

// The lock is a file of its own because it is taken before the journal exists, and a journal moved
// into place by a rename would not carry a lock held on another file.
std::string LockPath(const std::string& folder, const std::string& mark)
{
    return folder + "/" + std::string(kPrefix) + mark + ".lock";
}

std::string TempPrefix(const std::string& mark)
{
    return std::string(kPrefix) + mark + ".tmp";
}

// Accepts the form NewCommitMark produces: 32 lower-case hex digits, upper case refused. Marks
// become part of file names, so a "/" or "." must not get through.
bool IsMark(std::string_view s)
{
    if (s.size() != 32)
        return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    return true;
}

// Writes the lowest byte first whatever the machine's own order: a uint32_t 258 becomes 02 01 00
// 00. Going through the unsigned type keeps the shifts defined for negative values.
template <class T> void PutInt(std::string& out, T v)
{
    using U = std::make_unsigned_t<T>;
    auto u = static_cast<U>(v);
    for (std::size_t i = 0; i < sizeof(T); ++i)
        out.push_back(static_cast<char>((u >> (8 * i)) & 0xff));
}

// A cursor over the journal's bytes. at_ never passes the end, so the subtraction in the length
// checks cannot wrap, and a failed read leaves at_ where it was.
class Reader {
public:
    explicit Reader(std::string_view bytes)
        : bytes_(bytes)
    {
    }
    template <class T> bool Int(T& v)
    {
        using U = std::make_unsigned_t<T>;
        if (bytes_.size() - at_ < sizeof(T))
            return false;
        U u = 0;
        // The step through uint8_t matters: a char of 0x80 or above may be negative and would
        // otherwise set the higher bits as well.
        for (std::size_t i = 0; i < sizeof(T); ++i)
            u |= static_cast<U>(static_cast<U>(static_cast<uint8_t>(bytes_[at_ + i])) << (8 * i));
        at_ += sizeof(T);
        v = static_cast<T>(u);
        return true;
    }
    // Compares n with what is left instead of adding it to at_, since the sum could wrap for a
    // huge n. The result is a view into the journal's bytes, so it lives no longer than they do.
    bool Bytes(uint64_t n, std::string_view& out)
    {
        if (bytes_.size() - at_ < n)
            return false;
        out = bytes_.substr(at_, static_cast<std::size_t>(n));
        at_ += static_cast<std::size_t>(n);
        return true;
    }
    [[nodiscard]] bool AtEnd() const { return at_ == bytes_.size(); }

private:
    std::string_view bytes_;
    std::size_t at_ = 0;
};

std::string Hash(std::string_view bytes)
{
    unsigned char out[kHashBytes];
    crypto_generichash(out, sizeof out, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
        nullptr, 0);
    return std::string(reinterpret_cast<const char*>(out), sizeof out);
}

std::string Errno(int err)
{
    return std::strerror(err);
}

// Replays one database's entries in a single transaction together with the mark. A failure rolls
// back both, so a later replay starts this part from its beginning.
void ApplyDatabasePart(kvoplatform::FileSystem& fs, const JournalPart& part, const std::string& mark, int busyMs)
{
    kvoplatform::FileStat st;
    if (fs.Stat(part.path, st) == ENOENT)
        return; // dropped since: nothing left to complete
    std::unique_ptr<RecordStore> store = Engine::Instance().OpenStore(part.path, busyMs);
    store->SetSyncedCommits(true); // the journal goes once the part is on the device
    store->Begin();
    try {
        // The mark is committed with the entries, so finding it means that an earlier run already
        // completed this part.
        if (store->HasCommitMark(mark)) {
            store->Rollback();
            return;
        }
        for (const JournalEntry& e : part.entries) {
            if (e.op == JournalEntry::Op::Clear) {
                store->Truncate(e.table);
                continue;
            }
            if (e.table < 0 || e.table >= static_cast<int>(store->Schema().tables.size()))
                Fail(kDamaged, part.path + ": the commit journal names no table of it");
            if (e.op == JournalEntry::Op::Delete) {
                (void)store->Delete(e.table, e.id);
                continue;
            }
            // Put gets a bare pointer without a length, so the size must be checked here.
            if (e.data.size() != static_cast<std::size_t>(store->RecordSize(e.table)))
                Fail(kDamaged, part.path + ": a record of the commit journal has the wrong size");
            store->Put(e.table, e.id, e.data.data());
        }
        store->AddCommitMark(mark);
        store->Commit();
    } catch (...) {
        store->Rollback();
        throw;
    }
}

// The same scheme as ApplyDatabasePart, but the store is opened from the server folder and the
// part's path is not used.
void ApplyBlobPart(const JournalPart& part, const std::string& folder, const std::string& mark, int busyMs)
{
    // The journal is written for the blob files of the server folder only.
    SqliteBlobStore sqlite(folder, busyMs);
    BlobStore& store = sqlite;
    store.SetSyncedCommits(true);
    store.Begin();
    try {
        if (store.HasCommitMark(mark)) {
            (void)store.End(false);
            return;
        }
        for (const JournalEntry& e : part.entries) {
            const auto id = static_cast<int32_t>(e.id);
            if (e.op == JournalEntry::Op::Delete)
                (void)store.Remove(id);
            else
                store.Put(id, e.data.data(), static_cast<int64_t>(e.data.size()));
        }
        store.AddCommitMark(mark);
    } catch (...) {
        (void)store.End(false);
        throw;
    }
    // End reports a failed commit by its return code, not by the catch above. It stands outside
    // the try so that End(false) does not follow End(true).
    if (int32_t rc = store.End(true); rc != kOk)
        Fail(rc, "the blob store's part of a transaction cannot be committed");
}

} // namespace

// The layout is the magic, the mark, the part count, the parts with their entries, then a hash of
// everything before it. DecodeJournal reads the fields in the same order and widths, so both must
// change together.
std::string EncodeJournal(const Journal& journal)
{
    std::string out(kMagic);
    PutInt(out, static_cast<uint32_t>(journal.mark.size()));
    out += journal.mark;
    PutInt(out, static_cast<uint32_t>(journal.parts.size()));
    for (const JournalPart& part : journal.parts) {
        PutInt(out, static_cast<uint8_t>(part.blobs ? 1 : 0));
        PutInt(out, static_cast<uint32_t>(part.path.size()));
        out += part.path;
        PutInt(out, static_cast<uint32_t>(part.entries.size()));
        for (const JournalEntry& e : part.entries) {
            PutInt(out, static_cast<uint8_t>(e.op));
            // Blob entries carry a 32-bit id and a 64-bit size and no table; record entries carry
            // a table, an id and a 32-bit size.
            if (part.blobs) {
                PutInt(out, static_cast<int32_t>(e.id));
                PutInt(out, static_cast<uint64_t>(e.data.size()));
            } else {
                PutInt(out, e.table);
                PutInt(out, e.id);
                PutInt(out, static_cast<uint32_t>(e.data.size()));
            }
            out.append(reinterpret_cast<const char*>(e.data.data()), e.data.size());
        }
    }
    out += Hash(out);
    return out;
}

// Returns false for anything malformed and leaves out untouched then, as the result is built in a
// local Journal. The hash is checked before any length or count is used.
bool DecodeJournal(std::string_view bytes, Journal& out)
{
    // With 7 bytes of magic and 32 of hash, anything under 39 bytes is refused; below 32 the
    // subtraction in the next statement would wrap.
    if (bytes.size() < kMagic.size() + kHashBytes)
        return false;
    const std::string_view body = bytes.substr(0, bytes.size() - kHashBytes);
    if (body.substr(0, kMagic.size()) != kMagic || Hash(body) != bytes.substr(body.size()))
        return false;
    Reader r(body.substr(kMagic.size()));
    Journal j;
    uint32_t n = 0;
    std::string_view text;
    if (!r.Int(n) || !r.Bytes(n, text) || !IsMark(text))
        return false;
    j.mark = std::string(text);
    uint32_t parts = 0;
    if (!r.Int(parts))
        return false;
    for (uint32_t p = 0; p < parts; ++p) {
        JournalPart part;
        uint8_t kind = 0;
        uint32_t entries = 0;
        if (!r.Int(kind) || kind > 1 || !r.Int(n) || !r.Bytes(n, text) || !r.Int(entries))
            return false;
        part.blobs = kind == 1;
        part.path = std::string(text);
        for (uint32_t i = 0; i < entries; ++i) {
            JournalEntry e;
            uint8_t op = 0;
            uint64_t size = 0;
            // The numeric values of Op are part of the file format: blob parts accept 0 and 1,
            // database parts 0 to 2. Renumbering the enum would change the meaning of journals
            // already on disk.
            if (!r.Int(op) || op > (part.blobs ? 1 : 2))
                return false;
            e.op = static_cast<JournalEntry::Op>(op);
            if (part.blobs) {
                int32_t id = 0;
                if (!r.Int(id) || !r.Int(size))
                    return false;
                e.id = id;
            } else {
                uint32_t size32 = 0;
                if (!r.Int(e.table) || !r.Int(e.id) || !r.Int(size32))
                    return false;
                size = size32;
            }
            if (!r.Bytes(size, text))
                return false;
            e.data.assign(text.begin(), text.end());
            part.entries.push_back(std::move(e));
        }
        j.parts.push_back(std::move(part));
    }
    // Bytes left over after the last part mean that the counts do not describe the content.
    if (!r.AtEnd())
        return false;
    out = std::move(j);
    return true;
}

// 16 random bytes give 32 hex digits, and the buffer has a 33rd place for the terminating zero.
// sodium_init returns 1 when it has already run, so just a negative result is a failure.
std::string NewCommitMark()
{
    if (sodium_init() < 0)
        Fail(kServerError, "the random source cannot be set up");
    unsigned char raw[16];
    randombytes_buf(raw, sizeof raw);
    char hex[2 * sizeof raw + 1];
    sodium_bin2hex(hex, sizeof hex, raw, sizeof raw);
    return hex;
}

std::string JournalPath(const std::string& folder, const std::string& mark)
{
    return folder + "/" + std::string(kPrefix) + mark + ".log";
}

// Any answer but ENOENT counts as a possible journal, so an error such as a denied access is not
// taken for absence.
bool JournalMayExist(kvoplatform::FileSystem& fs, const std::string& folder, const std::string& mark)
{
    kvoplatform::FileStat st;
    return fs.Stat(JournalPath(folder, mark), st) != ENOENT;
}

// Takes the lock before the journal appears, so that a repair running meanwhile skips this mark
// instead of replaying it alongside the writer.
WrittenJournal::WrittenJournal(kvoplatform::FileSystem& fs, const std::string& folder, const Journal& journal)
    : fs_(fs)
    , folder_(folder)
    , mark_(journal.mark)
{
    if (int err = fs_.LockFile(LockPath(folder_, mark_), false, lock_); err != 0)
        Fail(kWriteError, "cannot lock the commit journal: " + Errno(err));
    kvoplatform::ReplaceOptions options;
    // The journal holds record and blob contents, so it is readable by its owner alone.
    options.mode = 0600;
    options.tempPrefix = TempPrefix(mark_);
    kvoplatform::ReplaceStep step = kvoplatform::ReplaceStep::None;
    const int err = fs_.ReplaceAtomically(JournalPath(folder_, mark_), EncodeJournal(journal), options, &step);
    // The lock file is removed while the lock is still held; after the release, another process
    // might already be using that name. A failed flush of the folder comes after the rename, so
    // the journal may be in place despite the error.
    if (err != 0) {
        (void)fs_.RemoveFile(LockPath(folder_, mark_));
        lock_.reset();
        const char* what = step == kvoplatform::ReplaceStep::Write ? " (write)"
            : step == kvoplatform::ReplaceStep::Sync                 ? " (flush)"
            : step == kvoplatform::ReplaceStep::Close                ? " (close)"
            : step == kvoplatform::ReplaceStep::Rename               ? " (rename)"
            : step == kvoplatform::ReplaceStep::SyncDir              ? " (flush of the folder)"
                                                                     : "";
        Fail(kWriteError, std::string("cannot write the commit journal") + what + ": " + Errno(err));
    }
}

// Does not remove the journal: without a call of Finish it stays on disk for RepairCommits to
// complete.
WrittenJournal::~WrittenJournal() = default;

void WrittenJournal::Finish() noexcept
{
    // Makes a second call do nothing, since the first one gives up the lock.
    if (!lock_)
        return;
    // Should the removal fail, a repair finds every part in place and removes it then.
    (void)fs_.RemoveFile(JournalPath(folder_, mark_));
    (void)fs_.RemoveFile(LockPath(folder_, mark_));
    lock_.reset();
}

// Each part commits by itself. If the second of three parts fails, the first stays committed with
// its mark, and the next run skips it and goes on with the second.
void ApplyJournal(
    kvoplatform::FileSystem& fs, const Journal& journal, const std::string& folder, int busyMs)
{
    for (const JournalPart& part : journal.parts) {
        if (part.blobs)
            ApplyBlobPart(part, folder, journal.mark, busyMs);
        else
            ApplyDatabasePart(fs, part, journal.mark, busyMs);
    }
}

void RepairCommits(kvoplatform::FileSystem& fs, const std::string& folder, int busyMs)
{
    std::vector<std::string> names;
    if (int err = fs.ListDir(folder, names); err != 0)
        Fail(kReadError, "cannot list " + folder + ": " + Errno(err));
    // One transaction can leave a journal, a lock and a temporary file; the set makes it one round
    // per mark.
    std::set<std::string> marks;
    for (const std::string& name : names) {
        if (name.compare(0, kPrefix.size(), kPrefix) != 0)
            continue;
        const std::string mark = name.substr(kPrefix.size(), 32);
        if (IsMark(mark))
            marks.insert(mark);
    }
    for (const std::string& mark : marks) {
        std::unique_ptr<kvoplatform::FileLock> lock;
        int err = fs.LockFile(LockPath(folder, mark), false, lock);
        if (err == EWOULDBLOCK || err == EAGAIN)
            continue; // its writer is at work
        if (err != 0)
            Fail(kReadError, "cannot lock a commit journal: " + Errno(err));
        const std::string path = JournalPath(folder, mark);
        std::string bytes;
        // Read after the lock is gained: a writer may have finished since the folder was listed.
        // ENOENT is therefore no error and leads straight to the clean-up below.
        err = fs.ReadFileBounded(path, std::numeric_limits<uint64_t>::max(), bytes, nullptr);
        if (err == 0) {
            Journal journal;
            // The mark inside must match the file name, because the replay looks up and records
            // the inner one in the stores.
            if (!DecodeJournal(bytes, journal) || journal.mark != mark)
                Fail(kDamaged, path + " is damaged");
            // The journal is removed after all its parts are applied. A crash in between costs
            // just another replay, which finds the marks and changes nothing.
            ApplyJournal(fs, journal, folder, busyMs);
            if ((err = fs.RemoveFile(path)) != 0 && err != ENOENT)
                Fail(kWriteError, "cannot remove " + path + ": " + Errno(err));
        } else if (err != ENOENT)
            Fail(kReadError, "cannot read " + path + ": " + Errno(err));
        // A journal its writer did not finish writing, and the lock.
        for (const std::string& name : names)
            if (name.compare(0, TempPrefix(mark).size(), TempPrefix(mark)) == 0)
                (void)fs.RemoveFile(folder + "/" + name);
        (void)fs.RemoveFile(LockPath(folder, mark));
    }
}

} // namespace kvodb
