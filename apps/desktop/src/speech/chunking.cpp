// Chunking: a segment's text cut into the chunks sent to its engine one request at a time, within the
// engine's budget of characters, of bytes as sent and of bytes a sentence may hold. Word, sentence and
// grapheme boundaries come from word_break.h.
#include "speech/text_preparation.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <iterator>
#include <tuple>

#include "application/unicode_text.h"
#include "speech/word_break.h"

namespace taliven {

namespace {

std::vector<std::u32string_view> split_white_space(std::u32string_view text) {
  std::vector<std::u32string_view> words;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_white_space(text[i])) ++i;
    std::size_t start = i;
    while (i < text.size() && !is_white_space(text[i])) ++i;
    if (i > start) words.push_back(text.substr(start, i - start));
  }
  return words;
}

// Commas, colons, semicolons and stops of every script (Unicode's Terminal_Punctuation) and the dashes that part
// clauses. A mark ends a clause when white space follows it, or when it is one of the full-width or ideographic
// marks that need none: so "3.14" and "1,000" are not cut.
bool ends_clause(std::u32string_view text, std::size_t at) {
  const char32_t c = text[at];
  const bool dash = c == 0x2013 || c == 0x2014 || c == 0x2015;
  if (!dash && !u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_TERMINAL_PUNCTUATION)) return false;
  const bool wide = (c >= 0x3000 && c <= 0x303F) || (c >= 0xFF00 && c <= 0xFF65);
  return wide || at + 1 == text.size() || is_white_space(text[at + 1]);
}

bool inside_any(std::size_t position, const std::vector<TextRange>& ranges) {
  return std::any_of(ranges.begin(), ranges.end(),
                     [&](const TextRange& r) { return r.start < position && position < r.end; });
}

// The pieces of one sentence [a, b) of the text too long for max_bytes, as trimmed ranges; none when it fits.
std::vector<TextRange> cut_sentence(std::u32string_view text, std::size_t a, std::size_t b, std::size_t max_bytes,
                                    const std::vector<TextRange>& keep_whole) {
  while (a < b && is_white_space(text[a])) ++a;
  while (b > a && is_white_space(text[b - 1])) --b;
  std::vector<std::size_t> bytes(b - a + 1, 0);  // bytes[i]: UTF-8 bytes of [a, a + i)
  for (std::size_t i = a; i < b; ++i) bytes[i - a + 1] = bytes[i - a] + utf8_length(text[i]);
  if (bytes.back() <= max_bytes) return {};

  const std::u32string_view sentence = text.substr(a, b - a);
  const std::vector<std::size_t> clusters = grapheme_boundaries(sentence);
  std::vector<std::size_t> words;  // word boundaries that are also cluster boundaries
  const std::vector<std::size_t> all_words = word_boundaries(sentence);
  std::set_intersection(all_words.begin(), all_words.end(), clusters.begin(), clusters.end(), std::back_inserter(words));
  std::vector<std::size_t> clauses;  // just after a clause mark, on a cluster boundary
  for (std::size_t i = 0; i < sentence.size(); ++i) {
    if (ends_clause(sentence, i) && std::binary_search(clusters.begin(), clusters.end(), i + 1)) clauses.push_back(i + 1);
  }
  // A cut leaves a word after it, never a stop alone (a sentence without words is cut anywhere), unless the
  // symbols after the last word are too many to go with it: then that run is cut between its clusters and may
  // stand alone, and the word stays whole.
  std::size_t last_word_char = sentence.size() - 1;
  for (std::size_t i = sentence.size(); i-- > 0;) {
    if (is_alphabetic(sentence[i]) || is_numeric(sentence[i])) {
      last_word_char = i;
      break;
    }
  }
  const auto last_word = std::upper_bound(words.begin(), words.end(), last_word_char);
  const std::size_t last_word_start = last_word == words.begin() ? 0 : *std::prev(last_word);
  if (bytes.back() - bytes[last_word_start] > max_bytes) last_word_char = sentence.size();
  // The end without the spaces before it, for the size of the piece [p, q).
  const auto trimmed_end = [&](std::size_t p, std::size_t q) {
    while (q > p && is_white_space(sentence[q - 1])) --q;
    return q;
  };
  const auto fits = [&](std::size_t p, std::size_t q) { return bytes[trimmed_end(p, q)] - bytes[p] <= max_bytes; };
  // The last candidate q after p whose piece fits, away from the kept ranges when avoid is set; 0 for none.
  const auto last_fitting = [&](const std::vector<std::size_t>& candidates, std::size_t p, bool avoid) {
    std::size_t best = 0;
    for (std::size_t q : candidates) {
      if (q <= p || q > last_word_char || trimmed_end(p, q) == p) continue;
      if (!fits(p, q)) break;
      if (avoid && inside_any(a + q, keep_whole)) continue;
      best = q;
    }
    return best;
  };

  std::vector<TextRange> pieces;
  std::size_t p = 0;
  while (!fits(p, sentence.size())) {
    std::size_t q = 0;
    // A clause mark, else a word boundary, else a cluster boundary; first away from the ranges kept whole.
    for (bool avoid : {true, false}) {
      if (q == 0) q = last_fitting(clauses, p, avoid);
      if (q == 0) q = last_fitting(words, p, avoid);
    }
    for (bool avoid : {true, false}) {
      if (q == 0) q = last_fitting(clusters, p, avoid);
    }
    // A single cluster bigger than the bound goes alone.
    if (q == 0) q = *std::upper_bound(clusters.begin(), clusters.end(), p);
    pieces.push_back({a + p, a + trimmed_end(p, q)});
    p = q;
    while (p < sentence.size() && is_white_space(sentence[p])) ++p;
  }
  pieces.push_back({a + p, b});
  return pieces;
}

// Cuts the white-space-normalised text into chunks, greedily: each unit (a sentence or a piece of one too
// long, then a white-space word of a unit too big for a chunk, then the pieces between word boundaries of such
// a word, then the grapheme clusters of such a piece) joins the current chunk when the chunk still fits, else
// starts the next one. The units partition the text in order, so a chunk is always a stretch of the text as
// written, trimmed.
class ChunkCutter {
 public:
  ChunkCutter(std::u32string_view text, const ChunkBudget& budget)
      : text_(text),
        budget_(budget),
        max_chars_(budget.max_chars ? std::max(*budget.max_chars, kMinChunkChars) : kDefaultChunkChars) {}

  std::vector<TextChunk> run() {
    const std::vector<std::size_t> sentences = sentence_boundaries(text_);
    std::vector<std::vector<TextRange>> pieces(sentences.size());
    if (budget_.max_sentence_bytes > 0) {
      for (std::size_t i = 0; i + 1 < sentences.size(); ++i) {
        pieces[i] = cut_sentence(text_, sentences[i], sentences[i + 1], budget_.max_sentence_bytes, {});
      }
    }
    measure_sent(pieces);
    measure_minutes();
    for (std::size_t i = 0; i + 1 < sentences.size(); ++i) {
      if (pieces[i].empty()) {
        add(sentences[i], sentences[i + 1], Level::sentence);
        continue;
      }
      std::size_t from = sentences[i];
      for (std::size_t k = 0; k < pieces[i].size(); ++k) {
        const bool last = k + 1 == pieces[i].size();
        const std::size_t to = last ? sentences[i + 1] : pieces[i][k].end;
        // Where the engine can mark a sentence, each piece is marked as one.
        if (budget_.sentence_mark_bytes) {
          piece_ = pieces[i][k];
          ++piece_id_;
          add(from, to, Level::sentence);
          piece_.reset();
        } else {
          // A stop inside the sentence may not end one where the service looks (ICU did not end one there):
          // only the end of a request surely does, so every cut ends its request.
          if (k > 0) flush();
          add(from, to, Level::sentence);
        }
        from = to;
      }
    }
    flush();
    return std::move(chunks_);
  }

 private:
  enum class Level { sentence, word, piece, cluster };

  struct Mark {
    std::size_t id;
    TextRange range;
  };

  // What the text before each position costs as sent; a marked piece adds its marks at its first character.
  void measure_sent(const std::vector<std::vector<TextRange>>& pieces) {
    if (budget_.max_sent == 0) return;
    sent_.resize(text_.size() + 1, 0);
    std::vector<std::size_t> extra(text_.size() + 1, 0);
    if (budget_.sentence_mark_bytes) {
      for (const auto& sentence : pieces) {
        for (const TextRange& piece : sentence) extra[piece.start] += *budget_.sentence_mark_bytes;
      }
    }
    for (std::size_t i = 0; i < text_.size(); ++i) {
      sent_[i + 1] = sent_[i] + extra[i] + (budget_.sent_cost ? budget_.sent_cost(text_[i]) : 1);
    }
  }

  // The minutes the text before each position speaks.
  void measure_minutes() {
    if (budget_.max_minutes <= 0 || budget_.minutes_cost == nullptr) return;
    minutes_.resize(text_.size() + 1, 0.0);
    for (std::size_t i = 0; i < text_.size(); ++i) minutes_[i + 1] = minutes_[i] + budget_.minutes_cost(text_[i]);
  }

  // [a, b) without the spaces at its ends.
  std::pair<std::size_t, std::size_t> trimmed(std::size_t a, std::size_t b) const {
    while (a < b && text_[a] == U' ') ++a;
    while (b > a && text_[b - 1] == U' ') --b;
    return {a, b};
  }

  bool fits(std::size_t a, std::size_t b) const {
    std::tie(a, b) = trimmed(a, b);
    if (b - a > max_chars_) return false;
    if (!minutes_.empty() && minutes_[b] - minutes_[a] > budget_.max_minutes) return false;
    return budget_.max_sent == 0 || budget_.sent_overhead + sent_[b] - sent_[a] <= budget_.max_sent;
  }

  // The unit [a, b) is in the open chunk: the part of a marked piece it holds is marked there.
  void place(std::size_t a, std::size_t b) {
    if (!piece_) return;
    const std::size_t from = std::max(a, piece_->start);
    const std::size_t to = std::min(b, piece_->end);
    if (from >= to) return;
    if (!marks_.empty() && marks_.back().id == piece_id_) {
      marks_.back().range.end = to;
      return;
    }
    marks_.push_back({piece_id_, {from, to}});
  }

  void add(std::size_t a, std::size_t b, Level level) {
    if (open_ && fits(start_, b)) {
      end_ = b;
      place(a, b);
      return;
    }
    if (level == Level::cluster || fits(a, b)) {
      flush();
      start_ = a;
      end_ = b;
      open_ = true;
      place(a, b);
      return;
    }
    if (level == Level::sentence) {
      // The words, each with the space before it.
      std::size_t from = a;
      for (std::size_t i = a + 1; i < b; ++i) {
        if (text_[i] != U' ') continue;
        add(from, i, Level::word);
        from = i;
      }
      add(from, b, Level::word);
      return;
    }
    const auto [x, y] = trimmed(a, b);
    const std::u32string_view word = text_.substr(x, y - x);
    const std::vector<std::size_t> clusters = grapheme_boundaries(word);
    std::vector<std::size_t> cuts;
    if (level == Level::word) {
      // A word too big alone (a run of ideographs, kana or Thai): cut where a word boundary is also a grapheme
      // cluster boundary, so no cluster is ever split.
      const std::vector<std::size_t> words = word_boundaries(word);
      std::set_intersection(words.begin(), words.end(), clusters.begin(), clusters.end(),
                            std::back_inserter(cuts));
    } else {
      // A piece with no word boundary in it (a long word, a run of katakana or of Devanagari without spaces):
      // as a last resort, between its grapheme clusters.
      cuts = clusters;
    }
    const Level next = level == Level::word ? Level::piece : Level::cluster;
    std::size_t from = a;
    for (std::size_t cut : cuts) {
      if (cut == 0 || x + cut == y) continue;
      add(from, x + cut, next);
      from = x + cut;
    }
    add(from, b, next);
  }

  void flush() {
    if (!open_) return;
    open_ = false;
    const auto [a, b] = trimmed(start_, end_);
    if (a < b) {
      TextChunk chunk{encode_utf8(text_.substr(a, b - a)), {}};
      for (const Mark& mark : marks_) {
        const auto [x, y] = trimmed(std::max(mark.range.start, a), std::min(mark.range.end, b));
        if (x < y) chunk.sentences.push_back({x - a, y - a});
      }
      chunks_.push_back(std::move(chunk));
    }
    marks_.clear();
  }

  std::u32string_view text_;
  const ChunkBudget& budget_;
  std::size_t max_chars_;
  std::vector<std::size_t> sent_;  // what the text before each position costs as sent
  std::vector<double> minutes_;    // how long the text before each position speaks; empty: no bound
  std::vector<TextChunk> chunks_;
  bool open_ = false;
  std::size_t start_ = 0, end_ = 0;
  std::optional<TextRange> piece_;  // the marked piece being added, if any
  std::size_t piece_id_ = 0;
  std::vector<Mark> marks_;         // the marked pieces of the open chunk
};

}  // namespace

std::vector<TextChunk> cut_text_chunks(std::string_view text, const ChunkBudget& budget) {
  const std::u32string decoded = decode_utf8(text);
  std::u32string normalised;
  for (auto word : split_white_space(decoded)) {
    if (!normalised.empty()) normalised.push_back(U' ');
    normalised += word;
  }
  if (normalised.empty()) return {};
  return ChunkCutter(normalised, budget).run();
}

std::vector<std::string> split_text_chunks(std::string_view text, const ChunkBudget& budget) {
  std::vector<std::string> texts;
  for (TextChunk& chunk : cut_text_chunks(text, budget)) texts.push_back(std::move(chunk.text));
  return texts;
}

std::vector<std::string> split_text_chunks(std::string_view text, std::optional<std::size_t> limit) {
  return split_text_chunks(text, ChunkBudget{limit});
}

std::vector<TextRange> long_sentence_pieces(std::string_view text, std::size_t max_bytes,
                                            const std::vector<TextRange>& keep_whole) {
  const std::u32string chars = decode_utf8(text);
  // The service reads a line break as a space, so the sentences are those of the text with its white space
  // made spaces, as in the normalised text that cut_text_chunks cuts: Unicode ends one at every line break.
  std::u32string spaced = chars;
  std::replace_if(spaced.begin(), spaced.end(), is_white_space, U' ');
  const std::vector<std::size_t> sentences = sentence_boundaries(spaced);
  std::vector<TextRange> pieces;
  for (std::size_t i = 0; i + 1 < sentences.size(); ++i) {
    auto cut = cut_sentence(chars, sentences[i], sentences[i + 1], max_bytes, keep_whole);
    pieces.insert(pieces.end(), cut.begin(), cut.end());
  }
  return pieces;
}

}  // namespace taliven
