/*
 * Copies one server into another in a fixed order: databases with their records, blobs, counters
 * and, last, users. CopyServer checks both ends before it writes, then holds transactions on the
 * source (SourceReading and a BlobTransaction) until it returns, so the parts it reads belong
 * together. The target gets no such single transaction: each database commits by itself, then the
 * blobs do. To make up for that, CopyServer notes the databases and blobs it has made and removes
 * them again when a later step throws.
 */
#include "tools/kvodb-admin/Copy.h"

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

#include "kvodbcli/KvodbError.h"
#include "kvodbcli/catalogue/KvServer.h"
#include "kvodbcli/core/KvEngine.h"
#include "kvodbcli/storage/StoreTransaction.h"

namespace kvodb {

namespace {

[[noreturn]] void Refuse(const std::string& text)
{
    throw std::runtime_error(text);
}

const char* GenerationName(CatalogueGeneration g)
{
    return g == CatalogueGeneration::Legacy ? "legacy" : "current";
}

// The stores of the source, each in a transaction that is never committed: the reads see
// one state and the write locks keep clients from changing it meanwhile.
class SourceReading {
public:
    explicit SourceReading(Server& server)
        : server_(server)
    {
        // SYSDB begins before any other store. A store enters begun_ only after its Begin
        // returned, so the destructor never rolls back a transaction that did not start.
        server_.Sysdb().Begin();
        begun_.push_back(&server_.Sysdb());
    }
    SourceReading(const SourceReading&) = delete;
    SourceReading& operator=(const SourceReading&) = delete;
    ~SourceReading()
    {
        // Rollbacks run in the reverse order of the Begins, SYSDB last. The stores are still open
        // here, since stores_ is destroyed only after this body.
        for (auto it = begun_.rbegin(); it != begun_.rend(); ++it)
            (*it)->Rollback();
    }
    RecordStore& Open(const std::string& name, int busyMs)
    {
        // The store is held by pointer, so the reference returned below stays valid when stores_
        // grows with later calls. It lasts as long as this object.
        stores_.push_back(server_.OpenStore(server_.DatabasePath(name), busyMs));
        stores_.back()->Begin();
        begun_.push_back(stores_.back().get());
        return *stores_.back();
    }

private:
    Server& server_;
    std::vector<std::unique_ptr<RecordStore>> stores_;
    std::vector<RecordStore*> begun_;
};

// Every record of the table, with its identifier, into the target's table; the count.
int64_t CopyTable(RecordStore& from, RecordStore& to, int table)
{
    std::unique_ptr<Cursor> c = from.OpenCursor(table, -1);
    StoredRecord rec;
    int64_t n = 0;
    while (c->Move(StoreMove::Next, rec)) {
        to.Put(table, rec.id, rec.data.data());
        ++n;
    }
    return n;
}

// Every blob of from, under its identifier, into to (in to's transaction); the count.
int64_t CopyBlobs(BlobStore& from, BlobStore& to, std::vector<int32_t>& copied)
{
    // Blobs travel in pieces of 1048576 bytes, so memory use does not grow with the blob. One of
    // 2500000 bytes goes as 1048576, 1048576 and 402848.
    constexpr int32_t kPiece = 1 << 20;
    std::vector<uint8_t> piece(kPiece);
    for (const int32_t id : from.Ids()) {
        const int64_t size = from.Size(id);
        // A negative size means there is no content to copy for this identifier; it is left out of
        // the count too.
        if (size < 0)
            continue;
        // Creates the identifier empty first, because Replace needs an existing blob and returns
        // false without one. It is noted in copied before its content is written, so the caller's
        // cleanup also covers a blob that failed halfway.
        to.Put(id, piece.data(), 0);
        copied.push_back(id);
        const bool replaced = to.Replace(id, size, [&](const BlobPieceSink& sink) {
            for (int64_t at = 0; at < size; at += kPiece) {
                const auto n = static_cast<int32_t>(std::min<int64_t>(kPiece, size - at));
                from.Read(id, at, piece.data(), n);
                sink(piece.data(), static_cast<std::size_t>(n));
            }
        });
        if (!replaced)
            Refuse("blob " + std::to_string(id) + " vanished from the target while it was copied");
    }
    return static_cast<int64_t>(copied.size());
}

// A blob store's transaction for one scope: ended with a rollback unless committed.
class BlobTransaction {
public:
    explicit BlobTransaction(BlobStore& store)
        : store_(store)
    {
        store_.Begin();
    }
    BlobTransaction(const BlobTransaction&) = delete;
    BlobTransaction& operator=(const BlobTransaction&) = delete;
    ~BlobTransaction()
    {
        if (open_)
            (void)store_.End(false);
    }
    void Commit()
    {
        // Cleared before End, so that the destructor does not end the transaction a second time
        // when the commit fails and this throws.
        open_ = false;
        if (const int32_t rc = store_.End(true); rc != kOk)
            throw KvodbError(rc, "the blobs were not committed", KVO_POS);
    }

private:
    BlobStore& store_;
    bool open_ = true;
};

} // namespace

void CopyServer(const std::string& source, const std::string& target, const std::string& key, int busyMs,
    std::ostream& out)
{
    if (source == target)
        Refuse("the source and the target are the same server");
    std::unique_ptr<Server> from = Server::Open(source, busyMs);
    std::unique_ptr<Server> to = Server::Open(target, busyMs);
    // The message names the flag by the source's generation: "with --legacy-catalogue" for a
    // legacy source, "without --legacy-catalogue" for a current one.
    if (from->Generation() != to->Generation())
        Refuse("the source has the " + std::string(GenerationName(from->Generation()))
            + " catalogue generation and the target the " + GenerationName(to->Generation())
            + "; init the target with" + (from->Generation() == CatalogueGeneration::Legacy ? "" : "out")
            + " --legacy-catalogue");
    for (const DatabaseInfo& d : to->Databases())
        if (d.name != kSysdbName)
            Refuse("the target " + target + " holds the database " + d.name + "; copy into an empty server");
    if (!to->Users().empty())
        Refuse("the target " + target + " has users; copy into an empty server");
    std::unique_ptr<BlobStore> toBlobs = to->OpenBlobStore(busyMs);
    if (!toBlobs->Ids().empty())
        Refuse("the target " + target + " has blobs; copy into an empty server");

    SourceReading reading(*from);
    // A wrong key is refused here, before anything is written to the target.
    from->CheckScramblerKey(key);
    const std::vector<StoredUser> users = from->StoredUsers();
    const uint32_t volumeId = from->VolumeId();

    // Every store of the source is in its transaction before the first is read.
    std::vector<std::pair<DatabaseInfo, RecordStore*>> sources;
    for (const DatabaseInfo& d : from->Databases())
        if (d.name != kSysdbName)
            sources.emplace_back(d, &reading.Open(d.name, busyMs));
    std::unique_ptr<BlobStore> fromBlobs = from->OpenBlobStore(busyMs);
    BlobTransaction blobReading(*fromBlobs);

    std::vector<std::string> made;
    std::vector<int32_t> blobs;
    try {
        for (const auto& [d, store] : sources) {
            RecordStore& src = *store;
            const DatabaseInfo info = to->CreateDatabase(src.SchemaText(), d.name, d.dbid);
            // Noted as soon as the database exists, so a failure while its records are copied
            // still leads to its removal.
            made.push_back(info.name);
            std::unique_ptr<RecordStore> dst = to->OpenStore(to->DatabasePath(info.name), busyMs);
            StoreTransaction tx(*dst);
            int64_t records = 0;
            for (std::size_t t = 0; t < src.Schema().tables.size(); ++t)
                records += CopyTable(src, *dst, static_cast<int>(t));
            tx.Commit();
            out << "database " << info.name << " (number " << info.dbid << "): " << records << " records\n";
        }
        {
            BlobTransaction tx(*toBlobs);
            const int64_t n = CopyBlobs(*fromBlobs, *toBlobs, blobs);
            tx.Commit();
            // Raised to the source's last issued identifier, not to the highest one copied: blobs
            // removed from the source may have had higher ones, which must not be handed out
            // again.
            const int32_t last = fromBlobs->LastIssuedId();
            toBlobs->RaiseIssuedId(last);
            out << n << " blobs (identifiers handed out up to " << last << ")\n";
        }
        {
            // The counters go on after the values the source handed out.
            std::unique_ptr<StateStore> fromState = Engine::Instance().OpenStateStore(source, busyMs);
            std::unique_ptr<StateStore> toState = Engine::Instance().OpenStateStore(target, busyMs);
            const std::vector<CounterValue> counters = fromState->Counters();
            for (const CounterValue& c : counters)
                toState->RaiseCounter(c.name, c.value);
            out << counters.size() << " counters\n";
        }
        // Users come last because the cleanup below removes only blobs and databases.
        to->AdoptUsers(users, key, volumeId);
        out << users.size() << " users\n";
    } catch (const std::exception& e) {
        std::string left;
        for (const int32_t id : blobs) {
            // Each removal has its own try, so one that fails is added to left and the others
            // still run.
            try {
                (void)toBlobs->Remove(id);
            } catch (const std::exception&) {
                left += " blob " + std::to_string(id);
            }
        }
        for (const std::string& name : made) {
            try {
                to->DropDatabase(name);
            } catch (const std::exception&) {
                left += " " + name;
            }
        }
        if (!left.empty())
            Refuse(std::string(e.what()) + "; the target still holds what was copied of" + left
                + ": remove it (kvodb-admin drop-db for a database) or init a new target");
        // With nothing left behind, the first exception goes on with its own type; the Refuse
        // above turns it into a std::runtime_error that carries its text.
        throw;
    }
}

} // namespace kvodb
