// Operations on data in memory: random bytes, symmetric keys, encryption,
// decryption and signatures under a token through the security hardware's
// file-protection services, and SHA-1 digests of buffers and files.
#include "crypto/crypto_internal.h"
#include "crypto/tarvo_crypto.h"

#include "secbins/kz4_secbins.h"
#include "support/tarvo_file.h"

#include <openssl/evp.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

// Length in bytes of a generated symmetric key; tarvo_crypto_generate_symkey allocates, locks and
// fills exactly this many bytes and returns this count on success.
constexpr int SYMKEY_LENGTH = 32;
// Longest ciphertext encryption makes: the largest input rounded up to a
// whole block, plus the seal. Decryption takes back whatever encryption
// made.
constexpr size_t MAX_CIPHERTEXT = (TARVO_CRYPTO_MAX_DATA + 15) / 16 * 16 + 32;

// Data over the hardware's limit are signed and checked through their
// SHA-1: points *data and *size at the digest in place of the data.
bool shorten(const unsigned char *&data, size_t &size, unsigned char digest[20])
{
    // Data within the limit go to the hardware as they are, and the digest buffer is left
    // unwritten.
    if (size <= TARVO_CRYPTO_MAX_DATA)
        return true;
    unsigned int length = 0;
    // A failed digest or one of a length other than 20 bytes leaves data and size unchanged, and
    // the caller gives up. Sign and verify shorten the same way, so a signature over long data is
    // one over its SHA-1, and checking it needs the same full data.
    if (EVP_Digest(data, size, digest, &length, EVP_sha1(), nullptr) != 1 || length != 20)
        return false;
    // The data now point into the caller's digest buffer, so that buffer must outlive the hardware
    // call that follows.
    data = digest;
    size = 20;
    return true;
}

// Selects the hardware's key context for the token; false after the
// report.
bool set_programid(const char *operation, const char *token, int line)
{
    // The key context must be selected before each hardware call that uses the token, since the
    // call itself does not name the token.
    int r = kz4_set_programid(token);
    if (r == 0)
        return true;
    // The line given is the caller's, so the report points at the operation that failed and not at
    // this helper.
    dlog_error("tarvo_crypto", line, "%s: kz4_set_programid('%s') returned %d", operation,
               shown(token), r);
    crypto_log_hw_error(line, operation);
    return false;
}

// One SHA-1 over data given in pieces; every failure is reported. out is
// written only by a finish that succeeds.
class sha1_stream {
public:
    // A missing context or a failed init leaves started_ false. Callers test started() before
    // update or finish, so those never run on an unusable context.
    sha1_stream() : ctx_(EVP_MD_CTX_new())
    {
        if (!ctx_) {
            CRYPTO_ERROR("EVP_DigestInit returns %d (%s)", 0, strerror(errno));
            return;
        }
        int r = EVP_DigestInit(ctx_, EVP_sha1());
        if (r != 1) {
            CRYPTO_ERROR("EVP_DigestInit returns %d (%s)", r, strerror(errno));
            return;
        }
        started_ = true;
    }
    ~sha1_stream() { EVP_MD_CTX_free(ctx_); }
    sha1_stream(const sha1_stream &) = delete;
    sha1_stream &operator=(const sha1_stream &) = delete;

    // Returns int so the result joins the && chain in digest_of_buffer and the ok flag in
    // digest_of_file.
    int started() const { return started_ ? 1 : 0; }
    int update(const void *data, size_t length)
    {
        int r = EVP_DigestUpdate(ctx_, data, length);
        if (r != 1)
            CRYPTO_ERROR("EVP_DigestUpdate returns %d (%d)", r, errno);
        return r == 1;
    }
    int finish(unsigned char out[20])
    {
        // Sized for the largest digest the final call can write. Only 20 bytes are copied, after
        // the length is checked, so out stays untouched on any failure.
        unsigned char md[EVP_MAX_MD_SIZE];
        unsigned int md_length = 0;
        int r = EVP_DigestFinal(ctx_, md, &md_length);
        if (r != 1) {
            CRYPTO_ERROR("EVP_DigestFinal returns %d (%d)", r, errno);
            return 0;
        }
        if (md_length != 20) {
            CRYPTO_ERROR("Digestlen mismatch (%d != %d)", int(md_length), 20);
            return 0;
        }
        memcpy(out, md, 20);
        return 1;
    }

private:
    EVP_MD_CTX *ctx_;
    bool started_ = false;
};

}  // namespace

int tarvo_crypto_random(unsigned char *buffer, int length)
{
    crypto_process_check();
    // A negative length never reaches the hardware: r becomes -1, so the failure path runs, and
    // errno is set to EINVAL only in that case. Hardware failures keep the errno the call left.
    // Success returns the length, so 0 bytes returns 0.
    int r = length < 0 ? -1 : kz4_get_random(buffer, uint32_t(length));
    if (r != 0) {
        if (length < 0)
            errno = EINVAL;
        CRYPTO_ERROR("%s: kz4_get_random returned %d", "tarvo_crypto_random", r);
        CRYPTO_HW_ERROR("tarvo_crypto_random");
        return -1;
    }
    return length;
}

int tarvo_crypto_generate_symkey(unsigned char **key)
{
    crypto_process_check();
    if (!key) {
        errno = EINVAL;
        return -1;
    }
    // Zeroed, so that a key whose random bytes never came holds nothing
    // from the heap.
    unsigned char *k = static_cast<unsigned char *>(calloc(1, SYMKEY_LENGTH));
    *key = k;
    // *key is already null here, so the caller sees no buffer.
    if (!k)
        return -1;
    // Kept out of swap; the key is still usable when the lock is refused.
    mlock(k, SYMKEY_LENGTH);
    // When the random bytes fail, the zeroed buffer stays in *key and the caller must release it.
    return kz4_get_random(k, SYMKEY_LENGTH) == 0 ? SYMKEY_LENGTH : -1;
}

int tarvo_crypto_encrypt(const unsigned char *plaintext, size_t size, const char *token,
                         unsigned char **ciphertext, uint32_t *result_size)
{
    static const char op[] = "tarvo_crypto_encrypt";
    crypto_process_check();
    if (!plaintext || !ciphertext) {
        CRYPTO_ERROR("%s: invalid argument", op);
        if (!plaintext)
            CRYPTO_ERROR("%s: 'plaintext' is NULL", op);
        else
            CRYPTO_ERROR("%s: 'ciphertext' is NULL", op);
        errno = EINVAL;
        // The encryption, decryption and signature operations return 1 on failure and 0 on
        // success, unlike the length-or--1 results above.
        return 1;
    }
    if (!result_size || size > TARVO_CRYPTO_MAX_DATA) {
        CRYPTO_ERROR("%s: invalid argument", op);
        if (!result_size)
            CRYPTO_ERROR("%s: 'result_size' is NULL", op);
        else
            CRYPTO_ERROR("%s: too long buffer %lu (max %lu)", op, (unsigned long)size,
                         (unsigned long)TARVO_CRYPTO_MAX_DATA);
        errno = EINVAL;
        return 1;
    }
    *ciphertext = nullptr;
    // A null token means the application id, which may itself be null; shown() prints it as
    // "(null)".
    token = crypto_token(token);
    if (!set_programid(op, token, __LINE__))
        return 1;
    int r = kz4_fprot_encrypt(plaintext, uint32_t(size), ciphertext);
    // Success needs both a non-negative length and a buffer from the hardware.
    if (r >= 0 && *ciphertext) {
        *result_size = uint32_t(r);
        return 0;
    }
    // A failed call may still have allocated a buffer. It is freed and the outputs are reset, so
    // the caller never holds a partial result.
    free(*ciphertext);
    *ciphertext = nullptr;
    *result_size = 0;
    CRYPTO_ERROR("%s: kz4_fprot_encrypt('%s') returned %d", op, shown(token), r);
    CRYPTO_HW_ERROR(op);
    return 1;
}

int tarvo_crypto_decrypt(const unsigned char *ciphertext, size_t size, const char *token,
                         unsigned char **plaintext, uint32_t *result_size)
{
    static const char op[] = "tarvo_crypto_decrypt";
    crypto_process_check();
    // Only the first bad argument is reported. The size limit is encryption's largest output: with
    // a 100-byte limit, for example, (100 + 15) / 16 * 16 = 112, plus 32 gives 144.
    bool refused = true;
    if (!plaintext)
        CRYPTO_ERROR("%s: 'plaintext' is NULL", op);
    else if (!ciphertext)
        CRYPTO_ERROR("%s: 'ciphertext' is NULL", op);
    else if (!result_size)
        CRYPTO_ERROR("%s: 'result_size' is NULL", op);
    else if (size > MAX_CIPHERTEXT)
        CRYPTO_ERROR("%s: too long buffer %lu (max %lu)", op, (unsigned long)size,
                     (unsigned long)MAX_CIPHERTEXT);
    else
        refused = false;
    if (refused) {
        errno = EINVAL;
        return 1;
    }
    *plaintext = nullptr;
    token = crypto_token(token);
    if (!set_programid(op, token, __LINE__))
        return 1;
    // The hardware returns the plaintext length and allocates the buffer, under the same success
    // rule as encryption.
    int r = kz4_fprot_decrypt(ciphertext, uint32_t(size), plaintext);
    if (r >= 0 && *plaintext) {
        *result_size = uint32_t(r);
        return 0;
    }
    free(*plaintext);
    *plaintext = nullptr;
    *result_size = 0;
    CRYPTO_ERROR("%s: kz4_fprot_decrypt('%s') returned %d", op, shown(token), r);
    CRYPTO_HW_ERROR(op);
    return 1;
}

int tarvo_crypto_sign(const unsigned char *data, size_t size, const char *token,
                      unsigned char signature[TARVO_CRYPTO_SIGNATURE_LENGTH])
{
    static const char op[] = "tarvo_crypto_sign";
    crypto_process_check();
    // Null arguments fail here before the key context is selected or the hardware is used.
    if (!data || !signature) {
        CRYPTO_ERROR("%s: invalid argument", op);
        return 1;
    }
    token = crypto_token(token);
    if (!set_programid(op, token, __LINE__))
        return 1;
    unsigned char digest[20];
    if (!shorten(data, size, digest)) {
        CRYPTO_ERROR("%s: cannot digest %lu bytes", op, (unsigned long)size);
        return 1;
    }
    uint8_t *mac = nullptr;
    int r = kz4_fprot_mac(data, uint32_t(size), &mac);
    // Only a MAC of exactly the signature length is accepted. A MAC of any other length is freed
    // and treated as a failure with EACCES.
    if (r == TARVO_CRYPTO_SIGNATURE_LENGTH && mac) {
        memcpy(signature, mac, TARVO_CRYPTO_SIGNATURE_LENGTH);
        free(mac);
        return 0;
    }
    free(mac);
    CRYPTO_ERROR("%s: kz4_fprot_mac with '%s' returned %d", op, shown(token), r);
    errno = EACCES;
    CRYPTO_HW_ERROR(op);
    return 1;
}

int tarvo_crypto_verify(const unsigned char signature[TARVO_CRYPTO_SIGNATURE_LENGTH],
                        const char *token, const unsigned char *data, size_t size, int *result)
{
    static const char op[] = "tarvo_crypto_verify";
    crypto_process_check();
    // Data may be null only when it is empty. Verification passes the token to the hardware
    // directly, so no key context is selected.
    if (!signature || (!data && size > 0)) {
        CRYPTO_ERROR("%s: invalid argument", op);
        errno = EINVAL;
        return 3;
    }
    token = crypto_token(token);
    unsigned char digest[20];
    if (!shorten(data, size, digest)) {
        CRYPTO_ERROR("%s: cannot digest %lu bytes", op, (unsigned long)size);
        return 3;
    }
    int r = kz4_fprot_check_mac(token, data, uint32_t(size), signature,
                                TARVO_CRYPTO_SIGNATURE_LENGTH);
    // A mismatch is still a successful check returning 0, so callers must read *result rather than
    // the return value; result may be null.
    if (r == KZ4_MAC_VALID || r == KZ4_MAC_MISMATCH) {
        if (result)
            *result = r == KZ4_MAC_VALID ? 1 : 0;
        return 0;
    }
    CRYPTO_ERROR("verification fails (%d)", r);
    CRYPTO_HW_ERROR(op);
    return 3;
}

int tarvo_crypto_release(void *buffer)
{
    // Releases the buffers handed out by encryption, decryption and key generation.
    free(buffer);
    return 0;
}

int digest_of_buffer(const void *data, size_t length, unsigned char out[20])
{
    if (!out)
        return 0;
    // Zeroed first, so every failure leaves 20 zero bytes in out.
    memset(out, 0, 20);
    // Null data with length 0 is the empty input and gets its digest.
    if (!data && length > 0)
        return 0;
    sha1_stream digest;
    return digest.started() && digest.update(data, length) && digest.finish(out);
}

// With a path, *length is ignored and the whole regular file is mapped read-only. Without one, an
// anonymous read-write region of *length bytes is made. On success the caller owns the mapping and
// the descriptor (-1 when anonymous) and gives both, with the length, to unmap_file.
void *map_file(const char *path, int *descriptor, uint32_t *length)
{
    if (!descriptor || !length) {
        errno = EINVAL;
        return nullptr;
    }
    int fd = -1;
    size_t size = *length;
    int protection = PROT_READ | PROT_WRITE;
    int flags = MAP_PRIVATE | MAP_ANONYMOUS;
    if (path) {
        // Never waits on a FIFO or device, and maps regular files only.
        fd = tarvo_open_regular_file(path, 0);
        if (fd < 0)
            return nullptr;
        struct stat st;
        if (fstat(fd, &st) != 0) {
            CRYPTO_ERROR("cannot stat '%s' (%s)", path, strerror(errno));
            close(fd);
            return nullptr;
        }
        // Mapping zero bytes fails, so an empty file is refused first with its own message.
        if (st.st_size == 0) {
            CRYPTO_ERROR("'%s' is empty", path);
            close(fd);
            return nullptr;
        }
        // The length is a 32-bit count and must fit the address space.
        if (uint64_t(st.st_size) > UINT32_MAX || uint64_t(st.st_size) > SIZE_MAX) {
            CRYPTO_ERROR("cannot mmap '%s' of %lld bytes (%s)", path, (long long)st.st_size,
                         strerror(EFBIG));
            close(fd);
            errno = EFBIG;
            return nullptr;
        }
        size = size_t(st.st_size);
        protection = PROT_READ;
        flags = MAP_PRIVATE;
    } else if (size == 0) {
        CRYPTO_ERROR("Cannot create anonymous map with no data");
        errno = EINVAL;
        return nullptr;
    }
    // For an anonymous map fd is -1, as MAP_ANONYMOUS uses.
    void *address = mmap(nullptr, size, protection, flags, fd, 0);
    if (address == MAP_FAILED) {
        // Saved because the report may change errno before the caller reads it.
        int saved = errno;
        CRYPTO_ERROR("cannot mmap '%s' of %ld bytes (%s)", shown(path), long(size),
                     strerror(saved));
        if (fd >= 0)
            close(fd);
        errno = saved;
        return nullptr;
    }
    *descriptor = fd;
    *length = uint32_t(size);
    return address;
}

void unmap_file(void *address, uint32_t length, int descriptor)
{
    // A zero length or a null address skips the unmap, so partly filled values can be passed
    // without harm.
    if (length != 0 && address && address != MAP_FAILED)
        munmap(address, length);
    if (descriptor != -1)
        close(descriptor);
}

// Returns 1 with out filled, or 0 with out untouched, unlike digest_of_buffer, which zeroes it.
int digest_of_file(const char *path, unsigned char out[20])
{
    if (!path || !out) {
        CRYPTO_ERROR("%s: invalid parameter", "digest_of_file");
        errno = EINVAL;
        return 0;
    }
    // Read, not mapped: a mapping of a file that another process cuts
    // short meanwhile kills the reader with SIGBUS.
    int fd = tarvo_open_regular_file(path, 0);
    if (fd < 0)
        return 0;
    struct stat st;
    if (fstat(fd, &st) != 0) {
        int e = errno;
        CRYPTO_ERROR("cannot stat '%s' (%s)", path, strerror(e));
        close(fd);
        errno = e;
        return 0;
    }
    // An empty file is refused even though it has a digest, matching map_file.
    if (st.st_size == 0) {
        CRYPTO_ERROR("'%s' is empty", path);
        close(fd);
        return 0;
    }
    sha1_stream digest;
    unsigned char chunk[16384];
    int ok = digest.started();
    while (ok) {
        ssize_t n = read(fd, chunk, sizeof chunk);
        // An interrupted read is retried, not taken as a failure.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            int e = errno;
            CRYPTO_ERROR("cannot read '%s' (%s)", path, strerror(e));
            ok = 0;
            errno = e;
            break;
        }
        // End of file ends the loop with ok still set.
        if (n == 0)
            break;
        ok = digest.update(chunk, size_t(n));
    }
    // close may change errno, so the value from the loop is kept for the caller.
    int e = errno;
    close(fd);
    errno = e;
    // The digest is finished only when every read and update succeeded.
    return ok ? digest.finish(out) : 0;
}
