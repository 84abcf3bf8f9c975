#pragma once

// MD5 as RFC 1321 defines it.

#include <cstdint>
#include <string>

class Md5
{
public:
    explicit Md5(const std::string &bytes);
    std::string HexDigest() const; // 32 lower-case hexadecimal characters

private:
    uint8_t m_digest[16];
};
