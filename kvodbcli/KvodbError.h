#pragma once

// Failures inside the engine. Each carries the server status code the client library
// answers with (10000..10073) and an English text for the administration tool.

#include <cstdint>
#include <string>

#include "KvoUtils/KvoUtils.h"

namespace kvodb {

// Server status codes the engine answers with.
enum Status : int32_t {
    kOk = 0,
    kNotFound = 10002, // no such record, or no further record
    kUnknownDatabase = 10003,
    kDatabaseClosed = 10004, // the database is not open for this handler
    kDuplicateKey = 10005,
    kWriteError = 10006,
    kReadError = 10011,
    kBadTable = 10012,
    kBadKey = 10013,
    kUnknownUser = 10014, // also the handle value that stands for no handler
    kBadHandler = 10015,
    kNoMemory = 10016,
    kBadDatabaseId = 10017,
    kAlreadyClosed = 10019,
    kAlreadyOpen = 10020,
    kNoKey = 10021,
    kTransactionActive = 10023,
    kTransactionFailed = 10001,
    kBadRecordSize = 10036,
    kUnknownService = 10039,
    kBadPointer = 10050,
    kTimeout = 10054,
    kServerError = 10057,
    kNoFolder = 10058,
    kMissingParameter = 10059,
    kNotInitialised = 10060,
    kDamaged = 10065,
    kNoRight = 10066,
    kUserDisabled = 10067,
    kWrongPassword = 10068,
    kStructureDamaged = 10070,
    kServerLocked = 10042, // the server is in use by another handler
};

class KvodbError : public KvoExceptBase {
public:
    KvodbError(int32_t code, const std::string& text, const KvoExceptPos& pos);
    KvodbError(const KvodbError&) = default;
    ~KvodbError() override;
};

} // namespace kvodb
