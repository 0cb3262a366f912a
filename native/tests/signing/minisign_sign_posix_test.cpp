// Signatures made with a minisign secret key, checked by the minisign tool itself and by the launcher's
// check.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "velmora/signing/minisign.h"
#include "velmora/signing/minisign_sign.h"
#include "velmora/testing/minisign_key.h"

namespace velmora::signing {
namespace {

namespace fs = std::filesystem;
using velmora::testing::MinisignKey;
using velmora::testing::read_text;
using velmora::testing::write_text;

// Scratch folder named after the process id, so test processes running side by side do not share
// one. Both tests in this process get the same path, which works because the destructor removes
// the folder before the next object is made. Two objects alive at once would delete each other's
// files.
class TempFolder {
  public:
    TempFolder() : path_(fs::temp_directory_path() / ("velmora-signing-" + std::to_string(::getpid()))) {
        // Clears what a crashed run with the same process id may have left behind.
        fs::remove_all(path_);
        fs::create_directories(path_);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    ~TempFolder() { fs::remove_all(path_); }
    [[nodiscard]] const fs::path& path() const { return path_; }

  private:
    fs::path path_;
};

// `minisign -V` on a file and its signature: whether it verified, and what it printed.
std::pair<bool, std::string> minisign_verifies(const fs::path& public_key, const fs::path& file,
                                               const fs::path& signature) {
    // The single quotes keep paths with spaces together, so a path must not itself contain a
    // single quote. popen reads only standard output, hence 2>&1 to catch error messages too.
    const std::string command = std::string(VELMORA_TEST_MINISIGN) + " -V -p '" + public_key.string() +
                                "' -m '" + file.string() + "' -x '" + signature.string() + "' 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    std::string output;
    // The character is held in an int so that EOF stays distinct from the byte 0xFF. Reading to
    // the end before pclose keeps the tool from blocking on a full pipe.
    for (int c = std::fgetc(pipe); c != EOF; c = std::fgetc(pipe)) {
        output += static_cast<char>(c);
    }
    // pclose returns the wait status, which is 0 only when the command exited normally with code
    // 0.
    return {pclose(pipe) == 0, output};
}

TEST(MinisignSign, SignaturesVerifyWithTheMinisignToolAndTheLaunchersCheck) {
    TempFolder folder;
    const MinisignKey key(folder.path(), "publisher");
    // The callback should never run for a key without a password. If it does, the test is marked
    // as failed, and the empty answer gives read_secret_key no password to go on with.
    const auto secret = read_secret_key(read_text(key.secret_file()), [] {
        ADD_FAILURE() << "a key without a password asked for one";
        return std::optional<std::string>();
    });
    ASSERT_TRUE(secret) << secret.error();

    const std::string comment =
        "velmora-manifest game=lineage2_h5 published=2026-12-16T07:00:00Z "
        "expires=2027-01-15T07:00:00Z";
    // Covers an input of no bytes at all, a short JSON text and 300000 bytes. Each pass signs
    // afresh and overwrites the same two files.
    for (const std::string& content :
         {std::string(), std::string("{\"files\":[]}\n"), std::string(300000, 'x')}) {
        const auto signature = sign_minisign_file(*secret, std::as_bytes(std::span(content)), comment);
        ASSERT_TRUE(signature) << signature.error();
        write_text(folder.path() / "data", content);
        write_text(folder.path() / "data.minisig", *signature);
        const auto [verified, output] =
            minisign_verifies(key.public_file(), folder.path() / "data", folder.path() / "data.minisig");
        EXPECT_TRUE(verified) << output;
        // The tool prints the trusted comment when it accepts a signature, so finding it here
        // shows that the comment was signed unchanged.
        EXPECT_NE(output.find("Trusted comment: " + comment), std::string::npos) << output;
        // The launcher's check takes the public key as base64 text instead of a file, and hands
        // back the trusted comment on success.
        const auto checked =
            verify_minisign_file(key.public_key_base64(), *signature, std::as_bytes(std::span(content)),
                                 {.subject = "manifest", .data = "the manifest", .key = "patch-signing"});
        ASSERT_TRUE(checked) << checked.error();
        EXPECT_EQ(*checked, comment);
    }
    const std::string content = "data";
    // A signature file is made of lines, so a line break inside the comment would spill into the
    // next field.
    EXPECT_FALSE(sign_minisign_file(*secret, std::as_bytes(std::span(content)), "two\nlines"));
}

TEST(MinisignSign, RefusesKeyFilesThatAreNoUsableKey) {
    TempFolder folder;
    const MinisignKey key(folder.path(), "publisher");
    const std::string good = read_text(key.secret_file());
    // A key file is a comment line followed by a line of base64. The comment is kept with its line
    // break, so new files can be built by appending another record.
    const auto comment_end = good.find('\n');
    const std::string comment = good.substr(0, comment_end + 1);
    // The length excludes both line breaks: with breaks at 10 and 20 it is 20 - 10 - 1 = 9, which
    // covers characters 11 to 19.
    const auto record =
        decode_base64(good.substr(comment_end + 1, good.find('\n', comment_end + 1) - comment_end - 1));
    ASSERT_TRUE(record);
    const auto with_record = [&](const std::string& changed) {
        return comment + testing::base64(changed) + "\n";
    };
    // Works on a copy of the good record, so each case built with it differs from a usable key in
    // one byte.
    const auto with_byte = [&](std::size_t at, char value) {
        std::string changed = *record;
        changed[at] = value;
        return with_record(changed);
    };
    // In minisign's layout the first two bytes name the signature algorithm and the next two the
    // key derivation. The key id starts at byte 54 and takes 8 bytes, so 54 + 8 + 3 = 65 is the
    // fourth byte of the private key. XOR with 1 flips one bit and therefore always changes it.
    const std::vector<std::pair<std::string, std::string>> refused = {
        {"empty", ""},
        {"a public key", read_text(key.public_file())},
        {"no base64", comment + "not base64!\n"},
        {"short record", with_record(record->substr(1))},
        {"another algorithm", with_byte(0, 'X')},
        {"unknown encryption", with_byte(2, 'Q')},
        // A changed private key no longer yields the public key kept beside it.
        {"damaged private key", with_byte(54 + 8 + 3, static_cast<char>((*record)[54 + 8 + 3] ^ 1))},
    };
    for (const auto& [name, text] : refused) {
        // The password callback is left empty, so each refusal has to come without asking for a
        // password.
        EXPECT_FALSE(read_secret_key(text, {})) << name;
    }
    // An encrypted key with no password to give is refused before any key derivation.
    std::string marked = *record;
    // Sc is minisign's mark for a key encrypted through scrypt. Only the mark changes; the rest of
    // the record is still the unencrypted key.
    marked.replace(2, 2, "Sc");
    const auto encrypted = read_secret_key(with_record(marked), [] { return std::optional<std::string>(); });
    ASSERT_FALSE(encrypted);
    EXPECT_EQ(encrypted.error(), "the secret key is encrypted and no password was given");
}

}  // namespace
}  // namespace velmora::signing
