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
#include <memory>
#include <string>

#include <vector>

#include "KvoUtils/KvoBuf.h"
#include "KvoUtils/KvoDateTime.h"
#include "KvoUtils/KvoUtils.h"
#include "KvoUtils/kvLongLong.h"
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

// One entry of a listing. Times are UTC instants (read them with local = true for local
// time); the creation time is the birth time where the file system keeps it, else the
// modification time.
struct KvoFileInfo {
    std::string name; // the entry's name
    std::string directory; // the folder that holds it, with '/' at the end
    kvoDate::KvoDateTime created;
    kvoDate::KvoDateTime accessed;
    kvoDate::KvoDateTime written;
    kvLongLong size;
    uint16_t attributes = 0;

    std::string Path() const { return directory + name; }
};

// ---- Tests and attributes
//
// Attribute bits map to POSIX: directory (1) is a folder, hidden (2) a name starting with
// '.', read-only (4) no write bit for anyone. System (8) and archive (16) are never
// reported; setting or clearing them succeeds and changes nothing. Attributes are those of
// the entry a link points to.

inline constexpr uint16_t kAttrDirectory = 1;
inline constexpr uint16_t kAttrHidden = 2;
inline constexpr uint16_t kAttrReadOnly = 4;
inline constexpr uint16_t kAttrSystem = 8;
inline constexpr uint16_t kAttrArchive = 16;
inline constexpr uint16_t kNoAttributes = 0xFFFF;

kvoplatform::FileSystem& Fs();

// An entry of that name exists (a trailing '/' is ignored; a dangling link exists). With
// doThrow a missing path throws 705.
bool Exists(const std::string& path, bool doThrow = false, kvoplatform::FileSystem& fs = Fs());
// The library bits, or kNoAttributes; with doThrow a missing path throws 705, any other
// failure KvoExceptSys with the path.
uint16_t GetAttributes(const std::string& path, bool doThrow = false, kvoplatform::FileSystem& fs = Fs());
// False for a missing path.
bool IsDirectory(const std::string& path, bool doThrow = false, kvoplatform::FileSystem& fs = Fs());
bool IsReadOnly(const std::string& path, kvoplatform::FileSystem& fs = Fs());
// Sets (or clears) the read-only bit: clearing gives the owner write access. Hidden and
// directory follow from the name and the type: asking for a change of them fails (703).
bool SetAttributes(const std::string& path, uint16_t bits, bool set, bool doThrow = false,
    kvoplatform::FileSystem& fs = Fs());
// Empty when the path ends with '/' or names an existing folder, else FileNamePart.
std::string FileName(const std::string& path, kvoplatform::FileSystem& fs = Fs());
// Whether a file can be created in the folder: creates a file of a new unique name there
// and removes that one file again. Touches nothing that existed.
bool IsWritable(const std::string& directory, kvoplatform::FileSystem& fs = Fs());
// Bytes available to this process, in all, and free in all; zeros (false) on failure.
bool FreeSpace(const std::string& directory, int64_t& available, int64_t& total, int64_t& totalFree,
    kvoplatform::FileSystem& fs = Fs());

// ---- Files and folders

// False (nothing done) for a missing path. A read-only file is removed only with force,
// which clears its read-only bit first. A failure gives 708 with the path; a folder is not
// a file (712).
bool RemoveFile(const std::string& path, bool force = false, bool doThrow = false, kvoplatform::FileSystem& fs = Fs());
// One folder; a failure gives KvoExceptSys with the path.
bool MakeDirectory(const std::string& path, bool doThrow = false, kvoplatform::FileSystem& fs = Fs());
// Every missing folder of the path, from the top down; a failure (also a file in the way)
// gives 709 with the path and the folder.
bool CreatePath(const std::string& path, bool doThrow = false, kvoplatform::FileSystem& fs = Fs());
// The process's current folder (with '/' at the end); "" or KvoExceptSys on failure.
std::string CurrentDirectory(bool doThrow = false, kvoplatform::FileSystem& fs = Fs());
bool ChangeDirectory(const std::string& path, bool doThrow = false, kvoplatform::FileSystem& fs = Fs());
// $TMPDIR when it names a folder, else /tmp; with '/' at the end.
std::string TempDirectory(bool doThrow = false, kvoplatform::FileSystem& fs = Fs());

// ---- The file object

// A file for locked reads and writes at positions. Every transfer locks exactly the bytes
// it touches for its duration (advisory, open-file-description locks: other processes and
// other opens of the file that lock too are excluded; a lock waits for the range). Sharing
// letters are accepted and ignored: POSIX has no mandatory sharing. Sizes and positions
// are 64-bit. Not thread-safe. The destructor closes an open file and never throws.
class KvoFile {
public:
    explicit KvoFile(kvoplatform::FileSystem& fs = Fs());
    ~KvoFile();
    KvoFile(const KvoFile&) = delete;
    KvoFile& operator=(const KvoFile&) = delete;

    // 'w': read and write, created when missing. Any other character: read only, the file
    // must exist. An open file is closed first. A failure gives KvoExceptSys with the name.
    bool Open(const std::string& name, char mode, bool doThrow = false);
    // By a mode string: 'r' open existing for reading (ignored after 'w', 'W', 'R'); 'R'
    // open or create for reading (ignored after 'W'); 'w' create new, failing when it
    // exists, for writing (ignored after 'W'); 'W' create or truncate for writing; '+'
    // after a letter gives read and write; 's' (sharing) is ignored; any other character
    // is refused (EINVAL). With makeDirs and write access the folder is created first.
    bool Open(const std::string& name, const std::string& mode, bool makeDirs, bool doThrow = false);
    // A failed close names the file (KvoExceptSys); the file is closed either way.
    bool Close(bool doThrow = false);
    [[nodiscard]] bool IsOpen() const { return file_ != nullptr; }
    [[nodiscard]] const std::string& Path() const { return path_; }
    // -1 on failure.
    [[nodiscard]] int64_t Size(bool doThrow = false);
    // Cuts the file to nothing.
    bool Truncate(bool doThrow = false);
    // 0 or the system's error (thrown as KvoExceptSys with the name when asked). The lock,
    // the transfer and the unlock each may fail; the first error is reported, after the
    // unlock; a failed lock skips the transfer.
    int WriteAt(const char* buffer, int64_t position, size_t count, size_t& written, bool doThrow = false);
    int ReadAt(char* buffer, size_t count, int64_t position, size_t& read, bool doThrow = false);
    // Writes at the end, safely between processes: locks from the end of the file to any
    // length, reads the size again under the lock and writes there. The position written
    // at, or -1 on any failure.
    int64_t Append(const char* buffer, size_t count);
    // Bytes read under the lock; 0 on failure.
    size_t ReadLocked(char* buffer, size_t count, int64_t position);
    // Append with WriteAt's results.
    int AppendAt(const char* buffer, size_t count, size_t& written, bool doThrow = false);

private:
    int Fail(int err, bool doThrow) const;
    int AppendLocked(const char* buffer, size_t count, uint64_t& at);

    kvoplatform::FileSystem& fs_;
    std::unique_ptr<kvoplatform::RandomFile> file_;
    std::string path_;
};

// ---- Listings, trees and times

// Names match masks as fnmatch does, except that "*.*" matches every name; names starting
// with '.' match like any other.
bool MatchesMask(const std::string& name, const std::string& mask);
// Appends an entry for each match in the folder, in byte order of names; with recursive,
// each folder's entries follow it (pre-order) and every subfolder is entered whatever the
// mask. A symbolic link is listed (with the attributes of what it points to) but never
// entered. False when the folder cannot be read (entries found before stay).
bool ListFiles(const std::string& directory, const std::string& mask, std::vector<KvoFileInfo>& list,
    bool recursive, kvoplatform::FileSystem& fs = Fs());
// The path's entry; a name part with wildcards takes the first match in byte order.
bool GetFileInfo(const std::string& path, KvoFileInfo& info, kvoplatform::FileSystem& fs = Fs());
// Removes the folder and everything below it: the files (read-only ones only with force),
// then the folders bottom-up. Links are removed, never followed. A missing folder gives
// 705, a path that is not a folder 711, a file that cannot go 708, a folder 710.
bool DeleteTree(const std::string& directory, bool force = false, bool doThrow = false,
    kvoplatform::FileSystem& fs = Fs());
// The times of a file (UTC instants); KvoExceptSys on failure.
bool GetFileTimes(const std::string& path, kvoDate::KvoDateTime& created, kvoDate::KvoDateTime& accessed,
    kvoDate::KvoDateTime& written, bool doThrow = false, kvoplatform::FileSystem& fs = Fs());
// Sets the access and write times; an empty value leaves that time. POSIX keeps no
// settable creation time, so it is not taken.
bool SetFileTimes(const std::string& path, const kvoDate::KvoDateTime& accessed,
    const kvoDate::KvoDateTime& written, bool doThrow = false, kvoplatform::FileSystem& fs = Fs());

// ---- Whole files and trees
//
// overwrite: 0 or 1, an existing target stops the operation (704); 2, it is replaced
// unless read-only (708); 3, it is replaced even when read-only. A replaced target is
// replaced in one step (a new file renamed over it), so a failure never loses it.

// The whole file into the buffer; a file larger than a buffer holds (4 GiB - 1) is refused
// (EFBIG), never cut. Failures: KvoExceptSys with the path.
bool ReadFileToBuffer(const std::string& path, KvoBuf& buffer, bool doThrow = false, kvoplatform::FileSystem& fs = Fs());
bool ReadFileToText(const std::string& path, std::string& text, bool doThrow = false, kvoplatform::FileSystem& fs = Fs());
// Writes a new file next to the target, flushes it and renames it over the target, which
// keeps its permission bits (a new one gets rw-r--r--). A read-only target is replaced only
// with clearReadOnly (then it gets its owner's write bit). On failure the target is as it
// was and no temporary file is left. Failures: KvoExceptSys with the path.
bool WriteBufferToFile(const std::string& path, const KvoBuf& buffer, bool clearReadOnly = false,
    bool doThrow = false, kvoplatform::FileSystem& fs = Fs());
// Copies a file (its permission bits too). The source must be a file: missing 705, a
// folder 712. Other failures: KvoExceptSys with `from`.
bool CopyFileTo(const std::string& from, const std::string& to, int overwrite, bool doThrow = false,
    kvoplatform::FileSystem& fs = Fs());
// Moves a file by renaming; across file systems by copying and removing the source.
bool MoveFileTo(const std::string& from, const std::string& to, int overwrite, bool doThrow = false,
    kvoplatform::FileSystem& fs = Fs());
// Copies (moves) a file into a folder, keeping its name. The source must not be a folder
// (712); the folder must exist (705), be writable (707) and have room for the file (706,
// with the folder and the needed and available sizes).
bool CopyFileToDirectory(const std::string& from, const std::string& directory, int overwrite, bool doThrow = false,
    kvoplatform::FileSystem& fs = Fs());
bool MoveFileToDirectory(const std::string& from, const std::string& directory, int overwrite, bool doThrow = false,
    kvoplatform::FileSystem& fs = Fs());
// Creates a new, empty file of a unique name (prefix, random letters, the extension when
// one is given) in the temporary folder or the current one, and returns its path. The
// name is created in one step, so no other caller can get it; nothing else is left.
// "" (or KvoExceptSys) on failure. Every name is unique, whatever `unique` says.
std::string TempFileName(const std::string& prefix, const std::string& extension, bool inTempDir, bool unique = true,
    bool doThrow = false, kvoplatform::FileSystem& fs = Fs());

// Copies (moves) every file below `from` whose name matches the mask into the same place
// below `to`, creating folders as needed. First the checks: the source exists (705) and
// is a folder (711); the target is not inside the source (714); the target folder is
// created and must be writable (707) and have room for all files (706). Links to folders
// are not followed; links to files are copied as files. A move then removes the source
// folders it emptied, and nothing else. What was done before a failure stays done.
bool CopyTree(const std::string& from, const std::string& to, const std::string& mask, int overwrite,
    bool doThrow = false, kvoplatform::FileSystem& fs = Fs());
bool MoveTree(const std::string& from, const std::string& to, const std::string& mask, int overwrite,
    bool doThrow = false, kvoplatform::FileSystem& fs = Fs());

} // namespace kvoutils
