#pragma once

// A server is a folder: the system database SYSDB.db (number 19) with the catalogue, the
// user table and the engine's own tables, and one file <NAME>.db per database.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// The folder of a server: an absolute path as is, otherwise a plain folder name (letters,
// digits, "_", "-", "." but not "." or "..") under root, the folder of servers named without
// a path (the engine's setting, core/EngineSettings.h). Throws KvodbError (kUnknownService)
// for anything else.
[[nodiscard]] std::string ResolveServer(std::string_view server, std::string_view root);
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

class Server {
public:
    // Creates the server folder (owner-only) when missing and its SYSDB; fails when the
    // folder already holds one, holds anything else, or is the root. The path is normalised
    // first. Nothing is left behind on failure.
    static void Init(const std::string& folder, CatalogueGeneration generation);
    // Opens the server's SYSDB; kUnknownService when the folder or SYSDB is missing. The
    // first open of a server written by an older engine drops its stored password copies.
    static std::unique_ptr<Server> Open(const std::string& folder, int busyMs);

    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;
    ~Server();

    [[nodiscard]] const std::string& Folder() const { return folder_; }
    [[nodiscard]] Database& Sysdb() { return *sysdb_; }
    [[nodiscard]] CatalogueGeneration Generation() const { return generation_; }
    [[nodiscard]] uint32_t VolumeId();

    [[nodiscard]] std::vector<DatabaseInfo> Databases();
    [[nodiscard]] std::optional<DatabaseInfo> FindDatabase(std::string_view name);
    [[nodiscard]] std::string DatabasePath(std::string_view name) const;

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
    // The user's id; throws KvodbError kUnknownUser, kWrongPassword or kUserDisabled.
    [[nodiscard]] int32_t Authenticate(std::string_view name, std::string_view password);

private:
    Server() = default;
    void CheckKey(std::string_view key);
    void WriteUserRow(int32_t userid, std::string_view key);
    // The id of the user with this (upper-case) name; throws kUnknownUser when there is none.
    int32_t UserId(const std::string& upperName);
    void StorePassword(int32_t userid, const std::string& hash, std::string_view key);
    // Zeroes the password copies an older engine kept in "dbuser" and rebuilds the file so
    // that no page keeps them; once per server, recorded in kvo_meta.
    void DropStoredPasswords();
    void AddCatalogueRows(const SchemaDef& schema);
    // True when a working file of a create or drop is left, or a listed database has no file.
    [[nodiscard]] bool FilesOutOfStep();
    // Puts the files in step with the catalogue; the caller holds the SYSDB write lock.
    void RepairFiles();
    // RepairFiles when needed and the write lock is free at once.
    void RepairFilesIfFree();

    std::string folder_;
    std::unique_ptr<Database> sysdb_;
    CatalogueGeneration generation_ = CatalogueGeneration::Current;
    int busyMs_ = 5000;
};

} // namespace kvodb
