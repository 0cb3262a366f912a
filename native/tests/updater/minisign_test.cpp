/*
 * Exercises verify_minisign with the keys and signatures that MinisignKey produces: a release key
 * and another key, shared by the whole suite. Keys and signatures travel as base64 of a whole text
 * file whose second line is base64 again, so the tests that edit one peel both layers with
 * unbase64 and lines, change a single part, and wrap the result with joined and base64. A good
 * signature yields its trusted comment. A bad one yields an error text, which is compared where
 * the reason for the refusal matters.
 */
#include "velmora/updater/minisign.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "test_support.h"

namespace velmora::updater {
namespace {

using testing::base64;
using testing::bytes_of;

// Decodes one unbroken base64 string. The text must be valid and at least two characters long: a
// negative length from the decoder is no usable size, and the padding count looks at the last two
// characters.
std::string unbase64(const std::string& text) {
    std::string out(text.size(), '\0');
    const int length =
        EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                        reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    // The decoder counts three bytes for four characters, padding included: "TQ==" gives length 3,
    // and its two '=' then bring that down to the single byte 'M'.
    out.resize(static_cast<std::size_t>(length));
    // EVP_DecodeBlock keeps the zero bytes that stand for padding.
    out.resize(out.size() - static_cast<std::size_t>(std::count(text.end() - 2, text.end(), '=')));
    return out;
}

// Keeps only lines that end in a newline, so an unterminated tail is dropped: "a\nb" gives just
// "a".
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (auto end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
        out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

// Reverses lines(). The last line gets its newline too, otherwise lines() would lose it when the
// text is split again.
std::string joined(const std::vector<std::string>& file_lines) {
    std::string out;
    for (const auto& line : file_lines) {
        out += line + "\n";
    }
    return out;
}

class Minisign : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        folder_ = std::make_unique<testing::TempDir>();
        release_ = std::make_unique<testing::MinisignKey>(folder_->path(), "release");
        other_ = std::make_unique<testing::MinisignKey>(folder_->path(), "other");
    }
    // The keys were created with the folder's path, so the folder goes last.
    static void TearDownTestSuite() {
        other_.reset();
        release_.reset();
        folder_.reset();
    }

    static inline std::unique_ptr<testing::TempDir> folder_;
    static inline std::unique_ptr<testing::MinisignKey> release_;
    static inline std::unique_ptr<testing::MinisignKey> other_;
    // The explicit length counts the NUL and the four characters after it. Built from the pointer
    // alone, the string would stop after 21 bytes.
    const std::string installer_ =
        std::string("MZ installer bytes \x01\x02\x00 end", 26);  // the NUL is part of it
};

TEST_F(Minisign, AcceptsBothSignatureFormsOfTheRightKey) {
    // The legacy form signs the file's bytes, the other form signs a hash of them. The verifier
    // gets no hint about which one it holds and has to tell from the signature.
    for (const bool legacy : {false, true}) {
        const auto verified = verify_minisign(release_->public_key_base64(),
                                              release_->sign_base64(installer_, legacy, "timestamp:1 file:x"),
                                              bytes_of(installer_));
        EXPECT_TRUE(verified.has_value()) << (legacy ? "legacy: " : "prehashed: ") << verified.error();
        EXPECT_EQ(verified.value(), "timestamp:1 file:x");
    }
}

TEST_F(Minisign, RejectsAnotherKeyAndATamperedFile) {
    const auto signature = release_->sign_base64(installer_);
    const auto wrong_key = verify_minisign(other_->public_key_base64(), signature, bytes_of(installer_));
    EXPECT_FALSE(wrong_key.has_value());
    EXPECT_TRUE(wrong_key.error().starts_with("the update was signed with another key")) << wrong_key.error();

    for (const bool legacy : {false, true}) {
        auto tampered = installer_;
        // Flipping the lowest bit turns the 'i' at index 3 into 'h'. Length and key id stay right,
        // so only the cryptographic check can notice.
        tampered[3] ^= 0x01;
        const auto verified = verify_minisign(release_->public_key_base64(),
                                              release_->sign_base64(installer_, legacy), bytes_of(tampered));
        EXPECT_EQ(verified, std::unexpected("the update signature does not match the downloaded file"));
    }
}

TEST_F(Minisign, RejectsAForeignSignatureCarryingTheRightKeyId) {
    // The key id is only a label: a signature by another key must fail the cryptographic check itself.
    const auto release_id = unbase64(lines(unbase64(release_->public_key_base64()))[1]).substr(2, 8);
    auto file_lines = lines(unbase64(other_->sign_base64(installer_)));
    auto record = unbase64(file_lines[1]);
    // Offset 2 and length 8 fit both records, because each starts with two algorithm bytes
    // followed by the key id. Replacing eight bytes with eight also keeps the record's length
    // valid.
    record.replace(2, 8, release_id);
    file_lines[1] = base64(record);
    const auto verified =
        verify_minisign(release_->public_key_base64(), base64(joined(file_lines)), bytes_of(installer_));
    EXPECT_EQ(verified, std::unexpected("the update signature does not match the downloaded file"));
}

TEST_F(Minisign, RejectsATamperedTrustedComment) {
    auto file_lines = lines(unbase64(release_->sign_base64(installer_, false, "version 0.2.0")));
    ASSERT_EQ(file_lines.size(), 4u);
    // The signature over the file does not cover this line; the second signature, on line four,
    // does. The file therefore still verifies and the comment alone is refused.
    file_lines[2] = "trusted comment: version 9.9.9";
    const auto verified =
        verify_minisign(release_->public_key_base64(), base64(joined(file_lines)), bytes_of(installer_));
    EXPECT_EQ(verified, std::unexpected("the trusted comment of the update signature does not verify"));
}

TEST_F(Minisign, RejectsMalformedKeysAndSignatures) {
    const auto key = release_->public_key_base64();
    const auto signature = release_->sign_base64(installer_);
    const auto signature_lines = lines(unbase64(signature));
    const auto key_lines = lines(unbase64(key));
    auto with_line = [&](std::size_t index, std::string line) {
        auto copy = signature_lines;
        copy[index] = std::move(line);
        return base64(joined(copy));
    };
    const auto record = unbase64(signature_lines[1]);

    struct Case {
        std::string name;
        std::string key;
        std::string signature;
    };
    // Each case joins one broken input to one good one, so the rejection comes from the named
    // defect. The shortened parts remain valid base64 (40 characters decode to 30 bytes), which
    // leaves it to the length checks to catch them.
    const Case cases[] = {
        {"key not base64", "not base64!", signature},
        {"key is a bare key line", base64(key_lines[1]), signature},
        {"key line truncated", base64(key_lines[0] + "\n" + key_lines[1].substr(0, 40) + "\n"), signature},
        {"key of another algorithm",
         base64(key_lines[0] + "\n" + base64("Xx" + unbase64(key_lines[1]).substr(2)) + "\n"), signature},
        {"signature not base64", key, signature + "*"},
        {"signature empty", key, ""},
        {"signature without trusted comment", key, base64(joined({signature_lines[0], signature_lines[1]}))},
        {"signature line truncated", key, with_line(1, base64(record.substr(0, 60)))},
        {"unknown algorithm", key, with_line(1, base64("Ex" + record.substr(2)))},
        {"global signature truncated", key, with_line(3, signature_lines[3].substr(0, 40))},
        {"comment line missing its prefix", key, with_line(0, "comment: x")},
    };
    for (const auto& [name, public_key, signature_text] : cases) {
        EXPECT_FALSE(verify_minisign(public_key, signature_text, bytes_of(installer_)).has_value()) << name;
    }
}

}  // namespace
}  // namespace velmora::updater
