/*
 * The entry points of the database client library (libkvodbcli.so), as C prototypes.
 *
 * The class library never links the client library: it loads it at run time and looks
 * each entry up by its exported name (FunctionLoader.h). The client library includes
 * this header to define the entries, so it stays plain C.
 *
 * Names. An entry is known by its decorated name "_Name@N", where N counts the bytes of
 * its arguments at 32 bits each (pointers, handles, codes and one-byte flags all count
 * 4). Symbol names here cannot hold "@", so the entry is exported as "_Name_N"
 * (_FreePtr_4, _Reindex_8, _Reindex_4). These are reserved identifiers in C and C++;
 * the names are the exported interface, so they are kept.
 *
 * Conventions shared by every entry:
 * - The result is 0 on success, otherwise a status code (10002: no such or no further
 *   record; 10000..10073 and 2000..2045 are the codes callers report).
 * - Entries acting on a connection take the handler handle first; record calls then take
 *   the database id and the record type number (10000 + table index).
 * - Handles, ids, codes, counts and lengths are int32_t; lengths count bytes.
 * - "block out" arguments (void** / char**) receive a block that the library allocates;
 *   the caller copies what it needs and releases the block with _FreePtr_4. A block out
 *   that is left NULL holds nothing to release.
 * - "record copy" arguments (void** to a buffer the caller owns) point to a copy of the
 *   caller's record buffer of the given size; the library reads search values from it
 *   and may write a record into it. The caller keeps and frees that buffer.
 * - Texts are zero-terminated UTF-8.
 *
 * Entries that no caller of the class library uses yet have prototypes chosen to fit
 * their byte counts; they are marked "(unused)" and their argument meanings are this
 * library's own choice.
 */
#ifndef KVOCLISTL_KVODBCLIAPI_H
#define KVOCLISTL_KVODBCLIAPI_H

#include <stdint.h>

#if defined(__GNUC__)
#define KVODBCLI_API __attribute__((visibility("default")))
#else
#define KVODBCLI_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Sizes of the fixed records that cross the interface. */
#define KVODBCLI_PARAMS_SIZE 251 /* connection parameter record given to InitUserEx */
#define KVODBCLI_HOLDER_SIZE 32 /* lock holder name buffer of WhoMadeLock */
#define KVODBCLI_FILE_ENTRY_SIZE 60 /* dictionary file entry given to GetV3FileInfo */
#define KVODBCLI_LOCK_ENTRY_SIZE 28 /* one entry of the GetRecLocks block */
#define KVODBCLI_LOCK_REQUEST_SIZE 9 /* one entry of a LockRecords request */
#define KVODBCLI_NO_HANDLER 10014 /* handle value standing for no handler */

/* ---- Memory */

/* Releases a block the library handed out; NULL is ignored. Result 0. */
KVODBCLI_API int32_t _FreePtr_4(void* block);

/* ---- Handlers, log-in, server administration */

/* Creates a handler and stores its handle in *handle. */
KVODBCLI_API int32_t _CreateDbHandler_4(int32_t* handle);
/* Releases the handler. */
KVODBCLI_API int32_t _FreeDbHandler_4(int32_t handle);
/* Logs in with the KVODBCLI_PARAMS_SIZE-byte connection parameter record. 10014 unknown
 * user, 10067 user forbidden, 10068 wrong password. */
KVODBCLI_API int32_t _InitUserEx_8(int32_t handle, const void* params);
/* Hands the server `length` bytes of a code text. */
KVODBCLI_API int32_t _SetCode_12(int32_t handle, int32_t length, const char* code);
/* Connects a handler to `server` without a log-in. */
KVODBCLI_API int32_t _Connect_8(int32_t handle, const char* server);
KVODBCLI_API int32_t _ArchiveDb_4(int32_t handle);
KVODBCLI_API int32_t _RestoreArchive_8(int32_t handle, int32_t number);
/* Three texts passed through unchanged; their meaning is the server's. */
KVODBCLI_API int32_t _CreateDatabase_16(
    int32_t handle, const char* first, const char* second, const char* third);
KVODBCLI_API int32_t _DropDatabase_8(int32_t handle, const char* name);
KVODBCLI_API int32_t _CreateTablespace_8(int32_t handle, const char* name);
/* Rebuilds the indexes of one record type. */
KVODBCLI_API int32_t _Reindex_8(int32_t handle, int32_t recType);
/* Rebuilds the indexes of every table. */
KVODBCLI_API int32_t _Reindex_4(int32_t handle);
/* Block out: *count zero-terminated names one after another, *bytes bytes in all. */
KVODBCLI_API int32_t _GetServiceNames_16(int32_t handle, char** block, int32_t* bytes, int32_t* count);
KVODBCLI_API int32_t _RestoreTimestamps_16(
    int32_t handle, const char* service, const char* user, const char* password);
/* State of the file described by the KVODBCLI_FILE_ENTRY_SIZE-byte dictionary entry, and
 * two further values of the server's. */
KVODBCLI_API int32_t _GetV3FileInfo_24(int32_t handle, const char* service, const void* fileEntry,
    int32_t* state, int32_t* value1, int32_t* value2);
/* Block out: int32 little-endian count, then per database a 260-byte zero-padded name, an
 * int32 little-endian image length and the description image. */
KVODBCLI_API int32_t _GetAllBinaryDescriptor_16(
    int32_t handle, const char* service, void** block, int32_t* size);
/* Block out: the description image of an open database. */
KVODBCLI_API int32_t _GetDbDescription_16(int32_t handle, int32_t dbid, void** image, int32_t* length);
/* openFlag is passed through. 10020: the database was already open for this handler. */
KVODBCLI_API int32_t _OpenDbExA_16(int32_t handle, int32_t dbid, const char* name, char openFlag);
/* (unused) Opens a database without an open flag. */
KVODBCLI_API int32_t _OpenDbEx_12(int32_t handle, int32_t dbid, const char* name);
/* (unused) Closes a database for this handler. */
KVODBCLI_API int32_t _CloseDb_8(int32_t handle, int32_t dbid);
/* (unused) Replaces the structure of a database by the description image given. */
KVODBCLI_API int32_t _Restructure_16(int32_t handle, int32_t dbid, const void* image, int32_t length);

/* ---- Server parameters, information and users */

/* Block out: a zero-terminated text. */
KVODBCLI_API int32_t _GetServerParam_12(int32_t handle, const char* name, char** value);
KVODBCLI_API int32_t _SetServerParam_12(int32_t handle, const char* name, int32_t value);
/* (unused) The library's version numbers. */
KVODBCLI_API int32_t _GetKvoVersion_12(int32_t handle, int32_t* major, int32_t* minor);
/* (unused) The server's clock, seconds since 1970-01-01 UTC. */
KVODBCLI_API int32_t _GetServerTime_8(int32_t handle, int32_t* seconds);
/* (unused) Block out: the server's status records, *length bytes. */
KVODBCLI_API int32_t _GetStatuses_12(int32_t handle, int32_t* length, void** block);
/* (unused) Block out: statistics of the kind asked for, *length bytes. */
KVODBCLI_API int32_t _RaimaStatistic_16(int32_t handle, int32_t kind, int32_t* length, void** block);
/* (unused) Ends the session of another user. */
KVODBCLI_API int32_t _KillUser_8(int32_t handle, int32_t user);
/* (unused) The number of users the server admits; needs no handler. */
KVODBCLI_API int32_t _GetMaxuser_4(int32_t* maxUsers);
/* (unused) Block out: the path of the company data file, *length bytes with its zero. */
KVODBCLI_API int32_t _GetCompanyDataFile_12(int32_t handle, char** path, int32_t* length);
/* (unused) Describes the client to the server (program name and the like). */
KVODBCLI_API int32_t _SetUserInfo_8(int32_t handle, const char* info);
/* (unused) Writes a line into the server's log. */
KVODBCLI_API int32_t _ServerLog_8(int32_t handle, const char* text);
/* (unused) Registers a notification address; its use is the library's. */
KVODBCLI_API int32_t _SetEventPtr_8(int32_t handle, void* event);
/* (unused) A value handed back with every notification. */
KVODBCLI_API int32_t _SetEventCookie_8(int32_t handle, int32_t cookie);

/* ---- SQL (unused) */

/* Runs a statement; *resultId identifies its result. */
KVODBCLI_API int32_t _SqlOperation_12(int32_t handle, const char* statement, int32_t* resultId);
/* Block out: the value of one cell of a result, *length bytes. */
KVODBCLI_API int32_t _SqlGetResult_24(
    int32_t handle, int32_t resultId, int32_t row, int32_t column, void** block, int32_t* length);
/* Block out: the text of the last result or error. */
KVODBCLI_API int32_t _SqlGetResultText_8(int32_t handle, char** text);

/* ---- Extension packages */

KVODBCLI_API int32_t _OpenExtPackage_8(int32_t handle, const char* package);
KVODBCLI_API int32_t _CloseExtPackage_8(int32_t handle, const char* package);
/* *length holds the input length on entry and the answer length on return. Block out:
 * the answer. */
KVODBCLI_API int32_t _CallExtFnc_24(int32_t handle, const char* package, const char* function,
    const void* input, void** answer, int32_t* length);

/* ---- Record navigation and editing. Block out `record`: one record image of `size` bytes. */

KVODBCLI_API int32_t _FirstRec_20(int32_t handle, int32_t dbid, int32_t recType, int32_t size, void** record);
KVODBCLI_API int32_t _PrevRec_20(int32_t handle, int32_t dbid, int32_t recType, int32_t size, void** record);
KVODBCLI_API int32_t _NextRec_20(int32_t handle, int32_t dbid, int32_t recType, int32_t size, void** record);
KVODBCLI_API int32_t _LastRec_20(int32_t handle, int32_t dbid, int32_t recType, int32_t size, void** record);
KVODBCLI_API int32_t _ReadCurrentRec_20(
    int32_t handle, int32_t dbid, int32_t recType, int32_t size, void** record);
/* Makes a key field (fieldNo, -1 for none) the current key of the record type. */
KVODBCLI_API int32_t _DefineKey_16(int32_t handle, int32_t dbid, int32_t recType, int32_t fieldNo);
/* Record copy: holds the search values; receives the found record. */
KVODBCLI_API int32_t _FindRec_20(int32_t handle, int32_t dbid, int32_t recType, int32_t size, void** record);
KVODBCLI_API int32_t _FindRecNext_20(
    int32_t handle, int32_t dbid, int32_t recType, int32_t size, void** record);
KVODBCLI_API int32_t _FindRecPrev_20(
    int32_t handle, int32_t dbid, int32_t recType, int32_t size, void** record);
/* Record copy: the record to store; receives the record as stored. */
KVODBCLI_API int32_t _NewRec_20(int32_t handle, int32_t dbid, int32_t recType, int32_t size, void** record);
KVODBCLI_API int32_t _ModRec_20(int32_t handle, int32_t dbid, int32_t recType, int32_t size, void** record);
KVODBCLI_API int32_t _DelRec_20(int32_t handle, int32_t dbid, int32_t recType, int32_t size, void** record);
/* (unused) Moves the current record `steps` records along the current key (negative:
 * backwards). */
KVODBCLI_API int32_t _StepToRelative_16(int32_t handle, int32_t dbid, int32_t recType, int32_t steps);
KVODBCLI_API int32_t _TruncateFile_12(int32_t handle, int32_t dbid, int32_t recType);

/* ---- Counting and list searches. Block out `result`: packed record images, *bytes bytes. */

KVODBCLI_API int32_t _GetCount_16(int32_t handle, int32_t dbid, int32_t recType, int32_t* count);
/* (unused) Counts the records whose field fieldNo stands in relation `condition` to the
 * `length` bytes at `value`. */
KVODBCLI_API int32_t _GetConditionedCount_32(int32_t handle, int32_t dbid, int32_t recType, int32_t fieldNo,
    int32_t condition, int32_t length, const void* value, int32_t* count);
/* *bytes: the record size on entry (search record at *search), bytes returned on return. */
KVODBCLI_API int32_t _FindList_28(int32_t handle, int32_t* bytes, void** search, void** result, int32_t dbid,
    int32_t recType, int32_t fieldNo);
/* *bytes: the byte length of the records at *search on entry, bytes returned on return. */
KVODBCLI_API int32_t _FindListOr_28(int32_t handle, int32_t* bytes, void** search, void** result,
    int32_t dbid, int32_t recType, int32_t fieldNo);
KVODBCLI_API int32_t _FindGreater_28(int32_t handle, int32_t* bytes, void** search, void** result,
    int32_t dbid, int32_t recType, int32_t fieldNo);
KVODBCLI_API int32_t _FindLess_28(int32_t handle, int32_t* bytes, void** search, void** result, int32_t dbid,
    int32_t recType, int32_t fieldNo);
/* *bytes: the record size on entry (the size of both bounds), bytes returned on return. */
KVODBCLI_API int32_t _FindBetween_32(int32_t handle, int32_t dbid, int32_t recType, const void* lower,
    const void* upper, void** result, int32_t fieldNo, int32_t* bytes);
KVODBCLI_API int32_t _GetAllRec_20(
    int32_t handle, int32_t dbid, int32_t recType, int32_t* bytes, void** result);

/* ---- Data blocks: first, second, third and kind are passed through; their meaning is
 * the server's. */

/* Block out: *bytes bytes. */
KVODBCLI_API int32_t _FindData_28(
    int32_t handle, int32_t* bytes, void** result, int32_t second, int32_t first, int32_t dbid, char kind);
KVODBCLI_API int32_t _WriteData_24(
    int32_t handle, int32_t second, int32_t* first, int32_t third, int32_t dbid, char kind);

/* ---- Locks and transactions */

/* 10005: the record is locked by another user. */
KVODBCLI_API int32_t _LockRecord_16(int32_t handle, int32_t dbid, int32_t recType, int32_t id);
KVODBCLI_API int32_t _UnlockRecord_16(int32_t handle, int32_t dbid, int32_t recType, int32_t id);
/* Writes the holder's name, zero-terminated, into the KVODBCLI_HOLDER_SIZE-byte buffer. */
KVODBCLI_API int32_t _WhoMadeLock_20(int32_t handle, int32_t dbid, int32_t recType, int32_t id, char* holder);
/* Block out: KVODBCLI_LOCK_ENTRY_SIZE bytes per lock, *bytes bytes. */
KVODBCLI_API int32_t _GetRecLocks_12(int32_t handle, int32_t* bytes, void** result);
/* `length` bytes of KVODBCLI_LOCK_REQUEST_SIZE-byte entries: int32 LE dbid, int32 LE
 * record type number, lock mode character. */
KVODBCLI_API int32_t _LockRecords_12(int32_t handle, int32_t length, const void* request);
/* reserved1 and reserved2 are 0. 10023: a transaction is already active. */
KVODBCLI_API int32_t _BeginTransaction_16(
    int32_t handle, const char* name, int32_t reserved1, int32_t reserved2);
/* (unused) Makes a record type part of the open transaction. */
KVODBCLI_API int32_t _AddToTransaction_12(int32_t handle, int32_t dbid, int32_t recType);
/* flag is passed through. */
KVODBCLI_API int32_t _EndTransaction_8(int32_t handle, char flag);
/* The next value of the named counter. */
KVODBCLI_API int32_t _GetNextId_12(int32_t handle, const char* name, int32_t* value);

/* ---- Blobs */

/* Block out: the blob's bytes, *length bytes. */
KVODBCLI_API int32_t _FindBlob_16(int32_t handle, int32_t blobId, int32_t* length, void** block);
/* Stores the bytes from begin up to end (note the order) as a new blob; *blobId receives
 * its identifier. */
KVODBCLI_API int32_t _NewBlob_16(int32_t handle, int32_t* blobId, const void* end, const void* begin);
KVODBCLI_API int32_t _DelBlob_8(int32_t handle, int32_t blobId);
/* Stream calls: stream, arg and flag are passed through. */
KVODBCLI_API int32_t _CreateBlobStream_12(int32_t handle, int32_t stream, int32_t arg);
KVODBCLI_API int32_t _WriteBlobStream_16(int32_t handle, int32_t stream, int32_t length, const void* data);
/* Block out: the next piece, *length bytes. 10073: no more data. */
KVODBCLI_API int32_t _ReadBlobStream_16(int32_t handle, int32_t stream, int32_t* length, void** block);
KVODBCLI_API int32_t _CloseBlobStream_12(int32_t handle, int32_t stream, char flag);
KVODBCLI_API int32_t _DestroyBlobStream_8(int32_t handle, int32_t stream);

/* ---- Server cursors and bookmarks */

/* fieldNo: the key of the cursor, -1 for none. */
KVODBCLI_API int32_t _CursorCreate_20(
    int32_t handle, int32_t dbid, int32_t recType, int32_t fieldNo, int32_t* cursorId);
KVODBCLI_API int32_t _CursorDrop_8(int32_t handle, int32_t cursorId);
/* Writes the record moved to into the `size`-byte buffer `record`. */
KVODBCLI_API int32_t _CursorOperation_20(
    int32_t handle, int32_t cursorId, int32_t op, int32_t size, void* record);
KVODBCLI_API int32_t _BookmarkCreate_16(int32_t handle, int32_t dbid, int32_t recType, int32_t* bookmarkId);
KVODBCLI_API int32_t _BookmarkDrop_8(int32_t handle, int32_t bookmarkId);
KVODBCLI_API int32_t _BookmarkOperation_12(int32_t handle, int32_t bookmarkId, int32_t op);

#ifdef __cplusplus
}
#endif

#endif /* KVOCLISTL_KVODBCLIAPI_H */
