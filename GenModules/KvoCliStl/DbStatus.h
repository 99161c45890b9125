#pragma once

// The server status codes (10000..10073) that the class library acts on by name: results of
// the client library's entries that it tells apart, and codes it raises itself as
// DbDescError.

#include <cstdint>

namespace kvodesc {

inline constexpr int32_t kNotFound = 10002; // no such or no further record
inline constexpr int32_t kDatabaseNotOpen = 10004;
inline constexpr int32_t kLockedByOther = 10005;
inline constexpr int32_t kReadError = 10011;
inline constexpr int32_t kUnknownUser = 10014; // also the handle value that stands for no handler
inline constexpr int32_t kNoMemory = 10016;
inline constexpr int32_t kTransactionActive = 10023;
inline constexpr int32_t kNoUniqueKey = 10028;
inline constexpr int32_t kBadRecordSize = 10036;
inline constexpr int32_t kEntryMissing = 10038; // the client library lacks an entry
inline constexpr int32_t kUnknownConnection = 10039; // the connection's settings cannot be read
inline constexpr int32_t kBadPointer = 10050;
inline constexpr int32_t kUserDisabled = 10067;
inline constexpr int32_t kWrongPassword = 10068;
inline constexpr int32_t kDamaged = 10070;
inline constexpr int32_t kNoMoreData = 10073;

} // namespace kvodesc
