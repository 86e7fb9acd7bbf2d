/*
 * Feeds fixed inputs to the text encoders and compares the exact bytes that come back. The first
 * three groups cover Base64, single-quote escaping and UTF-16LE on their own. The last one checks
 * the command line that combines them, so when several groups fail together, the encoder failures
 * are the ones to look at first.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shared_folder/shared_folder.hpp"

namespace {

TEST(Base64, MatchesTheRfc4648TestVectors) {
    const std::vector<std::pair<std::string, std::string>> vectors = {
        {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
    };
    for (auto& [in, out] : vectors) EXPECT_EQ(shared_folder::base64_encode(in), out) << "input '" << in << "'";
}

TEST(Base64, UsesTheWholeAlphabetAndEveryByteValue) {
    // These bytes split into the six-bit values 62, 63, 62, 63, the last two characters of the
    // alphabet.
    EXPECT_EQ(shared_folder::base64_encode(std::string("\xfb\xff\xbf", 3)), "+/+/");
    EXPECT_EQ(shared_folder::base64_encode(std::string("\0\0\0", 3)), "AAAA");
    std::string all;
    for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
    auto text = shared_folder::base64_encode(all);
    // 256 bytes make 85 full groups and one byte over: 4 * (258 / 3) = 344 characters, ending in
    // two padding signs.
    EXPECT_EQ(text.size(), 4 * ((all.size() + 2) / 3));
    EXPECT_EQ(text.substr(0, 8), "AAECAwQF");
    EXPECT_EQ(text.substr(text.size() - 8), "/P3+/w==");
    EXPECT_EQ(text.find('\n'), std::string::npos);
}

TEST(PsSingle, DoublesEverySingleQuote) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"C:\\Users\\O'Neil\\Vandry", "C:\\Users\\O''Neil\\Vandry"},
        {"''", "''''"},
        {"plain", "plain"},
        {"", ""},
        {"a\"b", "a\"b"},
    };
    for (auto& [in, out] : cases) EXPECT_EQ(shared_folder::ps_single(std::filesystem::path(in)), out);
}

TEST(Utf16le, EncodesBmpAndSurrogatePairsLowByteFirst) {
    EXPECT_EQ(shared_folder::utf16le_bytes("A"), std::string("A\0", 2));
    EXPECT_EQ(shared_folder::utf16le_bytes("\xe2\x80\x94"), std::string("\x14\x20", 2));  // em dash U+2014
    // 0x1F4C2 - 0x10000 = 0xF4C2; its top ten bits give D83D and its low ten bits DCC2, each
    // stored low byte first.
    EXPECT_EQ(shared_folder::utf16le_bytes("\xf0\x9f\x93\x82"), std::string("\x3d\xd8\xc2\xdc", 4));  // U+1F4C2
    EXPECT_EQ(shared_folder::utf16le_bytes("\xff"), std::string("\xfd\xff", 2));  // invalid byte: U+FFFD
    EXPECT_EQ(shared_folder::utf16le_bytes(""), "");
}

TEST(ElevatedCommand, IsTheStartProcessRequestWithTheEncodedScript) {
    // "ab" becomes 61 00 62 00 in UTF-16LE, which is YQBiAA== in Base64.
    EXPECT_EQ(shared_folder::elevated_command("C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe", "ab"),
              "Start-Process -FilePath 'C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe' -ArgumentList "
              "'-NoProfile','-ExecutionPolicy','Bypass','-EncodedCommand','YQBiAA==' -Verb RunAs -WindowStyle Hidden "
              "-Wait");
    EXPECT_EQ(shared_folder::elevated_command("/x", ""),
              "Start-Process -FilePath '/x' -ArgumentList '-NoProfile','-ExecutionPolicy','Bypass','-EncodedCommand','' "
              "-Verb RunAs -WindowStyle Hidden -Wait");
}

}  // namespace
