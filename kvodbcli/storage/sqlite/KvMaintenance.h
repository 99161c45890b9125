#pragma once

// Maintenance of database files as files: consistent copies, integrity checks, index
// rebuilds and folding the write-ahead log in. Each opens its own connections.

#include <string>
#include <utility>
#include <vector>

#include "kvodbcli/schema/KvSchema.h"

namespace kvodb {

// Copies every source database file into its target, a new file, as of one moment: a read
// transaction is begun on every source before the first page is copied, so that each copy
// shows its file as it was then. Throws KvodbError; a target may be left half-written (the
// caller builds the copies aside).
void SnapshotDatabaseFiles(const std::vector<std::pair<std::string, std::string>>& sourceToTarget, int busyMs);
// True when the file opens as a database and passes the full integrity check.
[[nodiscard]] bool DatabaseFileIntact(const std::string& path, int busyMs);
// Rebuilds the indexes of one table of the database file, or of every table (null).
void ReindexDatabaseFile(const std::string& path, const TableDef* table, int busyMs);
// Folds the write-ahead log into the file and empties the log, so that the file alone holds
// the database.
void CheckpointDatabaseFile(const std::string& path, int busyMs);

} // namespace kvodb
