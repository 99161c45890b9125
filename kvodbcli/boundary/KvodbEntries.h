#pragma once

// The one list of the entries libkvodbcli.so exports: X(name, bytes) for the entry
// "_name@bytes", exported as "_name_bytes" with the signature KvoCliStl/KvoDbCliApi.h gives.
//
// The list drives everything that must agree on it:
//   - the linker's version script (kvodbcli/CMakeLists.txt reads the X(...) lines of this
//     file and writes kvodbcli.map: these names global, everything else local);
//   - the boundary's entry table (boundary/KvodbCli.cpp takes every listed entry's address,
//     so a listed entry that is not defined there does not link);
//   - the export test (tests/kvodbcli/KvodbExports_test.cpp), which loads the built library
//     and checks that exactly these symbols are exported.
//
// To add an entry: define it in boundary/KvodbCli.cpp (checks and conversion only, the work
// in core/), then add its line here, one entry a line, in the form below.

#define KVODB_ENTRIES(X)                                                                                     \
    X(FreePtr, 4)                                                                                            \
    X(CreateDbHandler, 4)                                                                                    \
    X(FreeDbHandler, 4)                                                                                      \
    X(InitUserEx, 8)                                                                                         \
    X(SetCode, 12)                                                                                           \
    X(Connect, 8)                                                                                            \
    X(GetServiceNames, 16)                                                                                   \
    X(ArchiveDb, 4)                                                                                          \
    X(RestoreArchive, 8)                                                                                     \
    X(CreateDatabase, 16)                                                                                    \
    X(DropDatabase, 8)                                                                                       \
    X(Reindex, 8)                                                                                            \
    X(Reindex, 4)                                                                                            \
    X(RestoreTimestamps, 16)                                                                                 \
    X(GetV3FileInfo, 24)                                                                                     \
    X(GetAllBinaryDescriptor, 16)                                                                            \
    X(GetDbDescription, 16)                                                                                  \
    X(OpenDbExA, 16)                                                                                         \
    X(OpenDbEx, 12)                                                                                          \
    X(CloseDb, 8)                                                                                            \
    X(FirstRec, 20)                                                                                          \
    X(PrevRec, 20)                                                                                           \
    X(NextRec, 20)                                                                                           \
    X(LastRec, 20)                                                                                           \
    X(ReadCurrentRec, 20)                                                                                    \
    X(DefineKey, 16)                                                                                         \
    X(FindRec, 20)                                                                                           \
    X(FindRecNext, 20)                                                                                       \
    X(FindRecPrev, 20)                                                                                       \
    X(NewRec, 20)                                                                                            \
    X(ModRec, 20)                                                                                            \
    X(DelRec, 20)                                                                                            \
    X(TruncateFile, 12)                                                                                      \
    X(GetCount, 16)                                                                                          \
    X(FindList, 28)                                                                                          \
    X(FindGreater, 28)                                                                                       \
    X(FindLess, 28)                                                                                          \
    X(FindListOr, 28)                                                                                        \
    X(FindBetween, 32)                                                                                       \
    X(GetAllRec, 20)                                                                                         \
    X(BeginTransaction, 16)                                                                                  \
    X(EndTransaction, 8)                                                                                     \
    X(LockRecord, 16)                                                                                        \
    X(UnlockRecord, 16)                                                                                      \
    X(WhoMadeLock, 20)                                                                                       \
    X(GetRecLocks, 12)                                                                                       \
    X(LockRecords, 12)                                                                                       \
    X(GetNextId, 12)                                                                                         \
    X(GetServerParam, 12)                                                                                    \
    X(SetServerParam, 12)                                                                                    \
    X(OpenExtPackage, 8)                                                                                     \
    X(CloseExtPackage, 8)                                                                                    \
    X(CallExtFnc, 24)                                                                                        \
    X(CursorCreate, 20)                                                                                      \
    X(CursorDrop, 8)                                                                                         \
    X(CursorOperation, 20)                                                                                   \
    X(BookmarkCreate, 16)                                                                                    \
    X(BookmarkDrop, 8)                                                                                       \
    X(BookmarkOperation, 12)                                                                                 \
    X(FindBlob, 16)                                                                                          \
    X(NewBlob, 16)                                                                                           \
    X(DelBlob, 8)                                                                                            \
    X(CreateBlobStream, 12)                                                                                  \
    X(WriteBlobStream, 16)                                                                                   \
    X(ReadBlobStream, 16)                                                                                    \
    X(CloseBlobStream, 12)                                                                                   \
    X(DestroyBlobStream, 8)
