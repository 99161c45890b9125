#pragma once

// The storage seam of a server's system database: the catalogue tables as records, plus what
// the catalogue keeps outside records — the server's settings, the log-in users with their
// password hashes — and the making of a new database's store.
//
// Records: Records() is the system database as a record store (storage/RecordStore.h): the
// catalogue's tables (tablespace, tables, fields) and "dbuser" are read and written there
// like any table.
//
// Consistency and transactions: settings and users live in the same store as the records.
// Records().Begin() takes the write lock for all of them; writes to settings and users made
// until Records().Commit() are committed or, after Records().Rollback() or a failed commit,
// dropped together with the records. Outside a transaction each write is atomic and durable
// when it returns.
//
// Errors: failures throw KvodbError with a server status code, as the record store does
// (kDuplicateKey for a user name or number taken, kTimeout when another connection holds the
// lock beyond the busy time, kWriteError, kReadError, kDamaged). A write that throws outside
// a transaction has changed nothing. "No such user" or "no such setting" is an empty result.
//
// Threads: one thread at a time, like the record store it holds.
//
// Implementations: SqliteCatalogue (storage/sqlite/KvCatalogue.h, the file SYSDB.db),
// PgCatalogue (storage/postgres/PgCatalogue.h, the schema SYSDB of a PostgreSQL database),
// CatalogueStoreWrapper (forwards every call; derive from it to change one) and
// FaultyCatalogueStore (storage/FaultyRecordStore.h: fails the n-th call, for fault tests).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kvodbcli/schema/KvSchema.h"
#include "kvodbcli/storage/RecordStore.h"

namespace kvodb {

// A log-in user as stored: the upper-case name and the password's hash string.
struct StoredUser {
    int32_t userid = 0;
    std::string name;
    std::string hash;
    bool enabled = false;
};

class CatalogueStore {
public:
    virtual ~CatalogueStore();

    // The system database's records; lives as long as this store.
    [[nodiscard]] virtual RecordStore& Records() = 0;

    // A setting of the server (a short text under a name), or none.
    [[nodiscard]] virtual std::optional<std::string> Setting(const std::string& name) = 0;
    // Sets it, replacing what it was.
    virtual void PutSetting(const std::string& name, const std::string& value) = 0;

    // Every user, in number order.
    [[nodiscard]] virtual std::vector<StoredUser> Users() = 0;
    // The user of this (upper-case) name or number, or none.
    [[nodiscard]] virtual std::optional<StoredUser> FindUser(const std::string& name) = 0;
    [[nodiscard]] virtual std::optional<StoredUser> FindUser(int32_t userid) = 0;
    // kDuplicateKey when the name or the number is taken.
    virtual void AddUser(const StoredUser& user) = 0;
    // Replaces the hash and the enabled flag of the user with user.userid (the name stays).
    // False when there is no such user.
    [[nodiscard]] virtual bool UpdateUser(const StoredUser& user) = 0;

    // Rebuilds the stored data so that nothing deleted or overwritten before survives in it
    // (free space, logs). kTimeout when another connection is in the way. Not inside a
    // transaction.
    virtual void Compact() = 0;

    // Makes the store of a new database at location (a name the server gives, which must not
    // be taken) with the schema's tables, empty, and durable when it returns. A failure
    // leaves nothing at location.
    virtual void CreateDatabaseStore(
        const std::string& location, const SchemaDef& schema, const std::string& schemaText)
        = 0;
};

// Forwards every call to a target that must outlive it.
class CatalogueStoreWrapper : public CatalogueStore {
public:
    explicit CatalogueStoreWrapper(CatalogueStore& target)
        : target_(target)
    {
    }
    [[nodiscard]] CatalogueStore& Target() const { return target_; }

    RecordStore& Records() override;
    std::optional<std::string> Setting(const std::string& name) override;
    void PutSetting(const std::string& name, const std::string& value) override;
    std::vector<StoredUser> Users() override;
    std::optional<StoredUser> FindUser(const std::string& name) override;
    std::optional<StoredUser> FindUser(int32_t userid) override;
    void AddUser(const StoredUser& user) override;
    bool UpdateUser(const StoredUser& user) override;
    void Compact() override;
    void CreateDatabaseStore(
        const std::string& location, const SchemaDef& schema, const std::string& schemaText) override;

private:
    CatalogueStore& target_;
};

} // namespace kvodb
