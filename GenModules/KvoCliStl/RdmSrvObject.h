#pragma once

// Server objects: small handles to something the server keeps for one table.
//
// RdmSrvObject pairs a descriptor with a shared, reference-counted record of the server's
// identifier. Create asks the server for the object (ServerCreate); every copy made after
// a successful Create shares the record, and the Release of the last holder drops the
// server object (ServerDrop) and frees the record. An object whose Create failed holds
// nothing on the server: copies of it are idle, and releasing it frees its record without
// a call. Self-assignment changes nothing.
//
// RdmBookmark keeps a server bookmark of a table. RdmCursor keeps a table and a key and
// moves the table's record along that key; it holds nothing on the server.
//
// Destructors never throw: a drop that fails is swallowed, the record is freed all the
// same. Errors are DbDescError placed in GenModules/KvoCliStl/RdmSrvObject.

#include <cstdint>
#include <string>

class DbDesc;

class RdmSrvObject {
public:
    RdmSrvObject() = default;
    // Shares the other's server object (when it holds one) and takes its descriptor.
    RdmSrvObject(const RdmSrvObject& other);
    RdmSrvObject& operator=(const RdmSrvObject& other);

    // Stores the descriptor, releases what the object held and asks the server for a new
    // object. 0: created, the object holds it alone. Another code: the object is idle,
    // GetId gives what ServerCreate left in the identifier (-1 when it wrote nothing).
    int32_t Create(DbDesc* desc);
    // Lets go of the server object: the last holder drops it and returns the drop's code;
    // every other case returns 0. The record is freed even when the drop throws.
    int32_t Release();
    // The server identifier; -1 without a record.
    int32_t GetId() const;
    // The descriptor; 2011 when there is none.
    DbDesc* GetDesc() const;
    // Whether the object holds a server object (a successful Create, shared or not).
    bool IsHeld() const { return shared_ != nullptr && shared_->count > 0; }
    // Holders of the shared server object; 0 when idle.
    uint32_t HolderCount() const { return shared_ ? shared_->count : 0; }
    // Points this object at another descriptor of the same handler (an owner that copies
    // the descriptor together with its tables); the server object stays shared.
    void Rebind(DbDesc* desc) { desc_ = desc; }

    virtual int32_t ServerCreate(int32_t& id) = 0;
    virtual int32_t ServerDrop(int32_t id) = 0;

protected:
    // Not virtual, and never deletes through the base: the derived destructors release,
    // since the base cannot reach their ServerDrop any more. Frees a record still held
    // without calling the server.
    ~RdmSrvObject();

private:
    struct Shared {
        int32_t id = -1;
        uint32_t count = 0; // holders; 0 after a failed Create
    };
    void Share(const RdmSrvObject& other);
    // Releases and swallows every error; for destructors.
    void ReleaseQuietly() noexcept;
    friend class RdmBookmark;
    friend class RdmCursor;

    DbDesc* desc_ = nullptr;
    Shared* shared_ = nullptr;
};

class RdmBookmark final : public RdmSrvObject {
public:
    RdmBookmark() = default;
    RdmBookmark(const RdmBookmark& other) = default;
    RdmBookmark& operator=(const RdmBookmark& other);
    ~RdmBookmark();

    // Stores the table, then asks the server for a bookmark of the table's current record.
    int32_t Create(DbDesc* desc, const std::string& table);
    int32_t ServerCreate(int32_t& id) override;
    int32_t ServerDrop(int32_t id) override;
    // The server's bookmark operation (0 go to the bookmark, 1 move it to the current
    // record) and its code; 2034 without a server bookmark, nothing sent.
    int32_t Operation(int32_t code);
    const std::string& GetTable() const { return table_; }

private:
    std::string table_;
};

class RdmCursor final : public RdmSrvObject {
public:
    RdmCursor() = default;
    RdmCursor(const RdmCursor& other) = default;
    RdmCursor& operator=(const RdmCursor& other);
    ~RdmCursor();

    // Stores the table and the key; always 0, nothing is sent.
    int32_t Create(DbDesc* desc, const std::string& table, const std::string& key);
    int32_t ServerCreate(int32_t& id) override;
    int32_t ServerDrop(int32_t id) override;
    // One step of record navigation along the cursor's key (0 first, 1 previous, 2 next,
    // 3 last, 4 re-read): 0 when a record was read, 10002 when none. The table's current
    // key comes back on every way out, errors included (a failure to restore it does not
    // hide the first error). Other failures of the navigation are thrown.
    int32_t Operation(int32_t direction);
    const std::string& GetKey() const { return key_; }
    const std::string& GetTable() const { return table_; }

private:
    std::string key_;
    std::string table_;
};
