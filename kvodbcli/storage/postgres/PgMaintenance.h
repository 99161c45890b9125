#pragma once

// Archives and upkeep of a server kept in one PostgreSQL database (its system database, its
// engine databases, its blobs and its shared state are schemas of that database).
//
// An archive is a set of schemas named "kvo_archive_<n>_<schema>": lower case, so that no
// engine database (its name is upper case) can have it, and short enough for PostgreSQL's
// 63 bytes with any engine database name. A schema is copied with its tables and their rows,
// columns, defaults, constraints, indexes (under their own names) and identity columns, and
// with its own sequences, each at the value it has, unlogged where the original is; a default
// drawing from a sequence of the schema draws from the copy's sequence. Views, foreign keys,
// triggers and other kinds of objects are not copied: a schema holding one is refused.
// Privileges are not copied either: the copies belong to the connection's user.
//
// Identifiers come only from pg_namespace and pg_class (checked to exist there) and go into
// statements through QuoteIdent; values are bound. Lock waits end after the session's busy
// time (PgSession::SetBusyTimeout) with kTimeout.

#include <cstdint>
#include <string>
#include <vector>

#include "kvodbcli/storage/postgres/PgSession.h"

namespace kvodb {

// Copies the schemas into a new archive and gives its number (1, or one more than the
// highest there is). The copy is made in one transaction at REPEATABLE READ: every schema is
// read in the one snapshot that the first statement takes, so that a transaction other
// connections commit while the archive is made is wholly in it or not at all. All or
// nothing. Errors: no schema given or one twice, or the name of an archive: kMissingParameter;
// a schema missing: kUnknownDatabase; the session's transaction open: kTransactionActive; a
// schema that cannot be copied: kServerError.
int32_t PgArchive(PgSession& session, const std::vector<std::string>& schemas);

// The numbers of the archives there are, ascending.
[[nodiscard]] std::vector<int32_t> PgArchiveNumbers(PgSession& session);

// Replaces the schemas of `current` with copies of archive n's, in one transaction: takes
// the write lock of every schema of `current` (as PgDatabase takes it), drops those that
// exist and makes the archive's schemas again under their own names. The archive stays, so
// that it can be restored again. All or nothing. Errors: no archive n: kNoFolder (as for an
// archive folder missing on SQLite), nothing changed; an archive's name in current, or a
// schema of the archive that exists and is not in current: kMissingParameter; the session's
// transaction open: kTransactionActive; a lock (the write locks, the tables' locks for the
// drop) not had within the busy time: kTimeout.
void PgRestoreArchive(PgSession& session, int32_t n, const std::vector<std::string>& current);

// Rebuilds the indexes of one record table of a database's schema (table: the record
// type's table name as TableDef::name has it), or of every table of the schema (table empty).
// Runs under a savepoint inside the session's open transaction, else in one of its own.
// Errors: no such schema: kUnknownDatabase; no such table: kBadTable.
void PgReindex(PgSession& session, const std::string& schema, const std::string& table);

// The space the schema's tables (with their indexes and out-of-line values) and sequences
// take on the server's disk, in bytes. No such schema: kUnknownDatabase.
[[nodiscard]] int64_t PgSchemaBytes(PgSession& session, const std::string& schema);

} // namespace kvodb
