// Enumerations that know their own entry names at run time, declared once with
// ORVANE_REFLECTED_ENUM; every table (raw names, display names, values) is built by the compiler.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

namespace core {

// Result of a table search: (found, index into the entry tables).
using EnumIndex = std::pair<bool, std::size_t>;

namespace enum_detail {

// '=' and the blanks end the name of an entry with a value, '\0' that of an entry without one.
// Because '\0' counts as an end, a scan for the name's end needs no bound of its own on a
// NUL-terminated text.
constexpr bool isNameEnd(char c) {
  return c == '=' || c == ' ' || c == '\t' || c == '\n' || c == '\0';
}

// Length of a raw entry text ("A_DISCOVERY = 0xA1") up to the end of its name.
constexpr std::size_t nameLength(const char* raw) {
  // For "A_DISCOVERY = 0xA1" the scan stops at the blank and gives 11; for a bare "A" it stops at
  // the NUL and gives 1. Nothing is skipped in front, so the raw text must begin with the name.
  std::size_t n = 0;
  while (!isNameEnd(raw[n])) ++n;
  return n;
}

constexpr std::size_t rawLength(const char* raw) {
  std::size_t n = 0;
  while (raw[n] != '\0') ++n;
  return n;
}

// Turns `Name::Entry = 5` into a value expression: the assignment is swallowed, the
// converted enumerator is what remains.
template <typename E>
struct EatAssign {
  E value;
  constexpr explicit EatAssign(E v) : value(v) {}
  // Takes the right side in whatever type it has, a number or another enumerator, and drops it:
  // the enum declaration has already given the enumerator that value. In "A = 0xA1" a plain
  // enumerator could not be assigned to, while this object can, and its value stays A, which is
  // 0xA1.
  template <typename Any>
  constexpr const EatAssign& operator=(Any) const {
    return *this;
  }
  // Implicit, so that the static_cast in ORVANE_RE_VALUE can go from this object to E and on to
  // the integer. An entry without "= value" comes straight here, as no assignment takes place.
  constexpr operator E() const { return value; }
};

// The display names of an enumeration: every name with its own terminating NUL, one after
// the other, so each display name is a stable pointer into this storage.
template <std::size_t Count, std::size_t Size>
struct NameTable {
  // Holds just the names and their NULs: for the entries "A = 1" and "BC" that is A, NUL, B, C,
  // NUL, five chars.
  std::array<char, Size> storage{};
  // Where the name of entry i begins in storage, 0 and 2 in that example. The index is the same as
  // in _raw_names and _value_array, so a position found by value or by text also selects the
  // display name.
  std::array<std::size_t, Count> offsets{};
};

// Has to be evaluated before makeNameTable, as its result is that function's Size. Taking the
// array by reference keeps the entry count in its type; a pointer would lose it.
template <std::size_t Count>
constexpr std::size_t nameStorageSize(const char* const (&raw)[Count]) {
  std::size_t size = 0;
  for (const char* r : raw) size += nameLength(r) + 1;
  return size;
}

// Size appears in no parameter, so the caller has to state it, and it must come from
// nameStorageSize over the same list. With a smaller one the writes below would leave the array,
// which the compiler rejects while it evaluates the constexpr _name_table.
template <std::size_t Count, std::size_t Size>
constexpr NameTable<Count, Size> makeNameTable(const char* const (&raw)[Count]) {
  NameTable<Count, Size> table{};
  std::size_t at = 0;
  for (std::size_t i = 0; i < Count; ++i) {
    table.offsets[i] = at;
    const std::size_t n = nameLength(raw[i]);
    for (std::size_t k = 0; k < n; ++k) table.storage[at + k] = raw[i][k];
    // _display_name returns a bare pointer into storage, so this NUL is what keeps a reader from
    // running on into the next name.
    table.storage[at + n] = '\0';
    at += n + 1;
  }
  return table;
}

}  // namespace enum_detail

// True when `text` from position `i` on equals the name of the raw entry `storedName`, which
// ends at "=", blank, tab, newline or its end. Case-sensitive; the text is not trimmed.
constexpr bool enumNameMatches(const char* storedName, std::string_view text, std::size_t i) {
  // Traced with the entry "AB = 1": the text "AB" reaches the blank at i = 2, its own size, and
  // matches; "ABC" reaches the same blank with size 3 and fails; "A" runs out at i = 1, where the
  // entry still has a B, and fails.
  for (;; ++i) {
    const char c = storedName[i];
    if (enum_detail::isNameEnd(c)) return i == text.size();
    // The size is tested first, since a string_view need not end in a NUL and text[i] past its end
    // must not be read. An empty text fails here at once, which is how a null pointer given to
    // _from_string ends in its exception.
    if (i >= text.size() || text[i] != c) return false;
  }
}

// Marks the classes made by ORVANE_REFLECTED_ENUM (used by the fmt formatter below).
struct ReflectedEnumTag {};

}  // namespace core

// Applies m(Name, entry) to each of up to 24 entries, joined by commas.
#define ORVANE_RE_EXPAND(x) x
// Gives its 25th argument. The entries stand in front of the row names, so each entry pushes those
// names one place to the right. A 25th entry would itself land on N, so a higher limit needs more
// parameters here, more numbered rows and more names in ORVANE_RE_MAP together.
#define ORVANE_RE_PICK(_1, _2, _3, _4, _5, _6, _7, _8, _9, _10, _11, _12, _13, _14, _15, _16, _17, \
                       _18, _19, _20, _21, _22, _23, _24, N, ...)                                  \
  N
// Ends the chain with no comma behind the last entry. A comma left at the end of the list would
// arrive here as an empty entry, and ORVANE_RE_VALUE would make `T::` without a name, which does
// not compile.
#define ORVANE_RE_MAP1(m, T, x) m(T, x)
// Handles the first entry and hands the rest to the row before. The rows are numbered because a
// macro is not expanded again inside its own expansion, so a single row could not call itself.
// ORVANE_RE_EXPAND adds a scan for preprocessors that pass __VA_ARGS__ on as one argument.
#define ORVANE_RE_MAP2(m, T, x, ...) m(T, x), ORVANE_RE_EXPAND(ORVANE_RE_MAP1(m, T, __VA_ARGS__))
#define ORVANE_RE_MAP3(m, T, x, ...) m(T, x), ORVANE_RE_EXPAND(ORVANE_RE_MAP2(m, T, __VA_ARGS__))
#define ORVANE_RE_MAP4(m, T, x, ...) m(T, x), ORVANE_RE_EXPAND(ORVANE_RE_MAP3(m, T, __VA_ARGS__))
#define ORVANE_RE_MAP5(m, T, x, ...) m(T, x), ORVANE_RE_EXPAND(ORVANE_RE_MAP4(m, T, __VA_ARGS__))
#define ORVANE_RE_MAP6(m, T, x, ...) m(T, x), ORVANE_RE_EXPAND(ORVANE_RE_MAP5(m, T, __VA_ARGS__))
#define ORVANE_RE_MAP7(m, T, x, ...) m(T, x), ORVANE_RE_EXPAND(ORVANE_RE_MAP6(m, T, __VA_ARGS__))
#define ORVANE_RE_MAP8(m, T, x, ...) m(T, x), ORVANE_RE_EXPAND(ORVANE_RE_MAP7(m, T, __VA_ARGS__))
#define ORVANE_RE_MAP9(m, T, x, ...) m(T, x), ORVANE_RE_EXPAND(ORVANE_RE_MAP8(m, T, __VA_ARGS__))
#define ORVANE_RE_MAP10(m, T, x, ...) m(T, x), ORVANE_RE_EXPAND(ORVANE_RE_MAP9(m, T, __VA_ARGS__))
#define ORVANE_RE_MAP11(m, T, x, ...) m(T, x), ORVANE_RE_EXPAND(ORVANE_RE_MAP10(m, T, __VA_ARGS__))
#define ORVANE_RE_MAP12(m, T, x, ...) m(T, x), ORVANE_RE_EXPAND(ORVANE_RE_MAP11(m, T, __VA_ARGS__))
#define ORVANE_RE_MAP13(m, T, x, ...) m(T, x), ORVANE_RE_EXPAND(ORVANE_RE_MAP12(m, T, __VA_ARGS__))
#define ORVANE_RE_MAP14(m, T, x, ...) m(T, x), ORVANE_RE_EXPAND(ORVANE_RE_MAP13(m, T, __VA_ARGS__))
#define ORVANE_RE_MAP15(m, T, x, ...) m(T, x), ORVANE_RE_EXPAND(ORVANE_RE_MAP14(m, T, __VA_ARGS__))
#define ORVANE_RE_MAP16(m, T, x, ...) m(T, x), ORVANE_RE_EXPAND(ORVANE_RE_MAP15(m, T, __VA_ARGS__))
#define ORVANE_RE_MAP17(m, T, x, ...) m(T, x), ORVANE_RE_EXPAND(ORVANE_RE_MAP16(m, T, __VA_ARGS__))
#define ORVANE_RE_MAP18(m, T, x, ...) m(T, x), ORVANE_RE_EXPAND(ORVANE_RE_MAP17(m, T, __VA_ARGS__))
#define ORVANE_RE_MAP19(m, T, x, ...) m(T, x), ORVANE_RE_EXPAND(ORVANE_RE_MAP18(m, T, __VA_ARGS__))
#define ORVANE_RE_MAP20(m, T, x, ...) m(T, x), ORVANE_RE_EXPAND(ORVANE_RE_MAP19(m, T, __VA_ARGS__))
#define ORVANE_RE_MAP21(m, T, x, ...) m(T, x), ORVANE_RE_EXPAND(ORVANE_RE_MAP20(m, T, __VA_ARGS__))
#define ORVANE_RE_MAP22(m, T, x, ...) m(T, x), ORVANE_RE_EXPAND(ORVANE_RE_MAP21(m, T, __VA_ARGS__))
#define ORVANE_RE_MAP23(m, T, x, ...) m(T, x), ORVANE_RE_EXPAND(ORVANE_RE_MAP22(m, T, __VA_ARGS__))
#define ORVANE_RE_MAP24(m, T, x, ...) m(T, x), ORVANE_RE_EXPAND(ORVANE_RE_MAP23(m, T, __VA_ARGS__))
// For the list "A = 1, B" the two entries and the names from ORVANE_RE_MAP24 down to
// ORVANE_RE_MAP3 fill the 24 places, so ORVANE_RE_MAP2 is picked and gives m(T, A = 1), m(T, B).
// The names must stay in falling order without a gap.
#define ORVANE_RE_MAP(m, T, ...)                                                           \
  ORVANE_RE_EXPAND(ORVANE_RE_PICK(                                                         \
      __VA_ARGS__, ORVANE_RE_MAP24, ORVANE_RE_MAP23, ORVANE_RE_MAP22, ORVANE_RE_MAP21,     \
      ORVANE_RE_MAP20, ORVANE_RE_MAP19, ORVANE_RE_MAP18, ORVANE_RE_MAP17, ORVANE_RE_MAP16, \
      ORVANE_RE_MAP15, ORVANE_RE_MAP14, ORVANE_RE_MAP13, ORVANE_RE_MAP12, ORVANE_RE_MAP11, \
      ORVANE_RE_MAP10, ORVANE_RE_MAP9, ORVANE_RE_MAP8, ORVANE_RE_MAP7, ORVANE_RE_MAP6,     \
      ORVANE_RE_MAP5, ORVANE_RE_MAP4, ORVANE_RE_MAP3, ORVANE_RE_MAP2,                      \
      ORVANE_RE_MAP1)(m, T, __VA_ARGS__))

// The C-style cast binds tighter than the "= value" that may follow the entry's name.
#define ORVANE_RE_VALUE(T, x) static_cast<std::int32_t>(((::core::enum_detail::EatAssign<T>)T::x))
// Keeps the whole entry as text, its "= value" included, so a reader has to cut it with nameLength
// or compare it with enumNameMatches. An entry that is itself a macro reaches the # already
// expanded, in the form that the enum declares.
#define ORVANE_RE_RAW(T, x) #x

// Declares the class `Name`: its entries are Name::Entry (convertible to and from Name), with
// values as in a C enum ("A = 0xA1" allowed). Lookups:
//   value._to_string()              display name, nullptr for a value that is no entry
//   Name::_from_string(text)        throws std::runtime_error("Name::_from_string: ...")
//   Name::_from_integral(int)       throws std::runtime_error("Name::_from_integral: ...")
//   Name::_from_string_index(text)  (found, index), never throws
//   Name::valueIndex(value)         (found, index) of the first entry with that value
#define ORVANE_REFLECTED_ENUM(Name, ...)                                                         \
  class Name : public ::core::ReflectedEnumTag {                                                 \
   public:                                                                                       \
    enum _enumerated : std::int32_t { __VA_ARGS__ };                                             \
    using _integral = std::int32_t;                                                              \
                                                                                                 \
    static constexpr const char* _raw_names[] = {                                                \
        ORVANE_RE_MAP(ORVANE_RE_RAW, _enumerated, __VA_ARGS__)};                                 \
    static constexpr std::size_t _size_constant = std::size(_raw_names);                         \
    static constexpr std::int32_t _value_array[] = {                                             \
        ORVANE_RE_MAP(ORVANE_RE_VALUE, _enumerated, __VA_ARGS__)};                               \
    static constexpr auto _name_table =                                                          \
        ::core::enum_detail::makeNameTable<_size_constant, ::core::enum_detail::nameStorageSize( \
                                                               _raw_names)>(_raw_names);         \
    static constexpr const char* _enum_name = #Name;                                             \
                                                                                                 \
    constexpr Name(_enumerated value) : value_(value) {}                                         \
    constexpr operator _enumerated() const { return value_; }                                    \
    constexpr std::int32_t _to_integral() const { return value_; }                               \
                                                                                                 \
    static constexpr std::size_t _size() { return _size_constant; }                              \
    static constexpr const char* _display_name(std::size_t index) {                              \
      return _name_table.storage.data() + _name_table.offsets[index];                            \
    }                                                                                            \
    static constexpr ::core::EnumIndex valueIndex(std::int32_t value) {                          \
      for (std::size_t i = 0; i < _size_constant; ++i) {                                         \
        if (_value_array[i] == value) return {true, i};                                          \
      }                                                                                          \
      return {false, 0};                                                                         \
    }                                                                                            \
    static constexpr ::core::EnumIndex _from_string_index(std::string_view text) {               \
      for (std::size_t i = 0; i < _size_constant; ++i) {                                         \
        if (::core::enumNameMatches(_raw_names[i], text, 0)) return {true, i};                   \
      }                                                                                          \
      return {false, 0};                                                                         \
    }                                                                                            \
    static constexpr ::core::EnumIndex _from_string_index(const char* text) {                    \
      return text ? _from_string_index(std::string_view(text)) : ::core::EnumIndex{false, 0};    \
    }                                                                                            \
    constexpr const char* _to_string() const {                                                   \
      const auto found = valueIndex(value_);                                                     \
      return found.first ? _display_name(found.second) : nullptr;                                \
    }                                                                                            \
    static Name _from_string(std::string_view text) {                                            \
      const auto found = _from_string_index(text);                                               \
      if (!found.first) throw std::runtime_error(#Name "::_from_string: invalid argument");      \
      return static_cast<_enumerated>(_value_array[found.second]);                               \
    }                                                                                            \
    static Name _from_string(const char* text) {                                                 \
      return _from_string(text ? std::string_view(text) : std::string_view());                   \
    }                                                                                            \
    static Name _from_integral(std::int32_t value) {                                             \
      if (!valueIndex(value).first) {                                                            \
        throw std::runtime_error(#Name "::_from_integral: invalid argument");                    \
      }                                                                                          \
      return static_cast<_enumerated>(value);                                                    \
    }                                                                                            \
    friend std::ostream& operator<<(std::ostream& out, Name value) {                             \
      const char* name = value._to_string();                                                     \
      return name ? (out << name) : (out << value._to_integral());                               \
    }                                                                                            \
    friend std::ostream& operator<<(std::ostream& out, _enumerated value) {                      \
      return out << Name(value);                                                                 \
    }                                                                                            \
                                                                                                 \
   private:                                                                                      \
    _enumerated value_;                                                                          \
  }

// Reflected enums format with fmt/spdlog as their display name (the number when no entry).
template <typename E>
struct fmt::formatter<E, char, std::enable_if_t<std::is_base_of_v<core::ReflectedEnumTag, E>>>
    : fmt::formatter<std::string_view> {
  // The inherited parse accepts the format options of text, such as {:>12}. Only the class
  // matches: Name::Entry by itself has the type _enumerated, which does not derive from
  // ReflectedEnumTag, and needs Name(...) around it to arrive here.
  template <typename Context>
  auto format(E value, Context& ctx) const {
    const char* name = value._to_string();
    // Owns the chars in both cases, as the number has no storage elsewhere; the string_view made
    // from it below stays valid until format returns.
    const std::string text = name ? std::string(name) : std::to_string(value._to_integral());
    return fmt::formatter<std::string_view>::format(text, ctx);
  }
};
