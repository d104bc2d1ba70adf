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

// A flat-coloured picture as TurboJPEG encodes it (4:4:4, quality 95).
inline std::vector<unsigned char> encode_jpeg_picture(int width, int height, JpegPixel colour) {
  std::vector<unsigned char> rgb(static_cast<std::size_t>(width) * height * 3);
  for (std::size_t i = 0; i < rgb.size(); i += 3) {
    rgb[i] = static_cast<unsigned char>(colour.r);
    rgb[i + 1] = static_cast<unsigned char>(colour.g);
    rgb[i + 2] = static_cast<unsigned char>(colour.b);
  }
  tjhandle handle = tjInitCompress();
  unsigned char* out = nullptr;
  unsigned long size = 0;
  tjCompress2(handle, rgb.data(), width, 0, height, TJPF_RGB, &out, &size, TJSAMP_444, 95, 0);
  std::vector<unsigned char> jpeg(out, out + size);
  tjFree(out);
  tjDestroy(handle);
  return jpeg;
}

// The same JPEG with another size written into its frame header (SOF0), its
// data left as it is: what a hostile host sends to make a receiver allocate.
inline std::vector<unsigned char> with_claimed_size(std::vector<unsigned char> jpeg, int width,
                                                    int height) {
  for (std::size_t i = 2; i + 9 < jpeg.size(); ++i) {
    if (jpeg[i] != 0xff || jpeg[i + 1] != 0xc0) continue;
    jpeg[i + 5] = static_cast<unsigned char>(height >> 8);
    jpeg[i + 6] = static_cast<unsigned char>(height);
    jpeg[i + 7] = static_cast<unsigned char>(width >> 8);
    jpeg[i + 8] = static_cast<unsigned char>(width);
    break;
  }
  return jpeg;
}

}  // namespace tqr::test
