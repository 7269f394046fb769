// Data operations under a token against the simulated secure side (runs in
// the sandbox): round trips, the size limit, refusals with their reports,
// the hardware's refusals, the mode without hardware, and the digests.
#include "crypto/crypto_fixture.h"
#include "support/test_process.h"

#include <openssl/sha.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>

namespace {

using CryptoData = CryptoTest;
using bytes = std::vector<unsigned char>;
using strings = std::vector<std::string>;

// Byte i is (i * 7 + 3) truncated to a byte, so the data start 3, 10, 17 and repeat every 256
// bytes. Because 7 is odd, every byte value appears once in each 256, so the data are never all
// zero.
bytes counting(size_t n)
{
    bytes b(n);
    for (size_t i = 0; i < n; i++)
        b[i] = (unsigned char)(i * 7 + 3);
    return b;
}

// A nonzero return from tarvo_crypto_sign fails the running test, but the 20-byte buffer is still
// returned as it stands, so callers keep comparing.
bytes signature_of(const bytes &data, const char *token)
{
    bytes sig(20);
    EXPECT_EQ(tarvo_crypto_sign(data.data(), data.size(), token, sig.data()), 0);
    return sig;
}


TEST_F(CryptoData, RandomBytesAndKeys)
{
    unsigned char buffer[64] = {};
    EXPECT_EQ(tarvo_crypto_random(buffer, 64), 64);
    EXPECT_NE(bytes(buffer, buffer + 64), bytes(64, 0));
    // A negative length is refused with -1, and the kz4_get_random return value is reported.
    EXPECT_EQ(tarvo_crypto_random(buffer, -1), -1);
    EXPECT_TRUE(has(reports(), "tarvo_crypto_random: kz4_get_random returned -1"));

    unsigned char *key = nullptr;
    EXPECT_EQ(tarvo_crypto_generate_symkey(&key), 32);
    ASSERT_NE(key, nullptr);
    EXPECT_NE(bytes(key, key + 32), bytes(32, 0));
    memset(key, 0, 32);
    // The key is wiped before its release. Releasing a null pointer also returns 0.
    EXPECT_EQ(tarvo_crypto_release(key), 0);
    EXPECT_EQ(tarvo_crypto_release(nullptr), 0);
    EXPECT_EQ(tarvo_crypto_symkey_length(), 32);
}

TEST_F(CryptoData, EncryptionRoundTrips)
{
    // The sizes are one byte, one 16-byte block and the 4050-byte maximum. Each is sealed under
    // the "tcb" token and under no token.
    for (size_t size : {size_t(1), size_t(16), size_t(4050)}) {
        for (const char *token : {"tcb", static_cast<const char *>(nullptr)}) {
            bytes plain = counting(size);
            unsigned char *sealed = nullptr;
            uint32_t sealed_size = 0;
            ASSERT_EQ(tarvo_crypto_encrypt(plain.data(), size, token, &sealed, &sealed_size), 0)
                << size;
            ASSERT_NE(sealed, nullptr);
            // The sealed form is at most the plaintext rounded up to 16 plus 32. For 1 byte that
            // is 16 + 32 = 48, the size the decrypt refusals use. For 4050 it is 4064 + 32 = 4096,
            // the decrypt limit.
            EXPECT_LE(sealed_size, (size + 15) / 16 * 16 + 32);
            unsigned char *opened = nullptr;
            uint32_t opened_size = 0;
            ASSERT_EQ(tarvo_crypto_decrypt(sealed, sealed_size, token, &opened, &opened_size), 0)
                << size;
            EXPECT_EQ(bytes(opened, opened + opened_size), plain) << size;
            tarvo_crypto_release(opened);

            // Under another token the sealed form does not open.
            opened = reinterpret_cast<unsigned char *>(1);
            // The non-null pointer and the size of 99 are sentinels. The checks below show that a
            // failed decrypt sets the outputs to null and 0 rather than leaving them.
            opened_size = 99;
            EXPECT_EQ(tarvo_crypto_decrypt(sealed, sealed_size, "pkg::other", &opened,
                                           &opened_size),
                      1);
            EXPECT_EQ(opened, nullptr);
            EXPECT_EQ(opened_size, 0u);
            // The failed decrypt gives exactly two reports: the kz4_fprot_decrypt return value,
            // then the KZ4 error line.
            strings r = reports();
            ASSERT_EQ(r.size(), 2u);
            // rfind(prefix, 0) == 0 tests only that the report starts with the prefix, so the
            // codes after it are not fixed.
            EXPECT_EQ(r[0].rfind("tarvo_crypto_decrypt: kz4_fprot_decrypt('pkg::other') returned ",
                                 0),
                      0u)
                << r[0];
            EXPECT_EQ(r[1].rfind("tarvo_crypto_decrypt: KZ4 ERROR(-1) lib=", 0), 0u) << r[1];
            tarvo_crypto_release(sealed);
        }
    }
}

TEST_F(CryptoData, ArgumentRefusals)
{
    // 4097 bytes back both the encrypt of 4051 and the decrypt of 4097 with real memory.
    bytes data = counting(4097);
    // The sentinels 8 and 5 show any write to the outputs by a refused call.
    unsigned char *out = reinterpret_cast<unsigned char *>(8);
    uint32_t size = 5;
    using call = std::function<int()>;
    // Each case names the call, runs it and lists the exact reports expected. Encryption reports a
    // general "invalid argument" line before the specific one; decryption reports only the
    // specific one.
    const struct {
        const char *what;
        call run;
        strings reports;
    } cases[] = {
        {"encrypt 4051",
         [&] { return tarvo_crypto_encrypt(data.data(), 4051, "tcb", &out, &size); },
         {"tarvo_crypto_encrypt: invalid argument",
          "tarvo_crypto_encrypt: too long buffer 4051 (max 4050)"}},
        {"encrypt no plaintext",
         [&] { return tarvo_crypto_encrypt(nullptr, 1, "tcb", &out, &size); },
         {"tarvo_crypto_encrypt: invalid argument", "tarvo_crypto_encrypt: 'plaintext' is NULL"}},
        {"encrypt no output",
         [&] { return tarvo_crypto_encrypt(data.data(), 1, "tcb", nullptr, &size); },
         {"tarvo_crypto_encrypt: invalid argument",
          "tarvo_crypto_encrypt: 'ciphertext' is NULL"}},
        {"encrypt no size",
         [&] { return tarvo_crypto_encrypt(data.data(), 1, "tcb", &out, nullptr); },
         {"tarvo_crypto_encrypt: invalid argument",
          "tarvo_crypto_encrypt: 'result_size' is NULL"}},
        // Decryption takes back the 4096 bytes that encrypting 4050 makes.
        {"decrypt 4097",
         [&] { return tarvo_crypto_decrypt(data.data(), 4097, "tcb", &out, &size); },
         {"tarvo_crypto_decrypt: too long buffer 4097 (max 4096)"}},
        {"decrypt no output",
         [&] { return tarvo_crypto_decrypt(data.data(), 48, "tcb", nullptr, &size); },
         {"tarvo_crypto_decrypt: 'plaintext' is NULL"}},
        {"decrypt no ciphertext",
         [&] { return tarvo_crypto_decrypt(nullptr, 48, "tcb", &out, &size); },
         {"tarvo_crypto_decrypt: 'ciphertext' is NULL"}},
        {"decrypt no size",
         [&] { return tarvo_crypto_decrypt(data.data(), 48, "tcb", &out, nullptr); },
         {"tarvo_crypto_decrypt: 'result_size' is NULL"}},
    };
    for (const auto &c : cases) {
        // errno is cleared so that the EINVAL checked next must come from the call itself.
        errno = 0;
        EXPECT_EQ(c.run(), 1) << c.what;
        EXPECT_EQ(errno, EINVAL) << c.what;
        EXPECT_EQ(reports(), c.reports) << c.what;
        // Outputs are left as they were.
        EXPECT_EQ(out, reinterpret_cast<unsigned char *>(8)) << c.what;
        EXPECT_EQ(size, 5u) << c.what;
    }

    // A signature with nowhere to go: no errno.
    errno = EDOM;
    EXPECT_EQ(tarvo_crypto_sign(data.data(), 10, "tcb", nullptr), 1);
    EXPECT_EQ(errno, EDOM);
    EXPECT_EQ(reports(), strings{"tarvo_crypto_sign: invalid argument"});
    unsigned char sig[20];
    // A null data pointer gives the same single report as a null output.
    EXPECT_EQ(tarvo_crypto_sign(nullptr, 10, "tcb", sig), 1);
    EXPECT_EQ(reports(), strings{"tarvo_crypto_sign: invalid argument"});
    // A check without data to check has no verdict.
    EXPECT_EQ(tarvo_crypto_verify(sig, "tcb", nullptr, 10, nullptr), 3);
    EXPECT_EQ(tarvo_crypto_verify(nullptr, "tcb", data.data(), 10, nullptr), 3);
}

TEST_F(CryptoData, SignaturesAndTheirChecks)
{
    bytes data = counting(100);
    bytes sig = signature_of(data, "tcb");
    // result starts at -1 before each verify, so the 1 or 0 read afterwards was written by the
    // call. Return 0 means a verdict was reached, and result holds it.
    int result = -1;
    EXPECT_EQ(tarvo_crypto_verify(sig.data(), "tcb", data.data(), data.size(), &result), 0);
    EXPECT_EQ(result, 1);
    // Without a result pointer the call still reaches a verdict and returns 0.
    EXPECT_EQ(tarvo_crypto_verify(sig.data(), "tcb", data.data(), data.size(), nullptr), 0);
    // Other data, another token: a verdict of "not valid".
    bytes other = data;
    // Flipping one bit of byte 50 is enough to make the verdict "not valid".
    other[50] ^= 1;
    result = -1;
    EXPECT_EQ(tarvo_crypto_verify(sig.data(), "tcb", other.data(), other.size(), &result), 0);
    EXPECT_EQ(result, 0);
    result = -1;
    EXPECT_EQ(tarvo_crypto_verify(sig.data(), "pkg::x", data.data(), data.size(), &result), 0);
    EXPECT_EQ(result, 0);
    EXPECT_NE(signature_of(data, "pkg::x"), sig);
    // No token: the process's application id.
    bytes own = signature_of(data, nullptr);
    // Signing with no token equals signing with the fixture's application id.
    EXPECT_EQ(own, signature_of(data, crypto.application_id));
    EXPECT_TRUE(reports().empty());
}

// Up to 4050 bytes the data themselves are MACed, beyond that their SHA-1.
TEST_F(CryptoData, LargeDataAreSignedThroughTheirDigest)
{
    // The sizes sit on both sides of the 4050 limit. At 4050 the signature differs from the
    // signature of the digest. At 4051 and at 100000 it equals it. In every case verify gives the
    // verdict 1 for the data themselves.
    for (size_t size : {size_t(4050), size_t(4051), size_t(100000)}) {
        bytes data = counting(size);
        bytes digest(20);
        SHA1(data.data(), data.size(), digest.data());
        bytes sig = signature_of(data, "tcb");
        if (size > 4050)
            EXPECT_EQ(sig, signature_of(digest, "tcb")) << size;
        else
            EXPECT_NE(sig, signature_of(digest, "tcb")) << size;
        int result = -1;
        EXPECT_EQ(tarvo_crypto_verify(sig.data(), "tcb", data.data(), size, &result), 0);
        EXPECT_EQ(result, 1) << size;
    }
}

TEST_F(CryptoData, HardwareRefusals)
{
    bytes data = counting(10);
    unsigned char sig[20];
    // The device answers a MAC of the wrong length.
    arm("omap_sec.result=19\nomap_sec.service=899\n");
    errno = 0;
    EXPECT_EQ(tarvo_crypto_sign(data.data(), data.size(), "tcb", sig), 1);
    // A refusal by the hardware sets errno to EACCES.
    EXPECT_EQ(errno, EACCES);
    strings r = reports();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0], "tarvo_crypto_sign: kz4_fprot_mac with 'tcb' returned 19");
    EXPECT_EQ(r[1].rfind("tarvo_crypto_sign: KZ4 ERROR", 0), 0u) << r[1];

    // A response cut short gives no verdict.
    arm("omap_sec.short_response=4\nomap_sec.service=900\n");
    // result starts at 7, so the unchanged 7 after a return of 3 shows that no verdict was
    // written.
    int result = 7;
    EXPECT_EQ(tarvo_crypto_verify(sig, "tcb", data.data(), data.size(), &result), 3);
    EXPECT_EQ(result, 7);
    r = reports();
    ASSERT_FALSE(r.empty());
    EXPECT_EQ(r[0].rfind("verification fails (", 0), 0u) << r[0];
    arm("");

    // A program id the hardware client refuses.
    std::string long_token(KZ4_PROGRAMID_MAX + 1, 't');
    unsigned char *out = nullptr;
    uint32_t size = 0;
    EXPECT_EQ(tarvo_crypto_encrypt(data.data(), data.size(), long_token.c_str(), &out, &size), 1);
    r = reports();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0], "tarvo_crypto_encrypt: kz4_set_programid('" + long_token + "') returned -1");
    EXPECT_EQ(r[1], "tarvo_crypto_encrypt: KZ4 ERROR(-1) lib=22 rom=-1 pa=-1");
}

TEST_F(CryptoData, WithoutHardwareNothingIsDone)
{
    without_hardware();
    // The reports left by switching the hardware off are read and dropped, so the checks below see
    // only the reports from these calls.
    reports();
    bytes data = counting(10);
    unsigned char *out = nullptr;
    // size starts at 9 so that the later check shows a failed encrypt sets it to 0.
    uint32_t size = 9;
    // No application id stands behind a missing token.
    EXPECT_EQ(tarvo_crypto_encrypt(data.data(), data.size(), nullptr, &out, &size), 1);
    EXPECT_EQ(reports(), (strings{"tarvo_crypto_encrypt: kz4_set_programid('(null)') returned -1",
                                  "tarvo_crypto_encrypt: KZ4 ERROR(-1) lib=22 rom=-1 pa=-1"}));
    EXPECT_EQ(tarvo_crypto_encrypt(data.data(), data.size(), "tcb", &out, &size), 1);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(size, 0u);
    strings r = reports();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].rfind("tarvo_crypto_encrypt: kz4_fprot_encrypt('tcb') returned -", 0), 0u)
        << r[0];
    unsigned char sig[20] = {};
    // Without hardware, signing fails, verify returns 3 (no verdict) and random returns -1.
    EXPECT_EQ(tarvo_crypto_sign(data.data(), data.size(), "tcb", sig), 1);
    EXPECT_EQ(tarvo_crypto_verify(sig, "tcb", data.data(), data.size(), nullptr), 3);
    unsigned char buffer[8];
    EXPECT_EQ(tarvo_crypto_random(buffer, 8), -1);
}

TEST_F(CryptoData, FileDigests)
{
    write_file("/tmp/abc", "abc");
    unsigned char digest[20];
    // A successful digest returns 1, and the file's digest equals the digest of the same three
    // bytes from memory.
    ASSERT_EQ(digest_of_file("/tmp/abc", digest), 1);
    EXPECT_EQ(std::string(hex_string(digest, 20)), "a9993e364706816aba3e25717850c26c9cd0d89d");
    unsigned char same[20];
    ASSERT_EQ(digest_of_buffer("abc", 3, same), 1);
    EXPECT_EQ(memcmp(digest, same, 20), 0);
    EXPECT_TRUE(reports().empty());

    write_file("/tmp/empty", "");
    // An empty file gives 0 and a report naming it. A missing file gives 0 and no report. A null
    // path gives 0, EINVAL and a report.
    EXPECT_EQ(digest_of_file("/tmp/empty", digest), 0);
    EXPECT_EQ(reports(), strings{"'/tmp/empty' is empty"});
    EXPECT_EQ(digest_of_file("/tmp/missing", digest), 0);
    EXPECT_TRUE(reports().empty());
    errno = 0;
    EXPECT_EQ(digest_of_file(nullptr, digest), 0);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(reports(), strings{"digest_of_file: invalid parameter"});
    EXPECT_EQ(digest_of_buffer(nullptr, 3, digest), 0);
}

// A FIFO, a directory or a device is no file to digest or map: each fails
// at once, never waiting for a writer.
TEST_F(CryptoData, DigestsAndMappingsTakeRegularFilesOnly)
{
    // The FIFO is made here and unlinked at the end, because mkfifo fails if the name is still
    // there on a rerun.
    ASSERT_EQ(mkfifo("/tmp/fifo", 0600), 0);
    for (const char *path : {"/tmp/fifo", "/tmp", "/dev/null"}) {
        SCOPED_TRACE(path);
        // Each path is tried in a forked child, so an open or read that blocks on the FIFO hangs
        // only the child. alarm(10) then kills it, and the parent reports the signal.
        pid_t child = test_fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            alarm(10);
            unsigned char digest[20];
            int fd = -1;
            uint32_t length = 0;
            bool refused = digest_of_file(path, digest) == 0 &&
                           map_file(path, &fd, &length) == nullptr && fd == -1;
            // _exit leaves the child without running the parent's exit handlers or flushing its
            // copied stdio buffers.
            _exit(refused ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << (WIFSIGNALED(status) ? "waited until killed by signal " + std::to_string(WTERMSIG(status))
                                    : "not refused");
    }
    unlink("/tmp/fifo");
}

// A file larger than one read is digested whole.
TEST_F(CryptoData, DigestOfAFileOfManyReads)
{
    std::string content(200000, '\0');
    for (size_t i = 0; i < content.size(); i++)
        content[i] = char(i * 31 + i / 977);
    write_file("/tmp/large", content);
    unsigned char digest[20], expected[20];
    ASSERT_EQ(digest_of_file("/tmp/large", digest), 1);
    SHA1(reinterpret_cast<const unsigned char *>(content.data()), content.size(), expected);
    EXPECT_EQ(memcmp(digest, expected, 20), 0);
}

TEST_F(CryptoData, FileMappings)
{
    write_file("/tmp/mapped", "0123456789");
    // -7 is a sentinel that a successful map must replace with a real descriptor.
    int fd = -7;
    uint32_t length = 0;
    void *m = map_file("/tmp/mapped", &fd, &length);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(length, 10u);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(std::string(static_cast<char *>(m), 10), "0123456789");
    unmap_file(m, length, fd);
    // F_GETFD on the old descriptor returning -1 shows unmap_file closed it.
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);  // closed

    length = 100;
    // A null path with a length of 100 gives an anonymous, writable map of that length with no
    // descriptor (fd -1).
    m = map_file(nullptr, &fd, &length);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(fd, -1);
    memset(m, 1, 100);
    unmap_file(m, length, fd);

    length = 0;
    // An anonymous map of length 0 is refused with a report.
    EXPECT_EQ(map_file(nullptr, &fd, &length), nullptr);
    EXPECT_EQ(reports(), strings{"Cannot create anonymous map with no data"});
    // An empty file leaves no descriptor open.
    write_file("/tmp/empty", "");
    // dup then close finds the lowest free descriptor number. If map_file had left a descriptor
    // open for the empty file, the second dup would get a different number.
    int before = dup(0);
    close(before);
    EXPECT_EQ(map_file("/tmp/empty", &fd, &length), nullptr);
    int after = dup(0);
    close(after);
    EXPECT_EQ(after, before);
}

}  // namespace
