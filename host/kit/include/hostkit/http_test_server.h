// An HTTP server for tests: listens on 127.0.0.1 at an ephemeral port, on a thread of its own,
// replays a scripted reply per request path and records every request's bytes.
//
//   hostkit::HttpTestServer server;
//   server.Serve("/quarn/updateserver/25/version.txt", hostkit::HttpOk("1.00.01\r\n..."));
//   ... a client connects to 127.0.0.1:server.Port() ...
//   EXPECT_EQ(server.Requests().size(), 1u);
//
// A request is read up to its blank line (at most 64 KiB; a client that stops sending or closes
// early still gets its reply). A path with no reply of its own gets HttpNotFound().
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace hostkit {

struct HttpReply {
  std::vector<std::string> pieces;           // written in order, each as one write
  std::chrono::milliseconds pause{0};        // before every piece but the first
  bool stall = false;                        // afterwards hold the connection open until the client closes it
};

// "HTTP/1.0 200 OK" with Content-Length and the body.
HttpReply HttpOk(const std::string& body);
// "HTTP/1.1 404 Not Found" with a short page.
HttpReply HttpNotFound();
// A first line whose first token does not begin with "HTTP/".
HttpReply HttpBadStatusLine();
// 200 without Content-Length; the body ends with the connection.
HttpReply HttpNoContentLength(const std::string& body);
// 200 with Content-Length, written in pieces split inside a header line and inside the blank line.
HttpReply HttpSplitHeaders(const std::string& body);
// `prefix` (may be empty), then nothing more while the connection stays open.
HttpReply HttpStall(const std::string& prefix);
// 200 whose headers hold `bytes` bytes, then a short body.
HttpReply HttpOversizedHeaders(std::size_t bytes);
// 200 announcing `announced` bytes; the connection closes after `body`.
HttpReply HttpClosedMidBody(const std::string& body, std::size_t announced);
// Exactly these bytes, then the connection closes.
HttpReply HttpRaw(const std::string& bytes);

class HttpTestServer {
 public:
  HttpTestServer();
  ~HttpTestServer();
  HttpTestServer(const HttpTestServer&) = delete;
  HttpTestServer& operator=(const HttpTestServer&) = delete;

  std::uint16_t Port() const;
  // The reply to every later request for `path` (the request line's second token).
  void Serve(const std::string& path, HttpReply reply);
  // Each connection's request bytes, in the order the requests were complete.
  std::vector<std::string> Requests() const;
  // The path of each request: its request line's second token, in the same order.
  std::vector<std::string> RequestedPaths() const;
  // Connections accepted so far, with or without a request.
  std::size_t Connections() const;
  // Forgets the requests and the connection count.
  void ClearRequests();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace hostkit
