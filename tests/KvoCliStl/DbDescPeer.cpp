// A second process for the descriptor's tests on a shared server: loads the client library
// into the entry table, logs in, opens a database and, through a descriptor, deletes the
// record of a table found by its unique key, deferring the deletion of one blob field so
// that it goes with the record.
//
//   kvo_desc_peer <library> <server> <user> <password> <dbid> <database> <table> <key> <value> <blob field>
// Exit status 0 when the record and its blob went, 1 on a failure (on standard error),
// 2 for a wrong command line.

#include <cstdio>
#include <string>

#include "KvoCliStl/DbDesc.h"
#include "KvoCliStl/KvBlock.h"
#include "KvoCliStl/KvConnParams.h"

int main(int argc, char** argv)
{
    if (argc != 11)
        return 2;
    const std::string table = argv[7];
    const std::string key = argv[8];
    const std::string blobField = argv[10];
    const int32_t dbid = std::stoi(argv[5]);
    FunctionLoader& f = GetFunctionLoader();
    if (!f.Load(argv[1])) {
        std::fprintf(stderr, "cannot load %s\n", argv[1]);
        return 1;
    }
    int32_t h = KVODBCLI_NO_HANDLER;
    try {
        KvConnParams p {};
        p.size = KvConnParams::kSize;
        p.version = KvConnParams::kVersion;
        KvSetFieldText(p.server, argv[2]);
        KvSetFieldText(p.user, argv[3]);
        KvSetFieldText(p.password, argv[4]);
        p.timeout = 10;
        if (KVO_PF(CreateDbHandler)(&h) != 0 || KVO_PF(InitUserEx)(h, &p) != 0
            || KVO_PF(OpenDbExA)(h, dbid, argv[6], 0) != 0) {
            std::fprintf(stderr, "log-in or open failed\n");
            return 1;
        }
        KvBlock image(KVO_POS);
        int32_t length = 0;
        if (KVO_PF(GetDbDescription)(h, dbid, image.Out(), &length) != 0) {
            std::fprintf(stderr, "no description image\n");
            return 1;
        }
        DbDesc d;
        d.Init(image.Get(), static_cast<std::size_t>(length), argv[6], dbid);
        d.SetHandler(h);
        d.SetFieldText(argv[9], table, key);
        if (!d.FindRec(table, key, true)) {
            std::fprintf(stderr, "no record with %s %s\n", key.c_str(), argv[9]);
            return 1;
        }
        d.AddOption(table, kOptDeferBlobWrites);
        if (!d.DeleteBlobField(table, blobField) || !d.DelRec(table, true)) {
            std::fprintf(stderr, "the deletion failed\n");
            return 1;
        }
    } catch (const KvoExceptBase& e) {
        std::fprintf(stderr, "%d %s\n", e.GetCode(), e.what());
        return 1;
    }
    (void)KVO_PF(FreeDbHandler)(h);
    return 0;
}
