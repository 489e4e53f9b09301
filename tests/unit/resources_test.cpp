// The executable's Windows resources: context/korvante.rc compiled with the MinGW resource
// compiler, then read back from the .res file (version information, icon group, manifest).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "context/build_context.h"

namespace korvante {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Little-endian, built from the highest byte down: bytes 34 12 with bytes = 2 give 0x12, then
// 0x1234. at() throws std::out_of_range on a truncated file instead of reading past it.
std::uint32_t le(const Bytes& b, std::size_t at, int bytes) {
  std::uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | b.at(at + i);
  return v;
}
// Rounds up to a multiple of 4, where .res entries and version nodes start: 5 gives 8, and 8 stays
// 8.
std::size_t align4(std::size_t n) {
  return (n + 3) & ~std::size_t{3};
}

// A NUL-terminated UTF-16LE string of ASCII characters at `at`; `at` moves past it.
std::string utf16(const Bytes& b, std::size_t& at) {
  std::string out;
  for (std::uint32_t c; (c = le(b, at, 2)) != 0; at += 2) out.push_back(static_cast<char>(c));
  at += 2;
  return out;
}

struct Resource {
  std::uint32_t type;  // numeric types only
  std::uint32_t name;
  std::uint32_t language;
  Bytes data;
};

// The resources of a .res file with numeric types and names.
std::vector<Resource> read_res(const Bytes& file) {
  std::vector<Resource> out;
  std::size_t at = 0;
  // An entry opens with its data size and header size, so fewer than 8 remaining bytes end the
  // loop.
  while (at + 8 <= file.size()) {
    const std::uint32_t data_size = le(file, at, 4);
    const std::uint32_t header_size = le(file, at + 4, 4);
    std::size_t p = at + 8;
    // A type or name is either 0xffff followed by a 16-bit number, or a UTF-16 string, which is
    // skipped and reported as 0xffffffff.
    auto id = [&]() -> std::uint32_t {
      if (le(file, p, 2) == 0xffff) {
        const std::uint32_t v = le(file, p + 2, 2);
        p += 4;
        return v;
      }
      utf16(file, p);
      return 0xffffffff;  // named
    };
    Resource r;
    r.type = id();
    r.name = id();
    // The header is padded to 4 bytes after type and name, then a 4-byte data version and 2-byte
    // memory flags come before the language.
    p = align4(p) + 4 + 2;  // data version, memory flags
    r.language = le(file, p, 2);
    // The data starts header_size bytes into the entry, not at p, since the header fields after
    // the language go unread.
    const std::size_t data_at = at + header_size;
    r.data.assign(file.begin() + data_at, file.begin() + data_at + data_size);
    if (r.type != 0) out.push_back(std::move(r));  // the first entry is an empty marker
    // Entries are 4-aligned: data ending at 0x4D puts the next entry at 0x50.
    at = align4(data_at + data_size);
  }
  return out;
}

struct VersionInfo {
  std::map<std::string, std::uint32_t> fixed;  // selected fields of the fixed file info
  std::map<std::string, std::string> strings;  // StringFileInfo entries, under "<block>/<key>"
  std::vector<std::uint32_t> translation;
};

// Walks one version-information node and its children.
void walk(const Bytes& b, std::size_t at, std::size_t end, const std::string& path,
          VersionInfo& info) {
  // A node holds its total length, its value length, a type that is 1 for text, a key, padding to
  // 4, the value and then its children.
  while (at + 6 <= end) {
    const std::size_t length = le(b, at, 2);
    const std::size_t value_length = le(b, at + 2, 2);
    const std::uint32_t text = le(b, at + 4, 2);
    std::size_t p = at + 6;
    const std::string key = utf16(b, p);
    p = align4(p);
    const std::size_t node_end = at + length;
    // Offsets 4 and 24 of the fixed file info are not kept; the children follow the value, aligned
    // to 4.
    if (key == "VS_VERSION_INFO") {
      info.fixed["signature"] = le(b, p, 4);
      info.fixed["file_ms"] = le(b, p + 8, 4);
      info.fixed["file_ls"] = le(b, p + 12, 4);
      info.fixed["product_ms"] = le(b, p + 16, 4);
      info.fixed["product_ls"] = le(b, p + 20, 4);
      info.fixed["flags"] = le(b, p + 28, 4);
      info.fixed["os"] = le(b, p + 32, 4);
      info.fixed["type"] = le(b, p + 36, 4);
      walk(b, align4(p + value_length), node_end, key, info);
    } else if (key == "Translation") {
      // A binary value length counts bytes, so a 4-byte value gives two numbers.
      for (std::size_t i = 0; i < value_length; i += 2) info.translation.push_back(le(b, p + i, 2));
    } else if (text == 1 && value_length > 0 && path.find('/') != std::string::npos) {
      std::size_t v = p;
      info.strings[path.substr(path.rfind('/') + 1) + "/" + key] = utf16(b, v);
    } else {
      // Anything else is walked as a container; a text value length counts 16-bit units, hence the
      // doubling.
      walk(b, p + (text == 1 ? value_length * 2 : value_length), node_end, path + "/" + key, info);
    }
    // The length excludes padding, so the next sibling starts on the next 4-byte boundary.
    at = align4(node_end);
  }
}

class ResourcesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An empty value skips all three tests of the fixture.
    const std::string windres = KORVANTE_WINDRES;
    if (windres.empty()) {
      GTEST_SKIP() << "x86_64-w64-mingw32-windres is not installed (Debian binutils-mingw-w64)";
    }
    // One file per test: ctest runs the tests of this file side by side.
    const std::string res = std::string(KORVANTE_TEST_TMP) + "/korvante_resources_" +
                            ::testing::UnitTest::GetInstance()->current_test_info()->name() +
                            ".res";
    // Removing it first means the bytes read below are the ones this windres run wrote.
    std::filesystem::remove(res);
    const std::string command = "'" + windres + "' --preprocessor=cpp --include-dir '" +
                                KORVANTE_SOURCE_DIR + "' -O res -i '" + KORVANTE_SOURCE_DIR +
                                "/context/korvante.rc' -o '" + res + "'";
    // A nonzero exit fails the test and shows the command that was run.
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    std::ifstream in(res, std::ios::binary);
    resources = read_res(Bytes(std::istreambuf_iterator<char>(in), {}));
  }

  // Returns the first match or nullptr, which the tests check with ASSERT_NE before using it.
  const Resource* find(std::uint32_t type, std::uint32_t name) const {
    for (const Resource& r : resources) {
      if (r.type == type && r.name == name) return &r;
    }
    return nullptr;
  }

  std::vector<Resource> resources;
};

// The standard Windows resource type numbers.
constexpr std::uint32_t kVersionType = 16, kGroupIconType = 14, kIconType = 3, kManifestType = 24;

TEST_F(ResourcesTest, VersionInformation) {
  const Resource* version = find(kVersionType, 1);
  ASSERT_NE(version, nullptr);
  EXPECT_EQ(version->language, 0u);  // neutral
  VersionInfo info;
  walk(version->data, 0, version->data.size(), "", info);

  // The numeric version is the context's version, major.minor.patch.0.
  const shell::Version v = shell::parse_version(kVersion).value();
  // For 1.2.3 this gives 0x00010002 and 0x00030000, the fourth part being 0.
  const auto ms = static_cast<std::uint32_t>(v.major << 16 | v.minor);
  const auto ls = static_cast<std::uint32_t>(v.patch << 16);
  EXPECT_EQ(info.fixed["signature"], 0xFEEF04BDu);
  EXPECT_EQ(info.fixed["file_ms"], ms);
  EXPECT_EQ(info.fixed["file_ls"], ls);
  EXPECT_EQ(info.fixed["product_ms"], ms);
  EXPECT_EQ(info.fixed["product_ls"], ls);
  EXPECT_EQ(info.fixed["flags"], 0u);
  EXPECT_EQ(info.fixed["os"], 0x40004u);  // 32-bit Windows on Windows NT
  EXPECT_EQ(info.fixed["type"], 1u);      // application

  const std::string product(kProductName);
  // The whole map is compared, so an extra string entry fails too.
  EXPECT_EQ(info.strings, (std::map<std::string, std::string>{
                              {"000004b0/CompanyName", "korvante"},
                              {"000004b0/FileDescription", product},
                              {"000004b0/FileVersion", std::string(kVersion)},
                              {"000004b0/ProductName", product},
                              {"000004b0/ProductVersion", std::string(kVersion)},
                          }));
  EXPECT_EQ(info.translation, (std::vector<std::uint32_t>{0, 1200}));
}

TEST_F(ResourcesTest, IconGroupOfSixPngImages) {
  const Resource* group = find(kGroupIconType, 32512);
  ASSERT_NE(group, nullptr);
  const Bytes& g = group->data;
  // The image count sits at offset 4, and the 14-byte entries follow from offset 6.
  ASSERT_EQ(le(g, 4, 2), 6u);
  const std::uint32_t sizes[] = {16, 24, 32, 48, 64, 0};
  for (int i = 0; i < 6; ++i) {
    const std::size_t at = 6 + 14 * i;
    // Each entry holds the width byte first, the bit count at +6, the image size at +8 and the
    // icon's resource name at +12; a width of 0 means 256.
    EXPECT_EQ(g.at(at), sizes[i]);
    EXPECT_EQ(le(g, at + 6, 2), 32u);  // bits per pixel
    const Resource* image = find(kIconType, le(g, at + 12, 2));
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(image->data.size(), le(g, at + 8, 4));
    // Bytes 1 to 3 of a PNG signature read "PNG".
    EXPECT_EQ(std::string(image->data.begin() + 1, image->data.begin() + 4), "PNG");
  }
}

TEST_F(ResourcesTest, ManifestAsksForCommonControlsSix) {
  const Resource* manifest = find(kManifestType, 1);
  ASSERT_NE(manifest, nullptr);
  const std::string text(manifest->data.begin(), manifest->data.end());
  // These are plain substring searches, so attribute order doesn't matter.
  EXPECT_NE(text.find(R"(name="Microsoft.Windows.Common-Controls")"), std::string::npos);
  EXPECT_NE(text.find(R"(version="6.0.0.0")"), std::string::npos);
  EXPECT_NE(text.find(R"(processorArchitecture="*")"), std::string::npos);
  EXPECT_NE(text.find(R"(language="*")"), std::string::npos);
}

}  // namespace
}  // namespace korvante
