// list-records: logs in through a stored connection, opens a database and prints chosen
// fields of every record of one table.
//
//   list-records CONNECTION DATABASE NUMBER TABLE [FIELD...]
//
// The connection is read by name from the settings store ($KVO_REGISTRY, else
// /etc/kvo/hklm.reg); its default user logs in with the password typed at the terminal
// (or the first line of standard input when that is not a terminal). Without fields, all
// fields of the table are printed. One line a record, the values separated by tabs.

#include <termios.h>
#include <unistd.h>

#include <cstdint>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "KvoCliStl/DbDesc.h"
#include "KvoCliStl/FunctionLoader.h"
#include "KvoCliStl/KvBlock.h"
#include "KvoCliStl/KvConn.h"
#include "KvoCliStl/KvoProcess.h"
#include "KvoCliStl/RdmFld.h"

namespace {

// Reads one line without echoing it when standard input is a terminal.
std::string ReadPassword(const std::string& user)
{
    termios saved {};
    const bool terminal = isatty(STDIN_FILENO) && tcgetattr(STDIN_FILENO, &saved) == 0;
    if (terminal) {
        std::cerr << "Password of " << user << ": " << std::flush;
        termios quiet = saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    }
    std::string password;
    std::getline(std::cin, password);
    if (terminal) {
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
        std::cerr << '\n';
    }
    return password;
}

// A handler of the client library, released at the end.
class Handler {
public:
    Handler() { Check(KVO_PF(CreateDbHandler)(&handle_), "cannot create a handler"); }
    ~Handler()
    {
        if (GetFunctionLoader().pfFreeDbHandler)
            GetFunctionLoader().pfFreeDbHandler(handle_);
    }
    Handler(const Handler&) = delete;
    Handler& operator=(const Handler&) = delete;
    int32_t Get() const { return handle_; }

    static void Check(int32_t rc, const std::string& what)
    {
        if (rc != 0)
            throw std::runtime_error(what + " (code " + std::to_string(rc) + ")");
    }

private:
    int32_t handle_ = KVODBCLI_NO_HANDLER;
};

} // namespace

int main(int argc, char** argv)
{
    if (argc < 5) {
        std::cerr << "usage: list-records CONNECTION DATABASE NUMBER TABLE [FIELD...]\n";
        return 2;
    }
    const std::string connection = argv[1];
    const std::string database = argv[2];
    const std::string table = argv[4];
    std::vector<std::string> fields(argv + 5, argv + argc);

    KvoProcess process; // loads libkvodbcli.so into the entry table
    try {
        const int32_t dbid = std::stoi(argv[3]);
        // The stored connection: server, database, user; the password is never stored.
        KvConn conn;
        KvConnParams params;
        if (!conn.ReadParams(connection, params)) {
            std::cerr << "list-records: no connection named " << connection << '\n';
            return 1;
        }
        const std::string user = params.user;
        std::string password = ReadPassword(user);
        KvSetFieldText(params.password, password);
        password.assign(password.size(), '\0');

        Handler handler;
        Handler::Check(KVO_PF(InitUserEx)(handler.Get(), &params), "log-in of " + user + " refused");
        KvSetFieldText(params.password, "");
        Handler::Check(KVO_PF(OpenDbExA)(handler.Get(), dbid, database.c_str(), 0), "cannot open " + database);

        // The descriptor of the open database, built from the server's description image.
        DbDesc desc;
        {
            KvBlock image(KVO_POS);
            int32_t length = 0;
            Handler::Check(KVO_PF(GetDbDescription)(handler.Get(), dbid, image.Out(), &length),
                "no description of " + database);
            desc.Init(image.Bytes(), static_cast<std::size_t>(length), database, dbid);
        }
        desc.SetHandler(handler.Get());

        if (fields.empty()) {
            StrVector names;
            desc.GetFieldNames(table, names);
            for (std::size_t i = 0; i < names.size(); ++i)
                fields.push_back(names[i]);
        }
        std::vector<RdmFld> bound;
        for (const std::string& f : fields)
            bound.emplace_back(desc, table, f); // reads the table's current record

        for (bool found = desc.Move(DbDesc::kFirst, table); found; found = desc.Move(DbDesc::kNext, table)) {
            for (std::size_t i = 0; i < bound.size(); ++i)
                std::cout << (i ? "\t" : "") << bound[i].GetText();
            std::cout << '\n';
        }
        (void)KVO_PF(CloseDb)(handler.Get(), dbid);
    } catch (const KvoExceptBase& e) {
        std::cerr << "list-records: " << e.what() << '\n';
        return 1;
    } catch (const std::exception& e) {
        std::cerr << "list-records: " << e.what() << '\n';
        return 1;
    }
    return 0;
}
