#pragma once
// Digests of a byte buffer: MD5 and SHA-1 (OpenSSL libcrypto) and CRC-32
// (ISO-HDLC, as zlib). vekdigest::digest picks the algorithm by its id:
//   "algid.md5" (16 bytes), "algid.sha1" (20 bytes), "algid.crc32" (4 bytes,
//   the CRC as one uint32_t in the machine's byte order).
// All class-wide and stateless; safe on any thread.
#include <cstdint>

namespace vekcppbase {

class vekdigest {
public:
    // Digests the first datalen bytes of data (a buffer of datasize bytes)
    // into hash (hashsize bytes); the digest length goes to *hashlen when
    // hashlen is not null. 0, or -1 on an unknown algid or a failure.
    static int digest(const char* algid, const unsigned char* data, uint32_t datasize,
                      uint32_t datalen, unsigned char* hash, uint32_t hashsize,
                      uint32_t* hashlen);
};

class vekdigest_md5 {
public:
    static constexpr uint32_t required = 16;
    static int digest(const unsigned char* data, uint32_t datasize, uint32_t datalen,
                      unsigned char* hash, uint32_t hashsize, uint32_t* hashlen);
};

class vekdigest_sha1 {
public:
    static constexpr uint32_t required = 20;
    static int digest(const unsigned char* data, uint32_t datasize, uint32_t datalen,
                      unsigned char* hash, uint32_t hashsize, uint32_t* hashlen);
};

class vekdigest_crc32 {
public:
    static constexpr uint32_t required = 4;
    static int digest(const unsigned char* data, uint32_t datasize, uint32_t datalen,
                      unsigned char* hash, uint32_t hashsize, uint32_t* hashlen);
};

}  // namespace vekcppbase
