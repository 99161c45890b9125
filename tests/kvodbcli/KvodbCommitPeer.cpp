// A second process for the commit tests: logs in to a server with the databases DEMO (20)
// and SECOND (21), and in one transaction adds the customer 900 to DEMO, the item 900 to
// SECOND and, when asked, a blob; then commits, and stops at the point named, for the test
// to kill it there.
//
//   kvodbcli_commit_peer <server> <user> <password> <stop> <blob: 0 or 1>
//   stop: mark     when the first database gets the transaction's mark (before the journal)
//         commit1  before the first database's commit
//         commit2  after the first database's commit, before the second's
// Writes "blob <id>" when it made one, then "stopped" at the stop, and waits there until it
// is killed or its input ends (exit status 3). Exit status 1 on a failed call.

#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>

#include "kvodbcli/core/KvEngine.h"
#include "kvodbcli/storage/sqlite/KvDatabase.h"
#include "support/EntryRecords.h"

using namespace kvotest::cli;

namespace {

std::string g_stop;
int g_commits = 0;

[[noreturn]] void Stop()
{
    std::cout << "stopped" << std::endl;
    std::string line;
    std::getline(std::cin, line);
    _exit(3);
}

class StoppingStore : public kvodb::RecordStoreWrapper {
public:
    explicit StoppingStore(std::unique_ptr<kvodb::RecordStore> target)
        : RecordStoreWrapper(*target)
        , owned_(std::move(target))
    {
    }
    void AddCommitMark(const std::string& mark) override
    {
        if (g_stop == "mark")
            Stop();
        RecordStoreWrapper::AddCommitMark(mark);
    }
    void Commit() override
    {
        ++g_commits;
        if ((g_stop == "commit1" && g_commits == 1) || (g_stop == "commit2" && g_commits == 2))
            Stop();
        RecordStoreWrapper::Commit();
    }

private:
    std::unique_ptr<kvodb::RecordStore> owned_;
};

int Check(int32_t rc, const char* what)
{
    if (rc != 0)
        std::fprintf(stderr, "%s: %d\n", what, rc);
    return rc;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 6)
        return 2;
    g_stop = argv[4];
    const bool blob = std::string(argv[5]) == "1";
    kvodb::Engine::Instance().SetStoreOpener([](const std::string& path, int busyMs) {
        return std::make_unique<StoppingStore>(kvodb::Database::Open(path, busyMs));
    });
    int32_t h = 0;
    KvConnParams p = kvotest::LogInParams(argv[1], argv[2], argv[3], "DEMO", 10);
    if (Check(_CreateDbHandler_4(&h), "CreateDbHandler") || Check(_InitUserEx_8(h, &p), "InitUserEx")
        || Check(_OpenDbExA_16(h, 20, "DEMO", 0), "OpenDbExA DEMO")
        || Check(_OpenDbExA_16(h, 21, "SECOND", 0), "OpenDbExA SECOND"))
        return 1;
    DbStruct demo = Describe(h, 20);
    DbStruct second = Describe(h, 21);
    Rec customer(demo, "customer");
    customer.Set("custid", 900).SetText("name", "Crash");
    Rec item(second, "item");
    item.Set("id", 900).SetText("name", "crash");
    void* c = customer.Data();
    void* i = item.Data();
    if (Check(_BeginTransaction_16(h, "crash", 0, 0), "BeginTransaction")
        || Check(_NewRec_20(h, 20, customer.RecType(), customer.Size(), &c), "NewRec DEMO")
        || Check(_NewRec_20(h, 21, item.RecType(), item.Size(), &i), "NewRec SECOND"))
        return 1;
    if (blob) {
        const std::string bytes = "bytes of the crash";
        int32_t id = 0;
        if (Check(_NewBlob_16(h, &id, bytes.data() + bytes.size(), bytes.data()), "NewBlob"))
            return 1;
        std::cout << "blob " << id << std::endl;
    }
    if (Check(_EndTransaction_8(h, 1), "EndTransaction"))
        return 1;
    _FreeDbHandler_4(h);
    return 0;
}
