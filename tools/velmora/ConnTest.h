#pragma once

// velmora test: logs in with a stored connection's parameters as the class library does
// (handler, log-in on the server, SYSDB opened, the user checked against "dbuser") and
// says what it reached.

#include <iosfwd>
#include <optional>
#include <string>

#include "platform/Terminal.h"

class KvConn;

namespace velmora {

// The password: typed without echo when standard input is a terminal (`in` reads it then),
// else the first line of `in` (its line end removed). False when no line could be read
// from a terminal.
bool ReadPassword(std::istream& in, kvoplatform::Terminal& terminal, std::string& password);

// Logs in to `name` as `user` (the stored default user when none is given) with
// `password`; prints "connected to SERVER, database DB, user U: ok" (or a JSON object
// with --json) on success, the refusal in words on standard error otherwise. Returns the
// exit status: 0 connected, 1 refused or failed, 2 no user to log in as.
int RunConnTest(KvConn& conn, const std::string& name, const std::optional<std::string>& user,
    const std::string& password, bool json);

} // namespace velmora
