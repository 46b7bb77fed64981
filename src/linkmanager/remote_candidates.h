// core::RemoteCandidates: a peer's connection candidates for one link, read once from the texts
// its set-up pushes carry ("LinkCas") into the form the engine uses, and bounded in count and
// bytes whatever the peer sends; with the bound reading of the peer's session descriptions.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <vector>

namespace core {

class RemoteCandidates {
 public:
  // The kinds of connection the engine makes, by the names the candidates' text uses. Other
  // members of a push's text are not kept: the engine reads none.
  static constexpr std::size_t kKinds = 3;
  static const std::array<const char*, kKinds> kKindNames;
  // At most this many candidates of a kind are kept (the ICE agent takes no more remote
  // candidates of a stream than that); later ones add nothing.
  static constexpr std::size_t kMaxCandidates = 25;
  // A candidate line that is empty, longer than this (one written by an ICE agent takes about
  // 100 bytes, 200 at most), or holds a character other than printable ASCII, or a quote mark or
  // backslash, is not a candidate: it is left out.
  static constexpr std::size_t kMaxCandidateBytes = 256;
  // A text that is not the candidates' JSON form is kept as it came, up to this size; a longer
  // one is not kept at all. The engine takes no such text; only peers built otherwise send one.
  static constexpr std::size_t kMaxOtherBytes = 4096;
  // What text() can give at most, whatever was read and added.
  static constexpr std::size_t kMaxTextBytes =
      kMaxOtherBytes + kKinds * (64 + kMaxCandidates * (kMaxCandidateBytes + 32));

  // A peer's session descriptions of one link ("LinkFingerprint": per kind, the text holding
  // its ICE credentials and certificate fingerprint) as the engine reads them: the kinds' texts
  // of up to kMaxDescriptionBytes each, other members left out; a text that is not that JSON
  // form as it came when it is no longer than kMaxOtherBytes, else nothing.
  static constexpr std::size_t kMaxDescriptionBytes = 8192;
  static std::string boundedDescriptions(const std::string& text);

  // Nothing held: text() is empty.
  RemoteCandidates() = default;

  // A "LinkCas" text. Its JSON form is an object whose members "P2P", "RELAY" and "ATCP" are
  // each the text of an object with a "Candidates" array of {"candidate": line} objects, or the
  // text "null" (nothing gathered yet). Only the lines are kept, in order, each once, within the
  // bounds above. The work is that of reading the text once.
  static RemoteCandidates read(const std::string& text);

  // Adds the candidates of a later push: a kind's lines join those it holds (each once, up to
  // kMaxCandidates), a kind named only here is held from now on, the others stay. A text not in
  // the JSON form, here or in what is held, replaces what is held; an empty one adds nothing.
  // The work is bounded by the push and the bounds above, never by how many pushes came before.
  void add(const RemoteCandidates& more);

  bool empty() const { return !json_ && other_.empty(); }

  // The text the engine reads (empty when nothing is held): the JSON form above, one line, with
  // "null" for a kind named without candidates; or the text not in that form, as it came.
  std::string text() const;

  bool operator==(const RemoteCandidates& other) const {
    return json_ == other.json_ && other_ == other.other_ && kinds_ == other.kinds_;
  }
  bool operator!=(const RemoteCandidates& other) const { return !(*this == other); }

 private:
  struct Kind {
    bool named = false;
    std::vector<std::string> lines;
    bool operator==(const Kind& other) const {
      return named == other.named && lines == other.lines;
    }
  };

  // Appends `line` unless it is held already or the kind is full.
  static void addLine(Kind& kind, const std::string& line);

  // The JSON form was read (kinds_ holds it); else other_ holds the text as it came.
  bool json_ = false;
  std::array<Kind, kKinds> kinds_;
  std::string other_;
};

}  // namespace core
