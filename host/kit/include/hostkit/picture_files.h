// Picture files for tests of readers and slide shows: JPEG and TIFF written from 8-bit pixels.
//
//   std::vector<unsigned char> rgb(w * h * 3, 200);
//   hostkit::WriteJpeg(dir / "image_0.jpg", w, h, rgb.data(), /*progressive*/ false);
#pragma once

#include <cstdint>
#include <filesystem>

namespace hostkit {

// Quality 100 without chroma subsampling, so single pixels keep their colour within a few steps.
bool WriteJpeg(const std::filesystem::path& file, int width, int height, const unsigned char* rgb, bool progressive);

// 8-bit RGB, or RGBA with straight alpha when `alpha`, in one strip; compression as libtiff numbers
// it (1 none, 5 LZW).
bool WriteTiff(const std::filesystem::path& file, int width, int height, const unsigned char* pixels, bool alpha,
               std::uint16_t compression);

}  // namespace hostkit
