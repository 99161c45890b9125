#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Vectors with checked element access, and the string vector used for message
// arguments and name lists.

// Throws KvVectorExcept (code 17); kept out of line so this header does not need the
// exception family.
[[noreturn]] void KvThrowVectorExcept();

template <class T> class KvVector : public std::vector<T> {
public:
    using std::vector<T>::vector;
    KvVector() = default;
    KvVector(const KvVector&) = default;
    KvVector(KvVector&&) noexcept = default;
    KvVector& operator=(const KvVector&) = default;
    KvVector& operator=(KvVector&&) noexcept = default;
    virtual ~KvVector() = default;

    // Checked access: an index not below the size throws KvVectorExcept.
    T& operator[](std::size_t index)
    {
        if (index >= this->size())
            KvThrowVectorExcept();
        return std::vector<T>::operator[](index);
    }
    const T& operator[](std::size_t index) const
    {
        if (index >= this->size())
            KvThrowVectorExcept();
        return std::vector<T>::operator[](index);
    }
    T& at(std::size_t index) { return (*this)[index]; }
    const T& at(std::size_t index) const { return (*this)[index]; }
};

class StrVector : public KvVector<std::string> {
public:
    StrVector() = default;
    StrVector(const StrVector&) = default;
    StrVector(StrVector&&) noexcept = default;
    StrVector& operator=(const StrVector&) = default;
    StrVector& operator=(StrVector&&) noexcept = default;
    ~StrVector() override = default;

    explicit StrVector(const char* s) { Append(s); }
    explicit StrVector(const std::string& s) { Append(s); }
    explicit StrVector(int value) { Append(value); }
    explicit StrVector(double value) { Append(value); }

    // Appends return the vector, so appends chain: v.Append("a").Append(12).
    StrVector& Append(const char* s);
    StrVector& Append(const std::string& s);
    StrVector& Append(short value);
    StrVector& Append(unsigned short value);
    StrVector& Append(int value);
    StrVector& Append(unsigned int value);
    StrVector& Append(long value);
    StrVector& Append(unsigned long value);
    StrVector& Append(long long value);
    StrVector& Append(unsigned long long value);
    StrVector& Append(float value);
    // The number formatter's text with precision -1 and the global locale.
    StrVector& Append(double value);

    template <class V> StrVector& operator<<(const V& value) { return Append(value); }

    // Clears the vector and appends the one string.
    StrVector& operator=(const std::string& s);
};
