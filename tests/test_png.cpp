// The PNG layer: files and in-memory images that an independent reader
// (OpenCV's) reads back pixel for pixel, whatever the size and row stride;
// files read back by our reader the same; clean failures.
#include "platform/png.h"

#include "support/run.h"

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include <optional>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

namespace {

using testsupport::TempDir;

TEST(Png, RoundTripsExactly) {
  struct Case {
    const char* name;
    int w, h;
    size_t pad;  // bytes after each row
  };
  const Case cases[] = {{"one pixel", 1, 1, 0}, {"wide strip", 3000, 2, 0}, {"padded rows", 37, 29, 5},
                        {"large", 1200, 900, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t stride = size_t(c.w) * 3 + c.pad;
    std::vector<unsigned char> px(stride * size_t(c.h), 0xEE);
    for (int y = 0; y < c.h; ++y)
      for (int x = 0; x < c.w; ++x)
        for (int k = 0; k < 3; ++k)
          px[size_t(y) * stride + size_t(x) * 3 + size_t(k)] =
              static_cast<unsigned char>(k == 0 ? x * 7 + y : k == 1 ? (x / 50) * 40 : 255 - y % 256);
    TempDir dir;
    const std::string file = (dir / "p.png").string();
    png::write_rgb(file, px.data(), c.w, c.h, stride);
    // The same pixels encoded in memory, taken as blue-green-red.
    const std::vector<unsigned char> bytes = png::encode_bgr(px.data(), c.w, c.h, stride, 6);
    // And the file read back by our own reader, blue-green-red.
    const std::optional<png::Bgr> back = png::read_bgr(file);
    ASSERT_TRUE(back);
    ASSERT_EQ(back->w, c.w);
    ASSERT_EQ(back->h, c.h);
    const cv::Mat read[] = {cv::imread(file, cv::IMREAD_UNCHANGED), cv::imdecode(bytes, cv::IMREAD_UNCHANGED),
                            cv::Mat(c.h, c.w, CV_8UC3, const_cast<unsigned char*>(back->px.data()))};
    for (int k = 0; k < 3; ++k) {
      SCOPED_TRACE(k == 0 ? "file" : k == 1 ? "in memory, blue-green-red" : "file read back");
      const cv::Mat& m = read[k];
      ASSERT_EQ(m.type(), CV_8UC3);
      ASSERT_EQ(m.cols, c.w);
      ASSERT_EQ(m.rows, c.h);
      size_t differ = 0;
      for (int y = 0; y < c.h; ++y)
        for (int x = 0; x < c.w; ++x) {
          cv::Vec3b rgb = m.at<cv::Vec3b>(y, x);
          if (k != 1) std::swap(rgb[0], rgb[2]);  // the file holds red, green, blue; read as blue-green-red
          const unsigned char* p = px.data() + size_t(y) * stride + size_t(x) * 3;
          differ += rgb[0] != p[0] || rgb[1] != p[1] || rgb[2] != p[2];
        }
      EXPECT_EQ(differ, 0u);
    }
  }
}

TEST(Png, Failures) {
  TempDir dir;
  const unsigned char px[6] = {1, 2, 3, 4, 5, 6};
  EXPECT_THROW(png::write_rgb((dir / "no" / "p.png").string(), px, 2, 1, 6), std::system_error);
  EXPECT_THROW(png::write_rgb((dir / "p.png").string(), px, 0, 1, 6), std::invalid_argument);
  EXPECT_THROW(png::write_rgb((dir / "p.png").string(), px, 2, 1, 5), std::invalid_argument);
  EXPECT_FALSE(png::read_bgr((dir / "missing.png").string()));
  testsupport::write_file(dir / "text.png", "not a PNG");
  EXPECT_FALSE(png::read_bgr((dir / "text.png").string()));
  EXPECT_THROW(png::encode_bgr(px, 2, 1, 5, 6), std::invalid_argument);
  EXPECT_THROW(png::encode_bgr(px, 2, 1, 6, 0), std::invalid_argument);
  EXPECT_THROW(png::encode_bgr(px, 2, 1, 6, 13), std::invalid_argument);
}

}  // namespace
