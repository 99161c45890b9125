#pragma once

// The catalogue store (storage/CatalogueStore.h) of a server's SYSDB file: the record tables
// of the system database (storage/sqlite/KvDatabase.h), the settings in its kvo_meta table
// and the users in kvo_users. A new database's store is a new SQLite file.

#include <memory>
#include <string>

#include "kvodbcli/storage/CatalogueStore.h"
#include "kvodbcli/storage/sqlite/KvDatabase.h"

namespace kvodb {

class SqliteCatalogue : public CatalogueStore {
public:
    // Creates the file (owner-only, must not exist) with the schema's tables and an empty
    // user table. A failure leaves no file.
    static void Create(const std::string& path, const SchemaDef& schema, const std::string& schemaText);
    static std::unique_ptr<SqliteCatalogue> Open(const std::string& path, int busyMs);

    SqliteCatalogue(const SqliteCatalogue&) = delete;
    SqliteCatalogue& operator=(const SqliteCatalogue&) = delete;
    ~SqliteCatalogue() override;

    RecordStore& Records() override { return *db_; }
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
    explicit SqliteCatalogue(std::unique_ptr<Database> db)
        : db_(std::move(db))
    {
    }
    std::unique_ptr<Database> db_;
};

} // namespace kvodb
