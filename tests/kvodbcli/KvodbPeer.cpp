// A second process for the tests of libkvodbcli.so: logs in to a server and inserts items,
// writes one item, or holds a write transaction until told to let go.
//
//   kvodbcli_peer insert <server> <first id> <count>
//   kvodbcli_peer write <server> insert|delete|rekey <id> <new id>   (see WriteItem)
//   kvodbcli_peer hold <server>
// (hold: writes "held" to standard output once the transaction holds its write, and ends
// the transaction when a line or the end comes on standard input)
// Exit status 0 on success, 1 on a failed call (its code on standard error).

#include <cstdio>
#include <iostream>
#include <string>

#include "support/EntryRecords.h"

using namespace kvotest::cli;

namespace {

int Check(int32_t rc, const char* what)
{
    if (rc != 0)
        std::fprintf(stderr, "%s: %d\n", what, rc);
    return rc;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 3)
        return 2;
    std::string mode = argv[1];
    if (argc != (mode == "insert" ? 5 : mode == "write" ? 6 : 3))
        return 2;
    int32_t h = 0;
    KvConnParams p = kvotest::LogInParams(argv[2], "ANNA", "PW", kTestDatabase, 10);
    if (Check(_CreateDbHandler_4(&h), "CreateDbHandler") || Check(_InitUserEx_8(h, &p), "InitUserEx")
        || Check(_OpenDbExA_16(h, kTestDbid, "TESTDB", 0), "OpenDbExA"))
        return 1;
    DbStruct dict = Describe(h, kTestDbid);
    Rec r(dict, "item");
    void* data = r.Data();
    if (mode == "insert") {
        int first = std::stoi(argv[3]);
        int count = std::stoi(argv[4]);
        for (int i = first; i < first + count; ++i) {
            r.Set("id", i).SetText("name", "peer");
            if (Check(_NewRec_20(h, kTestDbid, kItem, r.Size(), &data), "NewRec"))
                return 1;
        }
    } else if (mode == "write") {
        if (Check(WriteItem(h, dict, argv[3], std::stoll(argv[4]), std::stoll(argv[5])), "WriteItem"))
            return 1;
    } else if (mode == "hold") {
        r.Set("id", 999999).SetText("name", "held");
        if (Check(_BeginTransaction_16(h, "hold", 0, 0), "BeginTransaction")
            || Check(_NewRec_20(h, kTestDbid, kItem, r.Size(), &data), "NewRec"))
            return 1;
        std::cout << "held" << std::endl;
        std::string line;
        std::getline(std::cin, line);
        if (Check(_EndTransaction_8(h, 0), "EndTransaction"))
            return 1;
    } else
        return 2;
    _FreeDbHandler_4(h);
    return 0;
}
