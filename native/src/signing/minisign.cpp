/*
 * Checks minisign signatures by unpacking two small text formats into fixed-size binary records
 * and handing slices of them to OpenSSL. Base64 decoding and line splitting feed both the key and
 * the signature parsing, and a record's length is checked before it is sliced. Verification goes
 * from key file to signature file to key id, then to the signature over the data and last to the
 * one over the trusted comment, stopping at the first failure with its text. A digest can also be
 * built piece by piece and passed in, which spares hashing the data again for a prehashed
 * signature.
 */
#include "velmora/signing/minisign.h"

#include <openssl/evp.h>

#include <array>
#include <memory>
#include <optional>
#include <ranges>
#include <string>
#include <vector>

#include "openssl_handles.h"

namespace velmora::signing {
namespace {

constexpr std::size_t kKeyIdBytes = 8;
constexpr std::size_t kPublicKeyBytes = 32;
constexpr std::size_t kSignatureBytes = 64;
// Decoded sizes: a two-letter algorithm tag, the key id, then the payload, so 2 + 8 + 32 = 42
// bytes for a key and 2 + 8 + 64 = 74 for a signature. The fixed offsets used for slicing below
// rely on these exact lengths.
constexpr std::size_t kPublicKeyRecordBytes = 2 + kKeyIdBytes + kPublicKeyBytes;
constexpr std::size_t kSignatureRecordBytes = 2 + kKeyIdBytes + kSignatureBytes;
constexpr std::string_view kUntrustedPrefix = "untrusted comment:";
// The trailing space is part of the prefix: the signed comment text starts right after it, so
// dropping the space here would add a byte to the signed message and make the check fail.
constexpr std::string_view kTrustedPrefix = "trusted comment: ";

// The 6-bit value of a base64 character, or -1 for anything else, which includes '=', spaces and
// line breaks.
int base64_value(char c) {
    if (c >= 'A' && c <= 'Z') {
        return c - 'A';
    }
    if (c >= 'a' && c <= 'z') {
        return c - 'a' + 26;
    }
    if (c >= '0' && c <= '9') {
        return c - '0' + 52;
    }
    if (c == '+') {
        return 62;
    }
    if (c == '/') {
        return 63;
    }
    return -1;
}

std::optional<std::string> decode_base64_text(std::string_view text) {
    // Padding is removed first so that the length test counts data characters only. An '=' left in
    // the middle is then refused by base64_value.
    while (!text.empty() && text.back() == '=') {
        text.remove_suffix(1);
    }
    // One character over a multiple of four carries just 6 bits, too few for a byte, so no encoder
    // produces it.
    if (text.size() % 4 == 1) {
        return std::nullopt;
    }
    std::string out;
    out.reserve(text.size() * 3 / 4);
    std::uint32_t buffer = 0;
    int bits = 0;
    for (const char c : text) {
        const int value = base64_value(c);
        if (value < 0) {
            return std::nullopt;
        }
        // Bytes already written are not cleared from the buffer. They move up and fall off the top
        // of the unsigned value, which is harmless because at most the low 12 bits are in use.
        buffer = (buffer << 6) | static_cast<std::uint32_t>(value);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((buffer >> bits) & 0xFFu));
        }
    }
    // Leftover bits must be zero, so that every text has one meaning.
    if ((buffer & ((1u << bits) - 1u)) != 0) {
        return std::nullopt;
    }
    return out;
}

// The lines of a minisign file, without line-break characters; trailing empty lines are dropped.
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const auto end = text.find('\n');
        auto line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        lines.push_back(line);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    }
    while (!lines.empty() && lines.back().empty()) {
        lines.pop_back();
    }
    return lines;
}

std::string key_id_text(std::string_view key_id) {
    // minisign prints the id as a little-endian number in upper-case hex.
    constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (const char c : std::views::reverse(key_id)) {
        // Without the unsigned cast, a byte of 0x80 or more could be negative where char is
        // signed, and would index outside kHex.
        const auto byte = static_cast<unsigned char>(c);
        out += kHex[byte >> 4];
        out += kHex[byte & 0x0F];
    }
    return out;
}

// Returns true only for a signature that matches; a key OpenSSL refuses or a failed allocation
// gives the same false as a mismatch.
bool ed25519_verify(std::string_view public_key, std::string_view signature,
                    std::span<const unsigned char> message) {
    PkeyPtr key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                            reinterpret_cast<const unsigned char*>(public_key.data()),
                                            public_key.size()));
    MdCtxPtr context(EVP_MD_CTX_new());
    // The digest type stays null because Ed25519 does its own hashing. OpenSSL offers it only as a
    // one-shot call, so the whole message has to be in memory.
    if (!key || !context || EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
        return false;
    }
    return EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                            signature.size(), message.data(), message.size()) == 1;
}

std::optional<std::array<unsigned char, 64>> blake2b512(std::span<const std::byte> data) {
    std::array<unsigned char, 64> digest{};
    unsigned int length = 0;
    if (EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_blake2b512(), nullptr) != 1 ||
        length != digest.size()) {
        return std::nullopt;
    }
    return digest;
}

std::unexpected<std::string> malformed_signature(const SignedSubject& wording, std::string_view why) {
    return std::unexpected("the " + std::string(wording.subject) +
                           " signature is malformed: " + std::string(why));
}

}  // namespace

std::optional<std::string> decode_base64(std::string_view text) {
    return decode_base64_text(text);
}

// `ok` means that the digest is running and can take more data. It starts false, and a failed step
// turns it off for good.
struct Blake2b512Stream::Context {
    MdCtxPtr md{EVP_MD_CTX_new()};
    bool ok = false;
};

Blake2b512Stream::Blake2b512Stream() : context_(std::make_unique<Context>()) {
    // The constructor reports nothing itself: a failed allocation or start shows up as false from
    // update and as no digest from finish.
    context_->ok = context_->md && EVP_DigestInit_ex(context_->md.get(), EVP_blake2b512(), nullptr) == 1;
}

// These are defined here rather than in the header because unique_ptr can delete a Context only
// where that type is complete. A moved-from stream has a null context_, which is why update and
// finish test it first.
Blake2b512Stream::Blake2b512Stream(Blake2b512Stream&&) noexcept = default;
Blake2b512Stream& Blake2b512Stream::operator=(Blake2b512Stream&&) noexcept = default;
Blake2b512Stream::~Blake2b512Stream() = default;

bool Blake2b512Stream::update(std::span<const std::byte> piece) {
    if (context_ && context_->ok) {
        context_->ok = EVP_DigestUpdate(context_->md.get(), piece.data(), piece.size()) == 1;
    }
    return context_ && context_->ok;
}

std::optional<Blake2b512> Blake2b512Stream::finish() {
    Blake2b512 digest{};
    unsigned int length = 0;
    if (!context_ || !context_->ok || EVP_DigestFinal_ex(context_->md.get(), digest.data(), &length) != 1 ||
        length != digest.size()) {
        return std::nullopt;
    }
    // The finalized context can't be used again, so a later update returns false and a second
    // finish gives nothing.
    context_->ok = false;
    return digest;
}

// Looks only at the second line's length and tag. True says which message the signature covers,
// not that the signature is valid or the rest of the file well formed.
bool is_prehashed(std::string_view signature_file) {
    const auto lines = lines_of(signature_file);
    if (lines.size() < 2) {
        return false;
    }
    const auto record = decode_base64_text(lines[1]);
    return record && record->size() == kSignatureRecordBytes && record->starts_with("ED");
}

std::expected<std::string, std::string> verify_minisign_file(std::string_view public_key_base64,
                                                             std::string_view signature_file,
                                                             std::span<const std::byte> data,
                                                             const SignedSubject& wording,
                                                             const Blake2b512* data_digest) {
    const std::string key_name(wording.key);
    const std::string subject(wording.subject);
    // The public key file: an untrusted comment, then "Ed" + key id + Ed25519 key.
    const auto key_file = decode_base64_text(public_key_base64);
    if (!key_file) {
        return std::unexpected("the " + key_name + " public key is not valid base64");
    }
    // These views point into key_file, which therefore has to stay a named local for as long as
    // they are used.
    const auto key_lines = lines_of(*key_file);
    if (key_lines.size() != 2 || !key_lines[0].starts_with(kUntrustedPrefix)) {
        return std::unexpected("the " + key_name +
                               " public key is malformed: expected a comment line and a key line");
    }
    const auto key_record = decode_base64_text(key_lines[1]);
    if (!key_record || key_record->size() != kPublicKeyRecordBytes || !key_record->starts_with("Ed")) {
        return std::unexpected("the " + key_name +
                               " public key is malformed: the key line is not an Ed25519 key");
    }
    const std::string_view key_id = std::string_view(*key_record).substr(2, kKeyIdBytes);
    const std::string_view public_key = std::string_view(*key_record).substr(2 + kKeyIdBytes);

    // The signature file: an untrusted comment, "Ed"/"ED" + key id + signature, the trusted comment, and the
    // signature over the file signature and the trusted comment.
    const auto lines = lines_of(signature_file);
    // Trailing empty lines are already dropped, so a final line break doesn't make a fifth line.
    if (lines.size() != 4 || !lines[0].starts_with(kUntrustedPrefix) ||
        !lines[2].starts_with(kTrustedPrefix)) {
        return malformed_signature(wording, "expected four lines with an untrusted and a trusted comment");
    }
    const auto record = decode_base64_text(lines[1]);
    if (!record || record->size() != kSignatureRecordBytes) {
        return malformed_signature(wording, "the signature line has the wrong form");
    }
    const std::string_view algorithm = std::string_view(*record).substr(0, 2);
    if (algorithm != "Ed" && algorithm != "ED") {
        return malformed_signature(wording, "unknown signature algorithm");
    }
    const auto global_signature = decode_base64_text(lines[3]);
    if (!global_signature || global_signature->size() != kSignatureBytes) {
        return malformed_signature(wording, "the trusted comment signature has the wrong form");
    }
    const std::string_view signature_key_id = std::string_view(*record).substr(2, kKeyIdBytes);
    // Comparing ids first gives a clearer failure than a plain mismatch. Equal ids prove nothing
    // by themselves; the two verifications below decide.
    if (signature_key_id != key_id) {
        return std::unexpected("the " + subject + " was signed with another key (key id " +
                               key_id_text(signature_key_id) + ", expected " + key_id_text(key_id) + ")");
    }
    const std::string_view signature = std::string_view(*record).substr(2 + kKeyIdBytes);

    bool file_ok = false;
    if (algorithm == "ED") {
        // With a caller's digest, `data` is not read at all, so that digest must come from the
        // very bytes being vouched for. If hashing fails here, the empty optional leaves file_ok
        // false.
        const auto digest = data_digest != nullptr ? std::optional(*data_digest) : blake2b512(data);
        file_ok = digest && ed25519_verify(public_key, signature, *digest);
    } else {
        // The legacy form signs the data itself, so data_digest is ignored and `data` must hold
        // the full content.
        file_ok = ed25519_verify(public_key, signature,
                                 {reinterpret_cast<const unsigned char*>(data.data()), data.size()});
    }
    if (!file_ok) {
        return std::unexpected("the " + subject + " signature does not match " + std::string(wording.data));
    }

    const std::string_view trusted_comment = lines[2].substr(kTrustedPrefix.size());
    // The message is the 64 raw signature bytes followed directly by the comment text, without its
    // prefix or line break. This ties the comment to this one signature: a trusted comment moved
    // over from another signature file fails.
    std::string signed_comment(signature);
    signed_comment += trusted_comment;
    if (!ed25519_verify(
            public_key, *global_signature,
            {reinterpret_cast<const unsigned char*>(signed_comment.data()), signed_comment.size()})) {
        return std::unexpected("the trusted comment of the " + subject + " signature does not verify");
    }
    return std::string(trusted_comment);
}

}  // namespace velmora::signing
