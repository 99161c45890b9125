#pragma once

// The catalogue store (storage/CatalogueStore.h) of a server on PostgreSQL: the system
// database is the schema "SYSDB" of the PostgreSQL database, a record store like any other
// (storage/postgres/PgDatabase.h), with two tables of its own beside the record tables:
// kvo_settings (name, value) and kvo_users (userid, name, hash, enabled). A new database's
// store is a new schema of the same PostgreSQL database, named as the database.
//
// Everything runs on the session's one connection (storage/postgres/PgSession.h), so that
// settings, users and records share the transaction of Records(): a write to settings or
// users inside it runs under a savepoint (a failed one leaves the transaction open), and
// outside it in a transaction of its own under the system database's write lock.

#include <memory>
#include <string>

#include "kvodbcli/storage/CatalogueStore.h"
#include "kvodbcli/storage/postgres/PgDatabase.h"
#include "kvodbcli/storage/postgres/PgSession.h"

namespace kvodb {

class PgCatalogue : public CatalogueStore {
public:
    // The name of the system database's schema.
    static constexpr const char* kSchemaName = "SYSDB";

    // Creates the schema "SYSDB" with the record tables of sysdb and the empty settings and
    // users tables, all or nothing: inside the session's open transaction (which then commits
    // or drops them with everything else in it), else in a transaction of its own. A schema
    // "SYSDB" that exists already is refused and left as it is.
    static void Create(PgSession& session, const SchemaDef& sysdb, const std::string& schemaText);
    // Opens the system database on the session; kUnknownService when the PostgreSQL
    // database holds none.
    static std::unique_ptr<PgCatalogue> Open(std::shared_ptr<PgSession> session, int busyMs);

    PgCatalogue(const PgCatalogue&) = delete;
    PgCatalogue& operator=(const PgCatalogue&) = delete;
    ~PgCatalogue() override;

    RecordStore& Records() override { return *db_; }
    [[nodiscard]] PgSession& Session() const { return db_->Session(); }

    std::optional<std::string> Setting(const std::string& name) override;
    void PutSetting(const std::string& name, const std::string& value) override;
    std::vector<StoredUser> Users() override;
    std::optional<StoredUser> FindUser(const std::string& name) override;
    std::optional<StoredUser> FindUser(int32_t userid) override;
    void AddUser(const StoredUser& user) override;
    bool UpdateUser(const StoredUser& user) override;
    // VACUUM FULL of the system database's tables, each rewritten without its dead rows.
    // kTimeout when another connection uses one of them beyond the busy time;
    // kTransactionActive inside a transaction of the session.
    void Compact() override;
    // location: the new database's name, that of its schema (a valid name, not taken). Inside
    // the session's open transaction the schema commits or goes with it.
    void CreateDatabaseStore(
        const std::string& location, const SchemaDef& schema, const std::string& schemaText) override;

private:
    explicit PgCatalogue(std::unique_ptr<PgDatabase> db);
    std::vector<StoredUser> QueryUsers(const std::string& where, PgParams& params);

    std::unique_ptr<PgDatabase> db_;
    std::string settings_; // the settings table's qualified name
    std::string users_; // the users table's qualified name
};

} // namespace kvodb
