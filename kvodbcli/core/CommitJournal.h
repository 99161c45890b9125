#pragma once

// A transaction over several files, all or nothing even when the process dies between the
// files' commits.
//
// Each file (a database, the blob store) commits on its own. When a handler's transaction
// has changed more than one file, its commit goes:
//   1. each changed file gets the transaction's mark (storage/RecordStore.h), inside its
//      still open transaction, and the records and blobs the transaction changed are read
//      back as it leaves them;
//   2. the commit lock kvo-commit-<mark>.lock is taken and the journal
//      kvo-commit-<mark>.log, with those records and blobs, is written to the server folder
//      and made durable (temporary file, flush, rename, flush of the folder): from here on
//      the transaction is committed;
//   3. the files commit one by one;
//   4. the journal is removed, then the lock.
// A repair (RepairCommits) finds journals whose lock nobody holds — their writer died or
// failed between 2 and 4 — and writes each part whose file lacks the mark back into that
// file, together with the mark, then removes the journal. A journal whose lock is held is
// a commit under way and is left to its writer. Marks of finished transactions are removed
// from a file by its next journaled commit.
//
// Journal layout (little-endian): "KVOCJ1\n", the mark (u32 length, bytes), the part count
// (u32), each part: kind (u8: 0 database file, 1 blob store), the file's path (u32 length,
// bytes), the entry count (u32) and its entries — a database entry: op (u8: 0 put, 1 delete,
// 2 clear the table), table (i32), identifier (i64), record (u32 length, bytes); a blob
// entry: op (u8: 0 put, 1 delete), blob identifier (i32), bytes (u64 length, bytes). Then
// the BLAKE2b-256 of everything before.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/FileSystem.h"

namespace kvodb {

struct JournalEntry {
    enum class Op : uint8_t { Put = 0, Delete = 1, Clear = 2 };
    Op op = Op::Put;
    int32_t table = 0; // database entries; a blob entry's identifier is in id
    int64_t id = 0;
    std::vector<uint8_t> data;
};

struct JournalPart {
    bool blobs = false; // the server's blob store; else the database file at path
    std::string path;
    std::vector<JournalEntry> entries;
};

struct Journal {
    std::string mark;
    std::vector<JournalPart> parts;
};

[[nodiscard]] std::string EncodeJournal(const Journal& journal);
// False when the bytes are not a whole journal.
[[nodiscard]] bool DecodeJournal(std::string_view bytes, Journal& out);

// A new mark: 32 random hexadecimal digits, never the same twice.
[[nodiscard]] std::string NewCommitMark();

// Where the journal of a mark lives in a server folder, and its lock.
[[nodiscard]] std::string JournalPath(const std::string& folder, const std::string& mark);

// A journal written and durable, its lock held until Finish or destruction.
class WrittenJournal {
public:
    // Takes the lock and writes the journal durably; throws KvodbError (kWriteError) and
    // leaves nothing behind when it cannot.
    WrittenJournal(kvoplatform::FileSystem& fs, const std::string& folder, const Journal& journal);
    WrittenJournal(const WrittenJournal&) = delete;
    WrittenJournal& operator=(const WrittenJournal&) = delete;
    // Without Finish the journal stays for a repair; the lock goes.
    ~WrittenJournal();
    // Every part is in its file: removes the journal, then the lock.
    void Finish() noexcept;

private:
    kvoplatform::FileSystem& fs_;
    std::string folder_;
    std::string mark_;
    std::unique_ptr<kvoplatform::FileLock> lock_;
};

// Writes each part of the journal whose file lacks the mark into that file (with the mark).
// A database file that no longer exists is passed over. Throws KvodbError.
void ApplyJournal(
    kvoplatform::FileSystem& fs, const Journal& journal, const std::string& folder, int busyMs);

// Completes the journals of the server folder that nobody is writing (see above). Throws
// KvodbError when one cannot be completed; it stays for the next try.
void RepairCommits(kvoplatform::FileSystem& fs, const std::string& folder, int busyMs);

// Whether the mark's journal may still be needed (it exists, or it cannot be told).
[[nodiscard]] bool JournalMayExist(kvoplatform::FileSystem& fs, const std::string& folder, const std::string& mark);

} // namespace kvodb
