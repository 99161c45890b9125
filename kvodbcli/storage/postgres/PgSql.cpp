/*
 * Wraps libpq so that statements go out with binary parameters and come back as results that free
 * themselves. Values are packed into one byte buffer, and pointers into it are made only when a
 * statement is sent. Answers from the single-statement calls pass through one check, which takes
 * ownership of the libpq result and either hands it on or throws with a status code derived from
 * the SQLSTATE. The pipelined call reads its answers itself and gives that check only the first
 * failure, once the connection is back in normal mode.
 */
#include "kvodbcli/storage/postgres/PgSql.h"

#include <unistd.h>

#include <libpq-fe.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <utility>

#include "kvodbcli/KvodbError.h"

namespace kvodb {

namespace {

// Takes the lowest byte first and shifts it upwards, so on a little-endian host 1 becomes
// 0x0100000000000000, which lies in memory as seven zero bytes and then 01. The swap is its own
// inverse, so PgResult::Int uses it for reading too.
uint64_t ToBigEndian(uint64_t v)
{
    if constexpr (std::endian::native == std::endian::little) {
        uint64_t out = 0;
        for (int i = 0; i < 8; ++i) {
            out = (out << 8) | (v & 0xff);
            v >>= 8;
        }
        return out;
    }
    return v;
}

// The result's own message is preferred; the connection's serves when there is no result or its
// text is empty. Trailing newlines are cut so that the text can end an exception message.
std::string Message(PGconn* c, const PGresult* r)
{
    const char* text = r ? PQresultErrorMessage(r) : nullptr;
    if (!text || !*text)
        text = c ? PQerrorMessage(c) : "no connection";
    std::string out = text;
    while (!out.empty() && (out.back() == '\n' || out.back() == ' '))
        out.pop_back();
    return out;
}

} // namespace

// An empty sqlstate matches none of the cases and falls through to the choice by work.
int32_t PgStatus(std::string_view sqlstate, PgWork work)
{
    if (sqlstate == "23505")
        return kDuplicateKey;
    if (sqlstate == "55P03" || sqlstate == "57014" || sqlstate == "40P01")
        return kTimeout;
    // A table or column of the database's schema missing: its structure is damaged.
    if (sqlstate == "42P01" || sqlstate == "42703")
        return kStructureDamaged;
    return work == PgWork::Read ? kReadError : kWriteError;
}

// ---- PgParams

void PgParams::Clear()
{
    buffer_.clear();
    offsets_.clear();
    lengths_.clear();
    nulls_.clear();
}

// The offset is taken before the append: an Int followed by the text "ab" gives offsets 0 and 8,
// lengths 8 and 2. An empty value differs from NULL only by its flag, since both have length 0.
void PgParams::Add(const void* data, std::size_t size, bool null)
{
    offsets_.push_back(buffer_.size());
    lengths_.push_back(static_cast<int>(size));
    nulls_.push_back(null ? 1 : 0);
    if (size != 0)
        buffer_.append(static_cast<const char*>(data), size);
}

PgParams& PgParams::Int(int64_t value)
{
    uint64_t be = ToBigEndian(static_cast<uint64_t>(value));
    Add(&be, sizeof be, false);
    return *this;
}

PgParams& PgParams::Real(double value)
{
    if (std::isnan(value))
        return Null();
    uint64_t be = ToBigEndian(std::bit_cast<uint64_t>(value));
    Add(&be, sizeof be, false);
    return *this;
}

PgParams& PgParams::Bytes(const void* data, std::size_t size)
{
    Add(data, size, false);
    return *this;
}

PgParams& PgParams::Text(std::string_view text)
{
    Add(text.data(), text.size(), false);
    return *this;
}

PgParams& PgParams::Null()
{
    Add(nullptr, 0, true);
    return *this;
}

// ---- PgResult

PgResult::PgResult(PgResult&& other) noexcept
    : r_(std::exchange(other.r_, nullptr))
{
}

PgResult& PgResult::operator=(PgResult&& other) noexcept
{
    // Without this test a self-move would free the result and then keep the dangling pointer.
    if (this != &other) {
        PQclear(r_);
        r_ = std::exchange(other.r_, nullptr);
    }
    return *this;
}

PgResult::~PgResult()
{
    PQclear(r_);
}

int PgResult::Rows() const
{
    return r_ ? PQntuples(r_) : 0;
}

int PgResult::Columns() const
{
    return r_ ? PQnfields(r_) : 0;
}

bool PgResult::IsNull(int row, int column) const
{
    return PQgetisnull(r_, row, column) != 0;
}

int64_t PgResult::Int(int row, int column) const
{
    // Only a field of exactly 8 bytes is read; any other width, and NULL with its length of 0,
    // gives 0. Statements therefore cast smaller integers to int8, and a caller that must tell
    // NULL from 0 asks IsNull first.
    uint64_t be = 0;
    if (PQgetlength(r_, row, column) == static_cast<int>(sizeof be))
        std::memcpy(&be, PQgetvalue(r_, row, column), sizeof be);
    return static_cast<int64_t>(ToBigEndian(be));
}

const uint8_t* PgResult::Data(int row, int column) const
{
    // Points into the result, so it is valid only while this object still holds it.
    return reinterpret_cast<const uint8_t*>(PQgetvalue(r_, row, column));
}

std::size_t PgResult::Size(int row, int column) const
{
    return static_cast<std::size_t>(PQgetlength(r_, row, column));
}

std::string PgResult::Text(int row, int column) const
{
    return std::string(PQgetvalue(r_, row, column), Size(row, column));
}

std::string PgResult::Tag() const
{
    return r_ ? PQcmdStatus(r_) : "";
}

pg_result* PgResult::Release()
{
    return std::exchange(r_, nullptr);
}

int64_t PgResult::Changed() const
{
    // libpq gives an empty string for commands that have no row count, which becomes 0 here.
    const char* n = r_ ? PQcmdTuples(r_) : "";
    return *n ? std::strtoll(n, nullptr, 10) : 0;
}

// ---- PgConn

PgConn::~PgConn()
{
    Close();
}

void PgConn::Close()
{
    if (c_)
        PQfinish(c_);
    c_ = nullptr;
}

void PgConn::Connect(const std::string& conninfo)
{
    // The old connection goes first and c_ is set only at the very end, so a failed connect leaves
    // the object closed.
    Close();
    // The server lists the connection under the engine's name and this process's id (unless
    // the connection string names it otherwise), so that an administrator can tell the
    // sessions of a client process apart.
    const std::string application = "kvodb " + std::to_string(getpid());
    const char* const keywords[] = { "dbname", "fallback_application_name", nullptr };
    const char* const values[] = { conninfo.c_str(), application.c_str(), nullptr };
    // The final 1 lets libpq expand the dbname value as a whole connection string.
    PGconn* c = PQconnectdbParams(keywords, values, 1);
    if (!c)
        throw KvodbError(kReadError, "cannot connect to the PostgreSQL server: out of memory", KVO_POS);
    // A failed connect still returns an object; it holds the reason, so the message is copied
    // before PQfinish frees it.
    if (PQstatus(c) != CONNECTION_OK) {
        std::string why = Message(c, nullptr);
        PQfinish(c);
        throw KvodbError(kReadError, "cannot connect to the PostgreSQL server: " + why, KVO_POS);
    }
    // Notices (a drop that cascades, ...) are not the caller's business.
    PQsetNoticeProcessor(
        c, [](void*, const char*) {}, nullptr);
    c_ = c;
}

PgResult PgConn::Check(PGresult* r, PgWork work, const std::string& what)
{
    // Owns the result from here on, so it is freed on the throw below as well, after the message
    // has been copied out of it. A null r counts as a fatal error without a SQLSTATE.
    PgResult result(r);
    ExecStatusType st = r ? PQresultStatus(r) : PGRES_FATAL_ERROR;
    if (st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK)
        return result;
    const char* state = r ? PQresultErrorField(r, PG_DIAG_SQLSTATE) : nullptr;
    int32_t code = PgStatus(state ? state : "", work);
    throw KvodbError(code, what + ": " + Message(c_, r), KVO_POS);
}

void PgConn::Exec(const std::string& sql, PgWork work)
{
    if (!c_)
        throw KvodbError(work == PgWork::Read ? kReadError : kWriteError, "not connected", KVO_POS);
    (void)Check(PQexec(c_, sql.c_str()), work, "PostgreSQL");
}

void PgParams::Seal()
{
    // The pointers hold until the next Add or Clear, so every send seals again. This also lets one
    // PgParams be sent twice, or be extended between two sends.
    values_.resize(offsets_.size());
    formats_.assign(offsets_.size(), 1);
    for (std::size_t i = 0; i < offsets_.size(); ++i)
        values_[i] = nulls_[i] ? nullptr : buffer_.data() + offsets_[i];
}

PgResult PgConn::Query(const std::string& sql, PgParams& params, PgWork work)
{
    if (!c_)
        throw KvodbError(work == PgWork::Read ? kReadError : kWriteError, "not connected", KVO_POS);
    params.Seal();
    return Check(PQexecParams(c_, sql.c_str(), params.Count(), nullptr, params.values_.data(),
                     params.lengths_.data(), params.formats_.data(), 1),
        work, "PostgreSQL");
}

void PgConn::Prepare(const std::string& name, const std::string& sql, PgWork work)
{
    if (!c_)
        throw KvodbError(work == PgWork::Read ? kReadError : kWriteError, "not connected", KVO_POS);
    (void)Check(PQprepare(c_, name.c_str(), sql.c_str(), 0, nullptr), work, "PostgreSQL prepare");
}

PgResult PgConn::RunPrepared(const std::string& name, PgParams& params, PgWork work)
{
    if (!c_)
        throw KvodbError(work == PgWork::Read ? kReadError : kWriteError, "not connected", KVO_POS);
    params.Seal();
    return Check(PQexecPrepared(c_, name.c_str(), params.Count(), params.values_.data(),
                     params.lengths_.data(), params.formats_.data(), 1),
        work, "PostgreSQL");
}

PgResult PgConn::RunPreparedBetween(const std::vector<std::string>& before, const std::string& name,
    PgParams& params, const std::vector<std::string>& after, PgWork work, std::string* lastTag)
{
    if (!c_)
        throw KvodbError(work == PgWork::Read ? kReadError : kWriteError, "not connected", KVO_POS);
    params.Seal();
    if (PQenterPipelineMode(c_) != 1)
        throw KvodbError(
            work == PgWork::Read ? kReadError : kWriteError, "PostgreSQL: " + Message(c_, nullptr), KVO_POS);
    bool sent = true;
    // The first failed send stops all later ones, and the connection is then treated as lost.
    for (const std::string& sql : before)
        sent = sent && PQsendQueryParams(c_, sql.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 1) == 1;
    sent = sent
        && PQsendQueryPrepared(c_, name.c_str(), params.Count(), params.values_.data(),
               params.lengths_.data(), params.formats_.data(), 1)
            == 1;
    for (const std::string& sql : after)
        sent = sent && PQsendQueryParams(c_, sql.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 1) == 1;
    // The only sync, placed last: after an error the server skips everything up to it, so no
    // statement of after runs once an earlier one has failed.
    sent = sent && PQpipelineSync(c_) == 1;

    // One result (and the null that ends it) per statement sent, then the sync's.
    const std::size_t count = before.size() + 1 + after.size();
    PgResult mine;
    PgResult failed;
    bool hasFailure = false;
    bool lost = !sent;
    std::string tag;
    // Answers come in the order of sending. With before = { "BEGIN" } and an empty after, count is
    // 2 and the prepared statement's answer is the one at i = 1.
    for (std::size_t i = 0; i < count && !lost; ++i) {
        PGresult* r = PQgetResult(c_);
        if (!r) {
            lost = true;
            break;
        }
        PgResult result(r);
        // Reads up to the null that closes this statement's answers; otherwise the next turn would
        // take that null for a lost connection.
        while (PGresult* extra = PQgetResult(c_))
            PQclear(extra);
        const ExecStatusType st = PQresultStatus(r);
        // Skipped statements answer with a status of their own that fits neither branch, so the
        // original error is the one kept.
        if (st == PGRES_FATAL_ERROR && !hasFailure) {
            failed = std::move(result);
            hasFailure = true;
        } else if (st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK) {
            // Read before the move below, which empties result.
            tag = result.Tag();
            if (i == before.size())
                mine = std::move(result);
        }
    }
    if (!lost) {
        PGresult* sync = PQgetResult(c_);
        lost = !sync || PQresultStatus(sync) != PGRES_PIPELINE_SYNC;
        PQclear(sync);
    }
    // Pipeline mode can be left only when all answers have been read, hence the drain above.
    if (lost || PQexitPipelineMode(c_) != 1) {
        // The connection is beyond use; closing it ends its transaction on the server.
        std::string why = Message(c_, nullptr);
        PQfinish(c_);
        c_ = nullptr;
        throw KvodbError(work == PgWork::Read ? kReadError : kWriteError, "PostgreSQL: " + why, KVO_POS);
    }
    // Thrown only after pipeline mode has ended, so the caller can still send a ROLLBACK on this
    // connection. Release gives up ownership because Check takes it; otherwise the result would be
    // freed twice.
    if (hasFailure)
        (void)Check(failed.Release(), work, "PostgreSQL");
    if (lastTag)
        *lastTag = tag;
    return mine;
}

bool PgConn::InTransaction() const
{
    if (!c_)
        return false;
    PGTransactionStatusType st = PQtransactionStatus(c_);
    // A block in error counts as open because it still needs a ROLLBACK. A broken connection
    // reports an unknown status and gives false.
    return st == PQTRANS_INTRANS || st == PQTRANS_INERROR || st == PQTRANS_ACTIVE;
}

} // namespace kvodb
