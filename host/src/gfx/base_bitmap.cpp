/*
 * Stores 24-bit pictures with an optional alpha channel, and loads, saves, copies, scales and
 * draws them. A file is decoded by its leading bytes into interleaved Decoded rows, which Init
 * splits into 3-byte colour pixels and a separate 8-bit BaseBitmap for alpha; Save joins the two
 * again and writes a PNG through PendingOutput. The source file names sit in a mutex-guarded map
 * keyed by bitmap address, which resetting, copying and destroying a bitmap must keep in step.
 * GeClipMap paints rectangles and text boxes into a bitmap of its own with a current colour.
 */
#include "host/base_bitmap.h"

#include <cstdio>

#include <jpeglib.h>
#include <png.h>
#include <tiffio.h>
#include <unistd.h>

#include <csetjmp>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>

#include "host/bitmap_source.h"
#include "host/memory.h"
#include "../io/pending_output.h"

namespace {

// Larger requests are refused rather than attempted: 16384 x 16384 is far beyond any Part's use.
constexpr LONG kMaxSide = 16384;
// Equals 16,777,216 pixels: 4096 x 4096 still passes, 8192 x 4096 does not, although both sides
// are below kMaxSide.
constexpr std::uint64_t kMaxTiffPixels = std::uint64_t(1) << 24;

UCHAR Clamp255(LONG v) { return UCHAR(std::clamp<LONG>(v, 0, 255)); }

constexpr LONG kCellWidth = 6;
constexpr LONG kCellHeight = 10;

// Decoded RGB or RGBA rows, top row first.
struct Decoded {
  LONG width = 0, height = 0;
  // Decides the layout of pixels: 4 bytes per pixel when true, 3 when false.
  bool alpha = false;
  std::vector<unsigned char> pixels;
};

struct JpegError {
  // Must stay the first member: the handlers get a jpeg_error_mgr pointer and cast it to JpegError
  // to reach jump.
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
};

LONG DecodePng(const std::vector<unsigned char>& data, Decoded& out) {
  png_image image;
  std::memset(&image, 0, sizeof(image));
  image.version = PNG_IMAGE_VERSION;
  // Reads only the header, so the size can be checked before the pixel buffer is allocated.
  if (!png_image_begin_read_from_memory(&image, data.data(), data.size())) {
    png_image_free(&image);
    return IMAGERESULT_FILESTRUCTURE;
  }
  if (LONG(image.width) > kMaxSide || LONG(image.height) > kMaxSide || image.width == 0 || image.height == 0) {
    png_image_free(&image);
    return IMAGERESULT_OUTOFMEMORY;
  }
  out.alpha = (image.format & PNG_FORMAT_FLAG_ALPHA) != 0;
  // Asking for RGB or RGBA makes libpng convert palette, grey and 16-bit pictures to 8-bit
  // samples. It has to be set before PNG_IMAGE_SIZE, which computes the buffer from it.
  image.format = out.alpha ? PNG_FORMAT_RGBA : PNG_FORMAT_RGB;
  out.pixels.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, out.pixels.data(), 0, nullptr)) {
    png_image_free(&image);
    return IMAGERESULT_FILESTRUCTURE;
  }
  out.width = LONG(image.width);
  out.height = LONG(image.height);
  return IMAGERESULT_OK;
}

LONG DecodeJpeg(const std::vector<unsigned char>& data, Decoded& out) {
  jpeg_decompress_struct info;
  JpegError error;
  info.err = jpeg_std_error(&error.mgr);
  // The standard error_exit ends the process; jumping back to the setjmp below turns a bad picture
  // into a return code instead. Negative levels in emit_message are the warnings.
  error.mgr.error_exit = [](j_common_ptr c) { std::longjmp(reinterpret_cast<JpegError*>(c->err)->jump, 1); };
  error.mgr.output_message = [](j_common_ptr) {};
  // Damaged or cut-off data is a warning to libjpeg, which would fill the rest grey: here it fails.
  error.mgr.emit_message = [](j_common_ptr c, int level) {
    if (level < 0) std::longjmp(reinterpret_cast<JpegError*>(c->err)->jump, 1);
  };
  jpeg_create_decompress(&info);
  // Nothing with a destructor lives between here and the end: longjmp skips no cleanup.
  if (setjmp(error.jump)) {
    jpeg_destroy_decompress(&info);
    return IMAGERESULT_FILESTRUCTURE;
  }
  jpeg_mem_src(&info, data.data(), static_cast<unsigned long>(data.size()));
  jpeg_read_header(&info, TRUE);
  if (info.image_width == 0 || info.image_height == 0 || info.image_width > unsigned(kMaxSide) ||
      info.image_height > unsigned(kMaxSide)) {
    jpeg_destroy_decompress(&info);
    return IMAGERESULT_OUTOFMEMORY;
  }
  info.out_color_space = JCS_RGB;
  jpeg_start_decompress(&info);
  // The rows below are sized at 3 bytes per pixel, so any other component count must stop here.
  if (info.output_components != 3) {
    jpeg_destroy_decompress(&info);
    return IMAGERESULT_WRONGTYPE;
  }
  out.width = LONG(info.output_width);
  out.height = LONG(info.output_height);
  // Grown row by row, so a header claiming a huge picture over a few bytes fails before it costs.
  const std::size_t rowBytes = std::size_t(out.width) * 3;
  while (info.output_scanline < info.output_height) {
    out.pixels.resize(out.pixels.size() + rowBytes);
    // Taken anew for each row, because the resize above may have moved the buffer.
    JSAMPROW row = &out.pixels[out.pixels.size() - rowBytes];
    jpeg_read_scanlines(&info, &row, 1);
  }
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  return IMAGERESULT_OK;
}

// libtiff reads through these from memory, so a damaged file never reaches past its bytes.
struct TiffMemory {
  // Not owned: the byte vector has to outlive the TIFF handle that reads through it.
  const std::vector<unsigned char>* data;
  toff_t at = 0;
};

// Hands out no more than what is left: at offset 90 of 100 bytes, a request for 20 returns 10, and
// libtiff sees the short count as the end of the data.
tsize_t TiffRead(thandle_t h, tdata_t buf, tsize_t size) {
  auto* m = static_cast<TiffMemory*>(h);
  const toff_t left = m->at < m->data->size() ? m->data->size() - m->at : 0;
  const toff_t n = std::min<toff_t>(left, toff_t(size));
  std::memcpy(buf, m->data->data() + m->at, n);
  m->at += n;
  return tsize_t(n);
}
tsize_t TiffWrite(thandle_t, tdata_t, tsize_t) { return 0; }
toff_t TiffSeek(thandle_t h, toff_t off, int whence) {
  auto* m = static_cast<TiffMemory*>(h);
  const toff_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? m->at : m->data->size();
  // The position may land beyond the end; TiffRead then finds nothing left and returns 0.
  m->at = base + off;
  return m->at;
}
int TiffClose(thandle_t) { return 0; }
toff_t TiffSize(thandle_t h) { return static_cast<TiffMemory*>(h)->data->size(); }
// Returning 0 declines memory mapping, which leaves TiffRead as the only way to the data.
int TiffMap(thandle_t, tdata_t*, toff_t*) { return 0; }
void TiffUnmap(thandle_t, tdata_t, toff_t) {}

LONG DecodeTiff(const std::vector<unsigned char>& data, Decoded& out) {
  // The libtiff handlers are global to the process, so they are set once; initialisation of a
  // local static is also guarded against several threads loading at the same time.
  static const bool quiet = [] {
    TIFFSetWarningHandler(nullptr);
    TIFFSetErrorHandler(nullptr);
    return true;
  }();
  (void)quiet;
  TiffMemory memory{&data};
  TIFF* tif = TIFFClientOpen("image", "rm", &memory, TiffRead, TiffWrite, TiffSeek, TiffClose, TiffSize, TiffMap,
                             TiffUnmap);
  if (!tif) return IMAGERESULT_FILESTRUCTURE;
  uint32_t w = 0, h = 0;
  uint16_t samples = 0, extra = 0;
  uint16_t* extraKinds = nullptr;
  TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w);
  TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h);
  // The defaulted getters supply the standard's value when a tag is absent, such as one sample per
  // pixel.
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &samples);
  TIFFGetFieldDefaulted(tif, TIFFTAG_EXTRASAMPLES, &extra, &extraKinds);
  // The RGBA raster is allocated whole before decoding: a pixel cap keeps a forged header cheap.
  if (w == 0 || h == 0 || w > uint32_t(kMaxSide) || h > uint32_t(kMaxSide) || std::uint64_t(w) * h > kMaxTiffPixels) {
    TIFFClose(tif);
    return IMAGERESULT_OUTOFMEMORY;
  }
  uint16_t bits = 0, photometric = 0, planar = 0;
  TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bits);
  TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &planar);
  TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric);
  out.width = LONG(w);
  out.height = LONG(h);
  // 8-bit RGB in strips reads as it is stored: the RGBA interface would premultiply a straight alpha.
  if (bits == 8 && photometric == PHOTOMETRIC_RGB && planar == PLANARCONFIG_CONTIG && !TIFFIsTiled(tif) &&
      (samples == 3 || (samples == 4 && extra == 1)) && TIFFScanlineSize(tif) == tmsize_t(w) * samples) {
    // The scanline size test in the condition ties libtiff's row length to the buffer's: 100
    // pixels with 4 samples must give 400 bytes, or a read would run over the end of its row.
    out.alpha = samples == 4;
    out.pixels.resize(std::size_t(w) * h * samples);
    bool ok = true;
    for (uint32_t y = 0; ok && y < h; ++y) ok = TIFFReadScanline(tif, &out.pixels[std::size_t(y) * w * samples], y, 0) == 1;
    TIFFClose(tif);
    if (!ok) out.pixels.clear();
    return ok ? IMAGERESULT_OK : IMAGERESULT_FILESTRUCTURE;
  }
  // The general path for tiled, planar, palette and other layouts: libtiff converts them to packed
  // 8-bit RGBA, and the top-left orientation puts the top row first as Decoded expects.
  std::vector<uint32_t> rgba(std::size_t(w) * std::size_t(h));
  const int ok = TIFFReadRGBAImageOriented(tif, w, h, rgba.data(), ORIENTATION_TOPLEFT, 0);
  TIFFClose(tif);
  if (!ok) return IMAGERESULT_FILESTRUCTURE;
  out.alpha = extra > 0;
  const std::size_t stride = out.alpha ? 4 : 3;
  out.pixels.resize(rgba.size() * stride);
  for (std::size_t i = 0; i < rgba.size(); ++i) {
    out.pixels[i * stride + 0] = UCHAR(TIFFGetR(rgba[i]));
    out.pixels[i * stride + 1] = UCHAR(TIFFGetG(rgba[i]));
    out.pixels[i * stride + 2] = UCHAR(TIFFGetB(rgba[i]));
    if (out.alpha) out.pixels[i * stride + 3] = UCHAR(TIFFGetA(rgba[i]));
  }
  return IMAGERESULT_OK;
}

}  // namespace

namespace {

// The source file of every bitmap loaded from one, beside the bitmaps so that their layout stays
// as plug-ins compiled it; bitmaps are loaded and freed on any thread.
std::mutex g_sourcesMutex;
// Keyed by address, so the destructor must erase its entry; otherwise a later bitmap at the same
// address would inherit a foreign file name.
std::map<const BaseBitmap*, std::string> g_sources;

// A null file removes the entry, and removing one that does not exist does nothing.
void SetSource(const BaseBitmap* bmp, const std::string* file) {
  std::lock_guard<std::mutex> lock(g_sourcesMutex);
  if (file)
    g_sources[bmp] = *file;
  else
    g_sources.erase(bmp);
}

}  // namespace

namespace hostimpl {
const std::vector<BitmapText>& BitmapTexts(const BaseBitmap& bmp) { return bmp.texts_; }

// Returns a copy made under the lock, as another thread may change the map right after. An empty
// string means the bitmap has no recorded source.
std::string BitmapSourceFile(const BaseBitmap& bmp) {
  std::lock_guard<std::mutex> lock(g_sourcesMutex);
  auto it = g_sources.find(&bmp);
  return it == g_sources.end() ? std::string() : it->second;
}
}  // namespace hostimpl

BaseBitmap::BaseBitmap() = default;
BaseBitmap::~BaseBitmap() { SetSource(this, nullptr); }

BaseBitmap* BaseBitmap::Alloc() { return gNew(BaseBitmap); }

void BaseBitmap::Free(BaseBitmap*& bmp) { gDelete(bmp); }

void BaseBitmap::Reset() {
  SetSource(this, nullptr);
  width_ = height_ = depth_ = 0;
  pixels_.clear();
  // Clearing alone would keep the capacity, so the shrink asks for the memory of a large picture
  // to be given back.
  pixels_.shrink_to_fit();
  alpha_.reset();
  texts_.clear();
}

// Accepts only 24 and 32; the 8-bit kind comes solely from AddChannel, which calls Allocate
// directly. Depth 32 still stores 3 colour bytes per pixel and adds an opaque alpha channel beside
// them. After a failure the bitmap is empty.
LONG BaseBitmap::Init(LONG width, LONG height, LONG depth, LONG flags) {
  Reset();
  if (depth != 24 && depth != 32) return IMAGERESULT_WRONGTYPE;
  LONG res = Allocate(width, height, depth);
  if (res == IMAGERESULT_OK && depth == 32) AddChannel(TRUE, TRUE);
  return res;
}

LONG BaseBitmap::Allocate(LONG width, LONG height, LONG depth) {
  Reset();
  // Refused sizes leave the bitmap reset, with width 0, which other methods take as empty. The
  // limit on both sides also keeps the size product below well within std::size_t.
  if (width <= 0 || height <= 0 || width > kMaxSide || height > kMaxSide) return IMAGERESULT_OUTOFMEMORY;
  width_ = width;
  height_ = height;
  depth_ = depth;
  pixels_.assign(std::size_t(width) * std::size_t(height) * std::size_t(Channels()), 0);
  return IMAGERESULT_OK;
}

// Chooses the decoder by content, not by file extension. The old picture is dropped first, so any
// failure leaves an empty bitmap rather than the previous one.
LONG BaseBitmap::Init(const Filename& name, LONG frame, Bool* ismovie) {
  Reset();
  if (ismovie) *ismovie = FALSE;
  std::error_code ec;
  if (!std::filesystem::is_regular_file(name.Path(), ec)) return IMAGERESULT_NOTEXISTING;
  std::ifstream in(name.Path(), std::ios::binary);
  if (!in) return IMAGERESULT_FILEERROR;
  std::vector<unsigned char> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return IMAGERESULT_FILEERROR;

  static const unsigned char kPng[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  Decoded image;
  LONG res = IMAGERESULT_WRONGTYPE;
  // Each branch tests the size before it looks at the bytes, so an empty or very short file falls
  // through to IMAGERESULT_WRONGTYPE.
  if (data.size() >= 8 && std::memcmp(data.data(), kPng, 8) == 0) {
    res = DecodePng(data, image);
  } else if (data.size() >= 3 && data[0] == 0xFF && data[1] == 0xD8 && data[2] == 0xFF) {
    res = DecodeJpeg(data, image);
  } else if (data.size() >= 4 && ((data[0] == 'I' && data[1] == 'I' && data[2] == 42 && data[3] == 0) ||
                                  (data[0] == 'M' && data[1] == 'M' && data[2] == 0 && data[3] == 42))) {
    res = DecodeTiff(data, image);
  }
  if (res != IMAGERESULT_OK) return res;
  // Only now is the bitmap sized, after decoding succeeded. With alpha this also creates alpha_,
  // which the loop below writes into directly.
  res = Init(image.width, image.height, image.alpha ? 32 : 24);
  if (res != IMAGERESULT_OK) return res;
  const std::size_t stride = image.alpha ? 4 : 3;
  for (std::size_t i = 0, n = std::size_t(image.width) * std::size_t(image.height); i < n; ++i) {
    std::memcpy(&pixels_[i * 3], &image.pixels[i * stride], 3);
    if (image.alpha) alpha_->pixels_[i] = image.pixels[i * stride + 3];
  }
  const std::string source = name.Path().string();
  // Comes last because the sized Init above resets the bitmap and would erase the entry.
  SetSource(this, &source);
  return IMAGERESULT_OK;
}

// Writes only PNG and refuses 8-bit channels. A bitmap with an alpha channel is saved as RGBA
// whatever its depth_ says, since AddChannel can give a 24-bit one alpha too.
LONG BaseBitmap::Save(const Filename& name, LONG format) const {
  if (format != FILTER_PNG || depth_ == 8) return IMAGERESULT_WRONGTYPE;
  if (width_ <= 0 || height_ <= 0) return IMAGERESULT_OUTOFMEMORY;
  const bool alpha = alpha_ != nullptr;
  const std::size_t stride = alpha ? 4 : 3, n = std::size_t(width_) * std::size_t(height_);
  std::vector<unsigned char> buf(n * stride);
  for (std::size_t i = 0; i < n; ++i) {
    std::memcpy(&buf[i * stride], &pixels_[i * 3], 3);
    if (alpha) buf[i * stride + 3] = alpha_->pixels_[i];
  }
  png_image image;
  std::memset(&image, 0, sizeof(image));
  image.version = PNG_IMAGE_VERSION;
  image.width = png_uint_32(width_);
  image.height = png_uint_32(height_);
  image.format = alpha ? PNG_FORMAT_RGBA : PNG_FORMAT_RGB;
  // Encoded in memory first, so the file is written in one go under a temporary name.
  png_alloc_size_t size = 0;
  std::vector<unsigned char> png;
  // With a null buffer libpng only reports the number of bytes needed; the second call then fills
  // a buffer of that size.
  bool encoded = png_image_write_to_memory(&image, nullptr, &size, 0, buf.data(), 0, nullptr);
  if (encoded) {
    png.resize(size);
    encoded = png_image_write_to_memory(&image, png.data(), &size, 0, buf.data(), 0, nullptr);
  }
  if (!encoded) {
    hostimpl::NoteOutputFailure(name.Path(), image.message[0] ? image.message : "the picture could not be encoded");
    png_image_free(&image);
    return IMAGERESULT_FILEERROR;
  }
  hostimpl::PendingOutput out;
  const int fd = out.Begin(name.Path());
  if (fd < 0) return IMAGERESULT_FILEERROR;
  // A write may take only part of the data, so done advances by what was accepted. An interrupted
  // call is repeated, and a result of 0 is noted as EIO, because retrying it could loop forever.
  for (std::size_t done = 0; done < size;) {
    const ssize_t w = ::write(fd, png.data() + done, size - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      out.NoteError(w < 0 ? errno : EIO);
      break;
    }
    done += std::size_t(w);
  }
  // Finish is called on the failure path too, with FALSE-like input, so that it learns the output
  // is not to be kept as complete; success needs both a full write and a good Finish.
  return out.Finish(!out.Failed()) ? IMAGERESULT_OK : IMAGERESULT_FILEERROR;
}

// Positions outside the picture are ignored, which lets callers draw over the edge. In an 8-bit
// channel only r counts.
void BaseBitmap::SetPixel(LONG x, LONG y, LONG r, LONG g, LONG b) {
  if (!Inside(x, y)) return;
  std::size_t i = (std::size_t(y) * std::size_t(width_) + std::size_t(x)) * std::size_t(Channels());
  if (depth_ == 8) {
    pixels_[i] = Clamp255(r);
    return;
  }
  pixels_[i] = Clamp255(r);
  pixels_[i + 1] = Clamp255(g);
  pixels_[i + 2] = Clamp255(b);
}

// Positions outside read as black, and each of the result pointers may be null. An 8-bit value is
// returned in all three components.
void BaseBitmap::GetPixel(LONG x, LONG y, UWORD* r, UWORD* g, UWORD* b) const {
  UWORD c[3] = {0, 0, 0};
  if (Inside(x, y)) {
    std::size_t i = (std::size_t(y) * std::size_t(width_) + std::size_t(x)) * std::size_t(Channels());
    if (depth_ == 8)
      c[0] = c[1] = c[2] = pixels_[i];
    else
      c[0] = pixels_[i], c[1] = pixels_[i + 1], c[2] = pixels_[i + 2];
  }
  if (r) *r = c[0];
  if (g) *g = c[1];
  if (b) *b = c[2];
}

// Also forgets the recorded texts, as they are no longer visible. The alpha channel keeps its
// values and has to be cleared by itself.
void BaseBitmap::Clear(LONG r, LONG g, LONG b) {
  texts_.clear();
  if (depth_ == 8) {
    std::fill(pixels_.begin(), pixels_.end(), Clamp255(r));
    return;
  }
  const UCHAR c[3] = {Clamp255(r), Clamp255(g), Clamp255(b)};
  for (std::size_t i = 0; i < pixels_.size(); i += 3) std::memcpy(&pixels_[i], c, 3);
}

BaseBitmap* BaseBitmap::AddChannel(Bool internal, Bool straight) {
  if (depth_ == 8 || width_ <= 0) return nullptr;
  // A second call returns the existing channel with its contents untouched.
  if (!alpha_) {
    alpha_ = std::make_unique<BaseBitmap>();
    alpha_->Allocate(width_, height_, 8);
    // A new channel must not hide the pixels it is added to.
    alpha_->Clear(255, 255, 255);
  }
  return alpha_.get();
}

void BaseBitmap::SetAlphaPixel(BaseBitmap* channel, LONG x, LONG y, LONG value) {
  // Only this bitmap's own channel is accepted; a null or foreign pointer changes nothing.
  if (channel && channel == alpha_.get()) channel->SetPixel(x, y, value, value, value);
}

// Without a matching channel, or outside the picture, the answer is 255, so a picture without
// alpha reads as opaque.
void BaseBitmap::GetAlphaPixel(BaseBitmap* channel, LONG x, LONG y, UWORD* value) const {
  if (!value) return;
  if (channel && channel == alpha_.get() && Inside(x, y))
    channel->GetPixel(x, y, value, nullptr, nullptr);
  else
    *value = 255;
}

void BaseBitmap::CopyInto(BaseBitmap& dst) const {
  // Copied to a local string first: the lookup and SetSource each take the same non-recursive
  // mutex, one after the other.
  const std::string source = hostimpl::BitmapSourceFile(*this);
  SetSource(&dst, source.empty() ? nullptr : &source);
  dst.width_ = width_;
  dst.height_ = height_;
  dst.depth_ = depth_;
  dst.pixels_ = pixels_;
  dst.texts_ = texts_;
  dst.alpha_.reset();
  if (alpha_) {
    dst.alpha_ = std::make_unique<BaseBitmap>();
    // The recursion ends after one level, because AddChannel gives no alpha to an 8-bit bitmap.
    alpha_->CopyInto(*dst.alpha_);
  }
}

BaseBitmap* BaseBitmap::GetClone() const {
  BaseBitmap* c = Alloc();
  if (c) CopyInto(*c);
  return c;
}

Bool BaseBitmap::CopyTo(BaseBitmap* dst) const {
  // Copying onto itself counts as success and does nothing; a null target returns FALSE.
  if (!dst || dst == this) return dst == this;
  CopyInto(*dst);
  return TRUE;
}

BaseBitmap* BaseBitmap::GetClonePart(LONG x, LONG y, LONG w, LONG h) const {
  // The part has to lie wholly inside the picture. The sums are made in LLONG so that large x and
  // w cannot overflow and slip past the test.
  if (depth_ == 8 || w <= 0 || h <= 0 || x < 0 || y < 0 || LLONG(x) + w > width_ || LLONG(y) + h > height_)
    return nullptr;
  BaseBitmap* c = Alloc();
  if (!c) return nullptr;
  if (c->Init(w, h, depth_) != IMAGERESULT_OK) {
    Free(c);
    return nullptr;
  }
  // Needed for a 24-bit bitmap that gained alpha later, since Init makes none for that depth; for
  // depth 32 it finds the channel already there.
  if (alpha_) c->AddChannel(TRUE, TRUE);
  CopyPartTo(c, x, y, w, h);
  return c;
}

// Copies to the top left corner of dst and skips pixels outside either picture, so TRUE does not
// mean that the whole part was copied. Alpha is taken over only when both sides have a channel.
Bool BaseBitmap::CopyPartTo(BaseBitmap* dst, LONG x, LONG y, LONG w, LONG h) const {
  if (!dst || dst == this || depth_ == 8 || dst->depth_ == 8) return FALSE;
  for (LONG j = 0; j < h; ++j) {
    for (LONG i = 0; i < w; ++i) {
      if (!Inside(x + i, y + j) || !dst->Inside(i, j)) continue;
      UWORD r, g, b;
      GetPixel(x + i, y + j, &r, &g, &b);
      dst->SetPixel(i, j, r, g, b);
      if (alpha_ && dst->alpha_) {
        UWORD a;
        GetAlphaPixel(alpha_.get(), x + i, y + j, &a);
        dst->SetAlphaPixel(dst->alpha_.get(), i, j, a);
      }
    }
  }
  return TRUE;
}

void BaseBitmap::ScaleIt(BaseBitmap* dst, LONG intens, Bool sample, Bool nprop) const {
  if (!dst || dst == this || width_ <= 0 || dst->width_ <= 0 || depth_ == 8 || dst->depth_ == 8) return;
  const Real sx = Real(width_) / dst->width_, sy = Real(height_) / dst->height_;
  // An intensity of 256 leaves colours as they are and 128 halves them; alpha is not affected.
  const Real k = Real(intens) / 256.0;
  const bool withAlpha = alpha_ && dst->alpha_;
  auto fetch = [&](const BaseBitmap& b, LONG x, LONG y, int c) -> Real {
    // Clamping repeats the border pixels, so samples just outside the picture do not darken its
    // edges. The size of this bitmap serves for the alpha channel too, as both are equally large.
    x = std::clamp<LONG>(x, 0, width_ - 1);
    y = std::clamp<LONG>(y, 0, height_ - 1);
    return b.pixels_[(std::size_t(y) * std::size_t(width_) + std::size_t(x)) * std::size_t(b.Channels()) + std::size_t(c)];
  };
  // Bilinear between pixel centres, or the pixel under the sample point.
  auto at = [&](const BaseBitmap& b, Real fx, Real fy, int c) -> Real {
    if (sample) return fetch(b, LONG(std::floor(fx)), LONG(std::floor(fy)), c);
    // Pixel centres lie at half positions, hence the shift. Scaling 200 pixels to 100, target 0
    // samples at fx = 1.0, so gx = 0.5, x0 = 0 and tx = 0.5: the mean of source pixels 0 and 1.
    Real gx = fx - 0.5, gy = fy - 0.5;
    LONG x0 = LONG(std::floor(gx)), y0 = LONG(std::floor(gy));
    Real tx = gx - x0, ty = gy - y0;
    Real top = fetch(b, x0, y0, c) * (1 - tx) + fetch(b, x0 + 1, y0, c) * tx;
    Real bottom = fetch(b, x0, y0 + 1, c) * (1 - tx) + fetch(b, x0 + 1, y0 + 1, c) * tx;
    return top * (1 - ty) + bottom * ty;
  };
  for (LONG y = 0; y < dst->height_; ++y) {
    for (LONG x = 0; x < dst->width_; ++x) {
      const Real fx = (x + 0.5) * sx, fy = (y + 0.5) * sy;
      LONG c[3];
      for (int ch = 0; ch < 3; ++ch) c[ch] = LONG(std::lround(at(*this, fx, fy, ch) * k));
      dst->SetPixel(x, y, c[0], c[1], c[2]);
      // The channel is 8-bit, so SetPixel uses only the first value.
      if (withAlpha) dst->alpha_->SetPixel(x, y, LONG(std::lround(at(*alpha_, fx, fy, 0))), 0, 0);
    }
  }
}

GeClipMap::GeClipMap() = default;
GeClipMap::~GeClipMap() = default;

GeClipMap* GeClipMap::Alloc() { return gNew(GeClipMap); }

void GeClipMap::Free(GeClipMap*& map) { gDelete(map); }

LONG GeClipMap::Init(LONG width, LONG height, LONG bits) {
  if (bits != 24 && bits != 32) {
    // This call fails on purpose on the zero size, after emptying the bitmap, so no earlier canvas
    // stays behind a wrong depth.
    bmp_.Init(0, 0, 24);
    return IMAGERESULT_WRONGTYPE;
  }
  LONG res = bmp_.Init(width, height, bits);
  // A clip map starts fully transparent, unlike the opaque channel AddChannel makes; only drawn
  // pixels become visible.
  if (res == IMAGERESULT_OK && bmp_.alpha_) bmp_.alpha_->Clear(0, 0, 0);
  return res;
}

void GeClipMap::SetColor(LONG r, LONG g, LONG b, LONG a) {
  r_ = std::clamp<LONG>(r, 0, 255);
  g_ = std::clamp<LONG>(g, 0, 255);
  b_ = std::clamp<LONG>(b, 0, 255);
  a_ = std::clamp<LONG>(a, 0, 255);
}

// Replaces colour and alpha instead of blending, so drawing with a_ = 0 punches a transparent
// hole. Clipping is left to SetPixel.
void GeClipMap::Put(LONG x, LONG y) {
  bmp_.SetPixel(x, y, r_, g_, b_);
  if (bmp_.alpha_) bmp_.alpha_->SetPixel(x, y, a_, a_, a_);
}

void GeClipMap::FillRect(LONG x1, LONG y1, LONG x2, LONG y2) {
  if (x1 > x2) std::swap(x1, x2);
  if (y1 > y2) std::swap(y1, y2);
  // Both corners belong to the rectangle. Clipping before the loop keeps huge rectangles cheap: x
  // from -5 to 9 becomes 0 to 9, or 10 columns, and one wholly outside runs no iteration.
  x1 = std::max<LONG>(x1, 0), y1 = std::max<LONG>(y1, 0);
  x2 = std::min<LONG>(x2, bmp_.GetBw() - 1), y2 = std::min<LONG>(y2, bmp_.GetBh() - 1);
  for (LONG y = y1; y <= y2; ++y)
    for (LONG x = x1; x <= x2; ++x) Put(x, y);
}

// Draws no letter shapes: each byte above a space fills a box of 5 x 8 pixels in its 6 x 10 cell,
// which leaves gaps between letters and lines. Spaces and control characters only advance the
// position.
void GeClipMap::TextAt(LONG x, LONG y, const String& text) {
  if (bmp_.GetBw() <= 0) return;
  const std::string& s = text.Std();
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (static_cast<unsigned char>(s[i]) <= ' ') continue;
    LONG cx = x + LONG(i) * kCellWidth;
    for (LONG py = y + 1; py < y + kCellHeight - 1; ++py)
      for (LONG px = cx; px < cx + kCellWidth - 1; ++px) Put(px, py);
  }
  // Keeps the string itself with its place and colour for BitmapTexts, since the boxes cannot be
  // read back as text. It is kept even if the boxes fell outside the picture.
  bmp_.texts_.push_back({x, y, s, r_, g_, b_, a_});
}

// Uses the same fixed cell as TextAt: a length of 5 gives 30 pixels.
LONG GeClipMap::TextWidth(const String& text) const { return text.GetLength() * kCellWidth; }

LONG GeClipMap::TextHeight() const { return kCellHeight; }
