/*
 * Draws random bytes and writes them as text, six bits to a character. fillRandom asks OpenSSL
 * first and /dev/urandom second, and ends the process if neither fills the buffer.
 */
#include "signal/random_ids.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

#include <openssl/rand.h>

namespace oskelo::signal {

namespace {

void fillRandom(unsigned char* out, std::size_t n) {
    if (RAND_bytes(out, static_cast<int>(n)) == 1) return;
    if (FILE* f = std::fopen("/dev/urandom", "rb")) {
        const std::size_t got = std::fread(out, 1, n, f);
        std::fclose(f);
        if (got == n) return;
    }
    // Guessable tokens would hand shares to strangers: better no server at all.
    std::fputs("oskelo-signal: no secure random source\n", stderr);
    std::abort();
}

}  // namespace

std::string randomUrlSafe(std::size_t bytes) {
    static const char* const alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::vector<unsigned char> raw(bytes);
    fillRandom(raw.data(), raw.size());
    std::string out;
    unsigned bits = 0, acc = 0;
    for (unsigned char b : raw) {
        // Old bits may overflow out of acc: at most the lowest 12 are still unread.
        acc = (acc << 8) | b;
        bits += 8;
        while (bits >= 6) {
            bits -= 6;
            out.push_back(alphabet[(acc >> bits) & 0x3F]);
        }
    }
    // Left-over bits are padded with zeros on the right: 16 bytes give 21 characters and 2 bits,
    // which make the 22nd.
    if (bits > 0) out.push_back(alphabet[(acc << (6 - bits)) & 0x3F]);
    return out;
}

}  // namespace oskelo::signal
