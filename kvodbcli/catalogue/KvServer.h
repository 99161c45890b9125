#pragma once

// A server is a folder: the system database SYSDB.db (number 19) with the catalogue, the
// user table and the engine's own tables, and one file <NAME>.db per database. Or it is a
// PostgreSQL database, named by a server text "pg:SERVICE" (a libpq connection service):
// the schema SYSDB holds the system database, one schema per database the rest
// (storage/postgres/).

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kvodbcli/storage/BlobStore.h"
#include "kvodbcli/storage/CatalogueStore.h"
#include "kvodbcli/storage/sqlite/KvDatabase.h"

namespace kvodb {

inline constexpr int32_t kSysdbId = 19;
inline constexpr const char* kSysdbName = "SYSDB";
inline constexpr const char* kDefaultServerRoot = "/var/lib/kvodb";

// Catalogue generations: Current has "tables"."id" (the database number) and "fields"
// refer to their table by "tableid"; Legacy has no "id" in "tables".
enum class CatalogueGeneration { Current, Legacy };

// Argon2id cost of stored password hashes. Test is the library's minimum, for test suites.
enum class HashStrength { Interactive, Moderate, Sensitive, Test };

// The location of a server: an absolute path as is, otherwise a plain folder name (letters,
// digits, "_", "-", "." but not "." or "..") under root, the folder of servers named without
// a path (the engine's setting, core/EngineSettings.h); "pg:SERVICE" as is, with a service
// name of 1 to 28 letters, digits, "_", "-", ".". Throws KvodbError (kUnknownService) for
// anything else.
[[nodiscard]] std::string ResolveServer(std::string_view server, std::string_view root);
inline constexpr std::string_view kPgPrefix = "pg:";
// Whether a location (as ResolveServer gives it) names a PostgreSQL server.
[[nodiscard]] bool IsPgServer(std::string_view location);
// The libpq connection string of a PostgreSQL server's location: "service=SERVICE". Host,
// port, database, user and options come from the connection service file, the password
// from the password file or the service file (libpq's standard sources).
[[nodiscard]] std::string PgConnInfo(std::string_view location);
// The path without ".", ".." (taken lexically), doubled or trailing "/".
[[nodiscard]] std::string NormalisedFolder(std::string_view path);

[[nodiscard]] std::string SysdbSchemaText(CatalogueGeneration generation);

struct DatabaseInfo {
    std::string name;
    int32_t dbid = 0;
    std::array<int32_t, 4> version {};
};

struct UserInfo {
    int32_t userid = 0;
    std::string name;
    bool enabled = false;
};

// User names: 1 to 31 of letters, digits and "_", ".", "@", "-". Passwords: 1 to 31
// printable bytes. Both compare in upper case, as the class library sends them.
[[nodiscard]] bool IsValidUserName(std::string_view name);
[[nodiscard]] bool IsValidPassword(std::string_view password);

// Fault tests: a process-wide function called with a step name at each point of
// CreateDatabase and DropDatabase where a crash must leave a state that the next command,
// or the next open, repairs. None by default.
using StepHook = void (*)(const char* step);
void SetStepHook(StepHook hook);

class PgSession;
class BlobStore;

// Opens the catalogue store of the server whose SYSDB file is at path (tests: a
// fault-injecting store).
using CatalogueOpener = std::function<std::unique_ptr<CatalogueStore>(const std::string& path, int busyMs)>;

class Server {
public:
    // Creates the server folder (owner-only) when missing and its SYSDB; fails when the
    // folder already holds one, holds anything else, or is the root. The path is normalised
    // first. Nothing is left behind on failure. On a PostgreSQL location: the schema SYSDB
    // with its tables and rows, in one transaction; fails when the database holds one.
    static void Init(const std::string& folder, CatalogueGeneration generation);
    // Opens the server's SYSDB; kUnknownService when the folder or SYSDB is missing. The
    // first open of a server written by an older engine drops its stored password copies.
    // The catalogue store comes from opener when one is given, else it is the SQLite one.
    static std::unique_ptr<Server> Open(
        const std::string& folder, int busyMs, const CatalogueOpener& opener = {});

    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;
    ~Server();

    // The server's location: its folder, or "pg:SERVICE".
    [[nodiscard]] const std::string& Folder() const { return folder_; }
    // Whether the server lives in files of a folder (else on a PostgreSQL server, where
    // there are no files to repair and no commit journals: one transaction spans its
    // databases).
    [[nodiscard]] bool InFiles() const { return pg_ == nullptr; }
    // The record store of a database at DatabasePath(name), on this server's connection.
    [[nodiscard]] std::unique_ptr<RecordStore> OpenStore(const std::string& path, int busyMs);
    // The system database's records.
    [[nodiscard]] RecordStore& Sysdb() { return catalogue_->Records(); }
    // The catalogue store (settings and users beside the system database's records).
    [[nodiscard]] CatalogueStore& Catalogue() { return *catalogue_; }
    // The PostgreSQL connection of a server on PostgreSQL; null for a server folder.
    [[nodiscard]] PgSession* Pg() const { return pg_.get(); }
    [[nodiscard]] CatalogueGeneration Generation() const { return generation_; }
    [[nodiscard]] uint32_t VolumeId();
    // How long a call waits for another connection's lock on the system database.
    void SetBusyTimeout(int busyMs);
    // A new connection to the server's blob store (storage/BlobStore.h), for one handler.
    [[nodiscard]] std::unique_ptr<BlobStore> OpenBlobStore(int busyMs);

    [[nodiscard]] std::vector<DatabaseInfo> Databases();
    [[nodiscard]] std::optional<DatabaseInfo> FindDatabase(std::string_view name);
    // Where the database's records are: its file, or on PostgreSQL its name.
    [[nodiscard]] std::string DatabasePath(std::string_view name) const;
    // Puts the database files in step with the catalogue when they are not (a create or
    // drop that was interrupted, or whose files were left to a later repair) and the write
    // lock of the catalogue is free at once; otherwise leaves them to whoever holds it.
    void RepairFilesIfFree();

    // Creates a database from a schema text: its file and its catalogue rows, all or
    // nothing. dbid: 0 takes the schema's number, or the next free one from 20 up.
    // The catalogue commit decides: a crash before it leaves nothing the next open keeps, a
    // crash after it a database whose file the next open moves into place.
    DatabaseInfo CreateDatabase(const std::string& schemaText, const std::string& source, int32_t dbid);
    // Removes a database's catalogue rows and file. A crash before the catalogue commit
    // leaves the database as it was (after the next open), after it a drop the next open ends.
    void DropDatabase(std::string_view name);

    // Users. The scrambler key writes the "dbuser" rows (user id, scrambled name, enabled;
    // never a password); it must be the one the existing rows were written with (checked).
    int32_t AddUser(std::string_view name, std::string_view password, bool enabled, std::string_view key,
        HashStrength strength);
    void SetEnabled(std::string_view name, bool enabled, std::string_view key);
    void SetPassword(
        std::string_view name, std::string_view password, std::string_view key, HashStrength strength);
    [[nodiscard]] std::vector<UserInfo> Users();
    // Throws kMissingParameter unless key is the one the "dbuser" rows were written with.
    void CheckScramblerKey(std::string_view key) { CheckKey(key); }
    // Every user as stored, with its password hash, in number order.
    [[nodiscard]] std::vector<StoredUser> StoredUsers();
    // Adds users as another server stored them (number, hash and enabled flag as they are)
    // with their "dbuser" rows, and takes that server's volume identifier; one transaction.
    // kDuplicateKey when a name or number is taken.
    void AdoptUsers(const std::vector<StoredUser>& users, std::string_view key, uint32_t volumeId);
    // The user's id; throws KvodbError kUnknownUser, kWrongPassword or kUserDisabled.
    [[nodiscard]] int32_t Authenticate(std::string_view name, std::string_view password);

private:
    Server() = default;
    static void InitPg(const std::string& location, CatalogueGeneration generation);
    // The settings and catalogue rows of a new server (inside the caller's transaction).
    void FirstRows(const SchemaDef& schema);
    void CheckKey(std::string_view key);
    void WriteUserRow(const StoredUser& user, std::string_view key);
    // The user with this (upper-case) name; throws kUnknownUser when there is none.
    StoredUser UserNamed(const std::string& upperName);
    // Stores the user's hash and enabled flag, and its "dbuser" row.
    void UpdateUser(const StoredUser& user, std::string_view key);
    // Zeroes the password copies an older engine kept in "dbuser" and rebuilds the file so
    // that no page keeps them; once per server, recorded in a setting.
    void DropStoredPasswords();
    void AddCatalogueRows(const SchemaDef& schema);
    // Deletes the catalogue rows of a database (its tablespace, tables and fields).
    void RemoveCatalogueRows(const std::string& name, int32_t dbid);
    // True when a working file of a create or drop is left, or a listed database has no file.
    [[nodiscard]] bool FilesOutOfStep();
    // Puts the files in step with the catalogue; the caller holds the SYSDB write lock.
    void RepairFiles();
    // RepairFiles after a create or drop committed; a failure is left to the next repair.
    void SettleFiles() noexcept;

    std::string folder_;
    // The connection of a PostgreSQL server, shared by the stores opened through this
    // object (their transactions are one).
    std::shared_ptr<PgSession> pg_;
    std::unique_ptr<CatalogueStore> catalogue_;
    CatalogueGeneration generation_ = CatalogueGeneration::Current;
    int busyMs_ = 5000;
};

} // namespace kvodb
