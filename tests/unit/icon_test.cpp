// The default window icon against the program's icon files, decoded here with libpng's
// row-by-row reader (the generator uses its simplified reader).
#include <gtest/gtest.h>
#include <png.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "context/build_context.h"

namespace korvante {
namespace {

// Holds the decoded image, where rgba has four bytes per pixel, row after row; 32 by 32 is 4096
// bytes.
struct Decoded {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
};

// Tracks a read position over bytes owned by the caller, which must outlive the decoding.
struct Reader {
  const std::vector<std::uint8_t>* bytes;
  std::size_t offset = 0;
};

// This is the read callback given to libpng. Reading past the end calls png_error, which jumps
// back to the setjmp in decode_png.
void read_bytes(png_structp png, png_bytep out, png_size_t count) {
  auto* reader = static_cast<Reader*>(png_get_io_ptr(png));
  if (reader->offset + count > reader->bytes->size()) png_error(png, "truncated");
  std::memcpy(out, reader->bytes->data() + reader->offset, count);
  reader->offset += count;
}

// Decodes a PNG held in memory to 8-bit RGBA rows; nothing on any error.
std::optional<Decoded> decode_png(const std::vector<std::uint8_t>& bytes) {
  // The 8-byte PNG signature is checked before any libpng structure is made.
  if (bytes.size() < 8 || png_sig_cmp(bytes.data(), 0, 8) != 0) return std::nullopt;
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  Reader reader{&bytes};
  Decoded out;
  std::vector<png_bytep> rows;
  // Any libpng error during the reading below lands here, and the read structures are freed.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    return std::nullopt;
  }
  png_set_read_fn(png, &reader, read_bytes);
  png_read_info(png, info);
  // Palette and low bit depths are widened, 16-bit channels cut to 8, and grey made RGB, with an
  // opaque alpha after the colour where there was none. Every image thus comes out as four bytes
  // per pixel, which png_read_update_info puts into rowbytes.
  png_set_expand(png);
  png_set_strip_16(png);
  png_set_gray_to_rgb(png);
  png_set_add_alpha(png, 0xff, PNG_FILLER_AFTER);
  png_read_update_info(png, info);
  out.width = png_get_image_width(png, info);
  out.height = png_get_image_height(png, info);
  const std::size_t stride = png_get_rowbytes(png, info);
  out.rgba.resize(stride * out.height);
  // One row pointer is made per row into the single buffer, so libpng fills `rgba` directly.
  for (std::uint32_t y = 0; y < out.height; ++y) rows.push_back(out.rgba.data() + y * stride);
  png_read_image(png, rows.data());
  png_read_end(png, nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
  return out;
}

std::vector<std::uint8_t> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Reads a little-endian integer of `bytes` bytes starting at `at`, working down from its last
// byte. For example, bytes 06 00 give 6, and at() throws past the end.
std::uint32_t le(const std::vector<std::uint8_t>& b, std::size_t at, int bytes) {
  std::uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | b.at(at + i);
  return v;
}

// This is the directory of KORVANTE_ICON_PNG, ending with its slash.
const std::string kIcons =
    std::string(KORVANTE_ICON_PNG).substr(0, std::string(KORVANTE_ICON_PNG).rfind('/') + 1);

TEST(DefaultWindowIcon, IsTheDecoded32By32Image) {
  const auto decoded = decode_png(read_file(KORVANTE_ICON_PNG));
  ASSERT_TRUE(decoded.has_value());
  ASSERT_EQ(decoded->width, 32u);
  ASSERT_EQ(decoded->height, 32u);
  // 32 × 32 pixels × 4 bytes gives 4096.
  ASSERT_EQ(decoded->rgba.size(), 4096u);

  // Even with an empty asset table the context holds a default window icon.
  const AppContext context = build_context(AssetTable({}, {}, {}));
  const shell::IconImage& icon = context.default_window_icon.value();
  EXPECT_EQ(icon.width, 32u);
  EXPECT_EQ(icon.height, 32u);
  ASSERT_EQ(icon.pixels.size(), 4096u);
  EXPECT_TRUE(std::equal(icon.pixels.begin(), icon.pixels.end(), decoded->rgba.begin()));
  // The pixels are read-only data of the program, not a copy per context.
  const AppContext again = build_context(AssetTable({}, {}, {}));
  EXPECT_EQ(again.default_window_icon->pixels.data(), icon.pixels.data());
}

// The Windows icon holds six PNG images, 16 to 256 pixels, 8-bit RGBA; its 32-pixel image is
// the same picture as icons/32x32.png.
TEST(IconFiles, WindowsIconHoldsSixRgbaPngImages) {
  // The ICO header holds a reserved 0, the type, and the image count. Each 16-byte entry then
  // follows from offset 6.
  const std::vector<std::uint8_t> ico = read_file(kIcons + "icon.ico");
  ASSERT_GE(ico.size(), 6u);
  EXPECT_EQ(le(ico, 0, 2), 0u);
  EXPECT_EQ(le(ico, 2, 2), 1u);  // icon
  ASSERT_EQ(le(ico, 4, 2), 6u);
  const std::uint32_t sizes[] = {16, 24, 32, 48, 64, 256};
  for (int i = 0; i < 6; ++i) {
    SCOPED_TRACE(sizes[i]);
    const std::size_t at = 6 + 16 * i;
    // A width or height byte of 0 stands for 256 in an ICO entry.
    const std::uint32_t dim = sizes[i] == 256 ? 0 : sizes[i];
    EXPECT_EQ(ico.at(at), dim);
    EXPECT_EQ(ico.at(at + 1), dim);
    // An entry holds its bits per pixel at +6, the image's byte length at +8 and its offset in the
    // file at +12.
    EXPECT_EQ(le(ico, at + 6, 2), 32u);
    const std::uint32_t length = le(ico, at + 8, 4);
    const std::uint32_t offset = le(ico, at + 12, 4);
    // The offset is widened to size_t first, so the sum cannot wrap around in 32 bits.
    ASSERT_LE(std::size_t{offset} + length, ico.size());
    const std::vector<std::uint8_t> png(ico.begin() + offset, ico.begin() + offset + length);
    const auto decoded = decode_png(png);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->width, sizes[i]);
    EXPECT_EQ(decoded->height, sizes[i]);
    // Offset 24 follows the 8-byte signature and the IHDR chunk's 4-byte length, 4-byte type,
    // 4-byte width and 4-byte height.
    EXPECT_EQ(png.at(24), 8);  // bit depth
    EXPECT_EQ(png.at(25), 6);  // colour type RGBA
    if (sizes[i] == 32) {
      EXPECT_EQ(decoded->rgba, decode_png(read_file(KORVANTE_ICON_PNG))->rgba);
    }
  }
}

TEST(IconFiles, BundleImagesHaveTheirSizes) {
  const struct {
    const char* file;
    std::uint32_t size;
  } table[] = {{"32x32.png", 32}, {"128x128.png", 128}, {"128x128@2x.png", 256}};
  for (const auto& row : table) {
    const auto decoded = decode_png(read_file(kIcons + row.file));
    ASSERT_TRUE(decoded.has_value()) << row.file;
    EXPECT_EQ(decoded->width, row.size) << row.file;
    EXPECT_EQ(decoded->height, row.size) << row.file;
  }
  const std::vector<std::uint8_t> icns = read_file(kIcons + "icon.icns");
  ASSERT_GE(icns.size(), 8u);
  EXPECT_EQ(std::string(icns.begin(), icns.begin() + 4), "icns");
  // The icns file gives its total length big-endian in bytes 4 to 7, and that length must be the
  // whole file.
  const std::uint32_t length = (icns[4] << 24) | (icns[5] << 16) | (icns[6] << 8) | icns[7];
  EXPECT_EQ(length, icns.size());
}

}  // namespace
}  // namespace korvante
