// Transactions: one per handler, joined by each database on its first use within it. A
// commit that changed more than one file goes through a commit journal
// (core/CommitJournal.h), so that it is all or nothing even when the process dies between
// the files' commits.

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>

#include "kvodbcli/core/CommitJournal.h"
#include "kvodbcli/core/CoreOps.h"
#include "kvodbcli/core/KvBlobs.h"
#include "kvodbcli/core/KvServerObjects.h"
#include "kvodbcli/storage/sqlite/KvBlobStore.h"
#include "platform/FileSystem.h"

namespace kvodb::ops {

namespace {

bool Changed(const OpenDatabase& od)
{
    return od.inTransaction && od.store->InTransaction() && (!od.changed.empty() || !od.cleared.empty());
}

bool BlobsChanged(const Handler& h)
{
    return h.blobs && !h.blobs->Changed().empty() && h.blobs->Store().InTransaction();
}

// Drops the marks of journaled commits that are over, then adds this one's; an open
// transaction of the store or blob store holds both.
template <class Store> void Mark(Store& store, const std::string& folder, const std::string& mark)
{
    kvoplatform::FileSystem& fs = kvoplatform::DefaultFileSystem();
    for (const std::string& old : store.CommitMarks())
        if (!JournalMayExist(fs, folder, old))
            store.RemoveCommitMark(old);
    store.AddCommitMark(mark);
}

// The records the transaction leaves in one database: the whole of each table it emptied,
// and each other record it wrote, as it is now or as gone.
JournalPart DatabasePart(OpenDatabase& od, const std::string& folder, const std::string& mark)
{
    RecordStore& store = *od.store;
    JournalPart part;
    part.path = od.path;
    for (int t : od.cleared) {
        part.entries.push_back(JournalEntry { JournalEntry::Op::Clear, t, 0, {} });
        std::unique_ptr<Cursor> walk = store.OpenCursor(t, -1);
        StoredRecord r;
        for (bool more = walk->Move(StoreMove::First, r); more; more = walk->Move(StoreMove::Next, r))
            part.entries.push_back(JournalEntry { JournalEntry::Op::Put, t, r.id, r.data });
    }
    std::sort(od.changed.begin(), od.changed.end());
    od.changed.erase(std::unique(od.changed.begin(), od.changed.end()), od.changed.end());
    for (const auto& [t, id] : od.changed) {
        if (od.cleared.count(t) != 0)
            continue;
        StoredRecord r;
        if (store.ReadById(t, id, r))
            part.entries.push_back(JournalEntry { JournalEntry::Op::Put, t, id, std::move(r.data) });
        else
            part.entries.push_back(JournalEntry { JournalEntry::Op::Delete, t, id, {} });
    }
    Mark(store, folder, mark);
    return part;
}

JournalPart BlobPart(HandlerBlobs& blobs, const std::string& folder, const std::string& mark)
{
    BlobStore& store = blobs.Store();
    JournalPart part;
    part.blobs = true;
    part.path = folder + "/" + kBlobFile;
    for (int32_t id : blobs.Changed()) {
        JournalEntry e;
        e.id = id;
        const int64_t size = store.Size(id);
        if (size < 0)
            e.op = JournalEntry::Op::Delete;
        else {
            e.data.resize(static_cast<std::size_t>(size));
            if (size > 0)
                store.Read(id, 0, e.data.data(), static_cast<int32_t>(size));
        }
        part.entries.push_back(std::move(e));
    }
    Mark(store, folder, mark);
    return part;
}

} // namespace

int32_t BeginTransaction(Handler& h, const char* name)
{
    (void)name;
    if (!h.loggedIn)
        return kNotInitialised;
    if (h.transaction)
        return kTransactionActive;
    // A transaction left half-committed by a process that died is completed first.
    if (h.server->InFiles())
        RepairCommits(kvoplatform::DefaultFileSystem(), h.server->Folder(), h.busyMs);
    h.transaction = true;
    return kOk;
}

int32_t EndTransaction(Handler& h, char flag)
{
    if (!h.transaction)
        return kTransactionFailed;
    h.transaction = false;
    // The table locks taken inside the transaction end with it, whatever its outcome.
    ReleaseTableLocks(h, -1, true);
    bool commit = flag != 0;
    int32_t rc = kOk;

    // Changes in more than one file: the journal first. On PostgreSQL the stores share one
    // transaction, which the last of them to commit commits for all.
    Journal journal;
    std::unique_ptr<WrittenJournal> written;
    const std::size_t files = static_cast<std::size_t>(BlobsChanged(h))
        + static_cast<std::size_t>(std::count_if(
            h.open.begin(), h.open.end(), [](const auto& entry) { return Changed(*entry.second); }));
    if (commit && files > 1 && h.server->InFiles()) {
        rc = Guarded([&] {
            const std::string& folder = h.server->Folder();
            journal.mark = NewCommitMark();
            if (BlobsChanged(h))
                journal.parts.push_back(BlobPart(*h.blobs, folder, journal.mark));
            for (auto& entry : h.open)
                if (Changed(*entry.second))
                    journal.parts.push_back(DatabasePart(*entry.second, folder, journal.mark));
            written = std::make_unique<WrittenJournal>(kvoplatform::DefaultFileSystem(), folder, journal);
            return kOk;
        });
        if (rc != kOk)
            commit = false;
    }

    // Blobs first: without a journal, when they cannot commit, neither do the records that
    // refer to them. With one, every file commits: the transaction is decided.
    if (h.blobs) {
        const int32_t one = h.blobs->EndTransaction(commit);
        if (rc == kOk)
            rc = one;
    }
    for (auto& [id, od] : h.open) {
        od->changed.clear();
        od->cleared.clear();
        if (!od->inTransaction)
            continue;
        od->inTransaction = false;
        RecordStore& store = *od->store;
        if (!store.InTransaction())
            continue;
        const bool commitThis = commit && (written || rc == kOk);
        int32_t one = kOk;
        if (commitThis)
            one = Guarded([&] {
                store.Commit();
                return kOk;
            });
        else
            store.Rollback();
        if (one != kOk && store.InTransaction())
            store.Rollback();
        if (rc == kOk)
            rc = one;
        // Back to commits that survive the death of the process only (see Touch). The
        // transaction's outcome does not depend on it: should it fail, the store's later
        // commits are merely slower.
        (void)Guarded([&] {
            store.SetSyncedCommits(false);
            return kOk;
        });
    }

    if (written) {
        // A file that failed to commit gets its part from the journal; when that fails too,
        // the journal stays for the next repair and the failure is reported.
        if (rc != kOk && Guarded([&] {
                ApplyJournal(kvoplatform::DefaultFileSystem(), journal, h.server->Folder(), h.busyMs);
                return kOk;
            }) == kOk)
            rc = kOk;
        if (rc == kOk)
            written->Finish();
    }
    return rc;
}

} // namespace kvodb::ops
