#include "kvodbcli/storage/postgres/PgSession.h"

#include <algorithm>
#include <new>

#include "kvodbcli/KvodbError.h"

namespace kvodb {

PgSession::PgSession(const std::string& conninfo)
    : conninfo_(conninfo)
{
    conn_.Connect(conninfo);
}

PgSession::~PgSession() = default;

std::string PgSession::NewStatementPrefix()
{
    return "s" + std::to_string(++prefixes_) + "_";
}

void PgSession::Join(const std::string& lockSql)
{
    const bool begins = !conn_.InTransaction();
    try {
        if (begins)
            conn_.Exec(lockSql.empty() ? "BEGIN" : "BEGIN; " + lockSql, PgWork::Write);
        else if (!lockSql.empty())
            conn_.Exec(lockSql, PgWork::Write);
    } catch (...) {
        // A lock not had within the busy time aborts the transaction: one begun here is
        // ended; one of other participants is rolled back with them (their commits fail).
        if (conn_.InTransaction()) {
            if (!begins)
                aborted_ = participants_ > 0;
            RollbackNow();
        }
        throw;
    }
    if (begins)
        aborted_ = false;
    ++participants_;
}

void PgSession::Leave(bool commit)
{
    if (!commit) {
        LeaveRolledBack();
        return;
    }
    participants_ = std::max(participants_ - 1, 0);
    if (aborted_ || !conn_.InTransaction()) {
        if (participants_ == 0)
            aborted_ = false;
        throw KvodbError(kWriteError, "the transaction was rolled back", KVO_POS);
    }
    if (participants_ > 0)
        return; // the last to leave commits for all
    PgParams none;
    std::string tag;
    try {
        tag = conn_.Query("COMMIT", none, PgWork::Write).Tag();
    } catch (...) {
        ++generation_;
        SettingsAfterRollback();
        throw;
    }
    ++generation_;
    // A transaction that an error aborted ends with ROLLBACK, without an error.
    if (tag != "COMMIT") {
        SettingsAfterRollback();
        throw KvodbError(kWriteError, "the PostgreSQL server rolled the transaction back", KVO_POS);
    }
    settingsInTransaction_ = false;
}

void PgSession::LeaveRolledBack() noexcept
{
    participants_ = std::max(participants_ - 1, 0);
    if (conn_.InTransaction()) {
        RollbackNow();
        aborted_ = participants_ > 0;
    } else if (participants_ == 0) {
        aborted_ = false;
    }
}

void PgSession::RollbackNow() noexcept
{
    try {
        conn_.Exec("ROLLBACK", PgWork::Write);
    } catch (const KvodbError&) {
        // A lost connection ends its transaction as well.
    } catch (const std::bad_alloc&) {
        // Only the error's text could not be made.
    }
    ++generation_;
    SettingsAfterRollback();
}

void PgSession::SetBusyTimeout(int busyMs)
{
    const int ms = std::max(busyMs, 1); // 0 would mean no limit to PostgreSQL
    if (settingsApplied_ && ms == busyMs_)
        return;
    busyMs_ = ms;
    ApplySettings();
}

void PgSession::SetSyncedCommits(bool on)
{
    if (settingsApplied_ && on == synced_)
        return;
    synced_ = on;
    ApplySettings();
}

void PgSession::ApplySettings()
{
    // PostgreSQL has no level between a commit flushed to the device and one that a crash
    // of the server may lose; without the synced mode the server's own setting holds.
    conn_.Exec("SET lock_timeout = " + std::to_string(busyMs_) + "; "
            + (synced_ ? "SET synchronous_commit = on" : "RESET synchronous_commit"),
        PgWork::Write);
    settingsApplied_ = true;
    settingsInTransaction_ = settingsInTransaction_ || conn_.InTransaction();
}

void PgSession::SettingsAfterRollback() noexcept
{
    if (!settingsInTransaction_ || conn_.InTransaction() || !conn_.IsOpen())
        return;
    settingsInTransaction_ = false;
    try {
        ApplySettings();
    } catch (const KvodbError&) {
        // The connection is gone; every later call reports it.
    } catch (const std::bad_alloc&) {
        // As above.
    }
}

} // namespace kvodb
