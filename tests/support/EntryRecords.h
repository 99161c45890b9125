#pragma once

// For tests that call libkvodbcli.so's entries directly (not through the entry table): a
// small test database to create on a TempServer, and records laid out by the dictionary
// that the library's own description image gives.
//
//   kvotest::TempServer server(kvotest::TempServer::Contents::Bare);
//   server.AddUser("anna", "pw");
//   server.CreateDatabase(kvotest::cli::kTestSchema);
//   ... log in (kvotest::LogInParams), _OpenDbExA_16(h, kTestDbid, kTestDatabase, 0) ...
//   DbStruct dict = kvotest::cli::Describe(h, kTestDbid);
//   kvotest::cli::Rec r(dict, "item");
//   r.Set("id", 1).SetText("name", "a");

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "KvoCliStl/DbStruct.h"
#include "KvoCliStl/KvConnParams.h"
#include "KvoCliStl/KvoDbCliApi.h"
#include "support/TempServer.h"

namespace kvotest::cli {

// TESTDB (30): "item" with a key of every kind and a compound key, and "tag".
inline constexpr const char* kTestSchema = R"(
database TESTDB 30
table item
  field id     l    unique
  field name   c 12 key
  field grp    s    key
  field big    l    unsigned key
  field price  F    key
  field note   c 20
  key grp_name grp name
table tag
  field itemid l    key
  field label  c 8
)";
inline constexpr const char* kTestDatabase = "TESTDB";
inline constexpr int32_t kTestDbid = 30;
inline constexpr int32_t kItem = 10000;
inline constexpr int32_t kTag = 10001;

// The description image of an open database, parsed.
inline DbStruct Describe(int32_t handle, int32_t dbid)
{
    void* image = nullptr;
    int32_t length = 0;
    DbStruct d;
    if (_GetDbDescription_16(handle, dbid, &image, &length) != 0)
        return d;
    d.Load(image, static_cast<std::size_t>(length), "", dbid);
    _FreePtr_4(image);
    return d;
}

// One record of a table, its fields placed where the dictionary says.
class Rec {
public:
    Rec(const DbStruct& d, const std::string& table)
        : dict_(&d)
        , table_(table)
        , recType_(d.FindTable(table))
    {
        DbRecordEntry r = d.GetRecordEntry(recType_);
        dataOffset_ = r.dataOffset;
        data_.assign(static_cast<std::size_t>(r.length - r.dataOffset), 0);
    }
    Rec(const DbStruct& d, const std::string& table, const void* image)
        : Rec(d, table)
    {
        std::memcpy(data_.data(), image, data_.size());
    }

    int32_t RecType() const { return recType_; }
    int32_t Size() const { return static_cast<int32_t>(data_.size()); }
    void* Data() { return data_.data(); }
    const std::vector<uint8_t>& Bytes() const { return data_; }
    int32_t FieldNo(const std::string& field) const { return dict_->FindField(table_, field); }

    Rec& Set(const std::string& field, int64_t v)
    {
        DbFieldEntry f = Entry(field);
        uint8_t* p = At(f);
        if (f.type == 's') {
            auto s = static_cast<uint16_t>(v);
            std::memcpy(p, &s, 2);
        } else if (f.type == 'F') {
            auto d = static_cast<double>(v);
            std::memcpy(p, &d, 8);
        } else if (f.type == 'c') {
            p[0] = static_cast<uint8_t>(v);
        } else {
            auto u = static_cast<uint32_t>(v);
            std::memcpy(p, &u, 4);
        }
        return *this;
    }
    Rec& SetReal(const std::string& field, double v)
    {
        std::memcpy(At(Entry(field)), &v, 8);
        return *this;
    }
    Rec& SetText(const std::string& field, const std::string& v)
    {
        DbFieldEntry f = Entry(field);
        std::memset(At(f), 0, static_cast<std::size_t>(f.length));
        std::memcpy(At(f), v.data(), std::min<std::size_t>(v.size(), static_cast<std::size_t>(f.length - 1)));
        return *this;
    }
    int64_t Int(const std::string& field) const
    {
        DbFieldEntry f = Entry(field);
        const uint8_t* p = At(f);
        if (f.type == 'c')
            return p[0];
        if (f.type == 's') {
            int16_t s;
            std::memcpy(&s, p, 2);
            return s;
        }
        uint32_t u;
        std::memcpy(&u, p, 4);
        return f.IsUnsigned() ? static_cast<int64_t>(u) : static_cast<int32_t>(u);
    }
    double Real(const std::string& field) const
    {
        double d;
        std::memcpy(&d, At(Entry(field)), 8);
        return d;
    }
    std::string Text(const std::string& field) const
    {
        DbFieldEntry f = Entry(field);
        const char* p = reinterpret_cast<const char*>(At(f));
        return std::string(p, strnlen(p, static_cast<std::size_t>(f.length)));
    }

private:
    DbFieldEntry Entry(const std::string& field) const { return dict_->GetFieldEntry(table_, field); }
    uint8_t* At(const DbFieldEntry& f) { return data_.data() + (f.offset - dataOffset_); }
    const uint8_t* At(const DbFieldEntry& f) const { return data_.data() + (f.offset - dataOffset_); }

    const DbStruct* dict_;
    std::string table_;
    int32_t recType_;
    int32_t dataOffset_ = 0;
    std::vector<uint8_t> data_;
};

// One write to "item" through a handler that has TESTDB open, by item id: "insert" adds
// an item (name "w"), "delete" removes one, "rekey" gives one the id newId. Leaves the
// handler's key on the identifiers. Returns the first failing status, else 0.
inline int32_t WriteItem(int32_t handle, const DbStruct& dict, const std::string& kind, int64_t id, int64_t newId)
{
    Rec r(dict, "item");
    void* data = r.Data();
    r.Set("id", id).SetText("name", "w");
    if (kind == "insert") {
        int32_t rc = _DefineKey_16(handle, kTestDbid, kItem, -1);
        return rc != 0 ? rc : _NewRec_20(handle, kTestDbid, kItem, r.Size(), &data);
    }
    int32_t rc = _DefineKey_16(handle, kTestDbid, kItem, r.FieldNo("id"));
    if (rc == 0)
        rc = _FindRec_20(handle, kTestDbid, kItem, r.Size(), &data);
    if (rc == 0)
        rc = _DefineKey_16(handle, kTestDbid, kItem, -1);
    if (rc != 0)
        return rc;
    if (kind == "delete")
        return _DelRec_20(handle, kTestDbid, kItem, r.Size(), &data);
    r.Set("id", newId);
    return _ModRec_20(handle, kTestDbid, kItem, r.Size(), &data);
}

} // namespace kvotest::cli
