// Reading outside text under bounds: the count of values, the length of a string and the depth
// are checked in one pass before the library builds anything, so that a text within the byte
// bound of its kind cannot become a tree many times its size.
#include <gtest/gtest.h>

#include <string>

#include "runtime/json_reader.h"

namespace {

std::string zeros(std::size_t count) {
  std::string text = "[";
  for (std::size_t i = 0; i < count; ++i) text += i ? ",0" : "0";
  return text + "]";
}

TEST(JsonBounds, EachBoundIsCheckedBeforeTheTextIsRead) {
  const core::JsonBounds bounds{10, 8, 3};
  struct Case {
    const char* what;
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {"ten values", zeros(9), true},  // the array and nine numbers
      {"eleven values", zeros(10), false},
      // The object, four names and four values; a fifth member makes eleven.
      {"members count their names", R"({"a":1,"b":2,"c":3,"d":4})", true},
      {"members past the count", R"({"a":1,"b":2,"c":3,"d":4,"e":5})", false},
      {"a string at its bound", R"(["12345678"])", true},
      {"a string past its bound", R"(["123456789"])", false},
      {"a long member name", R"({"123456789":1})", false},
      {"escapes count as written", R"(["\"\"\"\"x"])", false},
      {"an escaped quote does not end a string", R"(["ab\"cd"])", true},
      {"brackets inside a string are text", R"(["[[[[[["])", true},
      {"depth at the bound", "[[[1]]]", true},
      {"depth past the bound", "[[[[1]]]]", false},
      {"literals are one value each", "[true,false,null,-1.5e3]", true},
      {"whitespace between values", "[ 1 ,\n 2 ,\r\n\t3 ]", true},
      {"an unterminated string", "[\"abc", true},  // the reader refuses it afterwards
  };
  for (const auto& c : cases) {
    std::string error;
    EXPECT_EQ(c.ok, core::withinJsonBounds(c.text, bounds, error)) << c.what << ": " << error;
    EXPECT_EQ(c.ok, error.empty()) << c.what;
  }
}

TEST(JsonBounds, ATextPastItsBoundsIsRefusedWithTheBoundNamed) {
  Json::Value value;
  std::string error;
  EXPECT_FALSE(core::readJson(zeros(100000), value, error, core::JsonBounds{1000, 64}));
  EXPECT_EQ("JSON of more than 1000 values", error);
  EXPECT_TRUE(value.isNull()) << "nothing was built";

  error.clear();
  EXPECT_TRUE(core::readJson(zeros(999), value, error, core::JsonBounds{1000, 64})) << error;
  EXPECT_EQ(999u, value.size());

  error.clear();
  EXPECT_FALSE(core::readJson("[1,", value, error, core::JsonBounds{1000, 64}))
      << "a text within its bounds is still read by the library, which refuses what is not JSON";
  EXPECT_FALSE(error.empty());
}

}  // namespace
