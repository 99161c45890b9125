#pragma once

// The server the engine benchmarks walk: one database BENCH of 100,000 records of the
// table "rec" in a temporary folder, a user to log in with, and the records' contents.

#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "KvoCliStl/KvConnParams.h"
#include "kvodbcli/catalogue/KvServer.h"

namespace kvobench {

inline constexpr int kRecords = 100000;
inline constexpr int32_t kDbid = 40;
inline constexpr const char* kDatabase = "BENCH";

inline constexpr const char* kSchema = R"(
database BENCH 40
table rec
  field id    l    unique
  field name  c 24 key
  field value F
  field qty   l
)";

// Makes the server at `location` (a new folder, or "pg:SERVICE" naming an empty
// PostgreSQL database) with the database BENCH, empty, and the user "bench" (password
// "pw"); gives the location.
inline std::string MakeServerAt(const std::string& location)
{
    kvodb::Server::Init(location, kvodb::CatalogueGeneration::Current);
    auto s = kvodb::Server::Open(location, 5000);
    (void)s->AddUser("bench", "pw", true, "12345678", kvodb::HashStrength::Test);
    (void)s->CreateDatabase(kSchema, "bench", 0);
    return location;
}

// A new temporary folder `dir` (the caller removes it) holding the server "srv" with the
// database BENCH, empty, and the user "bench" (password "pw"); gives the server's folder.
inline std::string MakeServer(const char* prefix, std::string& dir)
{
    std::string tmpl = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    if (mkdtemp(tmpl.data()) == nullptr) {
        std::fprintf(stderr, "%s: no temporary folder\n", prefix);
        std::abort();
    }
    dir = tmpl;
    return MakeServerAt(dir + "/srv");
}

// The parameter record that logs "bench" in to the server in `folder`.
inline KvConnParams LogInParams(const std::string& folder)
{
    KvConnParams p;
    std::memset(&p, 0, sizeof p);
    p.size = KvConnParams::kSize;
    p.version = KvConnParams::kVersion;
    KvSetFieldText(p.user, "BENCH");
    KvSetFieldText(p.password, "PW");
    KvSetFieldText(p.server, folder);
    p.timeout = 10;
    return p;
}

// The image of record i: id i, a name in another order than the ids, value i / 2, qty
// i % 97. `at(field)` gives the field's offset in the image.
template <class At> void FillRecord(std::vector<uint8_t>& img, int i, At at)
{
    std::fill(img.begin(), img.end(), uint8_t { 0 });
    const int32_t id = i;
    const double value = i * 0.5;
    const int32_t qty = i % 97;
    char name[24];
    std::snprintf(name, sizeof name, "name%07d", (i * 7919) % kRecords);
    std::memcpy(img.data() + at("id"), &id, 4);
    std::memcpy(img.data() + at("name"), name, std::strlen(name));
    std::memcpy(img.data() + at("value"), &value, 8);
    std::memcpy(img.data() + at("qty"), &qty, 4);
}

} // namespace kvobench
