// Fixed-width table cells on standard output: every table of orvane-cli is printed with them.
#pragma once

#include <cstdint>
#include <string>

#include "runtime/terminal_text.h"

namespace troubleshooting {

// The escaping of what the tool shows is the one both programs use.
using core::LineBreaks;
using core::terminalText;

// A text left-adjusted and blank-filled to width; a text of width characters or more is cut
// to its first width - 4 characters followed by "...". Control characters of the text are
// shown escaped (terminalText), so that a cell stays one cell of one line.
void printCell(const std::string& text, std::int32_t width);
void printCell(const char* text, std::int32_t width);
// The text of such a cell, for a row that goes elsewhere than standard output.
std::string cellText(const std::string& text, std::int32_t width);
// The last cell of a row, which nothing follows: blank-filled to width like the others, but
// never cut (a message cut mid-word tells nothing); control characters shown escaped.
std::string wholeCellText(const std::string& text, std::int32_t width);
// A number as an output stream writes it by default (six significant digits), width 20.
void printCell(double value);

// Measured figures with their units, for the cells that show them: a throughput given in bytes
// per millisecond as kB/s with one decimal ("133.3 kB/s"; "-" for a figure that is no number,
// such as one measured over no time), and a time in milliseconds ("18 ms"; an empty text stays
// empty).
std::string throughputText(double bytesPerMillisecond);
std::string millisecondsText(const std::string& milliseconds);

// Ends a row: a line break, then standard output is flushed.
void lineEnd();

// One error line on standard error, after what standard output holds so far, so that a reader
// of both sees them in order and a script that keeps only standard output gets results alone.
void errorLine(const std::string& text);

}  // namespace troubleshooting
