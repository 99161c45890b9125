// A second process for the map's tests on a shared server: loads the client library into
// the entry table, logs in, opens SYSDB and the database through a DbDescMap, locks the
// tables in one request, says so, and holds the locks until its input ends.
//
//   kvo_map_peer <library> <server> <user> <password> <dbid> <database> <mode> <table>...
// Writes "locked" or "refused <code>" on a line of standard output, then waits for the end
// of standard input and releases its handler. Exit status 0 after "locked", 1 otherwise,
// 2 for a wrong command line.

#include <cstdio>
#include <iostream>
#include <string>

#include "KvoCliStl/DbDescMap.h"
#include "KvoCliStl/KvConnParams.h"

int main(int argc, char** argv)
{
    if (argc < 9)
        return 2;
    FunctionLoader& f = GetFunctionLoader();
    if (!f.Load(argv[1])) {
        std::fprintf(stderr, "cannot load %s\n", argv[1]);
        return 1;
    }
    int32_t h = KVODBCLI_NO_HANDLER;
    int status = 0;
    try {
        KvConnParams p {};
        p.size = KvConnParams::kSize;
        p.version = KvConnParams::kVersion;
        KvSetFieldText(p.server, argv[2]);
        KvSetFieldText(p.user, argv[3]);
        KvSetFieldText(p.password, argv[4]);
        p.timeout = 10;
        if (KVO_PF(CreateDbHandler)(&h) != 0 || KVO_PF(InitUserEx)(h, &p) != 0) {
            std::fprintf(stderr, "log-in failed\n");
            return 1;
        }
        DbDescMap map;
        map.SetHandle(h);
        map.OpenDb(DbDescMap::kSysdb, DbDescMap::kSysdbId);
        map.OpenDb(argv[6], std::stoi(argv[5]));
        DbDescMap::LockList pairs;
        for (int i = 8; i < argc; ++i)
            pairs.emplace_back(argv[i], argv[7]);
        try {
            map.LockRecords(pairs);
            std::cout << "locked" << std::endl;
        } catch (const KvoExceptBase& e) {
            std::cout << "refused " << e.GetCode() << std::endl;
            status = 1;
        }
    } catch (const KvoExceptBase& e) {
        std::fprintf(stderr, "%d %s\n", e.GetCode(), e.what());
        std::cout << "failed" << std::endl;
        return 1;
    }
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    (void)KVO_PF(FreeDbHandler)(h);
    return status;
}
