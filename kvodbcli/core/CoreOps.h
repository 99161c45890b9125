#pragma once

// Shared by the core's operation files only: the checks and conversions every operation
// makes on a handler, its open databases and the records it hands out.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "kvodbcli/core/KvEngine.h"
#include "kvodbcli/schema/KvRecord.h"

namespace kvodb::ops {

inline constexpr int32_t kRecTypeBase = 10000;
inline constexpr int32_t kFieldsPerRecord = 1000;

// A copy of the bytes in a block from malloc (at least one byte), for the caller's FreePtr.
[[nodiscard]] void* CopyOut(const void* data, std::size_t n);
[[noreturn]] void Fail(int32_t code, const std::string& what);
// Leaves the handler without server, log-in and databases; an open transaction is rolled back.
void Reset(Handler& h);
[[nodiscard]] const std::string& ScramblerKeyOf(Handler& h);
// "dbuser" rows as a client reads them (see core/Engine.cpp).
void ShowPasswords(Handler& h, const OpenDatabase& od, int t, uint8_t* data, std::size_t bytes);
[[nodiscard]] void* RecordsOut(Handler& h, const OpenDatabase& od, int t, const uint8_t* data, std::size_t bytes);
// The open database dbid of a logged-in handler, joined to the handler's transaction.
[[nodiscard]] OpenDatabase& OpenOf(Handler& h, int32_t dbid);
// The table index of a record type; kBadTable for none.
[[nodiscard]] int TableOf(const OpenDatabase& od, int32_t recType);
void CheckSize(const OpenDatabase& od, int t, int32_t size);
// The key position of a field number of record type t; -1 stays -1; kBadKey for a non-key.
[[nodiscard]] int KeyOf(const OpenDatabase& od, int t, int32_t fieldNo);
// Hands a block of records out (kNotFound when it is empty).
[[nodiscard]] int32_t HandOut(
    Handler& h, const OpenDatabase& od, int t, const RecordBlock& block, int32_t* bytes, void** result);
[[nodiscard]] int CompareKeys(const std::vector<KeyValue>& a, const std::vector<KeyValue>& b);

} // namespace kvodb::ops
