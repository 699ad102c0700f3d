// Text read from a source a chunk at a time, as words or as lines, and numbers written back with the
// shortest digits that give the same value. Internal to particleio.
#pragma once

#include <charconv>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include "byte_stream.h"

namespace particleio::detail {

class TextSource {
 public:
  explicit TextSource(Source& in) : in_(in) {}
  const Source& source() const { return in_; }
  Source& source() { return in_; }

  // The next byte, or -1 at the end of the text.
  int get() {
    if (pos_ == size_ && !refill()) return -1;
    return static_cast<unsigned char>(buffer_[pos_++]);
  }
  int peek() {
    if (pos_ == size_ && !refill()) return -1;
    return static_cast<unsigned char>(buffer_[pos_]);
  }

  // Whether the last line given had its end: a writer ends every line, a file cut short may not.
  bool lineEnded() const { return ended_; }

  // The next line without its end ("\n" or "\r\n"); false at the end of the text. `tooLong` is set
  // when a line passes `limit` characters (then false as well).
  bool line(std::string& out, std::size_t limit, bool& tooLong) {
    out.clear();
    tooLong = false;
    bool any = false;
    for (;;) {
      if (pos_ == size_ && !refill()) {
        ended_ = !any;
        return any;
      }
      any = true;
      const char* start = buffer_.get() + pos_;
      const std::size_t left = size_ - pos_;
      const void* nl = std::memchr(start, '\n', left);
      const std::size_t n = nl ? std::size_t(static_cast<const char*>(nl) - start) : left;
      if (out.size() + n > limit) {
        tooLong = true;
        return false;
      }
      out.append(start, n);
      pos_ += n;
      if (nl) {
        ended_ = true;
        ++pos_;
        if (!out.empty() && out.back() == '\r') out.pop_back();
        return true;
      }
    }
  }

  // The whole text was read and the source ended cleanly.
  bool atCleanEnd() { return peek() < 0 && in_.atCleanEnd(); }

 private:
  bool refill() {
    // Taken once, as large as the text where the source knows that, and never cleared: a small
    // file costs a small buffer.
    if (!buffer_) {
      const std::optional<uint64_t> left = in_.remaining();
      capacity_ = left ? std::size_t(std::clamp<uint64_t>(*left, 1, kChunk)) : kChunk;
      buffer_ = std::make_unique_for_overwrite<char[]>(capacity_);
    }
    size_ = in_.readSome(reinterpret_cast<uint8_t*>(buffer_.get()), capacity_);
    pos_ = 0;
    return size_ > 0;
  }
  Source& in_;
  std::unique_ptr<char[]> buffer_;
  std::size_t capacity_ = 0, size_ = 0, pos_ = 0;
  bool ended_ = true;
};

inline bool isSpace(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Whitespace-separated words; with `parentheses`, ( and ) are words of their own.
class Words {
 public:
  explicit Words(Source& in, bool parentheses = false) : text_(in), parentheses_(parentheses) {}
  // The next word, or false at the end of the text (or at a word of more than 4096 characters, which
  // no format here has).
  bool next(std::string& word) {
    word.clear();
    for (;;) {
      const int c = text_.peek();
      if (c < 0) return !word.empty();
      if (isSpace(c)) {
        text_.get();
        if (!word.empty()) return true;
      } else if (parentheses_ && (c == '(' || c == ')')) {
        if (word.empty()) {
          text_.get();
          word = char(c);
        }
        return true;
      } else {
        if (word.size() >= 4096) return false;
        word += char(c);
        text_.get();
      }
    }
  }
  bool expect(std::string_view w) {
    std::string got;
    return next(got) && got == w;
  }
  template <class T>
  bool number(T& v) {
    std::string w;
    return next(w) && parseNumber(w, v);
  }
  bool atEnd() {
    std::string w;
    return !next(w) && text_.atCleanEnd();
  }
  const Source& source() const { return text_.source(); }

  // A whole word as a number: floats may carry a leading '+'.
  template <class T>
  static bool parseNumber(std::string_view w, T& v) {
    const char* first = w.data();
    const char* end = w.data() + w.size();
    if constexpr (std::is_floating_point_v<T>) {
      if (first != end && *first == '+') ++first;
    }
    const auto [ptr, ec] = std::from_chars(first, end, v);
    return ec == std::errc() && ptr == end && first != end;
  }

 private:
  TextSource text_;
  bool parentheses_;
};

template <class T>
void appendNumber(std::string& s, T v) {
  char text[64];
  const auto [end, ec] = std::to_chars(text, text + sizeof text, v);
  s.append(text, end);
}

// Splits a line at spaces and tabs into at most `max` words; false when it has more.
inline int splitLine(std::string_view line, std::string_view* words, int max, bool& more) {
  int n = 0;
  more = false;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
    if (i == line.size()) break;
    std::size_t j = i;
    while (j < line.size() && line[j] != ' ' && line[j] != '\t' && line[j] != '\r') ++j;
    if (n == max) {
      more = true;
      return n;
    }
    words[n++] = line.substr(i, j - i);
    i = j;
  }
  return n;
}

// Text written a chunk at a time: `s` goes to `out` once it has grown past a chunk.
inline void spillText(BlockWriter& out, std::string& s) {
  if (s.size() > kChunk) {
    out.text(s);
    s.clear();
  }
}

// The last of the text, flushed; false with the sink's reason when a write failed.
inline bool finishText(BlockWriter& out, Sink& sink, const std::string& s, std::string& error) {
  out.text(s);
  if (out.flush()) return true;
  error = sink.error();
  return false;
}

}  // namespace particleio::detail
