#pragma once

// One connection to a PostgreSQL server shared by the stores of one engine session (a
// handler): the record stores of its databases, its catalogue and its blobs. They share
// the connection's transaction, so that a transaction over several databases (schemas of
// one PostgreSQL database) commits as one or not at all.
//
// Participants: a store joins the transaction when it begins its own (Join: BEGIN when none
// is open, then the store's lock statement) and leaves it when it commits or rolls back
// (Leave). The last participant to leave with a commit commits for all; a participant that
// leaves with a rollback rolls everything back at once, and the commits of those still in it
// then fail. A store that writes while others hold the transaction and it holds none of its
// own writes inside it (under its own lock) and ends with it.
//
// Settings (the lock wait, the commit mode) belong to the connection; one made inside a
// transaction goes with its rollback, so it is made again after every rollback.
//
// Threads: one thread at a time, as the stores that share it.

#include <cstdint>
#include <memory>
#include <string>

#include "kvodbcli/storage/postgres/PgSql.h"

namespace kvodb {

class PgSession {
public:
    // Connects with a libpq connection string; a failure throws KvodbError.
    explicit PgSession(const std::string& conninfo);
    PgSession(const PgSession&) = delete;
    PgSession& operator=(const PgSession&) = delete;
    ~PgSession();

    [[nodiscard]] PgConn& Conn() { return conn_; }
    [[nodiscard]] const std::string& ConnInfo() const { return conninfo_; }
    // A prefix for the names of one store's prepared statements, unique on the connection.
    [[nodiscard]] std::string NewStatementPrefix();

    // Joins the transaction for one participant, beginning it when none is open; lockSql
    // (the participant's lock, may be empty) runs in it. A failure leaves the transaction as
    // it was (none, when this would have begun it).
    void Join(const std::string& lockSql);
    // Leaves the transaction: see above. With commit, throws kWriteError when the commit
    // fails or another participant rolled the transaction back (this participant's writes
    // are gone then too). Without commit never throws.
    void Leave(bool commit);
    void LeaveRolledBack() noexcept;
    [[nodiscard]] bool InTransaction() const { return conn_.InTransaction(); }
    [[nodiscard]] int Participants() const { return participants_; }
    // Counts the transactions ended (committed or rolled back) on the connection; what was
    // read inside one transaction is known to be current while this stays the same.
    [[nodiscard]] uint64_t Generation() const { return generation_; }
    // Notes the end of a transaction a store ran by itself (outside any participant's).
    void Ended() { ++generation_; }

    // How long a statement waits for a lock before it fails with kTimeout; at least 1 ms.
    void SetBusyTimeout(int busyMs);
    // Commits flushed to the device (on) or the server's own setting (off).
    void SetSyncedCommits(bool on);
    // After a transaction ended by a rollback (or a commit that failed): the settings made
    // inside it again.
    void SettingsAfterRollback() noexcept;

private:
    void ApplySettings();
    void RollbackNow() noexcept;

    std::string conninfo_;
    PgConn conn_;
    int participants_ = 0;
    bool aborted_ = false; // a participant rolled the transaction back; others still in it
    uint64_t generation_ = 0;
    uint64_t prefixes_ = 0;
    int busyMs_ = 1;
    bool synced_ = false;
    bool settingsInTransaction_ = false;
    bool settingsApplied_ = false;
};

} // namespace kvodb
