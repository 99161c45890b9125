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

[[noreturn]] void Fail(int32_t code, const std::string& what);
// Leaves the handler without server, log-in and databases; an open transaction is rolled back.
void Reset(Handler& h);
[[nodiscard]] const std::string& ScramblerKeyOf(Handler& h);
// "dbuser" rows as a client reads them (see core/Engine.cpp).
void ShowPasswords(Handler& h, const OpenDatabase& od, int t, uint8_t* data, std::size_t bytes);
// Appends a record of table t to out as the client sees it.
void AppendShown(
    Handler& h, const OpenDatabase& od, int t, const std::vector<uint8_t>& data, RecordBlock& out);
// The open database dbid of a logged-in handler, joined to the handler's transaction.
[[nodiscard]] OpenDatabase& OpenOf(Handler& h, int32_t dbid);
// The table index of a record type; kBadTable for none.
[[nodiscard]] int TableOf(const OpenDatabase& od, int32_t recType);
void CheckSize(const OpenDatabase& od, int t, int32_t size);
// The key position of a field number of record type t; -1 stays -1; kBadKey for a non-key.
[[nodiscard]] int KeyOf(const OpenDatabase& od, int t, int32_t fieldNo);
[[nodiscard]] int CompareKeys(const std::vector<KeyValue>& a, const std::vector<KeyValue>& b);

} // namespace kvodb::ops
