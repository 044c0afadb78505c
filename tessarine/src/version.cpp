// Library identity; the diarization stages live in their own files beside this one.
namespace tessarine {
const char* library_name() { return "tessarine"; }
}  // namespace tessarine
