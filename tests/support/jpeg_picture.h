#pragma once

#include <turbojpeg.h>

#include <cstdlib>
#include <vector>

// What a stream sent, as a test looks at it: a JPEG decoded to packed RGB by
// TurboJPEG (the test links TurboJPEG itself).
namespace tqr::test {

struct JpegPixel {
  int r = 0, g = 0, b = 0;
};

// Each channel within `tolerance` levels: a JPEG's flat colour, give or take
// its compression.
inline bool close_to(JpegPixel a, JpegPixel b, int tolerance = 24) {
  return std::abs(a.r - b.r) < tolerance && std::abs(a.g - b.g) < tolerance &&
         std::abs(a.b - b.b) < tolerance;
}

struct JpegPicture {
  int width = 0, height = 0;
  int subsampling = -1;  // TurboJPEG's TJSAMP_ value; -1 when not a JPEG
  std::vector<unsigned char> rgb;
  JpegPixel at(int x, int y) const {
    const auto* p = &rgb[(static_cast<std::size_t>(y) * width + x) * 3];
    return {p[0], p[1], p[2]};
  }
};

// An empty picture (0 x 0) when `jpeg` is not a JPEG.
inline JpegPicture decode_jpeg_picture(const std::vector<unsigned char>& jpeg) {
  JpegPicture picture;
  tjhandle h = tjInitDecompress();
  int subsampling = 0, colourspace = 0;
  if (tjDecompressHeader3(h, jpeg.data(), static_cast<unsigned long>(jpeg.size()), &picture.width,
                          &picture.height, &subsampling, &colourspace) != 0) {
    tjDestroy(h);
    return {};
  }
  picture.subsampling = subsampling;
  picture.rgb.resize(static_cast<std::size_t>(picture.width) * picture.height * 3);
  tjDecompress2(h, jpeg.data(), static_cast<unsigned long>(jpeg.size()), picture.rgb.data(),
                picture.width, 0, picture.height, TJPF_RGB, 0);
  tjDestroy(h);
  return picture;
}

}  // namespace tqr::test
