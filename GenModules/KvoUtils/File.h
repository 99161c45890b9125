#pragma once

// File utilities: path names, tests and attributes, and whole-tree operations.
//
// Paths on this platform: '/' is the only separator; '\' and ':' are ordinary characters
// and there are no drive letters. The functions keep the names of the library
// (AddBackslash appends the separator '/'). Full paths are lexical: the current folder
// followed by the path, with ".", ".." and repeated separators resolved, without asking
// the file system whether the parts exist or are links. Paths are never cut to a length.
//
// Failures are KvoFileExcept (codes 700..749) for the library's own conditions and
// KvoExceptSys with the system's error code otherwise. Every operation that touches the
// file system takes it as its last argument (the real one by default).

#include <cstdint>
#include <string>

#include "KvoUtils/KvoUtils.h"
#include "platform/FileSystem.h"

namespace kvoutils {

// ---- Path names (no file-system access)

// Appends '/' unless the path is empty or ends with one already.
[[nodiscard]] std::string AddBackslash(const std::string& path);
// Removes one trailing '/', except from the root "/" itself.
[[nodiscard]] std::string RemoveBackslash(const std::string& path);
[[nodiscard]] bool EndsWithSeparator(const std::string& path);
// The text after the last '/'; the whole path when it has none.
[[nodiscard]] std::string FileNamePart(const std::string& path);
// From the last '.' of the file name part to the end; empty when that part has no '.'.
[[nodiscard]] std::string Extension(const std::string& path);
// Replaces (or adds, or with "" or "." removes) the extension; a '.' is put in front of
// an extension given without one.
[[nodiscard]] std::string ChangeExtension(const std::string& path, const std::string& ext);
// True for a path starting with '/'. No name is invalid here, so doThrow never throws.
[[nodiscard]] bool IsAbsolute(const std::string& path, bool doThrow = false);
// "." or "..".
[[nodiscard]] bool IsDotEntry(const std::string& name);
// Lexical normal form: repeated '/' and "." parts dropped, ".." removes the part before
// it (at the root it stays at the root); a trailing '/' is kept. "" stays "".
[[nodiscard]] std::string NormalizePath(const std::string& path);
// A byte count as "3 Gb + 5 Kb" (whole gigabytes and the kilobytes below one gigabyte) or
// "2 Kb" below one gigabyte. A negative count, or one whose gigabytes do not fit a signed
// 32-bit number, throws KvoExceptBaseArg 12 with the high and low 32-bit halves.
[[nodiscard]] std::string SizeText(int64_t size);

// ---- Path names resolved against the current folder

// The normalised absolute path; an empty path or an unreadable current folder gives ""
// or, with doThrow, KvoFileExcept 705 with the path.
[[nodiscard]] std::string FullPath(const std::string& path, bool doThrow = false,
    kvoplatform::FileSystem& fs = kvoplatform::DefaultFileSystem());
// The folder part of the path (with a trailing '/' when withBackslash). A relative path
// is made absolute first unless asGiven; a path without '/' gives the current folder (or
// "." with asGiven). "" when the current folder cannot be read.
[[nodiscard]] std::string DirectoryPart(const std::string& path, bool withBackslash, bool asGiven,
    kvoplatform::FileSystem& fs = kvoplatform::DefaultFileSystem());
// The path moved from oldBase to newBase, all three absolute. A path equal to oldBase gives
// newBase (with '/'); a path that is not below oldBase, or that already lies in a target
// tree which is inside the source tree, throws KvoFileExcept 714 with the path and the base.
[[nodiscard]] std::string Rebase(const std::string& path, const std::string& oldBase, const std::string& newBase,
    kvoplatform::FileSystem& fs = kvoplatform::DefaultFileSystem());

} // namespace kvoutils
