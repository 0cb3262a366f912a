#include "velmora/patcher/manifest.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmora::patcher {
namespace {

Manifest one_entry(ServerFile entry) {
    return Manifest{"r1", 1, {std::move(entry)}};
}

struct Readable {
    const char* name;
    std::string document;
    Manifest expected;
};

TEST(ReadManifest, AcceptsEveryAllowedForm) {
    const std::string hash = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
    const std::vector<Readable> cases = {
        {"empty file list", R"({"version":"r1","total_files":0,"files":[]})", Manifest{"r1", 0, {}}},
        {"total that differs from the list", R"({"version":"r1","total_files":9,"files":[]})",
         Manifest{"r1", 9, {}}},
        {"full entry",
         R"({"version":"r1","total_files":1,"files":[{"path":"system/L2.exe","size":3,"modified":1700000000.25,"hash":")" +
             hash + R"("}]})",
         one_entry({"system/L2.exe", 3, 1700000000.25, hash})},
        {"entry without modified and hash",
         R"({"version":"r1","total_files":1,"files":[{"path":"a","size":0}]})",
         one_entry({"a", 0, std::nullopt, std::nullopt})},
        {"null modified and hash",
         R"({"version":"r1","total_files":1,"files":[{"path":"a","size":1,"modified":null,"hash":null}]})",
         one_entry({"a", 1, std::nullopt, std::nullopt})},
        {"whole and negative modified",
         R"({"version":"r1","total_files":1,"files":[{"path":"a","size":1,"modified":-12}]})",
         one_entry({"a", 1, -12.0, std::nullopt})},
        {"modified with exponent",
         R"({"version":"r1","total_files":1,"files":[{"path":"a","size":1,"modified":1e3}]})",
         one_entry({"a", 1, 1000.0, std::nullopt})},
        {"largest size",
         R"({"version":"r1","total_files":18446744073709551615,"files":[{"path":"a","size":18446744073709551615}]})",
         Manifest{
             "r1", 18446744073709551615ull, {{"a", 18446744073709551615ull, std::nullopt, std::nullopt}}}},
        {"members in any order",
         R"({"files":[{"hash":null,"size":2,"path":"b"}],"total_files":1,"version":"r1"})",
         one_entry({"b", 2, std::nullopt, std::nullopt})},
        {"unknown members of every type skipped",
         R"({"extra":{"files":[1],"version":7},"version":"r1","list":[[{}]],"total_files":1,"n":null,)"
         R"("files":[{"path":"a","size":1,"x":{"size":"no"},"y":[1,2],"z":null,"w":true,"Path":"B"}],"v":-1.5})",
         one_entry({"a", 1, std::nullopt, std::nullopt})},
        {"unknown member repeated", R"({"version":"r1","x":1,"x":2,"total_files":0,"files":[]})",
         Manifest{"r1", 0, {}}},
        {"JSON whitespace around the object",
         " \t\r\n{\"version\":\"r1\",\"total_files\":0,\"files\":[]}\n\r\t ", Manifest{"r1", 0, {}}},
        {"escaped member names and text",
         R"({"vers\u0069on":"r\u00e9","total_files":1,"files":[{"path":"sub\\Jo\u00e3o file.txt","size":4}]})",
         Manifest{"r\xC3\xA9", 1, {{"sub\\Jo\xC3\xA3o file.txt", 4, std::nullopt, std::nullopt}}}},
        {"records as arrays", R"(["r1",1,[["a",1,null,null]]])",
         one_entry({"a", 1, std::nullopt, std::nullopt})},
        {"entry array with values",
         R"({"version":"r1","total_files":1,"files":[["a",3,5,")" + hash + R"("]]})",
         one_entry({"a", 3, 5.0, hash})},
        {"object and array entries mixed",
         R"({"version":"r1","total_files":2,"files":[["a",1,null,null],{"path":"b","size":2}]})",
         Manifest{"r1", 2, {{"a", 1, std::nullopt, std::nullopt}, {"b", 2, std::nullopt, std::nullopt}}}},
    };
    for (const auto& [name, document, expected] : cases) {
        const auto read = read_manifest(document);
        ASSERT_TRUE(read.has_value()) << name << ": " << read.error();
        EXPECT_EQ(read.value(), expected) << name;
    }
}

TEST(ReadManifest, RejectsTheWholeDocumentOnAnyDeparture) {
    const std::string entry_prefix = R"({"version":"r1","total_files":1,"files":[)";
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"empty document", ""},
        {"not JSON", "manifest"},
        {"truncated", R"({"version":"r1","total_files":0,"files":[)"},
        {"byte-order mark", "\xEF\xBB\xBF{\"version\":\"r1\",\"total_files\":0,\"files\":[]}"},
        {"text after the object", R"({"version":"r1","total_files":0,"files":[]} x)"},
        {"second object", R"({"version":"r1","total_files":0,"files":[]}{})"},
        {"non-JSON whitespace before", "\v{\"version\":\"r1\",\"total_files\":0,\"files\":[]}"},
        {"no-break space after", "{\"version\":\"r1\",\"total_files\":0,\"files\":[]}\xC2\xA0"},
        {"comment", R"({"version":"r1","total_files":0,"files":[]} // c)"},
        {"root is an array of objects", R"([{"version":"r1","total_files":0,"files":[]}])"},
        {"root is a string", R"("manifest")"},
        {"root is null", "null"},
        {"missing version", R"({"total_files":0,"files":[]})"},
        {"missing total_files", R"({"version":"r1","files":[]})"},
        {"missing files", R"({"version":"r1","total_files":0})"},
        {"member name in another case", R"({"Version":"r1","total_files":0,"files":[]})"},
        {"duplicate version", R"({"version":"r1","version":"r2","total_files":0,"files":[]})"},
        {"duplicate files", R"({"version":"r1","total_files":0,"files":[],"files":[]})"},
        {"null version", R"({"version":null,"total_files":0,"files":[]})"},
        {"number version", R"({"version":1,"total_files":0,"files":[]})"},
        {"null total_files", R"({"version":"r1","total_files":null,"files":[]})"},
        {"total_files as text", R"({"version":"r1","total_files":"0","files":[]})"},
        {"total_files with fraction", R"({"version":"r1","total_files":0.0,"files":[]})"},
        {"files as object", R"({"version":"r1","total_files":0,"files":{}})"},
        {"files null", R"({"version":"r1","total_files":0,"files":null})"},
        {"entry is a string", entry_prefix + R"("a"]})"},
        {"missing path", entry_prefix + R"({"size":1}]})"},
        {"missing size", entry_prefix + R"({"path":"a"}]})"},
        {"null path", entry_prefix + R"({"path":null,"size":1}]})"},
        {"null size", entry_prefix + R"({"path":"a","size":null}]})"},
        {"size with zero fraction", entry_prefix + R"({"path":"a","size":1.0}]})"},
        {"size with exponent", entry_prefix + R"({"path":"a","size":1e2}]})"},
        {"negative size", entry_prefix + R"({"path":"a","size":-1}]})"},
        {"minus zero size", entry_prefix + R"({"path":"a","size":-0}]})"},
        {"size above 2^64-1", entry_prefix + R"({"path":"a","size":18446744073709551616}]})"},
        {"size as text", entry_prefix + R"({"path":"a","size":"1"}]})"},
        {"modified as text", entry_prefix + R"({"path":"a","size":1,"modified":"2024-01-01"}]})"},
        {"modified as boolean", entry_prefix + R"({"path":"a","size":1,"modified":true}]})"},
        {"hash as number", entry_prefix + R"({"path":"a","size":1,"hash":12}]})"},
        {"duplicate path", entry_prefix + R"({"path":"a","path":"b","size":1}]})"},
        {"duplicate null hash", entry_prefix + R"({"path":"a","size":1,"hash":null,"hash":null}]})"},
        {"invalid UTF-8 in a string", entry_prefix + "{\"path\":\"a\xFF\",\"size\":1}]}"},
        {"overlong UTF-8 in a string", entry_prefix + "{\"path\":\"\xC0\xAF\",\"size\":1}]}"},
        {"lone surrogate escape", entry_prefix + R"({"path":"\ud800","size":1}]})"},
        {"control character in a string", entry_prefix + "{\"path\":\"a\tb\",\"size\":1}]}"},
        {"manifest array too short", R"(["r1",0])"},
        {"manifest array too long", R"(["r1",0,[],1])"},
        {"entry array of three", entry_prefix + R"(["a",1,null]]})"},
        {"entry array of five", entry_prefix + R"(["a",1,null,null,null]]})"},
        {"entry array with wrong type", entry_prefix + R"(["a","1",null,null]]})"},
    };
    for (const auto& [name, document] : cases) {
        const auto read = read_manifest(document);
        ASSERT_TRUE(!read.has_value()) << name;
        EXPECT_FALSE(read.error().empty()) << name;
    }
}

TEST(ReadManifest, KeepsEntriesInDocumentOrderWithDuplicates) {
    const auto read = read_manifest(
        R"({"version":"r1","total_files":3,"files":[{"path":"z","size":1},{"path":"a","size":2},{"path":"z","size":1}]})");
    ASSERT_TRUE(read.has_value());
    const auto& files = read.value().files;
    ASSERT_EQ(files.size(), 3u);
    EXPECT_EQ(files[0].path, "z");
    EXPECT_EQ(files[1].path, "a");
    EXPECT_EQ(files[2], files[0]);
}

}  // namespace
}  // namespace velmora::patcher
