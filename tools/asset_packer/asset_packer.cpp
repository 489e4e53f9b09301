// Build-time generator of the embedded front-end: reads the files of web/, writes the configured
// addresses and scheme into the embedded copies of the text files, compresses every file as one
// Brotli stream and writes the C++ tables of korvante::embedded_asset_table().
//
// Usage: asset_packer WEB_DIR OUTPUT_CPP HOSTED_APP_URL API_BASE LOCAL_SCHEME [PLAIN_DIR]
// With PLAIN_DIR, the served bytes of every file are also written there under their keys, so
// that what the table serves can be read without decoding it.
//
// Substitutions (text files only: .html, .js, .css). web/ holds the production values:
//   - every exact occurrence of the production hosted address becomes HOSTED_APP_URL;
//   - every exact occurrence of the production REST base becomes API_BASE;
//   - the scheme name is replaced only where a page declares it, in the marked form
//       LOCAL_SCHEME = 'korvante'
//     (LOCAL_SCHEME as a whole word, blanks or none around "=", single or double quotes; as
//     web/index.html writes it: `const LOCAL_SCHEME = 'korvante';`), so that the word
//     "korvante" elsewhere in the text (titles, storage keys) stays as it is.
// The script hash is taken of the bytes after substitution: exactly what the table serves.
// Every one of the seven files must be there: a missing one fails the build, named, and nothing
// is written.
#include <brotli/encode.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr std::string_view kProductionHostedAppUrl =
    "https://portal.korvante-sales-inventory.example/";
constexpr std::string_view kProductionApiBase = "https://api.korvante-sales-inventory.example/api";
constexpr std::string_view kProductionLocalScheme = "korvante";

// The stored order of the table.
constexpr std::string_view kStoredOrder[] = {
    "/index.html", "/admin-companies.html", "/js/script.js",        "/css/style.css",
    "/terms.html", "/img/logo.png",         "/privacy-policy.html",
};
constexpr std::string_view kHashedScript = "/js/script.js";

std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool is_text(std::string_view key) {
  return key.ends_with(".html") || key.ends_with(".js") || key.ends_with(".css");
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t start = 0;
  for (std::size_t at; (at = text.find(from, start)) != std::string::npos;
       start = at + from.size()) {
    out.append(text, start, at - start);
    out.append(to);
  }
  out.append(text, start);
  return out;
}

std::string substitute(std::string text, std::string_view hosted, std::string_view api,
                       std::string_view scheme) {
  text = replace_all(std::move(text), kProductionApiBase, api);
  text = replace_all(std::move(text), kProductionHostedAppUrl, hosted);
  const std::regex marked("\\b(LOCAL_SCHEME[ \\t]*=[ \\t]*)(['\"])" +
                          std::string(kProductionLocalScheme) + "\\2");
  std::string out;
  auto last = text.cbegin();
  for (std::sregex_iterator it(text.cbegin(), text.cend(), marked), end; it != end; ++it) {
    const std::smatch& m = *it;
    out.append(last, m[0].first);
    out.append(m[1].str()).append(m[2].str()).append(scheme).append(m[2].str());
    last = m[0].second;
  }
  out.append(last, text.cend());
  return out;
}

std::optional<std::string> brotli(const std::string& plain, bool text) {
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(plain.size()) + 1024);
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, 22, text ? BROTLI_MODE_TEXT : BROTLI_MODE_GENERIC,
                             plain.size(), reinterpret_cast<const std::uint8_t*>(plain.data()),
                             &size, out.data())) {
    return std::nullopt;
  }
  return std::string(reinterpret_cast<const char*>(out.data()), size);
}

// "'sha256-" + padded base64 of the digest + "'".
std::string script_hash(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &digest_size, EVP_sha256(), nullptr);
  unsigned char b64[4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1];
  const int b64_size = EVP_EncodeBlock(b64, digest, static_cast<int>(digest_size));
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64), b64_size) + "'";
}

std::string cpp_string(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

void write_bytes(std::ostream& out, const std::string& bytes) {
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    out << static_cast<unsigned>(static_cast<unsigned char>(bytes[i])) << ',';
    if (i % 24 == 23) out << '\n';
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6 && argc != 7) {
    std::cerr << "usage: asset_packer WEB_DIR OUTPUT_CPP HOSTED_APP_URL API_BASE LOCAL_SCHEME "
                 "[PLAIN_DIR]\n";
    return 2;
  }
  const std::optional<std::filesystem::path> plain_dir =
      argc == 7 ? std::optional<std::filesystem::path>(argv[6]) : std::nullopt;
  const std::string web_dir = argv[1];
  const std::string output = argv[2];
  const std::string_view hosted = argv[3], api = argv[4], scheme = argv[5];

  struct Packed {
    std::string_view key;
    std::string plain;
    std::string stored;
  };
  std::vector<Packed> packed;
  bool missing = false;
  for (std::string_view key : kStoredOrder) {
    const std::string path = web_dir + std::string(key);
    std::optional<std::string> plain = read_file(path);
    if (!plain) {
      std::cerr << "asset_packer: missing web file " << path << "\n";
      missing = true;
      continue;
    }
    if (is_text(key)) *plain = substitute(std::move(*plain), hosted, api, scheme);
    packed.push_back({key, std::move(*plain), {}});
  }
  if (missing) return 1;

  std::string hash;
  for (Packed& file : packed) {
    if (file.key == kHashedScript) hash = script_hash(file.plain);
    if (plain_dir) {
      const std::filesystem::path target = *plain_dir / std::string(file.key.substr(1));
      std::error_code error;
      std::filesystem::create_directories(target.parent_path(), error);
      std::ofstream copy(target, std::ios::binary | std::ios::trunc);
      copy << file.plain;
      if (!copy.flush()) {
        std::cerr << "asset_packer: cannot write " << target << "\n";
        return 1;
      }
    }
    std::optional<std::string> stored = brotli(file.plain, is_text(file.key));
    if (!stored) {
      std::cerr << "asset_packer: compressing " << file.key << " failed\n";
      return 1;
    }
    file.stored = std::move(*stored);
  }

  std::ostringstream out;
  out << "// Generated by tools/asset_packer from web/. Do not edit.\n"
         "#include <cstdint>\n\n#include \"assets/asset_table.h\"\n\n"
         "namespace korvante {\nnamespace {\n\n";
  for (std::size_t i = 0; i < packed.size(); ++i) {
    out << "// " << packed[i].key << "\nconstexpr std::uint8_t kBody" << i << "[] = {\n";
    write_bytes(out, packed[i].stored);
    out << "};\n\n";
  }
  out << "constexpr AssetEntry kEntries[] = {\n";
  for (std::size_t i = 0; i < packed.size(); ++i) {
    out << "    {" << cpp_string(packed[i].key) << ", kBody" << i << "},\n";
  }
  out << "};\n\n"
      << "constexpr shell::ContentHash kGlobalHashes[] = {\n    {shell::ContentHashKind::Script, "
      << cpp_string(hash) << "},\n};\n\n"
      << "}  // namespace\n\nAssetTable embedded_asset_table() noexcept {\n"
      << "  return AssetTable(kEntries, kGlobalHashes, std::span<const PageHashes>{});\n}\n\n"
      << "}  // namespace korvante\n";

  std::ofstream file(output, std::ios::binary | std::ios::trunc);
  file << out.str();
  if (!file.flush()) {
    std::cerr << "asset_packer: cannot write " << output << "\n";
    return 1;
  }
  return 0;
}
