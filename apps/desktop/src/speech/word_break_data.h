// The generated Unicode tables behind word_break.cpp (word_break_table.cpp is written by
// tools/unicode/gen_word_break.py). Private to word finding.
#pragma once

#include <cstddef>
#include <cstdint>

namespace taliven::word_break_data {

// The word-break property values; Other is every code point the property file does not list.
enum class WordBreakClass : std::uint8_t {
  Other, CR, LF, Newline, Extend, ZWJ, Regional_Indicator, Format, Katakana, Hebrew_Letter, ALetter,
  Single_Quote, Double_Quote, MidNumLet, MidLetter, MidNum, Numeric, ExtendNumLet, WSegSpace
};

struct WordBreakRange {
  char32_t first;
  char32_t last;
  WordBreakClass value;
};

// The grapheme-cluster-break property values; Other is every code point the property file does not list.
enum class GraphemeBreakClass : std::uint8_t {
  Other, CR, LF, Control, Extend, ZWJ, Regional_Indicator, Prepend, SpacingMark, L, V, T, LV, LVT
};

struct GraphemeBreakRange {
  char32_t first;
  char32_t last;
  GraphemeBreakClass value;
};

struct CodeRange {
  char32_t first;
  char32_t last;
};

extern const WordBreakRange kWordBreakRanges[];
extern const std::size_t kWordBreakRangesSize;
extern const CodeRange kExtendedPictographicRanges[];
extern const std::size_t kExtendedPictographicRangesSize;
extern const CodeRange kAlphabeticRanges[];
extern const std::size_t kAlphabeticRangesSize;
extern const CodeRange kNumericRanges[];
extern const std::size_t kNumericRangesSize;
extern const GraphemeBreakRange kGraphemeBreakRanges[];
extern const std::size_t kGraphemeBreakRangesSize;
// Sentence-break STerm and ATerm; ATerm alone (the full stops); Close.
extern const CodeRange kSentenceTerminalRanges[];
extern const std::size_t kSentenceTerminalRangesSize;
extern const CodeRange kFullStopRanges[];
extern const std::size_t kFullStopRangesSize;
extern const CodeRange kSentenceCloseRanges[];
extern const std::size_t kSentenceCloseRangesSize;

}  // namespace taliven::word_break_data
