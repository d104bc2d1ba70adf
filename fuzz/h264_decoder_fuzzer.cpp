// What a host's H.264 stream does to the viewer's decoder: access units of any
// bytes, cut where the host's delimiters are, decoded by libavcodec in the
// viewer's process and converted for the window. The stream's parameter sets
// say how large its pictures are, so the sizes are the host's to choose. The
// limit here is a small picture's (the viewer's own is tested with a stream
// over it): every input decodes in a fresh decoder, and at screen sizes its
// tables and pictures would take most of each run. One thread decodes: a
// decoder's slice threads are started and ended with it, which cost the
// fuzzer nearly all of its time on a machine of many processors.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "video/annex_b.h"
#include "video/viewer_decoder.h"

using namespace tqr;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  video::H264AccessUnitParser parser;
  auto units = parser.feed(video::ByteView(data, size));
  // The last unit ends where the host's next delimiter would begin.
  const video::Bytes next{0, 0, 0, 1, video::NAL_AUD, 0xF0, 0, 0, 0, 1, video::NAL_AUD};
  for (auto& unit : parser.feed(next)) units.push_back(std::move(unit));

  constexpr std::int64_t LIMIT = 256 * 256;
  video::H264PictureDecoder decoder([](const std::string& line) { FUZZ_CHECK(!line.empty()); },
                                    LIMIT, 1);
  std::vector<std::uint8_t> pixels;
  for (const auto& unit : units) {
    decoder.decode(unit, [&](const video::DecodedPicture& picture) {
      FUZZ_CHECK(picture.width() > 0 && picture.height() > 0);
      FUZZ_CHECK(static_cast<std::int64_t>(picture.width()) * picture.height() <= LIMIT);
      const std::size_t stride = static_cast<std::size_t>(picture.width()) * 4;
      pixels.assign(stride * static_cast<std::size_t>(picture.height()), 0);
      picture.write_bgrx(pixels.data(), stride);
      for (std::size_t i = 3; i < pixels.size(); i += 4) FUZZ_CHECK(pixels[i] == 255);
    });
  }
  return 0;
}
