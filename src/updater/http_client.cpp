// As in updater/http_client.h: every file that includes Asio defines it alike.
#define BOOST_ASIO_DISABLE_THREAD_KEYWORD_EXTENSION 1
#include "updater/http_client.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <cstdlib>
#include <iostream>
#include <istream>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string_view>

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// Upper bound for one read. Near a cap the reads get smaller, down to the few bytes that still fit
// plus one.
constexpr std::size_t kReadChunk = 16 * 1024;

// Guards g_sink both while it is replaced and while it is being called.
std::mutex g_sinkMutex;
std::function<void(const std::string&)> g_sink;
std::atomic<int> g_loopbackOnly{-1};  // -1: not yet read from the environment

void Diagnostic(const std::string& text) {
  // The lock is held during the call, so lines from several threads do not mix. A sink must not
  // itself write a diagnostic or replace the sink, since the mutex is not recursive.
  std::lock_guard<std::mutex> lock(g_sinkMutex);
  if (g_sink) {
    g_sink(text);
  } else {
    std::cout << text;
    std::cout.flush();
  }
}

// The view points into the buffer and is good only until the buffer is next consumed, prepared or
// committed. Callers therefore parse first and consume afterwards.
std::string_view View(const asio::streambuf& buffer) {
  return {static_cast<const char*>(buffer.data().data()), buffer.size()};
}

// A host or path with a line break or a zero byte would write lines of its own into the request.
bool SafeRequestPart(const std::string& s) { return s.find_first_of(std::string("\r\n\0", 3)) == std::string::npos; }

// End of the status line (after its CR LF), or npos.
std::size_t StatusLineEnd(std::string_view data) {
  const std::size_t at = data.find("\r\n");
  // The npos test is needed because npos + 2 would wrap round to 1 and pass for a real position.
  return at == std::string_view::npos ? at : at + 2;
}

// End of the headers (after the blank line) in data that starts at a line's start, or npos; a reply
// without headers has its blank line right away.
std::size_t HeadersEnd(std::string_view data) {
  if (data.substr(0, 2) == "\r\n") return 2;
  // For "A: b", CR LF, CR LF the match is at 4 and the answer is 8, the first byte of the body.
  const std::size_t at = data.find("\r\n\r\n");
  return at == std::string_view::npos ? at : at + 4;
}

struct StatusLine {
  bool valid = false;
  unsigned status = 0;
};

// Version, status and the rest of one line: a version not starting with "HTTP/" or no number is
// invalid.
StatusLine ParseStatusLine(std::string_view line) {
  // Extraction splits at white space, so "HTTP/1.1 404 Not Found" gives the version and 404, and
  // the words after the number are ignored.
  std::istringstream in{std::string(line)};
  std::string version;
  unsigned status = 0;
  StatusLine out;
  if (!(in >> version >> status)) return out;
  // The number is stored even when the version is wrong, so callers must look at `valid` before
  // `status`.
  out.valid = version.substr(0, 5) == "HTTP/";
  out.status = status;
  return out;
}

// The decimal number at the start of `rest` (spaces skipped), stopping at the first non-digit,
// saturated at the largest value of the type.
std::uint64_t LeadingNumber(std::string_view rest, std::uint64_t limit) {
  std::size_t i = 0;
  while (i < rest.size() && (rest[i] == ' ' || rest[i] == '\t')) ++i;
  // Stays 0 when no digit follows: "12ab" gives 12, "ab" gives 0.
  std::uint64_t value = 0;
  for (; i < rest.size() && rest[i] >= '0' && rest[i] <= '9'; ++i) {
    value = value * 10 + static_cast<std::uint64_t>(rest[i] - '0');
    if (value > limit) return limit;
  }
  return value;
}

constexpr std::string_view kContentLength = "Content-Length: ";

// Writes the header lines (each with its CR, then "\n") and a closing "\n"; answers the last
// Content-Length, -1 without one.
std::int64_t PrintHeaders(std::string_view headers) {
  // The lines are gathered first and go out in one Diagnostic call, so the block of headers stays
  // together.
  std::string out;
  std::int64_t length = -1;
  std::size_t at = 0;
  while (at < headers.size()) {
    const std::size_t nl = headers.find('\n', at);
    // The line keeps its CR, which is why the blank line that ends the headers reads as a lone CR
    // below.
    const std::string_view line = headers.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
    at = nl == std::string_view::npos ? headers.size() : nl + 1;
    if (line == "\r") break;
    out.append(line).append("\n");
    if (line.substr(0, kContentLength.size()) == kContentLength)
      length = static_cast<std::int64_t>(LeadingNumber(line.substr(kContentLength.size()), 1ull << 62));
  }
  out += "\n";
  Diagnostic(out);
  return length;
}

std::string Millis(std::chrono::milliseconds d) { return std::to_string(d.count()) + " ms"; }

}  // namespace

bool HttpLoopbackOnly() {
  // The environment is consulted on the first call that finds no setting; the result is then kept
  // for the life of the process unless SetHttpLoopbackOnly changes it.
  int state = g_loopbackOnly.load();
  if (state < 0) {
    const char* value = std::getenv(kHttpLoopbackOnlyVariable);
    // Unset, empty and "0" mean off; any other text, even "no", means on.
    state = value && *value && std::string_view(value) != "0" ? 1 : 0;
    int unset = -1;
    // Stores the value only if the state is still -1, so a SetHttpLoopbackOnly call made meanwhile
    // by another thread wins. The reload below then answers what was really stored.
    g_loopbackOnly.compare_exchange_strong(unset, state);
    state = g_loopbackOnly.load();
  }
  return state == 1;
}

// Overrides the environment: with the state no longer -1, HttpLoopbackOnly does not read the
// variable.
void SetHttpLoopbackOnly(bool on) { g_loopbackOnly.store(on ? 1 : 0); }

bool IsLoopbackAddress(const asio::ip::address& address) {
  // The whole 127 block counts as loopback, so just the top byte is compared.
  if (address.is_v4()) return (address.to_v4().to_uint() >> 24) == 127;
  const asio::ip::address_v6 v6 = address.to_v6();
  // An IPv4 address wrapped in IPv6 has to be unwrapped first, because the IPv6 loopback test does
  // not recognise it.
  if (v6.is_v4_mapped()) return (asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_uint() >> 24) == 127;
  return v6.is_loopback();
}

// An empty function sends the diagnostics back to standard output.
void SetHttpDiagnosticSink(std::function<void(const std::string&)> sink) {
  std::lock_guard<std::mutex> lock(g_sinkMutex);
  g_sink = std::move(sink);
}

std::string HttpRequestText(const std::string& host, const std::string& path, bool hostLineSpace) {
  // HTTP/1.0 with "Connection: close" makes the server mark the body's end by closing the
  // connection, and both readers in this code depend on that. The optional blank after the host is
  // what HttpGet sends; HttpClient leaves it out.
  return "GET " + path + " HTTP/1.0\r\n" + "Host: " + host + (hostLineSpace ? " \r\n" : "\r\n") +
         "Accept: */*\r\n" + "Connection: close\r\n\r\n";
}

// ---------------------------------------------------------------------------------------------------
// HttpClient

HttpClient::HttpClient(asio::io_context& io, const std::string& host, const std::string& path,
                       const std::string& outputPath, const HttpOptions& options)
    : io_(io), resolver_(io), socket_(io), deadline_(io), options_(options), host_(host), outputPath_(outputPath) {
  SetRequest(host, path);
  if (!outputPath.empty()) {
    // The file is emptied at construction, before anything is known about the reply. A failure to
    // open is not reported here but by HandleResolve, from inside the running service.
    output_.open(outputPath, std::ios::out | std::ios::binary | std::ios::trunc);
    bodyToFile_ = output_.good();
  }
  // One limit covers the look-up and the connection together; HandleConnect switches to the idle
  // limit.
  deadline_.expires_after(options_.connectTimeout);
  // Each handler carries a copy of alive_, the shared flag that the destructor clears, and tests
  // it before it touches the object.
  deadline_.async_wait([this, alive = alive_](const error_code&) {
    if (*alive) CheckDeadline();
  });
  // No error here means that the host is a literal address, which needs no look-up.
  error_code numeric;
  const asio::ip::address address = asio::ip::make_address(host, numeric);
  const bool badOutput = !outputPath.empty() && !bodyToFile_;
  if (!numeric || badOutput || !requestSafe_) {
    // Nothing to look up: the first handler runs as soon as the caller drives the service.
    tcp::resolver::results_type results;
    if (!numeric) results = tcp::resolver::results_type::create(tcp::endpoint(address, options_.port), host,
                                                                std::to_string(options_.port));
    // Posting instead of calling keeps failures out of the constructor. For a bad path or output
    // file the results may be empty, which does no harm because HandleResolve tests those cases
    // first.
    asio::post(io_, [this, alive = alive_, results] {
      if (*alive) HandleResolve(error_code(), results);
    });
    return;
  }
  resolver_.async_resolve(host, std::to_string(options_.port), tcp::resolver::address_configured,
                          [this, alive = alive_](const error_code& error, const tcp::resolver::results_type& results) {
                            if (*alive) HandleResolve(error, results);
                          });
}

// The io_context belongs to the caller and can outlive this object. Cancelled operations still
// deliver their handlers there, and these find the cleared flag and return.
HttpClient::~HttpClient() {
  *alive_ = false;
  error_code ignored;
  resolver_.cancel();
  deadline_.cancel();
  socket_.close(ignored);
  if (output_.is_open()) output_.close();
}

void HttpClient::SetRequest(const std::string& host, const std::string& path) {
  // A bad host or path is only noted here. The text is built all the same, but HandleResolve ends
  // the exchange before a connection is opened.
  requestSafe_ = SafeRequestPart(host) && SafeRequestPart(path);
  // Empties the buffer first, so a second call replaces the request instead of appending to it.
  request_.consume(request_.size());
  std::ostream out(&request_);
  out << HttpRequestText(host, path, false);
}

void HttpClient::Run(const std::function<bool()>& between, std::chrono::milliseconds slice) {
  // A service that ran out of work stays stopped and would return at once; it has to be restarted
  // before it can run again.
  if (io_.stopped()) io_.restart();
  for (;;) {
    io_.run_for(slice);
    // Ends when the service has no work left or the exchange is over. Otherwise the slice merely
    // ran out, and `between` gets its turn to ask for a cancel by answering false.
    if (io_.stopped() || finished_) return;
    if (between && !between()) Cancel();
  }
}

void HttpClient::Cancel() {
  // Once the exchange has ended this does nothing, so a late cancel cannot turn a finished
  // transfer into a failed one.
  if (!finished_) Fail("the exchange was cancelled");
}

void HttpClient::Fail(const std::string& why) {
  Diagnostic("Error: " + why + "\n");
  failed_ = true;
  Finish();
}

void HttpClient::Finish() {
  // Set before the cancels below, so the handlers they wake return at once and neither report an
  // error nor start new work.
  finished_ = true;
  error_code ignored;
  deadline_.cancel();
  resolver_.cancel();
  socket_.close(ignored);
  // The file is flushed here and closed by the destructor.
  if (output_.is_open()) output_.flush();
}

// Called again before each read, so the idle limit bounds the silence between two arrivals and not
// the length of the transfer.
void HttpClient::ArmDeadline(std::chrono::milliseconds limit) { deadline_.expires_after(limit); }

// One wait stays outstanding until the exchange ends; moving the expiry cancels it, and it waits
// again. An expiry closes the socket, so the operation in flight ends with an error.
void HttpClient::CheckDeadline() {
  if (finished_) return;
  // The handler ignores its error code and compares the expiry with the clock: when the limit was
  // moved, the expiry lies ahead and the wait just starts anew.
  if (deadline_.expiry() <= asio::steady_timer::clock_type::now()) {
    // Lets the handler of the aborted operation report the missed limit instead of the abort error
    // it receives.
    timedOut_ = true;
    error_code ignored;
    socket_.close(ignored);
    resolver_.cancel();
    // Without this the expiry would remain in the past and the new wait would fire again and again
    // until the exchange ends.
    deadline_.expires_at(asio::steady_timer::time_point::max());
  }
  deadline_.async_wait([this, alive = alive_](const error_code&) {
    if (*alive) CheckDeadline();
  });
}

void HttpClient::HandleResolve(const error_code& error, const tcp::resolver::results_type& endpoints) {
  if (finished_) return;
  // These two tests come before the error because the constructor posts such cases without an
  // error and possibly without results.
  if (!requestSafe_) return Fail("the host or path holds a line break or a zero byte");
  if (!outputPath_.empty() && !bodyToFile_) return Fail("cannot write " + outputPath_);
  if (error) return Fail(timedOut_ ? "no address within " + Millis(options_.connectTimeout) : error.message());
  // With the loopback restriction on, other endpoints are left out before any connection is tried.
  // The first one refused is kept for the message when nothing remains.
  std::vector<tcp::endpoint> allowed;
  std::string refused;
  for (const auto& entry : endpoints) {
    if (!HttpLoopbackOnly() || IsLoopbackAddress(entry.endpoint().address()))
      allowed.push_back(entry.endpoint());
    else if (refused.empty())
      refused = entry.endpoint().address().to_string();
  }
  if (allowed.empty())
    return Fail(refused.empty() ? "no address for " + host_ : refused + " is outside the loopback range");
  // The endpoints are tried in turn until one accepts; the connect limit covers all the attempts
  // together.
  asio::async_connect(socket_, allowed, [this, alive = alive_](const error_code& e, const tcp::endpoint&) {
    if (*alive) HandleConnect(e);
  });
}

void HttpClient::HandleConnect(const error_code& error) {
  if (finished_) return;
  if (error) return Fail(timedOut_ ? "no connection within " + Millis(options_.connectTimeout) : error.message());
  // From here on the idle limit applies, beginning with the time taken to send the request.
  ArmDeadline(options_.idleTimeout);
  asio::async_write(socket_, request_, [this, alive = alive_](const error_code& e, std::size_t) {
    if (*alive) HandleWriteRequest(e);
  });
}

void HttpClient::HandleWriteRequest(const error_code& error) {
  if (finished_) return;
  if (error) return Fail(timedOut_ ? "the request was not taken within " + Millis(options_.idleTimeout) : error.message());
  ReadUntil("status", &HttpClient::HandleReadStatusLine);
}

// Reads until the status line (or the headers) are whole, within the header cap.
void HttpClient::ReadUntil(const char* part, void (HttpClient::*next)(const error_code&)) {
  // The handler to call next decides which end is looked for; `part` is passed along and decides
  // nothing.
  const bool statusLine = next == &HttpClient::HandleReadStatusLine;
  const std::string_view data = View(response_);
  // Looks in the buffer before reading, because the read that brought the status line may have
  // brought the headers as well. Waiting for more data then could time out for nothing.
  const std::size_t end = statusLine ? StatusLineEnd(data) : HeadersEnd(data);
  // The cap covers status line and headers together: with a cap of 100 and a status line of 40
  // bytes, 60 are left for the headers.
  const std::size_t room = options_.headerCap > headerBytes_ ? options_.headerCap - headerBytes_ : 0;
  if (end != std::string_view::npos && end <= room) return (this->*next)(error_code());
  if (end != std::string_view::npos || data.size() >= room)
    return Fail("the status line and headers exceed " + std::to_string(options_.headerCap) + " bytes");
  ArmDeadline(options_.idleTimeout);
  // Asks for at most one byte more than fits, so a breach shows without reading much past it: with
  // room for 60 and 50 present, at most 11 are read.
  socket_.async_read_some(response_.prepare(std::min(kReadChunk, room - data.size() + 1)),
                          [this, alive = alive_, part, next](const error_code& e, std::size_t n) {
                            if (!*alive || finished_) return;
                            response_.commit(n);
                            // On an error, the connection's end included, the next handler gets
                            // the code and reports it, as the part is still incomplete.
                            if (e) return (this->*next)(e);
                            ReadUntil(part, next);
                          });
}

void HttpClient::ReadError(const error_code& error) {
  // Tested first because closing the socket on a timeout makes the read fail with an abort error
  // that would hide the cause.
  if (timedOut_) return Fail("no data within " + Millis(options_.idleTimeout));
  Fail(std::string(error.category().name()) + ":" + std::to_string(error.value()));
}

void HttpClient::HandleReadStatusLine(const error_code& error) {
  if (finished_) return;
  if (error) return ReadError(error);
  // ReadUntil calls this without an error only when the end was found, so it cannot be npos here.
  const std::size_t end = StatusLineEnd(View(response_));
  const StatusLine line = ParseStatusLine(View(response_).substr(0, end - 2));
  response_.consume(end);
  headerBytes_ += end;
  if (!line.valid) {
    // Ends without setting failed_, complete_ or status_.
    Diagnostic("Invalid response\n");
    return Finish();
  }
  // Stored before the test for 200, so the status of a refused request can still be told from the
  // object.
  status_ = line.status;
  if (line.status != 200) {
    Diagnostic("Response returned with status code " + std::to_string(line.status) + "\n");
    return Finish();
  }
  ReadUntil("header", &HttpClient::HandleReadHeaders);
}

void HttpClient::HandleReadHeaders(const error_code& error) {
  if (finished_) return;
  if (error) return ReadError(error);
  const std::size_t end = HeadersEnd(View(response_));
  contentLength_ = PrintHeaders(View(response_).substr(0, end));
  // The view passed to PrintHeaders ends with this call; what remains in the buffer is the start
  // of the body.
  response_.consume(end);
  headerBytes_ += end;
  // An announced length over the cap is turned down before more of the body is read. A length of
  // -1 means that none was announced, and then TakeBody's running count is the limit.
  if (contentLength_ >= 0 && static_cast<std::uint64_t>(contentLength_) > options_.bodyCap)
    return Fail("the reply announces " + std::to_string(contentLength_) + " bytes, more than " +
                std::to_string(options_.bodyCap));
  // Body bytes that came with the headers are already in the buffer and must be counted before the
  // next read.
  if (!TakeBody()) return;
  ReadContent();
}

// Counts (and with an output file, moves) the body bytes in the buffer; false when that failed.
bool HttpClient::TakeBody() {
  // Without an output file the buffer keeps the whole body, so its size is the total. With a file
  // it is emptied after each write, and the new bytes are added to the running count.
  std::uint64_t total = bodyToFile_ ? bodyBytes_.load() + response_.size() : response_.size();
  if (total > options_.bodyCap) {
    Fail("the body exceeds " + std::to_string(options_.bodyCap) + " bytes");
    return false;
  }
  if (bodyToFile_ && response_.size() > 0) {
    const std::string_view data = View(response_);
    output_.write(data.data(), static_cast<std::streamsize>(data.size()));
    // Flushing brings a failed write to light now, so the stream test below can end the exchange.
    output_.flush();
    response_.consume(data.size());
    if (!output_) {
      Fail("cannot write " + outputPath_);
      return false;
    }
  }
  // The count moves only after the bytes have been accepted and, where there is a file, written.
  bodyBytes_.store(total);
  return true;
}

void HttpClient::ReadContent() {
  ArmDeadline(options_.idleTimeout);
  // TakeBody keeps the count within the cap, so this is at least 1. When exactly bodyCap bytes are
  // in, a single byte is asked for: either the connection ends or the cap is exceeded.
  const std::uint64_t room = options_.bodyCap - bodyBytes_.load() + 1;  // one more shows a breach
  socket_.async_read_some(response_.prepare(static_cast<std::size_t>(std::min<std::uint64_t>(kReadChunk, room))),
                          [this, alive = alive_](const error_code& e, std::size_t n) {
                            if (*alive) HandleReadContent(e, n);
                          });
}

void HttpClient::HandleReadContent(const error_code& error, std::size_t bytes) {
  if (finished_) return;
  // The bytes are taken before the error is looked at, so data that arrives together with an error
  // still counts.
  response_.commit(bytes);
  if (bytes > 0 && !TakeBody()) return;
  // The closing of the connection is the normal end of the body. If a length was announced, the
  // count must match it exactly: 90 of 100 bytes is a failure. Only this path sets complete_.
  if (error == asio::error::eof) {
    if (contentLength_ >= 0 && bodyBytes_.load() != static_cast<std::uint64_t>(contentLength_))
      return Fail("the body ended after " + std::to_string(bodyBytes_.load()) + " of " +
                  std::to_string(contentLength_) + " bytes");
    complete_ = true;
    return Finish();
  }
  if (error) return ReadError(error);
  ReadContent();
}

// ---------------------------------------------------------------------------------------------------
// Response handlers

namespace QUARN_GLOBAL {

void StreamResponse::Dispatch() {
  // Without a handler the buffer is left as it is, for the caller or for the output file.
  if (handler) handler->Process(buffer);
}

template <int N>
bool StreamResponseHandler_List<N>::Process(asio::streambuf& buffer) {
  // Grows the list to N entries but does not shrink a longer one.
  if (entries.size() < static_cast<std::size_t>(N)) entries.resize(N);
  for (int i = 0; i < N; ++i) {
    std::istream in(&buffer);
    std::string token;
    // Each token is taken out of the buffer together with the white space before it. When the text
    // runs out, the remaining entries keep their earlier values: "a b" sets the first two of six.
    if (in >> token) entries[static_cast<std::size_t>(i)] = token;
  }
  return true;
}

// The template's body is in this source file, so a length used elsewhere needs its own
// instantiation here.
template class StreamResponseHandler_List<6>;

// Takes the lines out of the buffer up to and including the blank one, which leaves the body. The
// size is 0 without a Content-Length, the last one counts if there are several, and larger numbers
// stop at 0xffffffff.
void ParseContentLength(asio::streambuf& buffer, std::uint32_t& size) {
  size = 0;
  std::istream in(&buffer);
  for (std::string line; std::getline(in, line) && line != "\r";) {
    if (std::string_view(line).substr(0, kContentLength.size()) == kContentLength)
      size = static_cast<std::uint32_t>(
          LeadingNumber(std::string_view(line).substr(kContentLength.size()), 0xffffffffu));
  }
}

bool StreamResponseHandler_Filesize::Process(asio::streambuf& buffer) {
  // An empty buffer leaves the earlier size in place, whereas ParseContentLength would reset it to
  // 0.
  if (buffer.size() == 0) return true;
  ParseContentLength(buffer, size);
  return true;
}

}  // namespace QUARN_GLOBAL

// ---------------------------------------------------------------------------------------------------
// HttpGet

namespace {

// One connection whose every operation waits at most its deadline; errors are thrown.
class SyncLink {
 public:
  explicit SyncLink(const HttpOptions& options) : options_(options) {}

  void Connect(const std::string& host) {
    std::vector<tcp::endpoint> candidates;
    error_code numeric;
    const asio::ip::address address = asio::ip::make_address(host, numeric);
    if (!numeric) {
      candidates.emplace_back(address, options_.port);
    } else {
      tcp::resolver resolver(io_);
      for (const auto& entry : resolver.resolve(host, std::to_string(options_.port), tcp::resolver::address_configured))
        candidates.push_back(entry.endpoint());
    }
    std::vector<tcp::endpoint> allowed;
    std::string refused;
    for (const tcp::endpoint& e : candidates) {
      if (!HttpLoopbackOnly() || IsLoopbackAddress(e.address()))
        allowed.push_back(e);
      else if (refused.empty())
        refused = e.address().to_string();
    }
    if (allowed.empty())
      throw std::runtime_error(refused.empty() ? "no address for " + host : refused + " is outside the loopback range");
    // The connect handler receives an endpoint rather than a byte count, so it is wrapped to fit
    // Wait, with 0 as the count.
    const error_code error = Wait(
        [&](auto done) {
          asio::async_connect(socket_, allowed, [done](const error_code& e, const tcp::endpoint&) { done(e, 0); });
        },
        options_.connectTimeout, "connection");
    if (error) throw boost::system::system_error(error, "connect");
  }

  // Needs an open socket, so it comes after Connect. It sets the TCP option and has no bearing on
  // the request's "Connection: close".
  void KeepAlive() {
    error_code error;
    socket_.set_option(asio::socket_base::keep_alive(true), error);
    if (error) throw boost::system::system_error(error, "set_option");
  }

  void Send(asio::streambuf& request, bool once) {
    std::size_t sent = 0;
    const error_code error = Wait(
        [&](auto done) {
          // A single write may send just a part of the request. Writing from data() does not
          // remove anything, so the bytes sent are consumed by hand below and an unsent rest stays
          // in the buffer.
          if (once)
            socket_.async_write_some(request.data(), done);
          else
            asio::async_write(socket_, request.data(), done);
        },
        options_.idleTimeout, "send", &sent);
    if (error) throw boost::system::system_error(error, "write");
    request.consume(sent);
  }

  // One read of at most `most` bytes; the error comes back, a missed deadline is thrown.
  error_code ReadSome(asio::streambuf& buffer, std::size_t most, std::size_t* got = nullptr) {
    std::size_t n = 0;
    const error_code error = Wait([&](auto done) { socket_.async_read_some(buffer.prepare(most), done); },
                                  options_.idleTimeout, "data", &n);
    // Commits what arrived even when an error came back, so the last bytes before the connection's
    // end are not lost.
    buffer.commit(n);
    if (got) *got = n;
    return error;
  }

  // Reads until `end` finds the part's end within `cap` bytes of the buffer; answers that end.
  template <typename Finder>
  std::size_t ReadUntil(asio::streambuf& buffer, Finder end, std::size_t cap, std::size_t limit) {
    const char* what = "the status line and headers";
    for (;;) {
      const std::size_t at = end(View(buffer));
      // `cap` bounds the position within the buffer, which may include bytes from before; `limit`
      // is used for the message alone.
      if (at != std::string_view::npos && at <= cap) return at;
      if (at != std::string_view::npos || buffer.size() >= cap)
        throw std::runtime_error(std::string(what) + " exceed " + std::to_string(limit) + " bytes");
      const error_code error = ReadSome(buffer, std::min(kReadChunk, cap - buffer.size() + 1));
      // The connection's end counts as an error too, since the part was still incomplete.
      if (error) throw boost::system::system_error(error, "read_until");
    }
  }

  // Reads until the connection ends, keeping the buffer within `cap` bytes beyond `already`.
  void ReadToEnd(asio::streambuf& buffer, std::uint64_t cap, const std::function<void()>& drain = {}) {
    for (;;) {
      // The inner minimum keeps the subtraction from wrapping when the buffer is already over the
      // cap; the extra byte lets a breach show.
      const std::uint64_t room = cap - std::min<std::uint64_t>(cap, buffer.size()) + 1;
      const error_code error = ReadSome(buffer, static_cast<std::size_t>(std::min<std::uint64_t>(kReadChunk, room)));
      // Runs before the error is tested, so the final bytes are drained as well. A drain that
      // empties the buffer must keep its own count, because the size test below then sees 0.
      if (drain) drain();
      if (buffer.size() > cap) throw std::runtime_error("the reply exceeds " + std::to_string(cap) + " bytes");
      if (error == asio::error::eof) return;
      if (error) throw boost::system::system_error(error, "read");
    }
  }

  void Close() {
    error_code ignored;
    socket_.close(ignored);
  }

 private:
  template <typename Start>
  error_code Wait(Start start, std::chrono::milliseconds limit, const char* what, std::size_t* bytes = nullptr) {
    bool done = false;
    bool expired = false;
    error_code result;
    // The handlers refer to this function's local variables, which works because run() returns
    // only after both of them have been called.
    start([&](const error_code& e, std::size_t n) {
      result = e;
      if (bytes) *bytes = n;
      done = true;
      timer_.cancel();
    });
    timer_.expires_after(limit);
    timer_.async_wait([&](const error_code& e) {
      // An error means that the timer was cancelled. `done` covers a timer that had already
      // expired when the operation finished and could no longer be cancelled.
      if (e || done) return;
      expired = true;
      // Closing the socket makes the pending operation end with an error, which lets run() return.
      Close();
    });
    // The previous Wait left the service stopped; without the restart run() would return at once
    // and nothing would happen.
    io_.restart();
    io_.run();
    // An operation that succeeded although the timer fired still counts as a success.
    if (expired && result) throw std::runtime_error(std::string("no ") + what + " within " + Millis(limit));
    return result;
  }

  HttpOptions options_;
  // Declared before the socket and the timer, which are built on it and have to be destroyed
  // before it.
  asio::io_context io_;
  tcp::socket socket_{io_};
  asio::steady_timer timer_{io_};
};

}  // namespace

bool HttpGet(HttpRequest& request, const std::string& host, const std::string& path, const std::string& outputPath,
             const HttpOptions& options) {
  // Whatever is thrown below ends up as one diagnostic line and a false answer; the response
  // buffer may then hold part of a reply.
  try {
    if (!SafeRequestPart(host) || !SafeRequestPart(path))
      throw std::runtime_error("the host or path holds a line break or a zero byte");
    const std::uint32_t o = request.options;
    asio::streambuf& buffer = request.response.buffer;
    const std::uint64_t replyCap = options.headerCap + options.bodyCap;
    SyncLink link(options);
    link.Connect(host);
    if (o & HttpRequest::KeepAlive) link.KeepAlive();
    asio::streambuf text;
    std::ostream(&text) << HttpRequestText(host, path, true);
    link.Send(text, (o & HttpRequest::SendOnce) != 0);

    // The caller's buffer may already hold bytes. They are added to the caps below, so that the
    // limits apply to what this call reads.
    const std::size_t before = buffer.size();
    // Where several options are set, a single read goes before reading the status line, and that
    // before reading to the end.
    if (o & (HttpRequest::ReadOnce | HttpRequest::SkipStatus)) {
      link.ReadSome(buffer, static_cast<std::size_t>(std::min<std::uint64_t>(kReadChunk, replyCap)));
    } else if (o & HttpRequest::ReadStatusLine) {
      link.ReadUntil(buffer, StatusLineEnd, options.headerCap + before, options.headerCap);
    } else if (o & HttpRequest::ReadToEnd) {
      link.ReadToEnd(buffer, replyCap + before);
    }

    if (!(o & HttpRequest::SkipStatus)) {
      std::size_t end = StatusLineEnd(View(buffer));
      // A single read may have brought only part of the line, and then all there is gets parsed;
      // the rest is fetched further down once version and status have passed.
      const StatusLine line = ParseStatusLine(View(buffer).substr(0, end == std::string_view::npos ? end : end - 2));
      if (!line.valid) {
        Diagnostic("Invalid response\n");
        link.Close();
        return false;
      }
      if (line.status != 200) {
        link.Close();
        return false;
      }
      // A single read may have stopped inside the status line.
      if (end == std::string_view::npos) end = link.ReadUntil(buffer, StatusLineEnd, options.headerCap, options.headerCap);
      buffer.consume(end);
      // The status line's share is taken off the header cap: a cap of 100 after 40 bytes leaves
      // 60. The minimum holds the result at 0 where it would otherwise wrap.
      const std::size_t headerEnd =
          link.ReadUntil(buffer, HeadersEnd, options.headerCap - std::min(options.headerCap, end), options.headerCap);
      const std::int64_t length = PrintHeaders(View(buffer).substr(0, headerEnd));
      buffer.consume(headerEnd);
      if (length >= 0 && static_cast<std::uint64_t>(length) > options.bodyCap)
        throw std::runtime_error("the reply announces " + std::to_string(length) + " bytes, more than " +
                                 std::to_string(options.bodyCap));
      // The handler gets the whole body, not whatever arrived with the headers.
      if ((o & HttpRequest::ReadStatusLine) && outputPath.empty()) {
        link.ReadToEnd(buffer, options.bodyCap);
        // A body cut short is an error when a length was announced, and the handler is then not
        // called.
        if (length >= 0 && buffer.size() != static_cast<std::uint64_t>(length))
          throw std::runtime_error("the body ended after " + std::to_string(buffer.size()) + " of " +
                                   std::to_string(length) + " bytes");
      }
    }

    // The handler comes before the file, so what it takes out of the buffer is not written. If it
    // leaves nothing, the file is not opened and an existing one stays as it was.
    request.response.Dispatch();

    if (buffer.size() > 0 && !outputPath.empty()) {
      std::ofstream file(outputPath, std::ios::out | std::ios::binary | std::ios::trunc);
      if (!file) throw std::runtime_error("cannot write " + outputPath);
      std::uint64_t written = 0;
      const auto drain = [&] {
        // The buffer is emptied on each call, so the total is kept here to hold the whole body to
        // bodyCap.
        written += buffer.size();
        if (written > options.bodyCap) throw std::runtime_error("the body exceeds " + std::to_string(options.bodyCap) + " bytes");
        const std::string_view data = View(buffer);
        file.write(data.data(), static_cast<std::streamsize>(data.size()));
        buffer.consume(data.size());
      };
      // Writes the bytes that are already in the buffer; the call after it fetches the rest and
      // drains after each read.
      drain();
      link.ReadToEnd(buffer, options.bodyCap, drain);
      if (!file) throw std::runtime_error("cannot write " + outputPath);
    }
    link.Close();
    return true;
  } catch (const std::exception& e) {
    Diagnostic(std::string("Exception: ") + e.what() + "\n");
    return false;
  }
}
