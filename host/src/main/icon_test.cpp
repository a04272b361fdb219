/*
 * Checks that the icon file holds the expected PNG images and that the RGBA array compiled into
 * the host matches its first image byte for byte. Both tests split the file with the same small
 * parser.
 */
#include "main/window_icon.hpp"

#include <QFile>
#include <QImage>
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

struct IcoEntry {
  int size;
  QByteArray png;
};

// The image count is at offset 4 and the 16-byte entries start at offset 6, each with its data
// length at +8 and data offset at +12, lowest byte first. A width byte of 0 means 256.
std::vector<IcoEntry> read_ico(const QByteArray& ico) {
  auto u16 = [&](int at) { return int(quint8(ico[at]) | quint8(ico[at + 1]) << 8); };
  auto u32 = [&](int at) { return quint32(u16(at)) | quint32(u16(at + 2)) << 16; };
  std::vector<IcoEntry> out;
  for (int i = 0; i < u16(4); ++i) {
    int e = 6 + 16 * i;
    out.push_back({quint8(ico[e]) == 0 ? 256 : quint8(ico[e]), ico.mid(int(u32(e + 12)), int(u32(e + 8)))});
  }
  return out;
}

TEST(WindowIcon, IconFileHoldsSixPngImagesInOrder) {
  QFile f(DROPWAVE_ICON_FILE);
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  auto entries = read_ico(f.readAll());
  std::vector<int> sizes;
  for (const auto& e : entries) {
    sizes.push_back(e.size);
    EXPECT_TRUE(e.png.startsWith("\x89PNG\r\n\x1a\n")) << e.size;
    QImage img = QImage::fromData(e.png, "PNG");
    EXPECT_EQ(img.width(), e.size);
    EXPECT_TRUE(img.hasAlphaChannel());
  }
  // The 32-pixel image must stay first, because the next test takes entry 0.
  EXPECT_EQ(sizes, (std::vector<int>{32, 16, 24, 48, 64, 256}));
}

TEST(WindowIcon, DefaultIconIsThe32PixelImageAsRgba) {
  QFile f(DROPWAVE_ICON_FILE);
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  QImage img = QImage::fromData(read_ico(f.readAll()).at(0).png, "PNG").convertToFormat(QImage::Format_RGBA8888);
  static_assert(sizeof(dropwave::host::kWindowIconRgba) == 4096);
  for (int y = 0; y < 32; ++y) {
    ASSERT_EQ(std::memcmp(img.constScanLine(y), dropwave::host::kWindowIconRgba + y * 128, 128), 0) << "row " << y;
  }
  // The mark is not empty: some pixels are opaque, the corners are transparent.
  EXPECT_EQ(dropwave::host::kWindowIconRgba[3], 0);
  // Alpha of the pixel at row 16, column 16.
  EXPECT_EQ(dropwave::host::kWindowIconRgba[(16 * 32 + 16) * 4 + 3], 255);
}

}  // namespace
