/*
 * Writes 8-bit pixels to a JPEG or TIFF file and returns whether that worked. Both writers expect
 * rows packed without padding, first row first. The JPEG is built in memory and then saved in one
 * go, while the TIFF is written row by row.
 */
#include "hostkit/picture_files.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include <jpeglib.h>
#include <tiffio.h>

namespace hostkit {

bool WriteJpeg(const std::filesystem::path& file, int width, int height, const unsigned char* rgb, bool progressive) {
  jpeg_compress_struct info;
  jpeg_error_mgr err;
  info.err = jpeg_std_error(&err);
  jpeg_create_compress(&info);
  unsigned char* mem = nullptr;
  unsigned long size = 0;
  // libjpeg allocates and grows this buffer itself, and destroying the compressor does not free
  // it, hence the std::free below.
  jpeg_mem_dest(&info, &mem, &size);
  info.image_width = static_cast<JDIMENSION>(width);
  info.image_height = static_cast<JDIMENSION>(height);
  info.input_components = 3;
  info.in_color_space = JCS_RGB;
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, 100, TRUE);
  // Equal factors keep the colour at full resolution. This must follow jpeg_set_defaults, which
  // would reset them.
  for (int c = 0; c < 3; ++c) info.comp_info[c].h_samp_factor = info.comp_info[c].v_samp_factor = 1;
  if (progressive) jpeg_simple_progression(&info);
  jpeg_start_compress(&info, TRUE);
  for (int y = 0; y < height; ++y) {
    // Widening `y` first keeps the product from overflowing int; with width 4, row 2 starts at
    // byte 24.
    JSAMPROW row = const_cast<unsigned char*>(rgb + static_cast<std::size_t>(y) * width * 3);
    jpeg_write_scanlines(&info, &row, 1);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  std::ofstream out(file, std::ios::binary);
  out.write(reinterpret_cast<const char*>(mem), static_cast<std::streamsize>(size));
  std::free(mem);
  return static_cast<bool>(out);
}

bool WriteTiff(const std::filesystem::path& file, int width, int height, const unsigned char* pixels, bool alpha,
               std::uint16_t compression) {
  TIFF* tif = TIFFOpen(file.c_str(), "w");
  if (!tif) return false;
  const std::uint16_t samples = alpha ? 4 : 3;
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, width);
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, height);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, samples);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(tif, TIFFTAG_COMPRESSION, compression);
  TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, height);
  if (alpha) {
    // Marks the fourth sample as alpha that has not been multiplied into the colours.
    const std::uint16_t kinds[1] = {EXTRASAMPLE_UNASSALPHA};
    TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, kinds);
  }
  bool ok = true;
  // A failed row ends the loop, yet the file is still closed.
  for (int y = 0; ok && y < height; ++y)
    ok = TIFFWriteScanline(tif, const_cast<unsigned char*>(pixels + static_cast<std::size_t>(y) * width * samples),
                           static_cast<std::uint32_t>(y), 0) == 1;
  TIFFClose(tif);
  return ok;
}

}  // namespace hostkit
