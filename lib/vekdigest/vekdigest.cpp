/*
 * Computes MD5, SHA-1 and CRC-32 digests of the first datalen bytes of a caller's buffer into a
 * caller's hash buffer. vekdigest::digest finds the row whose id matches algid in a static table
 * and forwards every argument to that class's digest, which logs its own cause before digest adds
 * a second line. Each algorithm runs check_args against its own required size, computes the
 * digest, then reports required through done. The CRC table is built at compile time, so the only
 * state shared at run time is constant data.
 */
#include "vekdigest/vekdigest.h"

#include <array>
#include <cstring>

#include <openssl/err.h>
#include <openssl/md5.h>
#include <openssl/sha.h>

#include "vekdbglog/vekdbglog.h"

namespace vekcppbase {

namespace {

// The argument checks every algorithm makes, in their order; logs the first
// that fails under func. 0 when all hold.
int check_args(const char* func, const unsigned char* data, uint32_t datasize, uint32_t datalen,
               const unsigned char* hash, uint32_t hashsize, uint32_t required) {
    if (!data) {
        VEK_LOG(func, "invalid parameter[data is NULL]");
        return -1;
    }
    // datalen may equal datasize; with datasize 10 and datalen 11 the call fails here before any
    // byte is read.
    if (datasize < datalen) {
        VEK_LOG(func, "invalid parameter[datasize '%u' is less than datalen '%u']", datasize,
                datalen);
        return -1;
    }
    if (!hash) {
        VEK_LOG(func, "invalid parameter[hash is NULL]");
        return -1;
    }
    // required is the algorithm's fixed digest size, so a 16-byte hash buffer passes for MD5 but
    // fails here for SHA-1, which needs 20.
    if (hashsize < required) {
        VEK_LOG(func, "invalid parameter[hashsize '%u' less than required '%u']", hashsize,
                required);
        return -1;
    }
    return 0;
}

// Shared success tail: the digest length is written only when the caller passed somewhere to put
// it, and the result is always 0.
int done(uint32_t len, uint32_t* hashlen) {
    if (hashlen) *hashlen = len;
    return 0;
}

// CRC-32 table of the reflected polynomial 0xEDB88320.
constexpr std::array<uint32_t, 256> make_crc32_table() {
    std::array<uint32_t, 256> table{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        // One step per bit: an odd c shifts right and folds in the polynomial, an even c only
        // shifts; entry 0 stays 0 because no bit is ever set.
        for (int k = 0; k < 8; ++k) c = (c & 1) ? (0xEDB88320u ^ (c >> 1)) : (c >> 1);
        table[i] = c;
    }
    return table;
}
// Built during compilation, so the table needs no run-time initialization and no locking.
constexpr std::array<uint32_t, 256> crc32_table = make_crc32_table();

}  // namespace

int vekdigest::digest(const char* algid, const unsigned char* data, uint32_t datasize,
                      uint32_t datalen, unsigned char* hash, uint32_t hashsize,
                      uint32_t* hashlen) {
    using digest_fn = int (*)(const unsigned char*, uint32_t, uint32_t, unsigned char*, uint32_t,
                              uint32_t*);
    // One table row: the id compared with algid, the digest to forward to, and the extra line
    // logged when that digest fails.
    struct algorithm {
        const char* id;
        digest_fn fn;
        const char* failed;
    };
    static const algorithm algorithms[] = {
        {"algid.md5", &vekdigest_md5::digest, "vekdigest_md5::digest failed"},
        {"algid.sha1", &vekdigest_sha1::digest, "vekdigest_sha1::digest failed"},
        {"algid.crc32", &vekdigest_crc32::digest, "vekdigest_crc32::digest failed"},
    };
    static const char* const func = "vekcppbase::vekdigest::digest";

    // A null algid is treated as the empty string so strcmp gets a valid pointer; no row matches
    // it, so it ends in the unsupport log.
    const char* id = algid ? algid : "";
    for (const algorithm& a : algorithms) {
        if (std::strcmp(id, a.id) != 0) continue;  // ids compare byte for byte
        if (a.fn(data, datasize, datalen, hash, hashsize, hashlen) != 0) {
            VEK_LOG(func, "%s", a.failed);
            return -1;
        }
        return 0;
    }
    VEK_LOG(func, "unsupport algid '%s'", id);
    return -1;
}

// OpenSSL 3 deprecates the one-shot MD5 and SHA1 calls; they are still the
// simplest fit for a whole buffer, so the warning is silenced just here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

int vekdigest_md5::digest(const unsigned char* data, uint32_t datasize, uint32_t datalen,
                          unsigned char* hash, uint32_t hashsize, uint32_t* hashlen) {
    static const char* const func = "vekcppbase::vekdigest_md5::digest";
    if (check_args(func, data, datasize, datalen, hash, hashsize, required) != 0) return -1;
    // MD5 writes into hash and returns that pointer, or null on failure; the cause is then taken
    // from OpenSSL's error queue.
    if (!MD5(data, datalen, hash)) {
        char text[256] = {0};
        ERR_error_string_n(ERR_get_error(), text, sizeof(text));
        VEK_LOG(func, "MD5 '%u' len data failed <%s>", datalen, text);
        return -1;
    }
    return done(required, hashlen);
}

int vekdigest_sha1::digest(const unsigned char* data, uint32_t datasize, uint32_t datalen,
                           unsigned char* hash, uint32_t hashsize, uint32_t* hashlen) {
    static const char* const func = "vekcppbase::vekdigest_sha1::digest";
    if (check_args(func, data, datasize, datalen, hash, hashsize, required) != 0) return -1;
    if (!SHA1(data, datalen, hash)) {
        VEK_LOG(func, "SHA1 '%u' len data failed", datalen);
        return -1;
    }
    return done(required, hashlen);
}

#pragma GCC diagnostic pop

int vekdigest_crc32::digest(const unsigned char* data, uint32_t datasize, uint32_t datalen,
                            unsigned char* hash, uint32_t hashsize, uint32_t* hashlen) {
    static const char* const func = "vekcppbase::vekdigest_crc32::digest";
    if (check_args(func, data, datasize, datalen, hash, hashsize, required) != 0) return -1;
    // Reflected CRC-32: start from all ones, fold in one byte per table lookup, invert at the end;
    // an empty buffer leaves 0xFFFFFFFF, which inverts to 0.
    uint32_t crc = 0xFFFFFFFFu;
    for (uint32_t i = 0; i < datalen; ++i) crc = crc32_table[(crc ^ data[i]) & 0xFFu] ^ (crc >> 8);
    crc = ~crc;
    // The four bytes of crc are copied in host byte order, so the bytes in hash differ between
    // little- and big-endian machines.
    std::memcpy(hash, &crc, sizeof(crc));
    return done(required, hashlen);
}

}  // namespace vekcppbase
