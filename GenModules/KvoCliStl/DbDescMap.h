#pragma once

// The map of the databases one connection has opened: database name (folded upper case) to
// descriptor, plus the connection-wide server calls that belong to no single table
// (transactions, server parameters, multi-table locks) and the resolution of dotted names
// (database.table, table.field, database.table.field) to numbers.
//
// Dictionaries: every descriptor holds its dictionary by shared ownership (DbDesc.h). The
// map keeps the dictionary of every name it ever loaded in `dicts` (reset, never removed,
// when the database is loaded again); a reload parses into a new dictionary aside and
// installs it only once the descriptor was built, so a failed reload leaves the database as
// it was loaded. Copies of the map, and descriptors copied out of it, share dictionaries:
// nothing dangles when a map or a descriptor dies.
//
// The system database "SYSDB" is the catalogue source of every other database: its
// descriptor must be loaded before another database's description (2000 otherwise).
//
// Client-library calls pass `handle` first. An entry the library lacks throws DbDescError
// 10038 with the entry's name ("pfOpenDbExA") before anything was asked of the library;
// blocks it hands out are released on every path. Every error is a DbDescError placed in
// GenModules/KvoCliStl/DbDescMap.

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "KvoCliStl/DbDesc.h"
#include "KvoCliStl/DbStruct.h"

// One entry of a LockRecords request: 9 bytes on the wire, database number and record type
// number as 32-bit little-endian signed integers, then the lock mode character.
struct DbLockRequest {
    static constexpr std::size_t kSize = 9;

    int32_t dbid = 0;
    int32_t recType = 0;
    char mode = 0;

    // Writes the kSize bytes at `out`.
    void WriteTo(uint8_t* out) const;
};

class DbDescMap {
public:
    static constexpr int32_t kNoHandler = 10014;
    static constexpr int32_t kSysdbId = 19;
    static constexpr const char* kSysdb = "SYSDB";

    // (qualified table name, lock mode text) of LockRecords.
    using LockList = std::vector<std::pair<std::string, std::string>>;

    // Empty, handle 10014.
    DbDescMap();
    // Copies the descriptors and the handle; the dictionaries are shared.
    DbDescMap(const DbDescMap& other);
    // Replaces descriptors, dictionaries and handle by copies of `other`'s; self-assignment
    // changes nothing.
    DbDescMap& operator=(const DbDescMap& other);
    ~DbDescMap();

    void SetHandle(int32_t handle) { handle_ = handle; }
    [[nodiscard]] int32_t GetHandle() const { return handle_; }

    // ---- opening and loading

    // Opens one database for the handler and loads its descriptor. A database the handler
    // has open already (its description can be had) is reloaded without opening it again.
    // Otherwise pfOpenDbExA(handle, dbid, name as given, openFlag): 0 and 10020 ("already
    // open") load the description; another code returns false with noThrow, else throws
    // (code, name). The description's own errors (10070 for a damaged image, 2000 without
    // SYSDB loaded) are thrown in either case.
    bool OpenDb(const std::string& name, int32_t dbid, char openFlag = 0, bool noThrow = false);
    // Opens a database by name: SYSDB (number 19) first when it is not loaded (false when it
    // cannot be opened), then the number SYSDB's "tablespace" lists for the name (the given
    // `dbid` when it lists none), then OpenDb with the name as given.
    bool Open(const std::string& name, int32_t dbid, char openFlag = 0, bool noThrow = false);
    // Opens every database SYSDB's "tablespace" lists (SYSDB first, as Open). The list is
    // read whole before anything is opened; a database that fails to open or load is
    // skipped, a library without the open entries throws 10038. False when SYSDB cannot be
    // opened or lists nothing.
    bool OpenAll();
    // Fetches the description image of an open database (pfGetDbDescription) and loads it
    // (LoadDesc). False, nothing thrown, when the library gives no description. The image
    // goes back through pfFreePtr on every path; a null image with a length, or a negative
    // length, throws 10070.
    bool LoadDescription(int32_t dbid, const std::string& name);
    // Builds a descriptor from the image (DbDesc::Init with the handle; for a database
    // other than SYSDB a copy of the SYSDB descriptor is the catalogue source, 2000 (SYSDB)
    // when it is not loaded), reads its version, and enters it under the folded name in
    // place of any earlier one. The new dictionary goes into `dicts` only once the
    // descriptor was built: a damaged image (10070) leaves the map as it was. Returns
    // AddDesc's result.
    bool LoadDesc(const void* image, int32_t length, const std::string& name, int32_t dbid);

    // ---- the descriptors

    // Enters a copy under the descriptor's (folded) name after Remove of that name; true.
    // The descriptor may be one of this map's own (AddDesc(GetDesc(name))).
    bool AddDesc(const DbDesc& desc);
    // Erases the entry; false when there is none. The dictionary stays in `dicts`.
    bool Remove(const std::string& name);
    [[nodiscard]] bool HasDesc(const std::string& name) const;
    // 2000 (folded name) when absent. The reference stays valid until the entry is removed,
    // replaced or the map cleared.
    DbDesc& GetDesc(const std::string& name);
    const DbDesc& GetDesc(const std::string& name) const;
    // Copies the descriptor into `out` and returns it; 2000 (folded name) when absent.
    DbDesc& GetDesc(const std::string& name, DbDesc& out) const;
    // The index-th descriptor in ascending byte order of the names; 2000 (no argument)
    // for an index below 0 or not below Count().
    DbDesc& GetDescAt(int32_t index);
    DbDesc& GetDescAt(DbDesc& out, int32_t index) const;
    [[nodiscard]] int32_t Count() const { return static_cast<int32_t>(descs_.size()); }
    // Empties the descriptors (the dictionaries stay).
    void Clear() { descs_.clear(); }
    // The dictionary last loaded under the name; null when it was never loaded.
    [[nodiscard]] std::shared_ptr<const DbStruct> GetDictionary(const std::string& name) const;

    // ---- transactions

    // pfBeginTransaction(handle, name, 0, 0) and pfEndTransaction(handle, flag): the code.
    [[nodiscard]] int32_t BeginTransactionCode(const std::string& name);
    [[nodiscard]] int32_t EndTransactionCode(char flag);
    // True on 0; false on 10023 (a transaction is active) unless throwIfActive; any other
    // code is thrown without arguments.
    bool BeginTransaction(const std::string& name, bool throwIfActive = true);
    // A non-zero code is thrown without arguments.
    void EndTransaction(char flag);

    // ---- server parameters

    // pfGetServerParam(handle, name): the text, "" for a null answer; a non-zero code is
    // thrown without arguments. "volumeid" (exactly so) without pfGetServerParam is read
    // through the extension package "ZkProcess", function "xd16": the first 4 answer bytes
    // as an unsigned little-endian number in decimal; fewer than 4 bytes throw 10057.
    void GetServerParam(const std::string& name, std::string& text);
    // pfSetServerParam(handle, name, value); a non-zero code is thrown (code, name).
    void SetServerParam(const std::string& name, int32_t value);

    // ---- locks

    // Locks the tables in one request of DbLockRequest::kSize bytes per pair, in order: the
    // table resolved as ResolveTable does (its errors thrown before anything is sent), the
    // mode the first character of the text (0 for an empty text). pfLockRecords(handle,
    // length, request); a non-zero code is thrown without arguments. An empty list sends a
    // request of length 0.
    void LockRecords(const LockList& pairs);

    // ---- names

    // "table" or "database.table" to (dbid, record type number). One piece: the table in
    // every loaded database: 2002 (piece) when in none, 2042 (piece) when in more than one.
    // Two pieces: 2000 ("DB.TABLE") for a database not loaded, 2002 ("DB.TABLE") for a
    // table it lacks. Another count of pieces: 2019 (name as given).
    void ResolveTable(const std::string& name, int32_t& dbid, int32_t& table) const;
    // "table", "database.table", "table.field" or "database.table.field" to (dbid, record
    // type, field number); -1 for each part not found, nothing thrown. Two pieces are a
    // database and a table when the first is a loaded database, else a table and a field.
    // One piece found in several databases gives the last in name order.
    void ResolveName(const std::string& name, int32_t& dbid, int32_t& table, int32_t& field) const;
    // Splits a dotted name into its parts (folded upper case); parts a form does not give
    // keep what the caller passed. One piece: table = the name as given. Two pieces:
    // database and table when the first is a loaded database, else table and field. Three:
    // database, table, field.
    void SplitName(const std::string& name, std::string& database, std::string& table, std::string& field) const;

    // ---- table options, on every table of every descriptor (DbDesc's options)

    void AddOption(int32_t option);
    void RemoveOption(int32_t option);
    void AddOptions(const std::set<int32_t>& options);
    void RemoveOptions(const std::set<int32_t>& options);
    void SetOptions(const std::set<int32_t>& options);

private:
    // The pieces of a dotted name, folded; empty pieces dropped.
    static std::vector<std::string> SplitParts(const std::string& name);
    // Looks the (folded) table up in every descriptor in name order until a second hit:
    // `count` hits (0, 1 or 2), `dbid` of the last, its record type number or -1.
    int32_t FindTableInAll(const std::string& table, int& count, int32_t& dbid) const;

    // The database's version from the catalogue's "tablespace" (the SYSDB descriptor, or
    // `desc` itself for SYSDB): any KvoExceptBase met goes to the process-wide reporter
    // (kvoutils::ReportError) and the version stays (-1, -1, -1, -1).
    void ReadVersion(DbDesc& desc, DbDesc* catalogue, const std::string& name);

    // The catalogue number of `name` (folded) from SYSDB's "tablespace": true and `dbid`
    // set when a record of that name is listed.
    bool LookupDbid(const std::string& name, int32_t& dbid);
    // Every (folded name, number) pair SYSDB's "tablespace" lists, in its order; false when
    // it lists none.
    bool ListTablespaces(std::vector<std::pair<std::string, int32_t>>& out);
    // The version record of `name` (folded, searched by the key "name" of "tablespace"):
    // true and the four numbers when found.
    bool FindVersion(DbDesc& source, const std::string& name, int32_t (&version)[4]);

    std::map<std::string, DbDesc> descs_;
    std::map<std::string, std::shared_ptr<const DbStruct>> dicts_;
    int32_t handle_ = kNoHandler;
};
