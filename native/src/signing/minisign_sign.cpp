/*
 * Reads a minisign secret key and signs data with it in minisign's text format. read_secret_key()
 * decodes the key line, decrypts the record with a scrypt keystream when it is marked as
 * encrypted, and hands out a SecretKey once the stored public key matches the one derived from the
 * private key. sign_minisign_file() takes that key and makes two Ed25519 signatures: one over the
 * data's digest, one over the first signature followed by the trusted comment. Failures come back
 * as text in std::expected.
 */
#include "velmora/signing/minisign_sign.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "openssl_handles.h"
#include "velmora/signing/minisign.h"

namespace velmora::signing {
namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kSignatureComment = "signature from minisign secret key";
// The secret key record: signature, key derivation and checksum algorithms, the derivation's salt and limits,
// then the part that is encrypted: key id, Ed25519 secret key (private key and public key), checksum.
constexpr std::size_t kSaltBytes = 32;
// The fields start at bytes 0, 2, 4, 6 (salt), 38 and 46 (the limits), so the encrypted part
// starts at 54. read_secret_key() spells some of these offsets as plain numbers, so a change of
// layout has to be made there too.
constexpr std::size_t kEncryptedOffset = 2 + 2 + 2 + kSaltBytes + 8 + 8;
constexpr std::size_t kKeyIdBytes = 8;
constexpr std::size_t kPrivateKeyBytes = 32;
constexpr std::size_t kPublicKeyBytes = 32;
constexpr std::size_t kChecksumBytes = 32;
constexpr std::size_t kEncryptedBytes = kKeyIdBytes + kPrivateKeyBytes + kPublicKeyBytes + kChecksumBytes;
// 54 + 104 = 158 bytes. A record of another length is refused, which keeps the fixed offsets in
// read_secret_key() within range.
constexpr std::size_t kSecretKeyRecordBytes = kEncryptedOffset + kEncryptedBytes;
constexpr std::size_t kSignatureBytes = 64;

// A string whose bytes are wiped when it goes: the decoded key record and the password pass through one.
struct WipedString {
    std::string text;
    WipedString() = default;
    explicit WipedString(std::string value) : text(std::move(value)) {}
    // Not copyable, so a copy cannot be made by accident.
    WipedString(const WipedString&) = delete;
    WipedString& operator=(const WipedString&) = delete;
    ~WipedString() { OPENSSL_cleanse(text.data(), text.size()); }
};

// Walks from the last byte to the first, so the first byte ends up lowest: 01 02 gives 0x0201 =
// 513. More than eight bytes would shift the highest ones out.
std::uint64_t little_endian(std::string_view bytes) {
    std::uint64_t value = 0;
    for (std::size_t index = bytes.size(); index-- > 0;) {
        value = (value << 8) | static_cast<unsigned char>(bytes[index]);
    }
    return value;
}

// scrypt's cost parameters as libsodium (and so minisign) derives them from an operation and memory limit.
struct ScryptCost {
    std::uint64_t n_log2 = 1;
    std::uint64_t r = 8;
    std::uint64_t p = 1;
};

ScryptCost scrypt_cost(std::uint64_t opslimit, std::uint64_t memlimit) {
    ScryptCost cost;
    opslimit = std::max<std::uint64_t>(opslimit, 32768);
    // The largest exponent whose power of two is at most max_n, but no less than 1 and no more
    // than 63. Halving max_n rather than doubling the power avoids overflow.
    const auto log2_below = [](std::uint64_t max_n) {
        std::uint64_t n_log2 = 1;
        while (n_log2 < 63 && (std::uint64_t{1} << n_log2) <= max_n / 2) {
            ++n_log2;
        }
        return n_log2;
    };
    // When operations are the tighter limit they set n and p stays 1; otherwise memory sets n and
    // the operations left over go into p. With opslimit 2^25 and memlimit 2^30, memlimit / 32
    // equals opslimit, so the second branch runs: 2^30 / 1024 gives n_log2 = 20, max_rp = 2^23 >>
    // 20 = 8, and p = 8 / 8 = 1.
    if (opslimit < memlimit / 32) {
        cost.n_log2 = log2_below(opslimit / (cost.r * 4));
    } else {
        cost.n_log2 = log2_below(memlimit / (cost.r * 128));
        const std::uint64_t max_rp = std::min<std::uint64_t>((opslimit / 4) >> cost.n_log2, 0x3fffffff);
        cost.p = std::max<std::uint64_t>(max_rp / cost.r, 1);
    }
    return cost;
}

std::string base64(std::span<const unsigned char> bytes) {
    // One byte more than the text needs, for the NUL that EVP_EncodeBlock writes after it; the
    // resize below drops it again.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                                        static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(std::max(written, 0)));
    return out;
}

// The key as OpenSSL holds it, for signing and for deriving its public half.
PkeyPtr openssl_key(const SecretKey& key) {
    // Null when OpenSSL cannot make the key, so callers test the pointer before use.
    return PkeyPtr(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, key.private_key().data(),
                                                key.private_key().size()));
}

std::optional<std::array<unsigned char, kSignatureBytes>> ed25519_sign(
    EVP_PKEY* key, std::span<const unsigned char> message) {
    MdCtxPtr context(EVP_MD_CTX_new());
    std::array<unsigned char, kSignatureBytes> signature{};
    std::size_t length = signature.size();
    // Ed25519 does its own hashing, so no digest is named and the message goes through the
    // one-shot EVP_DigestSign. length goes in as the buffer's capacity and comes back as the size
    // written.
    if (!context || EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key) != 1 ||
        EVP_DigestSign(context.get(), signature.data(), &length, message.data(), message.size()) != 1 ||
        length != signature.size()) {
        return std::nullopt;
    }
    return signature;
}

}  // namespace

SecretKey::SecretKey(const std::array<unsigned char, 8>& key_id,
                     const std::array<unsigned char, 32>& private_key)
    : key_id_(key_id), private_key_(private_key) {}

SecretKey::SecretKey(SecretKey&& other) noexcept : key_id_(other.key_id_), private_key_(other.private_key_) {
    // An array member is copied, not stolen, by a move, so the source has to be wiped by hand. The
    // key id is no secret: signatures carry it in the clear.
    OPENSSL_cleanse(other.private_key_.data(), other.private_key_.size());
}

SecretKey& SecretKey::operator=(SecretKey&& other) noexcept {
    // Without this test a self-assignment would wipe the key it is meant to keep.
    if (this != &other) {
        key_id_ = other.key_id_;
        private_key_ = other.private_key_;
        OPENSSL_cleanse(other.private_key_.data(), other.private_key_.size());
    }
    return *this;
}

SecretKey::~SecretKey() {
    OPENSSL_cleanse(private_key_.data(), private_key_.size());
}

std::expected<SecretKey, std::string> read_secret_key(std::string_view key_file,
                                                      const PasswordSource& password) {
    // An untrusted comment line, then the record in base64.
    const auto first_end = key_file.find('\n');
    // The first 18 characters are the prefix without its trailing space, so a comment line that
    // ends right after the colon passes too.
    if (first_end == std::string_view::npos || !key_file.starts_with(kUntrustedPrefix.substr(0, 18))) {
        return std::unexpected("not a minisign secret key file: expected a comment line and a key line");
    }
    std::string_view line = key_file.substr(first_end + 1);
    // Without a second newline, find() gives npos and the rest of the text is the key line.
    // Anything after that line is ignored.
    line = line.substr(0, line.find('\n'));
    if (line.ends_with('\r')) {
        line.remove_suffix(1);
    }
    const auto decoded = decode_base64(line);
    if (!decoded || decoded->size() != kSecretKeyRecordBytes) {
        return std::unexpected("not a minisign secret key file: the key line has the wrong form");
    }
    WipedString record(*decoded);
    // A view into record.text. The decryption below changes bytes in place and never resizes the
    // string, so this view and kdf stay valid.
    const std::string_view bytes = record.text;
    if (bytes.substr(0, 2) != "Ed" || bytes.substr(4, 2) != "B2") {
        return std::unexpected("not a minisign Ed25519 secret key");
    }
    const std::string_view kdf = bytes.substr(2, 2);
    if (kdf == "Sc") {
        // An empty password source and one that gives no answer end in the same error.
        auto given = password ? password() : std::nullopt;
        if (!given) {
            return std::unexpected("the secret key is encrypted and no password was given");
        }
        const WipedString secret(*given);
        OPENSSL_cleanse(given->data(), given->size());
        const ScryptCost cost =
            scrypt_cost(little_endian(bytes.substr(38, 8)), little_endian(bytes.substr(46, 8)));
        // The limits come from the key file, so the result is bounded before use. It also keeps
        // the shift and the memory sum below within 64 bits.
        if (cost.n_log2 > 32 || cost.p > 64) {
            return std::unexpected("the secret key asks for an unreasonable key derivation cost");
        }
        const std::uint64_t n = std::uint64_t{1} << cost.n_log2;
        // The memory ceiling handed to scrypt, sized to what these parameters need, since
        // OpenSSL's default ceiling is too low for large n. For n = 2^20, r = 8 and p = 1 it is
        // 1,073,744,896 bytes.
        const std::uint64_t memory = 128 * cost.r * (n + 2) + 128 * cost.r * cost.p;
        std::array<unsigned char, kEncryptedBytes> stream{};
        if (EVP_PBE_scrypt(secret.text.data(), secret.text.size(),
                           reinterpret_cast<const unsigned char*>(bytes.data() + 6), kSaltBytes, n, cost.r,
                           cost.p, memory, stream.data(), stream.size()) != 1) {
            return std::unexpected("the secret key could not be decrypted (scrypt failed: out of memory?)");
        }
        // The keystream covers key id, both key halves and checksum, and XOR with it restores them
        // in place. The header before byte 54 stays as it was, so kdf can still choose the error
        // text at the end.
        for (std::size_t index = 0; index < stream.size(); ++index) {
            record.text[kEncryptedOffset + index] = static_cast<char>(
                static_cast<unsigned char>(record.text[kEncryptedOffset + index]) ^ stream[index]);
        }
        OPENSSL_cleanse(stream.data(), stream.size());
    } else if (kdf != std::string_view("\0\0", 2)) {
        return std::unexpected("the secret key is encrypted in a way this tool does not know");
    }

    std::array<unsigned char, kKeyIdBytes> key_id{};
    std::array<unsigned char, kPrivateKeyBytes> key_bytes{};
    std::copy_n(record.text.begin() + kEncryptedOffset, key_id.size(), key_id.begin());
    std::copy_n(record.text.begin() + kEncryptedOffset + kKeyIdBytes, key_bytes.size(), key_bytes.begin());
    SecretKey key(key_id, key_bytes);
    OPENSSL_cleanse(key_bytes.data(), key_bytes.size());
    // The record keeps the public key beside the private key: a wrong password turns both into noise that no
    // longer belong together, which tells it as surely as the record's own BLAKE2b-256 checksum would.
    const PkeyPtr pkey = openssl_key(key);
    std::array<unsigned char, kPublicKeyBytes> derived{};
    std::size_t derived_length = derived.size();
    // The stored public key starts at byte 54 + 8 + 32 = 94. For an unencrypted record no password
    // is involved, so a mismatch there is reported as damage.
    if (!pkey || EVP_PKEY_get_raw_public_key(pkey.get(), derived.data(), &derived_length) != 1 ||
        !std::equal(derived.begin(), derived.end(),
                    reinterpret_cast<const unsigned char*>(record.text.data()) + kEncryptedOffset +
                        kKeyIdBytes + kPrivateKeyBytes)) {
        return std::unexpected(kdf == "Sc" ? "wrong password for the secret key"
                                           : "the secret key is damaged: its halves do not belong together");
    }
    return key;
}

std::expected<std::string, std::string> sign_minisign_file(const SecretKey& key,
                                                           std::span<const std::byte> data,
                                                           std::string_view trusted_comment) {
    // The output is read line by line, so a line break inside the comment would push the second
    // signature out of its place.
    if (trusted_comment.find_first_of("\r\n") != std::string_view::npos) {
        return std::unexpected("a trusted comment is one line");
    }
    const PkeyPtr pkey = openssl_key(key);
    std::array<unsigned char, 64> digest{};
    unsigned int digest_length = 0;
    if (!pkey ||
        EVP_Digest(data.data(), data.size(), digest.data(), &digest_length, EVP_blake2b512(), nullptr) != 1) {
        return std::unexpected("the file could not be digested");
    }
    const auto signature = ed25519_sign(pkey.get(), digest);
    if (!signature) {
        return std::unexpected("the file could not be signed");
    }
    // Signing the first signature together with the comment ties the two: a comment that is
    // edited, or moved to another file's signature, no longer verifies.
    std::string comment_message(reinterpret_cast<const char*>(signature->data()), signature->size());
    comment_message += trusted_comment;
    const auto comment_signature = ed25519_sign(
        pkey.get(), {reinterpret_cast<const unsigned char*>(comment_message.data()), comment_message.size()});
    if (!comment_signature) {
        return std::unexpected("the trusted comment could not be signed");
    }
    // "ED": the signature is of the file's BLAKE2b-512 digest.
    std::vector<unsigned char> record{'E', 'D'};
    record.insert(record.end(), key.key_id().begin(), key.key_id().end());
    record.insert(record.end(), signature->begin(), signature->end());
    std::string out;
    out += kUntrustedPrefix;
    out += kSignatureComment;
    out += '\n';
    out += base64(record);
    out += "\ntrusted comment: ";
    out += trusted_comment;
    out += '\n';
    out += base64(*comment_signature);
    out += '\n';
    return out;
}

}  // namespace velmora::signing
