// The text through the pronunciation rules range by range, so no rule crosses an effect boundary, with the
// effects moved onto the rendered text. The rules themselves are loaded by the caller's renderer.
#include "speech/text_preparation.h"

#include "application/unicode_text.h"
#include "speech/segment_building.h"

namespace taliven {

using namespace text_preparation;

Status render_text_ranges(const PieceRenderer& render_piece, SynthesisRequest& request) {
  if (request.text_effects.empty()) {
    auto rendered = render_piece(request.text);
    if (!rendered) return fail(rendered.error());
    request.text = std::move(*rendered);
    return {};
  }
  const std::u32string text = decode_utf8(request.text);
  std::string out;
  std::size_t out_chars = 0;
  std::vector<TtsTextEffect> moved;
  moved.reserve(request.text_effects.size());
  auto append = [&](std::size_t from, std::size_t to) -> Status {
    auto rendered = render_piece(slice(text, from, to));
    if (!rendered) return fail(rendered.error());
    out_chars += count_scalars(*rendered);
    out += *rendered;
    return {};
  };
  std::size_t p = 0;
  for (const auto& group : group_effects(request.text_effects, text.size())) {
    // Effects out of order would render text twice or lose it; validation refuses them first.
    if (group.start < p) return fail(validation_error(kFieldEffect));
    if (auto gap = append(p, group.start); !gap) return gap;
    const std::size_t a = out_chars;
    if (auto range = append(group.start, group.end); !range) return range;
    const std::size_t b = out_chars;
    for (std::size_t i = group.first; i < group.last; ++i) {
      TtsTextEffect copy = request.text_effects[i];
      copy.start = a;
      copy.end = b;
      moved.push_back(std::move(copy));
    }
    p = group.end;
  }
  if (auto tail = append(p, text.size()); !tail) return tail;
  request.text = std::move(out);
  request.text_effects = std::move(moved);
  return {};
}

}  // namespace taliven
