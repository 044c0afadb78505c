// Build-time tool: reads the page's build output (web/dist), compresses every file with brotli and writes
// the C++ table of embedded assets, with the hash source of index.html's script. When the build output is
// missing it embeds a minimal stand-in page, so the program always has a page to show.
//
//   taliven_embed_assets <dist folder> <output .cpp>
#include <brotli/encode.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// The page embedded while the page's build output does not exist yet.
constexpr const char* kStandInPage =
    "<!doctype html>\n<html lang=\"en\">\n<head>\n<meta charset=\"UTF-8\" />\n<title>Taliven</title>\n</head>\n"
    "<body>\n<div id=\"root\">Taliven is running; its page was not built into this program.</div>\n</body>\n"
    "</html>\n";

struct Asset {
  std::string path;  // URL path
  std::string bytes;
};

std::string read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string content_type(const std::string& path) {
  std::string ext = fs::path(path).extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  if (ext == ".html") return "text/html; charset=utf-8";
  if (ext == ".js" || ext == ".mjs") return "text/javascript; charset=utf-8";
  if (ext == ".css") return "text/css; charset=utf-8";
  if (ext == ".json") return "application/json";
  if (ext == ".svg") return "image/svg+xml";
  if (ext == ".png") return "image/png";
  if (ext == ".ico") return "image/x-icon";
  if (ext == ".jpg" || ext == ".jpeg") return "image/jpeg";
  if (ext == ".webp") return "image/webp";
  if (ext == ".woff2") return "font/woff2";
  if (ext == ".woff") return "font/woff";
  if (ext == ".txt") return "text/plain; charset=utf-8";
  if (ext == ".wasm") return "application/wasm";
  return "application/octet-stream";
}

std::optional<std::string> compress(const std::string& bytes) {
  std::string out(BrotliEncoderMaxCompressedSize(bytes.size()) + 16, '\0');
  std::size_t size = out.size();
  if (BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, bytes.size(),
                            reinterpret_cast<const std::uint8_t*>(bytes.data()), &size,
                            reinterpret_cast<std::uint8_t*>(out.data())) != BROTLI_TRUE) {
    return std::nullopt;
  }
  out.resize(size);
  return out;
}

std::string base64(const unsigned char* data, std::size_t size) {
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < size; i += 3) {
    unsigned v = data[i] << 16;
    if (i + 1 < size) v |= data[i + 1] << 8;
    if (i + 2 < size) v |= data[i + 2];
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(i + 1 < size ? alphabet[(v >> 6) & 63] : '=');
    out.push_back(i + 2 < size ? alphabet[v & 63] : '=');
  }
  return out;
}

std::string hash_source(const std::string& text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  return "'sha256-" + base64(digest, sizeof digest) + "'";
}

// The text the page's script hash covers: the first script element's inline text, or, for a script that
// names its file (what the page build writes), that file's bytes.
std::string script_text(const std::string& html, const std::vector<Asset>& assets) {
  std::size_t open = html.find("<script");
  if (open == std::string::npos) return {};
  std::size_t tag_end = html.find('>', open);
  if (tag_end == std::string::npos) return {};
  std::size_t close = html.find("</script>", tag_end);
  std::string inline_text = close == std::string::npos ? std::string() : html.substr(tag_end + 1, close - tag_end - 1);
  if (!inline_text.empty()) return inline_text;
  std::string tag = html.substr(open, tag_end - open);
  std::size_t src = tag.find("src=\"");
  if (src == std::string::npos) return {};
  std::size_t end = tag.find('"', src + 5);
  std::string path = tag.substr(src + 5, end - src - 5);
  for (const auto& asset : assets) {
    if (asset.path == path) return asset.bytes;
  }
  return {};
}

void write_bytes(std::ostream& out, const std::string& bytes) {
  char buffer[8];
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    std::snprintf(buffer, sizeof buffer, "%u,", static_cast<unsigned char>(bytes[i]));
    out << buffer;
    if (i % 24 == 23) out << '\n';
  }
}

std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: taliven_embed_assets <dist folder> <output .cpp>\n";
    return 2;
  }
  fs::path dist = argv[1];
  std::vector<Asset> assets;
  std::error_code ec;
  bool stand_in = !fs::is_regular_file(dist / "index.html", ec);
  if (stand_in) {
    assets.push_back({"/index.html", kStandInPage});
  } else {
    for (const auto& entry : fs::recursive_directory_iterator(dist)) {
      if (!entry.is_regular_file()) continue;
      std::string relative = fs::relative(entry.path(), dist).generic_string();
      assets.push_back({"/" + relative, read_file(entry.path())});
    }
    std::sort(assets.begin(), assets.end(), [](const Asset& a, const Asset& b) { return a.path < b.path; });
  }
  std::string index;
  for (const auto& asset : assets) {
    if (asset.path == "/index.html") index = asset.bytes;
  }

  std::ostringstream out;
  out << "// Generated by tools/embed from the page's build output; do not edit.\n"
      << "#include \"platform/shell/embedded_assets.h\"\n\nnamespace taliven {\n\nnamespace {\n\n";
  for (std::size_t i = 0; i < assets.size(); ++i) {
    auto packed = compress(assets[i].bytes);
    if (!packed) {
      std::cerr << "taliven_embed_assets: cannot compress " << assets[i].path << "\n";
      return 1;
    }
    out << "// " << assets[i].path << "\nconst unsigned char kAsset" << i << "[] = {\n";
    write_bytes(out, packed->empty() ? std::string(1, '\0') : *packed);
    out << "};\nconstexpr std::size_t kAsset" << i << "Size = " << packed->size() << ";\n\n";
  }
  out << "const EmbeddedAsset kAssets[] = {\n";
  for (std::size_t i = 0; i < assets.size(); ++i) {
    out << "    {" << quoted(assets[i].path) << ", " << quoted(content_type(assets[i].path)) << ", kAsset" << i
        << ", kAsset" << i << "Size, " << assets[i].bytes.size() << "},\n";
  }
  out << "};\n\n}  // namespace\n\n"
      << "std::span<const EmbeddedAsset> embedded_assets() { return kAssets; }\n"
      << "std::string_view embedded_index_script_hash() { return " << quoted(hash_source(script_text(index, assets)))
      << "; }\n"
      << "bool embedded_page_is_stand_in() { return " << (stand_in ? "true" : "false") << "; }\n\n"
      << "}  // namespace taliven\n";

  // Written only when changed, so an unchanged page does not rebuild the core.
  fs::path target = argv[2];
  if (fs::exists(target, ec) && read_file(target) == out.str()) return 0;
  fs::path temporary = target;
  temporary += ".tmp";
  {
    std::ofstream file(temporary, std::ios::binary);
    file << out.str();
    if (!file) {
      std::cerr << "taliven_embed_assets: cannot write " << temporary << "\n";
      return 1;
    }
  }
  fs::rename(temporary, target, ec);
  if (ec) {
    std::cerr << "taliven_embed_assets: cannot write " << target << "\n";
    return 1;
  }
  return 0;
}
