// core::readControllerAnswer: reads the controller's answer to one kind of request under what
// that kind may hold. A parsed value costs about a hundred times its text in memory, so an
// answer's text length alone does not bound what it becomes: each kind has a bound on its text,
// its count of values, the length of its strings and its depth, checked before anything is
// built. An answer that lists the organisation's devices is read entry by entry: entries past
// the organisation's cap are passed over unread and identical entries are kept once, so a
// controller (or whoever answers in its name) cannot make the device hold more than the cap.
#pragma once

#include <json/json.h>

#include <cstddef>
#include <string>
#include <vector>

#include "runtime/json_reader.h"

namespace core {

// Devices of one organisation held at most, wherever the device list is read.
constexpr std::size_t kMaxOrganisationDevices = 16384;

struct AnswerBounds {
  // Length of the answer's text.
  std::size_t maxBytes = 0;
  // What the answer may become; for a listing answer, what it holds besides its list.
  JsonBounds json{0, 0};
  // A listing answer: an object whose first member of these names that is an array is the list.
  std::vector<std::string> listMembers;
  // Entries of the list kept at most (the first ones); those past it are passed over.
  std::size_t maxEntries = 0;
  // What one entry may become; an entry past it is passed over.
  JsonBounds entry{0, 0};
  // Values and bytes of text of the kept entries together.
  std::size_t maxListNodes = 0;
  std::size_t maxListBytes = 0;
};

// The bounds of the answer to the request of this name ("requestAvailableDevices", "login",
// ...); a name without bounds of its own gets those of a small answer.
const AnswerBounds& controllerAnswerBounds(const std::string& requestName);

// Whether an answer used as text (an address, or JSON that another module reads later) is
// within bounds: its length, and what it would become as JSON when bounds.json has a count of
// values. False with the reason in error.
bool answerTextWithinBounds(const std::string& text, const AnswerBounds& bounds,
                            std::string& error);

// What reading a listing answer left out.
struct AnswerReading {
  std::size_t passedOver = 0;  // entries past the cap or a bound, or unreadable
  std::size_t folded = 0;      // entries identical to one kept before
};

// Reads text into out under bounds. False with the reason in error when the text is longer
// than the bounds allow, holds more than they allow or is not JSON; out is then null.
bool readControllerAnswer(const std::string& text, const AnswerBounds& bounds, Json::Value& out,
                          std::string& error, AnswerReading* reading = nullptr);

}  // namespace core
