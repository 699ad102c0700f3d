// @brief The updater's two HTTP/1.0 clients on Boost.Asio, one GET per connection:
//
//   HttpClient: asynchronous, on the caller's io_context; the body goes to a file or stays in
//   Response(). Serves the background check and the archive downloads:
//     boost::asio::io_context io;
//     HttpClient client(io, host, "/quarn/updateserver/25/version.txt", "", options);
//     client.Run([&] { return !thread->TestBreak(); });     // run_for slices until it ends
//     if (client.Succeeded()) ... client.Response() ...
//
//   HttpGet: synchronous; reads as the request's option bits ask and hands the response buffer to
//   the handler attached to request.response. Serves the foreground check and the size queries.
//
// Every read is bounded: status line and headers by HttpOptions::headerCap, the body by bodyCap,
// each wait by a deadline (connect, then idle between bytes). A breach, like a transport error, is
// a failure. With the loopback-only switch on, an endpoint outside 127.0.0.0/8 and ::1 is refused
// before any connection is tried. Diagnostics go to standard output (or the sink a test sets),
// never to the host console.
#pragma once

// Asio's per-thread state in a key of the system's, not thread-local storage, which a loaded
// library makes on a thread's first touch and aborts the process when memory is short. Every
// file of the process that includes Asio defines it alike.
#define BOOST_ASIO_DISABLE_THREAD_KEYWORD_EXTENSION 1
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

constexpr std::size_t kHttpHeaderCap = 16 * 1024;   // status line and headers together
constexpr std::uint64_t kHttpListCap = 64 * 1024;   // "version.txt" and the manifest files
constexpr std::chrono::milliseconds kHttpPollSlice{50};

// The environment variable that switches loopback-only on for a process (any value but "" or "0").
constexpr const char* kHttpLoopbackOnlyVariable = "PTL_UPDATER_LOOPBACK_ONLY";

struct HttpOptions {
  std::uint16_t port = 80;
  std::chrono::milliseconds connectTimeout{5000};  // resolution and connection together
  std::chrono::milliseconds idleTimeout{10000};    // longest wait for a send or for the next bytes
  std::size_t headerCap = kHttpHeaderCap;
  std::uint64_t bodyCap = kHttpListCap;
};

// The loopback-only switch: read from kHttpLoopbackOnlyVariable on first use unless set before.
bool HttpLoopbackOnly();
void SetHttpLoopbackOnly(bool on);
// True for 127.0.0.0/8 and ::1 (also written as ::ffff:127.x.y.z).
bool IsLoopbackAddress(const boost::asio::ip::address& address);

// Where the clients' diagnostic lines go (each string is one write, newline included); an empty
// function restores standard output.
void SetHttpDiagnosticSink(std::function<void(const std::string&)> sink);

// The request text both clients send; `hostLineSpace` puts a space before the "Host:" line's CR LF.
std::string HttpRequestText(const std::string& host, const std::string& path, bool hostLineSpace);

class HttpClient {
 public:
  // Opens the output file (created or truncated) when outputPath is not empty and starts the
  // resolution; nothing runs until the caller drives `io`.
  HttpClient(boost::asio::io_context& io, const std::string& host, const std::string& path,
             const std::string& outputPath, const HttpOptions& options = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Rebuilds the request text only.
  void SetRequest(const std::string& host, const std::string& path);

  // Drives the io_context in run_for slices of `slice` until the exchange has ended. Between slices
  // `between` runs (progress, break test); when it answers false the exchange is cancelled and
  // counts as failed.
  void Run(const std::function<bool()>& between = {}, std::chrono::milliseconds slice = kHttpPollSlice);
  // Ends the exchange as failed (call on the io_context's thread, or when it is not running).
  void Cancel();

  // A transport error, a deadline or cap breach, a body shorter than its Content-Length, a refused
  // endpoint, an output file that could not be opened, or a cancel. A rejected status line or a
  // status other than 200 is not a failure (see Succeeded).
  bool Failed() const { return failed_; }
  // The reply's status, 0 until a valid status line has arrived.
  unsigned Status() const { return status_; }
  // Status 200 and the body read to its end within its cap, nothing failed.
  bool Succeeded() const { return complete_ && !failed_; }
  // Body bytes received so far (written to the file, or held in Response()).
  std::uint64_t BodyBytes() const { return bodyBytes_.load(std::memory_order_relaxed); }
  // Without an output file: the body (or, after a rejected status line, what followed that line).
  boost::asio::streambuf& Response() { return response_; }

 private:
  using tcp = boost::asio::ip::tcp;
  void HandleResolve(const boost::system::error_code& error, const tcp::resolver::results_type& endpoints);
  void HandleConnect(const boost::system::error_code& error);
  void HandleWriteRequest(const boost::system::error_code& error);
  void HandleReadStatusLine(const boost::system::error_code& error);
  void HandleReadHeaders(const boost::system::error_code& error);
  void HandleReadContent(const boost::system::error_code& error, std::size_t bytes);
  void ReadUntil(const char* part, void (HttpClient::*next)(const boost::system::error_code&));
  void ReadContent();
  bool TakeBody();
  void ReadError(const boost::system::error_code& error);
  void Fail(const std::string& why);
  void Finish();
  void ArmDeadline(std::chrono::milliseconds limit);
  void CheckDeadline();

  boost::asio::io_context& io_;
  tcp::resolver resolver_;
  tcp::socket socket_;
  boost::asio::steady_timer deadline_;
  boost::asio::streambuf request_;
  boost::asio::streambuf response_;
  std::ofstream output_;
  bool bodyToFile_ = false;
  bool failed_ = false;
  bool requestSafe_ = true;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);  // handlers outliving the client do nothing
  HttpOptions options_;
  std::string host_;
  std::string outputPath_;
  unsigned status_ = 0;
  bool complete_ = false;
  bool finished_ = false;
  bool timedOut_ = false;
  std::size_t headerBytes_ = 0;   // bytes of the reply before the body
  std::int64_t contentLength_ = -1;
  std::atomic<std::uint64_t> bodyBytes_{0};
};

namespace QUARN_GLOBAL {

class StreamResponseHandler {
 public:
  virtual ~StreamResponseHandler() = default;
  // Consumes from the buffer what it needs; the result is the handler's own verdict.
  virtual bool Process(boost::asio::streambuf& buffer) = 0;
};

class StreamResponse {
 public:
  virtual ~StreamResponse() = default;
  // Hands the buffer to the attached handler (none: nothing); the result is not used.
  virtual void Dispatch();

  boost::asio::streambuf buffer;
  StreamResponseHandler* handler = nullptr;  // not owned
};

// One whitespace-separated token per entry, in order; an entry with no token left keeps its text.
template <int N>
class StreamResponseHandler_List : public StreamResponseHandler {
 public:
  StreamResponseHandler_List() : entries(N) {}
  bool Process(boost::asio::streambuf& buffer) override;
  std::vector<std::string> entries;
};

// The number of the last "Content-Length: " line before the first blank line, 0 without one.
class StreamResponseHandler_Filesize : public StreamResponseHandler {
 public:
  bool Process(boost::asio::streambuf& buffer) override;
  std::uint32_t size = 0;
};

// The body of StreamResponseHandler_Filesize::Process on a non-empty buffer.
void ParseContentLength(boost::asio::streambuf& buffer, std::uint32_t& size);

extern template class StreamResponseHandler_List<6>;

}  // namespace QUARN_GLOBAL

struct HttpRequest {
  enum Option : std::uint32_t {
    KeepAlive = 1u << 0,       // keep-alive socket option after connecting
    ReadStatusLine = 1u << 1,  // read the status line, check it, read the headers and the body
    ReadOnce = 1u << 2,        // one read of at least one byte instead
    ReadToEnd = 1u << 3,       // without bits 1, 2 and 5: read until the connection ends
    SendOnce = 1u << 4,        // one send call for the request instead of writing it whole
    SkipStatus = 1u << 5,      // read as ReadOnce, no status-line or header processing
  };
  std::uint32_t options = 0;
  QUARN_GLOBAL::StreamResponse response;
};

// One synchronous exchange; TRUE when it ran to its end. FALSE on an invalid status line or a status
// other than 200 (both unless SkipStatus), and on every error, deadline or cap breach, each
// reported as one "Exception: " line. With ReadStatusLine and no output path the whole body (to the
// end of the connection, at most bodyCap) is read before the handler runs; with an output path the
// handler sees what arrived with the headers and the rest goes to the file.
bool HttpGet(HttpRequest& request, const std::string& host, const std::string& path, const std::string& outputPath,
             const HttpOptions& options = {});
