#pragma once

// Comma-separated text for one table: a header line naming data fields, then one line per
// record. Fields holding a comma, a quote, a line break or leading or trailing blanks are
// quoted, quotes doubled. A one-character field holding an unprintable byte reads 0xHH.

#include <cstddef>
#include <cstdint>
#include <istream>
#include <ostream>
#include <string>

#include "kvodbcli/storage/RecordStore.h"
#include "kvodbcli/storage/sqlite/KvDatabase.h"

namespace kvodb {

// The longest record a load accepts, in bytes of CSV text (its line, or lines when a quoted
// field holds line breaks); the longest valid record is far shorter.
inline constexpr std::size_t kMaxCsvRecordBytes = 1u << 20;

// Every record of the table in identifier order, with all its data fields. Returns the
// number of records written.
int64_t DumpCsv(RecordStore& db, int table, std::ostream& out);

// Adds the records of the text to the table in one transaction: all of them or, on any
// error, none. The header names the fields given (each once; others stay zero). replace
// empties the table first, inside the same transaction. Records are read one at a time; one
// longer than kMaxCsvRecordBytes, or a NUL byte in the header line, is refused at once.
// Errors throw KvodbError with a text "<source>:<line>: ..."; control bytes of the input
// show as \xHH. Returns the number of records added.
int64_t LoadCsv(RecordStore& db, int table, std::istream& in, const std::string& source, bool replace);

} // namespace kvodb
