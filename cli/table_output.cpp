#include "cli/table_output.h"

#include <cmath>
#include <cstdio>
#include <iomanip>
#include <iostream>
#include <sstream>

#include "runtime/terminal_text.h"

namespace troubleshooting {

namespace {

constexpr std::int32_t kNumberCellWidth = 20;
constexpr const char* kCutMark = "...";

}  // namespace

std::string cellText(const std::string& text, std::int32_t width) {
  // A cell is one line: a control character of the text is shown escaped, and counts as the
  // characters of its escape.
  const std::string shown = terminalText(text);
  std::ostringstream out;
  out << std::left << std::setfill(' ');
  if (static_cast<std::int64_t>(shown.size()) >= width) {
    // The cut length is unsigned: below a width of 4 it wraps and the whole text is kept.
    std::size_t keep = static_cast<std::uint32_t>(width - 4);
    // Not inside a character of several bytes: the cell is a byte or two shorter instead.
    while (keep > 0 && keep < shown.size() &&
           (static_cast<unsigned char>(shown[keep]) & 0xc0) == 0x80) {
      --keep;
    }
    out << std::setw(width) << shown.substr(0, keep) + kCutMark;
  } else {
    out << std::setw(width) << shown;
  }
  return out.str();
}

std::string wholeCellText(const std::string& text, std::int32_t width) {
  std::ostringstream out;
  out << std::left << std::setfill(' ') << std::setw(width) << terminalText(text);
  return out.str();
}

void printCell(const std::string& text, std::int32_t width) { std::cout << cellText(text, width); }

void printCell(const char* text, std::int32_t width) { printCell(std::string(text), width); }

void printCell(double value) {
  std::ostringstream out;
  out << value;
  printCell(out.str(), kNumberCellWidth);
}

std::string throughputText(double bytesPerMillisecond) {
  if (!std::isfinite(bytesPerMillisecond) || bytesPerMillisecond < 0) return "-";
  // A byte per millisecond is a kilobyte (1000 bytes) per second.
  char text[64];
  std::snprintf(text, sizeof(text), "%.1f kB/s", bytesPerMillisecond);
  return text;
}

std::string millisecondsText(const std::string& milliseconds) {
  return milliseconds.empty() ? milliseconds : milliseconds + " ms";
}

void lineEnd() { std::cout << '\n' << std::flush; }

void errorLine(const std::string& text) {
  std::cout << std::flush;
  std::cerr << text << '\n' << std::flush;
}

}  // namespace troubleshooting
