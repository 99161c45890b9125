#pragma once

// kvodb-admin copy: everything of one server into another, empty one (a folder or a
// PostgreSQL database either way).

#include <ostream>
#include <string>

namespace kvodb {

// Copies the server at source (a location as ResolveServer gives it) into target, an
// initialised server with no database but SYSDB and no user, of the same catalogue
// generation. key must be the scrambler key of source's user table. The source is read in one
// transaction of each of its stores, so that no client writes meanwhile. A failure removes
// what was written to target, or says what is left there. What was copied is told on out.
// Throws std::runtime_error or KvodbError.
void CopyServer(const std::string& source, const std::string& target, const std::string& key, int busyMs,
    std::ostream& out);

} // namespace kvodb
