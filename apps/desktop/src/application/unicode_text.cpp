// One decoder for every UTF-8 rule here, so validity, counting, offsets and trimming agree on what a scalar is.
#include "application/unicode_text.h"

#include <utility>

namespace taliven {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// The scalar value starting at byte i and its length in bytes; an ill-formed byte is {U+FFFD, 1, false}.
struct Scalar {
  char32_t value;
  std::size_t length;
  bool well_formed;
};

Scalar scalar_at(std::string_view text, std::size_t i) {
  auto lead = static_cast<unsigned char>(text[i]);
  if (lead < 0x80) return {lead, 1, true};
  std::size_t length = 0;
  char32_t cp = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    cp = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    cp = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    cp = lead & 0x07;
  }
  if (length == 0 || text.size() - i < length) return {kReplacement, 1, false};
  for (std::size_t k = 1; k < length; ++k) {
    auto b = static_cast<unsigned char>(text[i + k]);
    if ((b & 0xC0) != 0x80) return {kReplacement, 1, false};
    cp = (cp << 6) | (b & 0x3F);
  }
  const bool overlong = (length == 3 && cp < 0x800) || (length == 4 && cp < 0x10000);
  if (overlong || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) return {kReplacement, 1, false};
  return {cp, length, true};
}

// The scalar ending just before byte end (end > 0): the well-formed one whose last byte is end - 1, else the
// byte itself as an ill-formed one, so trimming from the back sees what decoding from the front sees.
Scalar scalar_before(std::string_view text, std::size_t end) {
  const std::size_t lowest = end >= 4 ? end - 4 : 0;
  for (std::size_t start = end - 1;; --start) {
    if ((static_cast<unsigned char>(text[start]) & 0xC0) != 0x80) {
      Scalar s = scalar_at(text, start);
      if (s.well_formed && start + s.length == end) return s;
      break;
    }
    if (start == lowest) break;
  }
  return {kReplacement, 1, false};
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    Scalar s = scalar_at(text, i);
    if (!s.well_formed) return false;
    i += s.length;
  }
  return true;
}

std::u32string decode_utf8(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    Scalar s = scalar_at(text, i);
    out.push_back(s.value);
    i += s.length;
  }
  return out;
}

std::string encode_utf8(std::u32string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t cp : text) append_utf8(out, cp);
  return out;
}

std::size_t count_scalars(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++count) i += scalar_at(text, i).length;
  return count;
}

std::size_t scalar_offset(std::string_view text, std::size_t index) {
  std::size_t offset = 0;
  for (std::size_t n = 0; n < index && offset < text.size(); ++n) offset += scalar_at(text, offset).length;
  return offset;
}

std::size_t scalar_length_at(std::string_view text, std::size_t offset) {
  return offset < text.size() ? scalar_at(text, offset).length : 0;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::u32string_view trim_white_space(std::u32string_view text) {
  while (!text.empty() && is_white_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_white_space(text.back())) text.remove_suffix(1);
  return text;
}

std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    Scalar s = scalar_at(text, begin);
    if (!s.well_formed || !is_white_space(s.value)) break;
    begin += s.length;
  }
  std::size_t end = text.size();
  while (end > begin) {
    Scalar s = scalar_before(text, end);
    if (!s.well_formed || !is_white_space(s.value)) break;
    end -= s.length;
  }
  return text.substr(begin, end - begin);
}

bool is_all_white_space(std::u32string_view text) { return trim_white_space(text).empty(); }

bool has_control_character(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f) return true;
    // U+0080-U+009F are C2 80 to C2 9F in UTF-8.
    if (c == 0xc2 && i + 1 < text.size()) {
      auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9f) return true;
    }
  }
  return false;
}

bool has_line_break_or_bidi_control(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const Scalar s = scalar_at(text, i);
    const char32_t c = s.value;
    if (s.well_formed && (c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x2028 && c <= 0x2029) ||
                          (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069))) {
      return true;
    }
    i += s.length;
  }
  return false;
}

}  // namespace taliven
