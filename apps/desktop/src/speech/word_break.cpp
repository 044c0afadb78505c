// Word boundaries by the rules WB1 to WB999 of Unicode Standard Annex #29 over the generated property
// tables, plus the Alphabetic and Numeric properties text preparation needs. The tables themselves are
// generated (word_break_table.cpp).
#include "speech/word_break.h"

#include <algorithm>

#include "speech/word_break_data.h"

namespace taliven {

namespace {

using word_break_data::WordBreakClass;
using C = WordBreakClass;

WordBreakClass class_of(char32_t c) {
  const auto* begin = word_break_data::kWordBreakRanges;
  const auto* end = begin + word_break_data::kWordBreakRangesSize;
  auto it = std::upper_bound(begin, end, c, [](char32_t v, const auto& r) { return v < r.first; });
  if (it == begin) return C::Other;
  --it;
  return c <= it->last ? it->value : C::Other;
}

bool in_ranges(char32_t c, const word_break_data::CodeRange* ranges, std::size_t size) {
  auto it = std::upper_bound(ranges, ranges + size, c, [](char32_t v, const auto& r) { return v < r.first; });
  if (it == ranges) return false;
  --it;
  return c <= it->last;
}

bool is_extended_pictographic(char32_t c) {
  return in_ranges(c, word_break_data::kExtendedPictographicRanges,
                   word_break_data::kExtendedPictographicRangesSize);
}

bool ignorable(C c) { return c == C::Extend || c == C::Format || c == C::ZWJ; }
bool newline_like(C c) { return c == C::CR || c == C::LF || c == C::Newline; }
bool ah_letter(C c) { return c == C::ALetter || c == C::Hebrew_Letter; }
bool mid_num_let_q(C c) { return c == C::MidNumLet || c == C::Single_Quote; }

// The classes of the text, and for each position the index of the character that rule WB4 makes it part of:
// a run of Extend, Format and ZWJ belongs to the character before it, unless that is the start of the text or
// a line break, in which case the run's characters stand for themselves.
class Classes {
 public:
  explicit Classes(std::u32string_view text) : text_(text), classes_(text.size()) {
    for (std::size_t i = 0; i < text.size(); ++i) classes_[i] = class_of(text[i]);
  }

  C raw(std::size_t i) const { return classes_[i]; }
  char32_t at(std::size_t i) const { return text_[i]; }
  std::size_t size() const { return classes_.size(); }

  // The effective character ending just before position i (i > 0): the base of an ignorable run, or -1.
  long before(std::size_t i) const {
    long j = static_cast<long>(i) - 1;
    if (!ignorable(classes_[j])) return j;
    long k = j;
    while (k >= 0 && ignorable(classes_[k])) --k;
    if (k < 0 || newline_like(classes_[k])) return j;  // unattached run: the ignorable stands for itself
    return k;
  }
  // The effective character after the one at index i (skipping the ignorables attached to it), or -1.
  long after(std::size_t i) const {
    std::size_t k = i + 1;
    if (!newline_like(classes_[i])) {
      while (k < classes_.size() && ignorable(classes_[k])) ++k;
    }
    return k < classes_.size() ? static_cast<long>(k) : -1;
  }
  C cls(long i) const { return i < 0 ? C::Other : classes_[static_cast<std::size_t>(i)]; }

 private:
  std::u32string_view text_;
  std::vector<C> classes_;
};

// Whether there is a word boundary between text[i-1] and text[i], 0 < i < size.
bool breaks_at(const Classes& t, std::size_t i) {
  const C left = t.raw(i - 1);
  const C right = t.raw(i);
  if (left == C::CR && right == C::LF) return false;                                     // WB3
  if (newline_like(left) || newline_like(right)) return true;                            // WB3a, WB3b
  if (left == C::ZWJ && is_extended_pictographic(t.at(i))) return false;                 // WB3c
  if (left == C::WSegSpace && right == C::WSegSpace) return false;                       // WB3d
  if (ignorable(right)) return false;                                                    // WB4

  const long p = t.before(i);
  const C prev = t.cls(p);
  const C prev2 = p > 0 ? t.cls(t.before(static_cast<std::size_t>(p))) : C::Other;
  const C next2 = t.cls(t.after(i));

  if (ah_letter(prev) && ah_letter(right)) return false;                                 // WB5
  if (ah_letter(prev) && (right == C::MidLetter || mid_num_let_q(right)) && ah_letter(next2)) return false;  // WB6
  if (ah_letter(prev2) && (prev == C::MidLetter || mid_num_let_q(prev)) && ah_letter(right)) return false;   // WB7
  if (prev == C::Hebrew_Letter && right == C::Single_Quote) return false;                // WB7a
  if (prev == C::Hebrew_Letter && right == C::Double_Quote && next2 == C::Hebrew_Letter) return false;  // WB7b
  if (prev2 == C::Hebrew_Letter && prev == C::Double_Quote && right == C::Hebrew_Letter) return false;  // WB7c
  if (prev == C::Numeric && right == C::Numeric) return false;                           // WB8
  if (ah_letter(prev) && right == C::Numeric) return false;                              // WB9
  if (prev == C::Numeric && ah_letter(right)) return false;                              // WB10
  if (prev2 == C::Numeric && (prev == C::MidNum || mid_num_let_q(prev)) && right == C::Numeric) return false;  // WB11
  if (prev == C::Numeric && (right == C::MidNum || mid_num_let_q(right)) && next2 == C::Numeric) return false;  // WB12
  if (prev == C::Katakana && right == C::Katakana) return false;                         // WB13
  if ((ah_letter(prev) || prev == C::Numeric || prev == C::Katakana || prev == C::ExtendNumLet) &&
      right == C::ExtendNumLet) {
    return false;                                                                        // WB13a
  }
  if (prev == C::ExtendNumLet && (ah_letter(right) || right == C::Numeric || right == C::Katakana)) return false;  // WB13b
  if (prev == C::Regional_Indicator && right == C::Regional_Indicator) {                 // WB15, WB16
    std::size_t run = 0;
    for (long k = p; k >= 0 && t.cls(k) == C::Regional_Indicator;
         k = k > 0 ? t.before(static_cast<std::size_t>(k)) : -1) {
      ++run;
    }
    return run % 2 == 0;
  }
  return true;                                                                           // WB999
}

// ---- grapheme clusters ----

using G = word_break_data::GraphemeBreakClass;

G grapheme_class_of(char32_t c) {
  const auto* begin = word_break_data::kGraphemeBreakRanges;
  const auto* end = begin + word_break_data::kGraphemeBreakRangesSize;
  auto it = std::upper_bound(begin, end, c, [](char32_t v, const auto& r) { return v < r.first; });
  if (it == begin) return G::Other;
  --it;
  return c <= it->last ? it->value : G::Other;
}

bool control_like(G g) { return g == G::CR || g == G::LF || g == G::Control; }

}  // namespace

std::vector<std::size_t> grapheme_boundaries(std::u32string_view text) {
  std::vector<std::size_t> out;
  if (text.empty()) return out;
  std::vector<G> classes(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) classes[i] = grapheme_class_of(text[i]);
  out.push_back(0);                   // GB1
  std::size_t regional_run = 0;  // regional indicators right before position i
  // What ends right before position i: ExtPict Extend* (in), ExtPict Extend* ZWJ (joiner) or neither.
  enum class Pictograph { none, in, joiner } pictograph = Pictograph::none;
  for (std::size_t i = 1; i < text.size(); ++i) {
    const G left = classes[i - 1];
    const G right = classes[i];
    regional_run = left == G::Regional_Indicator ? regional_run + 1 : 0;
    if (is_extended_pictographic(text[i - 1])) {
      pictograph = Pictograph::in;
    } else if (pictograph == Pictograph::in && left == G::Extend) {
      pictograph = Pictograph::in;
    } else if (pictograph == Pictograph::in && left == G::ZWJ) {
      pictograph = Pictograph::joiner;
    } else {
      pictograph = Pictograph::none;
    }

    bool joined = false;
    if (left == G::CR && right == G::LF) {
      joined = true;                                                               // GB3
    } else if (control_like(left) || control_like(right)) {
      joined = false;                                                              // GB4, GB5
    } else if (left == G::L && (right == G::L || right == G::V || right == G::LV || right == G::LVT)) {
      joined = true;                                                               // GB6
    } else if ((left == G::LV || left == G::V) && (right == G::V || right == G::T)) {
      joined = true;                                                               // GB7
    } else if ((left == G::LVT || left == G::T) && right == G::T) {
      joined = true;                                                               // GB8
    } else if (right == G::Extend || right == G::ZWJ || right == G::SpacingMark || left == G::Prepend) {
      joined = true;                                                               // GB9, GB9a, GB9b
    } else if (pictograph == Pictograph::joiner && is_extended_pictographic(text[i])) {
      joined = true;                                                               // GB11
    } else if (left == G::Regional_Indicator && right == G::Regional_Indicator) {
      joined = regional_run % 2 == 1;                                              // GB12, GB13
    }
    if (!joined) out.push_back(i);                                                 // GB999
  }
  out.push_back(text.size());  // GB2
  return out;
}

bool is_sentence_terminal(char32_t c) {
  return in_ranges(c, word_break_data::kSentenceTerminalRanges, word_break_data::kSentenceTerminalRangesSize);
}

bool is_full_stop(char32_t c) {
  return in_ranges(c, word_break_data::kFullStopRanges, word_break_data::kFullStopRangesSize);
}

bool is_sentence_close(char32_t c) {
  return in_ranges(c, word_break_data::kSentenceCloseRanges, word_break_data::kSentenceCloseRangesSize);
}

std::vector<std::size_t> word_boundaries(std::u32string_view text) {
  std::vector<std::size_t> out;
  if (text.empty()) return out;
  Classes classes(text);
  out.push_back(0);  // WB1
  for (std::size_t i = 1; i < text.size(); ++i) {
    if (breaks_at(classes, i)) out.push_back(i);
  }
  out.push_back(text.size());  // WB2
  return out;
}

bool is_alphabetic(char32_t c) {
  return in_ranges(c, word_break_data::kAlphabeticRanges, word_break_data::kAlphabeticRangesSize);
}

bool is_numeric(char32_t c) {
  return in_ranges(c, word_break_data::kNumericRanges, word_break_data::kNumericRangesSize);
}

bool has_alphabetic_or_numeric(std::u32string_view text) {
  return std::any_of(text.begin(), text.end(), [](char32_t c) { return is_alphabetic(c) || is_numeric(c); });
}

}  // namespace taliven
