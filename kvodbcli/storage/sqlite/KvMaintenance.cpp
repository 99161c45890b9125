/*
 * Copies, checks, reindexes and checkpoints database files through connections that last no longer
 * than the call. The copy holds a read transaction on every source at once and then runs SQLite's
 * online backup for one file after another. The integrity check turns errors into a plain false,
 * whereas the others throw.
 */
#include "kvodbcli/storage/sqlite/KvMaintenance.h"

#include <sqlite3.h>

#include "kvodbcli/KvodbError.h"
#include "kvodbcli/storage/sqlite/KvDatabase.h"
#include "kvodbcli/storage/sqlite/KvSql.h"

namespace kvodb {

void SnapshotDatabaseFiles(const std::vector<std::pair<std::string, std::string>>& sourceToTarget, int busyMs)
{
    std::vector<SqlDb> sources;
    sources.reserve(sourceToTarget.size());
    for (const auto& [source, target] : sourceToTarget) {
        sources.push_back(SqlDb::Open(source, false, busyMs));
        // The explicit transaction outlasts the statement below, so each source keeps its view
        // until the COMMIT at the end.
        sources.back().Exec("BEGIN");
        // The read transaction starts with the first read.
        SqlStmt first(sources.back(), "SELECT count(*) FROM sqlite_master");
        (void)first.Step();
    }
    for (std::size_t i = 0; i < sourceToTarget.size(); ++i) {
        SqlDb target = SqlDb::Open(sourceToTarget[i].second, true, busyMs);
        sqlite3_backup* backup = sqlite3_backup_init(target.Raw(), "main", sources[i].Raw(), "main");
        if (backup == nullptr)
            throw KvodbError(StatusOfSqlite(sqlite3_errcode(target.Raw())),
                "cannot copy " + sourceToTarget[i].first + ": " + sqlite3_errmsg(target.Raw()), KVO_POS);
        // -1 copies all remaining pages in a single step.
        const int stepped = sqlite3_backup_step(backup, -1);
        // Called whatever the step returned, because it frees the backup handle; both results are
        // judged afterwards, the step's error first.
        const int finished = sqlite3_backup_finish(backup);
        if (stepped != SQLITE_DONE || finished != SQLITE_OK)
            throw KvodbError(StatusOfSqlite(stepped != SQLITE_DONE ? stepped : finished),
                "cannot copy " + sourceToTarget[i].first, KVO_POS);
        target.Close();
    }
    for (SqlDb& source : sources)
        source.Exec("COMMIT");
}

bool DatabaseFileIntact(const std::string& path, int busyMs)
{
    try {
        SqlDb db = SqlDb::Open(path, false, busyMs);
        SqlStmt check(db, "PRAGMA integrity_check");
        // An intact file gives the single row "ok"; otherwise the rows describe the problems, so
        // the first one is enough.
        return check.Step() && check.Text(0) == "ok";
    } catch (const KvoExceptBase&) {
        return false;
    }
}

void ReindexDatabaseFile(const std::string& path, const TableDef* table, int busyMs)
{
    SqlDb db = SqlDb::Open(path, false, busyMs);
    const std::string sql = table ? "REINDEX " + Database::TableSqlName(*table) : std::string("REINDEX");
    db.Exec(sql.c_str());
}

void CheckpointDatabaseFile(const std::string& path, int busyMs)
{
    SqlDb db = SqlDb::Open(path, false, busyMs);
    db.Exec("PRAGMA wal_checkpoint(TRUNCATE)");
}

} // namespace kvodb
