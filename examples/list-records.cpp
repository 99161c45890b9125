// list-records: logs in through a stored connection, opens a database by name and prints
// chosen fields of every record of one table.
//
//   list-records CONNECTION DATABASE TABLE [FIELD...]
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

#include "KvoCliStl/DbDescMap.h"
#include "KvoCliStl/KvConn.h"
#include "KvoCliStl/KvoProcess.h"
#include "KvoCliStl/RdmTable.h"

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

} // namespace

int main(int argc, char** argv)
{
    if (argc < 4) {
        std::cerr << "usage: list-records CONNECTION DATABASE TABLE [FIELD...]\n";
        return 2;
    }
    const std::string connection = argv[1];
    const std::string database = argv[2];
    const std::string table = argv[3];
    std::vector<std::string> fields(argv + 4, argv + argc);

    KvoProcess process; // loads libkvodbcli.so into the entry table
    try {
        // The stored connection names the server, the database and the default user; the
        // password is never stored.
        KvConn conn;
        KvConnParams params;
        if (!conn.ReadParams(connection, params)) {
            std::cerr << "list-records: no connection named " << connection << '\n';
            return 1;
        }
        const std::string user = params.user;
        std::string password = ReadPassword(user);

        // Refusals are told on standard error instead of in a message box.
        conn.SetRefusalReporter([](int32_t, const std::string& text) {
            std::cerr << "list-records: " << text << '\n';
        });
        // Log-in: a handler, the user's log-in, SYSDB opened and the user checked in "dbuser".
        const bool connected = conn.Login(connection, user, password, /*showDialog*/ false);
        password.assign(password.size(), '\0');
        if (!connected)
            return 1;

        // The database by name: its number comes from SYSDB's catalogue.
        DbDescMap& map = conn.GetDescMap();
        map.Open(database, 0);
        RdmTable records(map.GetDesc(database), table);

        if (fields.empty())
            for (int16_t i = 0; i < records.FieldCount(); ++i)
                fields.push_back(records.Field(i).GetName());

        for (bool found = records.Move(DbDesc::kFirst); found; found = records.Move(DbDesc::kNext)) {
            for (std::size_t i = 0; i < fields.size(); ++i)
                std::cout << (i ? "\t" : "") << records.Field(fields[i]).GetText();
            std::cout << '\n';
        }
        conn.Disconnect();
    } catch (const KvoExceptBase& e) {
        std::cerr << "list-records: " << e.what() << '\n';
        return 1;
    } catch (const std::exception& e) {
        std::cerr << "list-records: " << e.what() << '\n';
        return 1;
    }
    return 0;
}
