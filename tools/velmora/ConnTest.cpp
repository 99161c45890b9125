/*
 * Tries one stored connection and reports the result as an exit status plus either plain text or
 * JSON. ReadPassword gets the password first, and RunConnTest then takes it with an already built
 * KvConn. The report starts from the stored parameters and is overwritten with what the live
 * connection says once the log-in succeeds. Prompts and plain failure messages go to standard
 * error, which leaves standard output to the result.
 */
#include "ConnTest.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <iostream>
#include <memory>

#include "KvoCliStl/KvConn.h"

namespace velmora {

namespace {

constexpr int kExitOk = 0;
constexpr int kExitRefused = 1;
constexpr int kExitUsage = 2;

// The refusals in words, by the connection's text numbers.
const char* RefusalWords(int32_t id)
{
    switch (id) {
    case KvConn::kTextWrongPassword:
        return "wrong password";
    case KvConn::kTextUnknownUser:
        return "unknown user";
    case KvConn::kTextUserDisabled:
        return "user disabled";
    }
    return "refused";
}

void Print(const nlohmann::ordered_json& object)
{
    // The replace handler puts a substitute character where a string is not valid UTF-8; the
    // default handler would throw, and names or messages may come in another encoding.
    std::cout << object.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) << '\n';
}

} // namespace

bool ReadPassword(std::istream& in, kvoplatform::Terminal& terminal, std::string& password)
{
    password.clear();
    if (terminal.IsInteractive()) {
        std::cerr << "Password: " << std::flush;
        // Held in a named local so that it lives past the getline, until the function returns.
        const std::unique_ptr<kvoplatform::Terminal::Hidden> quiet = terminal.HideInput();
        if (!std::getline(in, password))
            return false;
    } else if (!std::getline(in, password)) {
        // Piped input without a line counts as an empty password, not as a failure.
        password.clear();
    }
    // getline drops only the '\n', so "abc\r\n" arrives as "abc\r" and becomes "abc" here.
    if (!password.empty() && password.back() == '\r')
        password.pop_back();
    return true;
}

int RunConnTest(KvConn& conn, const std::string& name, const std::optional<std::string>& user,
    const std::string& password, bool json)
{
    KvConnParams stored;
    if (!conn.ReadParams(name, stored)) {
        std::cerr << "velmora: no connection named " << name << '\n';
        return kExitRefused;
    }
    // A user given as an empty text does not fall back to the stored one; it ends in the usage
    // status below.
    const std::string loginUser = user ? *user : KvFieldText(stored.user);
    if (loginUser.empty()) {
        std::cerr << "velmora: connection " << name << " has no default user: give --user\n";
        return kExitUsage;
    }
    // Refusals are told here, in words; no box.
    conn.SetRefusalReporter([](int32_t, const std::string&) {});

    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["connection"] = name;
    out["server"] = KvFieldText(stored.server);
    out["database"] = KvFieldText(stored.service);
    out["user"] = loginUser;
    bool connected = false;
    std::string why;
    try {
        connected = conn.Login(name, loginUser, password, false);
        if (!connected) {
            const int32_t id = conn.LastRefusal();
            // A negative id has no text to look up, so the words stand alone.
            why = std::string(RefusalWords(id)) + (id >= 0 ? " (" + conn.Text(id) + ")" : "");
        }
    } catch (const std::exception& e) {
        why = e.what();
    }
    if (connected) {
        out["server"] = conn.GetServerName();
        out["database"] = conn.GetServiceName();
        out["user"] = conn.GetLoginUser();
    }
    out["ok"] = connected;
    if (!connected)
        out["error"] = why;
    if (json) {
        Print(out);
    } else if (connected) {
        std::cout << "connected to " << out["server"].get<std::string>() << ", database "
                  << out["database"].get<std::string>() << ", user " << out["user"].get<std::string>() << ": ok\n";
    } else {
        std::cerr << "velmora: " << name << ": " << why << '\n';
    }
    if (connected)
        conn.Disconnect();
    return connected ? kExitOk : kExitRefused;
}

} // namespace velmora
