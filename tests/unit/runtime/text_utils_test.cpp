/*
 * Pins down TextUtils through tables of input and expected result, each run in a loop that names
 * the failing case. Base64 encoding is compared with known texts, while decoding is checked mainly
 * by encoding first and reading back, so a broken encoder makes those cases fail as well. File
 * hashes are held against the same digests as the hashes of texts. The test for bad Base64
 * replaces spdlog's default logger, which the whole process shares, and puts the old one back at
 * its end.
 */
#include "runtime/text_utils.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using core::TextUtils;

// Builds texts with zero bytes inside; a std::string made from a plain literal would stop at the
// first zero.
std::string bytes(std::initializer_list<int> values) {
  std::string s;
  for (int v : values) s.push_back(static_cast<char>(v));
  return s;
}

TEST(TextUtilsBase64, EncodeCases) {
  struct Case {
    const char* what;
    std::string data;
    std::string expected;
  };
  // The 100 letters make 33 groups of three and one byte over: 34 groups of four characters, 136
  // in all, ending in two = signs and without the line breaks some encoders insert.
  const Case cases[] = {
      {"no bytes", "", ""},
      {"one byte", "a", "YQ=="},
      {"two bytes end in one =", "ab", "YWI="},
      {"three bytes no padding", "abc", "YWJj"},
      {"binary with zeros", bytes({0, 0xff, 0}), "AP8A"},
      {"longer text has no line breaks", std::string(100, 'x'),
       "eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh"
       "4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eA=="},
  };
  for (const auto& c : cases) EXPECT_EQ(c.expected, TextUtils::base64Encode(c.data)) << c.what;
}

TEST(TextUtilsBase64, DecodeKeepsRealTrailingZeroBytes) {
  struct Case {
    const char* what;
    std::string data;
  };
  // Padding alone decides how many bytes the last group yields. The bytes 'a' and 0 encode to
  // "YQA=": the one = drops the filler byte, but the zero before it is data and must stay.
  const Case cases[] = {
      {"empty", ""},
      {"a b 0 (no padding)", bytes({'a', 'b', 0})},
      {"two bytes (one =)", "ab"},
      {"one byte (two =)", "a"},
      {"ends in one zero, padded", bytes({'a', 0})},
      {"ends in two zeros, padded", bytes({1, 2, 3, 0, 0})},
      {"single zero byte", bytes({0})},
      {"all zeros", bytes({0, 0, 0, 0, 0, 0})},
      {"every byte value",
       [] {
         std::string s;
         // 256 bytes leave one over after 85 groups, so this case also ends in two = signs.
         for (int i = 0; i < 256; ++i) s.push_back(static_cast<char>(i));
         return s;
       }()},
  };
  for (const auto& c : cases) {
    const std::string encoded = TextUtils::base64Encode(c.data);
    EXPECT_EQ(c.data, TextUtils::base64Decode(encoded)) << c.what << " via " << encoded;
  }
  EXPECT_EQ("abc", TextUtils::base64Decode("  YWJj\n")) << "surrounding white space";
}

TEST(TextUtilsBase64, BadInputIsLoggedAndThrown) {
  // The sink keeps a reference to this stream, so the stream is declared before the logger and
  // outlives it.
  std::ostringstream logged;
  auto logger = std::make_shared<spdlog::logger>(
      "capture", std::make_shared<spdlog::sinks::ostream_sink_mt>(logged));
  logger->set_pattern("%v");
  // Kept so it can be restored; otherwise later log calls would write to a stream that no longer
  // exists.
  const auto previous = spdlog::default_logger();
  spdlog::set_default_logger(logger);

  // The first three have a length that is no multiple of four. The rest have a right length but a
  // foreign character, text after the padding, padding in the middle, or nothing but padding.
  const std::string cases[] = {"YWJ", "YW=", "Y", "a$bc", "YQ==YQ==", "Y=Q=", "===="};
  for (const auto& text : cases) {
    // Emptied for each case, so an earlier message cannot satisfy the search.
    logged.str("");
    EXPECT_THROW(TextUtils::base64Decode(text), std::length_error) << text;
    EXPECT_NE(std::string::npos, logged.str().find("base64 decode failed " + text))
        << "log for " << text << ": " << logged.str();
  }
  spdlog::set_default_logger(previous);
}

TEST(TextUtilsHash, Sha256OfTextsAndFiles) {
  struct Case {
    std::string data;
    std::string expected;
  };
  // The last text has a zero in the middle; hashing that stopped there would cover only "a".
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {bytes({'a', 0, 'b'}), "59b271ae1bbcb1d31d41929817f4b16fb439eb4f31520b5ad1d5ce98920a7138"},
  };
  char folder[] = "/tmp/orvane_text_utils_XXXXXX";
  ASSERT_NE(nullptr, mkdtemp(folder));
  const std::string path = std::string(folder) + "/data.bin";
  for (const auto& c : cases) {
    EXPECT_EQ(c.expected, TextUtils::sha256(c.data)) << "text of " << c.data.size() << " bytes";
    // The temporary stream is closed at the end of this statement, so the data is written before
    // the file is hashed.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << c.data;
    EXPECT_EQ(c.expected, TextUtils::fileSha256(path)) << "file of " << c.data.size() << " bytes";
  }
  // A file larger than one read block.
  const std::string big(10000, 'z');
  std::ofstream(path, std::ios::binary | std::ios::trunc) << big;
  EXPECT_EQ(TextUtils::sha256(big), TextUtils::fileSha256(path));
  // rmdir removes only empty folders, so the file goes first. The same path then serves as the
  // missing file.
  std::remove(path.c_str());
  rmdir(folder);
  // The empty result differs from the digest of an empty file, which has 64 digits.
  EXPECT_EQ("", TextUtils::fileSha256(path)) << "missing file";
  EXPECT_EQ("", TextUtils::fileSha256("")) << "empty path";
}

TEST(TextUtilsText, Split) {
  using List = std::vector<std::string>;
  struct Case {
    std::string text;
    char delimiter;
    List expected;
  };
  // Empty pieces at the front and in the middle are kept, but none is added after a final
  // delimiter: "a,b," gives two pieces and "," gives one empty piece.
  const Case cases[] = {
      {"a,,b", ',', {"a", "", "b"}},
      {"a,b,", ',', {"a", "b"}},
      {"", ',', {}},
      {",a", ',', {"", "a"}},
      {",", ',', {""}},
      {"abc", ',', {"abc"}},
      {"1.34.7", '.', {"1", "34", "7"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.expected, TextUtils::split(c.text, c.delimiter)) << "'" << c.text << "'";
  }
}

TEST(TextUtilsText, SplitBySize) {
  using List = std::vector<std::string>;
  struct Case {
    std::string text;
    std::size_t size;
    List expected;
  };
  // The last piece may be shorter, and an exact multiple leaves no empty piece behind: 8
  // characters by 4 give two.
  const Case cases[] = {
      {"0123456789", 4, {"0123", "4567", "89"}},
      {"01234567", 4, {"0123", "4567"}},
      {"012", 10, {"012"}},
      {"", 4, {}},
      {"abc", 0, {}},  // size 0 would never advance
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.expected, TextUtils::splitBySize(c.text, c.size))
        << "'" << c.text << "' by " << c.size;
  }
}

TEST(TextUtilsText, LowerAndTrim) {
  // The last two bytes are one capital letter in UTF-8; only ASCII letters are changed, so they
  // stay as they are.
  EXPECT_EQ("abc-xyz 09 \xc3\x84", TextUtils::toLower("AbC-XyZ 09 \xc3\x84"));
  struct Case {
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      {" \t\n\v\f\r", ""}, {"", ""}, {"  a b  ", "a b"}, {"\r\nx\n", "x"}, {"x", "x"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.expected, TextUtils::trim(c.text)) << c.text;
}

TEST(TextUtilsVersion, RecordAndComparison) {
  // The suffix stays in text, while patch takes just the leading digits of "5-rc1".
  const TextUtils::VersionInfo info("3.12.5-rc1");
  EXPECT_EQ("3.12.5-rc1", info.text);
  EXPECT_EQ(3u, info.major);
  EXPECT_EQ(12u, info.minor);
  EXPECT_EQ(5u, info.patch);
  const TextUtils::VersionInfo empty("");
  EXPECT_EQ(0u, empty.major + empty.minor + empty.patch);

  struct Case {
    const char* a;
    const char* b;
    int expected;
  };
  // Parts compare as numbers, so 7 is below 10 although it sorts after it as text. Missing parts
  // and the x count as 0, and a suffix or a fourth part has no influence.
  const Case cases[] = {
      {"1.34.7", "1.34.10", -1}, {"1.35.0", "1.34.9", 1},  {"1.34.7-beta", "1.34.7", 0},
      {"2", "1.9.9", 1},         {"", "0.0.0", 0},         {"1.2", "1.2.0", 0},
      {"1.x.3", "1.0.3", 0},     {"10.0.0", "9.99.99", 1}, {"1.2.3.4", "1.2.3", 0},
      {"v1.2.3", "0.0.1", 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.expected, TextUtils::compareVersions(c.a, c.b)) << c.a << " vs " << c.b;
    // Swapping the arguments must flip the sign, and equal versions stay 0.
    EXPECT_EQ(-c.expected, TextUtils::compareVersions(c.b, c.a)) << c.b << " vs " << c.a;
  }
}

TEST(TextUtilsUrl, OriginDropsCredentialsPathQueryAndFragment) {
  struct Case {
    const char* url;
    const char* origin;
  };
  const Case cases[] = {
      {"https://api.example.org", "https://api.example.org"},
      {"https://api.example.org/v1/login?key=abc", "https://api.example.org"},
      {"https://user:pw@host:8443/a?b=c#d", "https://host:8443"},
      {"https://host?token=x@y", "https://host"},
      {"https://host#frag", "https://host"},
      {"host.example:80/path", "host.example:80"},
      {"http://[fd00::1]:8080/x", "http://[fd00::1]:8080"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.origin, TextUtils::urlOrigin(c.url)) << c.url;
}

TEST(TextUtilsTest, UrlHostIsTheLowerCaseHostWithoutUserPortOrBrackets) {
  // What stands before the @ is the user part, even when it looks like a host. Unlike urlOrigin,
  // this needs a scheme: "host.test/x" gives the empty text, as do an unclosed bracket and a
  // missing host.
  const struct {
    const char* url;
    const char* host;
  } cases[] = {
      {"https://Api.Example.TEST/path", "api.example.test"},
      {"https://u:p@host.test:8443/a?t=1", "host.test"},
      {"https://evil.test@host.test/x", "host.test"},
      {"https://[FD00::1]:8443/x", "fd00::1"},
      {"https://host.test?x=@evil.test", "host.test"},
      {"https://[fd00::1/x", ""},
      {"host.test/x", ""},
      {"https:///x", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.host, TextUtils::urlHost(c.url)) << c.url;
}

TEST(TextUtilsTest, OnlyAGuidOfThirtySixCharactersIsAGuid) {
  EXPECT_TRUE(TextUtils::isGuid("0f8fad5b-d9cb-469f-a165-70867728950e"));
  EXPECT_TRUE(TextUtils::isGuid("0F8FAD5B-D9CB-469F-A165-70867728950E"));
  // Each text breaks one rule: length, braces, missing dashes, a wrong separator, a letter beyond
  // f, or a leading blank at the right length. The last is 300 KiB long and must be refused like
  // the others.
  for (const std::string& bad : std::vector<std::string>{
           "", "0f8fad5b-d9cb-469f-a165-70867728950", "0f8fad5b-d9cb-469f-a165-70867728950e0",
           "{0f8fad5b-d9cb-469f-a165-70867728950e}", "0f8fad5bd9cb469fa16570867728950e",
           "0f8fad5b-d9cb-469f-a165_70867728950e", "0g8fad5b-d9cb-469f-a165-70867728950e",
           " f8fad5b-d9cb-469f-a165-70867728950e", std::string(300 * 1024, 'a')}) {
    EXPECT_FALSE(TextUtils::isGuid(bad)) << bad.substr(0, 40);
  }
}

}  // namespace
