#pragma once

// The exception family of the library and the filling of numbered placeholders.
// Failures are thrown by value and caught by reference. The text a user sees comes from
// the message catalogue (KvoWinUtils.h): each class maps its codes to catalogue numbers.

#include <cstdint>
#include <exception>
#include <string>
#include <utility>

#include "KvoUtils/kvString.h"

// Where an exception was thrown: source module path, function ("NULL" at every throw site
// of this library) and line.
struct KvoExceptPos {
    std::string file;
    std::string function;
    int32_t line = 0;

    KvoExceptPos() = default;
    KvoExceptPos(std::string f, std::string fn, int32_t l)
        : file(std::move(f))
        , function(std::move(fn))
        , line(l)
    {
    }

    // The place of a throw site: the source path relative to the project with its
    // extension removed ("GenModules/KvoCliStl/DbDesc"), "NULL", and the line.
    static KvoExceptPos Here(const char* sourceFile, int line);
};

// The place of the current line, for throw sites: throw DbDescError(2003, KVO_POS, args);
#define KVO_POS (::KvoExceptPos::Here(__FILE__, __LINE__))

using KvoCodeRange = std::pair<int32_t, int32_t>;

class KvoExceptBase : public std::exception {
public:
    explicit KvoExceptBase(int32_t code);
    KvoExceptBase(int32_t code, const KvoExceptPos& pos);
    explicit KvoExceptBase(const char* text);
    KvoExceptBase(const char* text, const KvoExceptPos& pos);
    KvoExceptBase(int32_t code, const char* text, const KvoExceptPos& pos);
    KvoExceptBase(const KvoExceptBase&) = default;
    KvoExceptBase& operator=(const KvoExceptBase&) = default;
    ~KvoExceptBase() override;

    // The final text; stays valid until the next call on this object or its destruction.
    const char* what() const noexcept override;
    // Catalogue number of the code, 0 when no range of the class holds it.
    virtual uint16_t GetTextId() const;
    virtual bool IsNotCommonCode() const;
    virtual bool IsSevere() const;
    virtual bool IsAlwaysSevere() const;
    // The catalogue text of the code (placeholders not filled); never throws.
    virtual const char* GetErrorText() const;
    virtual KvoCodeRange GetOwnCodeRange() const;
    virtual uint16_t GetOwnTextBase() const;
    virtual KvoCodeRange GetCommonCodeRange() const;
    virtual uint16_t GetCommonTextBase() const;
    virtual bool IsSevereCode() const;

    int32_t GetCode() const { return code; }
    void GetPos(KvoExceptPos& out) const { out = pos; }
    const KvoExceptPos& GetPos() const { return pos; }
    // The place as three lines (multiLine) or one line; empty when the file is not known.
    std::string GetPosText(bool multiLine) const;
    // The place with a printf format that receives: file label, file, function label,
    // function, line label (five strings) and the line (int).
    std::string GetPosText(const char* format) const;

protected:
    // The base's own text lookup, which derived classes fall back on.
    const char* BaseErrorText() const;
    bool InRange(const KvoCodeRange& r) const { return code >= r.first && code <= r.second; }

    mutable std::string text;
    int32_t code;
    KvoExceptPos pos;
};

class KvoExceptBaseArg : public KvoExceptBase {
public:
    KvoExceptBaseArg(int32_t code, const StrVector& args);
    KvoExceptBaseArg(int32_t code, const KvoExceptPos& pos, const StrVector& args);
    KvoExceptBaseArg(const char* text, const StrVector& args);
    KvoExceptBaseArg(const char* text, const KvoExceptPos& pos, const StrVector& args);
    KvoExceptBaseArg(int32_t code, const char* text, const KvoExceptPos& pos, const StrVector& args);
    KvoExceptBaseArg(const KvoExceptBaseArg&) = default;
    KvoExceptBaseArg& operator=(const KvoExceptBaseArg&) = default;
    ~KvoExceptBaseArg() override;

    // The text of GetErrorText with its placeholders filled from the arguments; rebuilt on
    // every call.
    const char* what() const noexcept override;
    virtual StrVector& GetArgs() { return args; }
    const StrVector& GetArgs() const { return args; }
    virtual std::string FormatText(std::string t) const;

protected:
    mutable std::string formattedText;
    StrVector args;
};

// An operating-system error: the text is the system's message for the code.
class KvoExceptSys : public KvoExceptBaseArg {
public:
    KvoExceptSys(int32_t code, const KvoExceptPos& pos, const StrVector& args);
    KvoExceptSys(const KvoExceptSys&) = default;
    ~KvoExceptSys() override;
};

class KvoFileExcept : public KvoExceptBaseArg {
public:
    KvoFileExcept(int32_t code, const StrVector& args);
    KvoFileExcept(int32_t code, const KvoExceptPos& pos, const StrVector& args);
    KvoFileExcept(const KvoFileExcept&) = default;
    ~KvoFileExcept() override;
    KvoCodeRange GetOwnCodeRange() const override;
    uint16_t GetOwnTextBase() const override;
};

namespace kvoDate {
class KvoExceptDateTime : public KvoExceptBaseArg {
public:
    KvoExceptDateTime(int32_t code, const StrVector& args);
    KvoExceptDateTime(int32_t code, const KvoExceptPos& pos, const StrVector& args);
    KvoExceptDateTime(const KvoExceptDateTime&) = default;
    ~KvoExceptDateTime() override;
    // 656..658 (hour, minute, second) show the catalogue's texts of those meanings.
    uint16_t GetTextId() const override;
    KvoCodeRange GetOwnCodeRange() const override;
    uint16_t GetOwnTextBase() const override;
};
} // namespace kvoDate

// Thrown by the checked access of KvVector: code 17.
class KvVectorExcept : public KvoExceptBase {
public:
    KvVectorExcept();
    KvVectorExcept(const KvVectorExcept&) = default;
    ~KvVectorExcept() override;
};

// Thrown by string-keyed lookups when the key is absent: code 8.
class KvMapExcept : public KvoExceptBase {
public:
    KvMapExcept();
    KvMapExcept(const KvMapExcept&) = default;
    ~KvMapExcept() override;
};

namespace kvoutils {

// Fills %1..%9 (and longer digit runs) from args; "%%" gives "%". Arguments that no
// placeholder used are appended to leftOver (all of them when none was used).
std::string FormatArgs(const std::string& text, const StrVector& args, StrVector* leftOver = nullptr);

} // namespace kvoutils
