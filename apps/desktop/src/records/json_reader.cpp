// The JSON text parser. Record rules (field names, failure texts of records) live in record_reader.cpp, not here.
#include "records/json_reader.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "application/unicode_text.h"

namespace taliven {

// Reads a whole JSON text by recursive descent into a JsonValue tree and looks up members in that
// tree. parse_json makes one Parser per text; run drives parse_value, which picks a branch by the
// next byte and is called again for array elements and member values. The steps share pos_, which
// moves forward except when a refused number puts it back, and error_, which the failing step sets
// before false travels up to run. The lookup here walks from the back, so the last of a repeated
// key wins.
const JsonValue* JsonValue::find(std::string_view key) const {
  for (auto it = members.rbegin(); it != members.rend(); ++it) {
    if (it->key == key) return &it->value;
  }
  return nullptr;
}

namespace {

class Parser {
 public:
  Parser(std::string_view text, JsonKeyOrder order) : text_(text), order_(order) {}

  JsonResult<JsonValue> run() {
    JsonValue value;
    skip_space();
    if (!parse_value(value, 0)) return std::unexpected(error_);
    skip_space();
    // The value must fill the whole text: `null x` ends here with "trailing characters at byte 5".
    if (pos_ != text_.size()) return std::unexpected(at("trailing characters"));
    return value;
  }

 private:
  std::string at(std::string_view what) const {
    return std::string(what) + " at byte " + std::to_string(pos_);
  }
  bool failed(std::string_view what) {
    error_ = at(what);
    return false;
  }
  bool eof() const { return pos_ >= text_.size(); }
  // Has no bounds check, so eof() must have been tested at the current position first;
  // parse_number relies on the test made in parse_value.
  char peek() const { return text_[pos_]; }
  void skip_space() {
    while (!eof() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) ++pos_;
  }
  bool literal(std::string_view word) {
    // substr stops at the end of the text, so a cut-off `nul` compares unequal instead of reading
    // past the end. pos_ stays on the first byte of the word, which is the offset reported.
    if (text_.substr(pos_, word.size()) != word) return failed("invalid literal");
    pos_ += word.size();
    return true;
  }

  // depth is the number of containers already open. run starts at 0 and only `[` and `{` add one,
  // so 128 nested arrays pass and the 129th is refused, which bounds the recursion. `out` must be
  // a fresh value, because strings, items and members are appended to it.
  bool parse_value(JsonValue& out, std::size_t depth) {
    if (eof()) return failed("unexpected end of text");
    switch (peek()) {
      case 'n': out.kind = JsonKind::null; return literal("null");
      case 't': out.kind = JsonKind::boolean; out.flag = true; return literal("true");
      case 'f': out.kind = JsonKind::boolean; out.flag = false; return literal("false");
      case '"': out.kind = JsonKind::string; return parse_string(out.text);
      case '[': return parse_array(out, depth + 1);
      case '{': return parse_object(out, depth + 1);
      default: return parse_number(out);
    }
  }

  bool parse_array(JsonValue& out, std::size_t depth) {
    if (depth > kMaxJsonDepth) return failed("nesting too deep");
    out.kind = JsonKind::array;
    ++pos_;
    skip_space();
    if (!eof() && peek() == ']') {
      ++pos_;
      return true;
    }
    for (;;) {
      skip_space();
      // After a comma the loop demands another value, so `[1,]` fails at the bracket with
      // "expected value at byte 3".
      out.items.emplace_back();
      if (!parse_value(out.items.back(), depth)) return false;
      skip_space();
      if (eof()) return failed("unexpected end of text");
      if (peek() == ',') {
        ++pos_;
        continue;
      }
      if (peek() == ']') {
        ++pos_;
        return true;
      }
      return failed("expected , or ]");
    }
  }

  bool parse_object(JsonValue& out, std::size_t depth) {
    if (depth > kMaxJsonDepth) return failed("nesting too deep");
    out.kind = JsonKind::object;
    ++pos_;
    skip_space();
    if (!eof() && peek() == '}') {
      ++pos_;
      return true;
    }
    for (;;) {
      skip_space();
      // Also catches a trailing comma: `{"a":1,}` fails at the brace with "expected a key at byte
      // 7".
      if (eof() || peek() != '"') return failed("expected a key");
      JsonMember member;
      if (!parse_string(member.key)) return false;
      skip_space();
      if (eof() || peek() != ':') return failed("expected :");
      ++pos_;
      skip_space();
      if (!parse_value(member.value, depth)) return false;
      out.members.push_back(std::move(member));
      skip_space();
      if (eof()) return failed("unexpected end of text");
      if (peek() == ',') {
        ++pos_;
        continue;
      }
      if (peek() == '}') {
        ++pos_;
        break;
      }
      return failed("expected , or }");
    }
    // Runs once the object is closed; objects nested in it were already collapsed by their own
    // parse_object calls.
    if (order_ == JsonKeyOrder::page) collapse_keys(out.members);
    return true;
  }

  // Ascending byte order; of a repeated key only the last value stays.
  static void collapse_keys(std::vector<JsonMember>& members) {
    // The sort must be stable: equal keys then stay in text order, and the loop below can let the
    // later one overwrite the earlier. `{"b":1,"a":2,"b":3}` becomes a=2, b=3.
    std::stable_sort(members.begin(), members.end(),
                     [](const JsonMember& a, const JsonMember& b) { return a.key < b.key; });
    std::vector<JsonMember> kept;
    kept.reserve(members.size());
    for (auto& member : members) {
      if (!kept.empty() && kept.back().key == member.key) {
        kept.back() = std::move(member);
      } else {
        kept.push_back(std::move(member));
      }
    }
    members = std::move(kept);
  }

  bool hex4(std::uint32_t& out) {
    // pos_ never passes the text size, so the subtraction cannot wrap, and the four reads below
    // stay inside the text.
    if (text_.size() - pos_ < 4) return failed("short \\u escape");
    out = 0;
    for (int i = 0; i < 4; ++i) {
      char c = text_[pos_++];
      out <<= 4;
      if (c >= '0' && c <= '9') out |= static_cast<std::uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f') out |= static_cast<std::uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') out |= static_cast<std::uint32_t>(c - 'A' + 10);
      else return failed("invalid \\u escape");
    }
    return true;
  }

  bool escape(std::string& out) {
    if (eof()) return failed("unexpected end of text");
    char c = text_[pos_++];
    switch (c) {
      case '"': out.push_back('"'); return true;
      case '\\': out.push_back('\\'); return true;
      case '/': out.push_back('/'); return true;
      case 'b': out.push_back('\b'); return true;
      case 'f': out.push_back('\f'); return true;
      case 'n': out.push_back('\n'); return true;
      case 'r': out.push_back('\r'); return true;
      case 't': out.push_back('\t'); return true;
      case 'u': break;
      default: return failed("invalid escape");
    }
    std::uint32_t cp = 0;
    if (!hex4(cp)) return false;
    // A low surrogate is valid only as the second half of a pair, and that half is consumed below,
    // so meeting one first is an error.
    if (cp >= 0xDC00 && cp <= 0xDFFF) return failed("lone surrogate");
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (text_.substr(pos_, 2) != "\\u") return failed("lone surrogate");
      pos_ += 2;
      std::uint32_t low = 0;
      if (!hex4(low)) return false;
      if (low < 0xDC00 || low > 0xDFFF) return failed("lone surrogate");
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    append_utf8(out, static_cast<char32_t>(cp));
    return true;
  }

  // One UTF-8 sequence copied as it stands; overlong forms, surrogates and values above U+10FFFF refused.
  // Only called at a byte past ASCII, so a well-formed scalar there is at least two bytes long.
  bool utf8_sequence(std::string& out) {
    const std::size_t length = scalar_length_at(text_, pos_);
    if (length < 2) return failed("invalid UTF-8");
    out.append(text_.substr(pos_, length));
    pos_ += length;
    return true;
  }

  bool parse_string(std::string& out) {
    ++pos_;  // opening quote
    for (;;) {
      if (eof()) return failed("unterminated string");
      // Unsigned, because with a signed char the bytes from 0x80 up would be negative and be
      // refused as control characters.
      auto c = static_cast<unsigned char>(peek());
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c == '\\') {
        ++pos_;
        if (!escape(out)) return false;
      } else if (c < 0x20) {
        return failed("control character in string");
      } else if (c < 0x80) {
        out.push_back(static_cast<char>(c));
        ++pos_;
      } else if (!utf8_sequence(out)) {
        return false;
      }
    }
  }

  static bool is_digit(char c) { return c >= '0' && c <= '9'; }

  // Whether a literal that from_chars found out of range is too large (rather than too small) for a double.
  static bool literal_overflows(std::string_view literal) {
    std::size_t i = literal.front() == '-' ? 1 : 0;
    long long first_digit_power = 0;  // power of ten of the first non-zero digit
    bool found = false;
    long long int_digits = 0;
    for (; i < literal.size() && is_digit(literal[i]); ++i) {
      if (!found && literal[i] != '0') {
        found = true;
        first_digit_power = 0;
      } else if (found) {
        ++first_digit_power;
      }
      ++int_digits;
    }
    if (i < literal.size() && literal[i] == '.') {
      long long place = 0;
      for (++i; i < literal.size() && is_digit(literal[i]); ++i) {
        --place;
        if (!found && literal[i] != '0') {
          found = true;
          first_digit_power = place;
        }
      }
    }
    long long exponent = 0;
    if (i < literal.size() && (literal[i] == 'e' || literal[i] == 'E')) {
      ++i;
      bool negative = literal[i] == '-';
      if (literal[i] == '+' || literal[i] == '-') ++i;
      for (; i < literal.size(); ++i) {
        // The cap keeps a very long exponent from overflowing the counter, while its sign and huge
        // size still decide the result.
        exponent = std::min<long long>(exponent * 10 + (literal[i] - '0'), 1'000'000'000);
      }
      if (negative) exponent = -exponent;
    }
    // Testing the sign of the sum is enough, since the literal is already known to lie outside the
    // range of a double, far above or far below one.
    return found && first_digit_power + exponent > 0;
  }

  bool parse_number(JsonValue& out) {
    const std::size_t start = pos_;
    bool negative = false;
    if (peek() == '-') {
      negative = true;
      ++pos_;
    }
    if (eof() || !is_digit(peek())) return failed("expected value");
    if (peek() == '0') {
      ++pos_;
      // A zero may be followed by a fraction or an exponent but not by another digit: `0.5`
      // passes, `01` is refused.
      if (!eof() && is_digit(peek())) return failed("leading zero in number");
    } else {
      while (!eof() && is_digit(peek())) ++pos_;
    }
    bool integral = true;
    if (!eof() && peek() == '.') {
      integral = false;
      ++pos_;
      if (eof() || !is_digit(peek())) return failed("expected digit after .");
      while (!eof() && is_digit(peek())) ++pos_;
    }
    if (!eof() && (peek() == 'e' || peek() == 'E')) {
      integral = false;
      ++pos_;
      if (!eof() && (peek() == '+' || peek() == '-')) ++pos_;
      if (eof() || !is_digit(peek())) return failed("expected digit in exponent");
      while (!eof() && is_digit(peek())) ++pos_;
    }
    std::string_view literal = text_.substr(start, pos_ - start);
    if (integral) {
      std::string_view digits = literal.substr(negative ? 1 : 0);
      std::uint64_t magnitude = 0;
      auto res = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
      if (res.ec == std::errc()) {
        // `-0` is stored as unsigned 0, which keeps negative_integer strictly below zero.
        if (!negative || magnitude == 0) {
          out.kind = JsonKind::unsigned_integer;
          out.unsigned_value = magnitude;
          return true;
        }
        // 2^63 itself is allowed, as it is the magnitude of the lowest int64. Subtracting from
        // zero in unsigned arithmetic avoids a signed overflow for that value;
        // `-9223372036854775809` falls through to the floating branch.
        if (magnitude <= (std::uint64_t{1} << 63)) {
          out.kind = JsonKind::negative_integer;
          out.negative_value = static_cast<std::int64_t>(0 - magnitude);
          return true;
        }
      }
      // Integers beyond 64 bits are read as floating numbers, as the page's parser does.
    }
    double value = 0;
    auto res = std::from_chars(literal.data(), literal.data() + literal.size(), value);
    if (res.ec == std::errc::result_out_of_range) {
      if (literal_overflows(literal)) {
        // The error then names the first byte of the number rather than the byte after it.
        pos_ = start;
        return failed("number out of range");
      }
      // Too small for a double is not an error: `1e-400` reads as 0.0 and `-1e-400` as -0.0.
      value = negative ? -0.0 : 0.0;
    } else if (res.ec != std::errc() || res.ptr != literal.data() + literal.size()) {
      pos_ = start;
      return failed("invalid number");
    }
    out.kind = JsonKind::floating;
    out.float_value = value;
    // Kept so that read_f32_value can round once from the written digits instead of from the
    // double.
    out.text.assign(literal);
    return true;
  }

  std::string_view text_;
  JsonKeyOrder order_;
  std::size_t pos_ = 0;
  std::string error_;
};

}  // namespace

JsonResult<JsonValue> parse_json(std::string_view text, JsonKeyOrder order) { return Parser(text, order).run(); }

}  // namespace taliven
