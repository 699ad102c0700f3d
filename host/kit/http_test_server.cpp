// As in updater/http_client.h: every file that includes Asio defines it alike.
#define BOOST_ASIO_DISABLE_THREAD_KEYWORD_EXTENSION 1
#include "hostkit/http_test_server.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include <map>
#include <mutex>
#include <sstream>
#include <string_view>
#include <thread>

namespace hostkit {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// Reading stops at 65536 bytes even when the blank line that ends the headers has not come.
constexpr std::size_t kRequestCap = 64 * 1024;
// After this wait a connection is answered with whatever part of the request has arrived.
constexpr std::chrono::seconds kRequestWait{5};

std::string Headers200(std::size_t length) {
  return "HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " + std::to_string(length) +
         "\r\n\r\n";
}

}  // namespace

HttpReply HttpOk(const std::string& body) { return {{Headers200(body.size()) + body}}; }

HttpReply HttpNotFound() {
  const std::string page = "<html><body>Not Found</body></html>";
  return {{"HTTP/1.1 404 Not Found\r\nContent-Type: text/html\r\nContent-Length: " + std::to_string(page.size()) +
           "\r\n\r\n" + page}};
}

// The status line does not begin with "HTTP/", while the length of 8 does match the body: seven
// characters and a newline.
HttpReply HttpBadStatusLine() { return {{"ICY 200 OK\r\nContent-Length: 8\r\n\r\n1.00.01\n"}}; }

// Without a length, closing the connection is the only sign that the body has ended.
HttpReply HttpNoContentLength(const std::string& body) {
  return {{"HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\n" + body}};
}

// Cuts the reply at two awkward places. The first piece ends within a header name, after
// "Content-L"; the second ends after three of the four bytes of the blank line, so the last piece
// begins with "\n" and then the body. The pause sends the pieces apart.
HttpReply HttpSplitHeaders(const std::string& body) {
  const std::string whole = Headers200(body.size()) + body;
  const std::size_t blank = whole.find("\r\n\r\n");
  const std::size_t inHeader = whole.find("Content-Length") + 9;
  return {{whole.substr(0, inHeader), whole.substr(inHeader, blank + 3 - inHeader), whole.substr(blank + 3)},
          std::chrono::milliseconds(20)};
}

// With an empty prefix there are no pieces, so the connection stays open without a single byte
// sent.
HttpReply HttpStall(const std::string& prefix) {
  HttpReply reply;
  if (!prefix.empty()) reply.pieces.push_back(prefix);
  reply.stall = true;
  return reply;
}

HttpReply HttpOversizedHeaders(std::size_t bytes) {
  return {{"HTTP/1.0 200 OK\r\nX-Padding: " + std::string(bytes, 'p') + "\r\nContent-Length: 2\r\n\r\nok"}};
}

// An `announced` length above the body's size makes the connection close before the promised bytes
// have come.
HttpReply HttpClosedMidBody(const std::string& body, std::size_t announced) {
  return {{Headers200(announced) + body}};
}

HttpReply HttpRaw(const std::string& bytes) { return {{bytes}}; }

// Shared by the test's thread and the server thread. The mutex guards replies, requests and
// connections; the port is set before the thread starts and not changed after that.
struct HttpTestServer::State {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::thread thread;
  std::uint16_t port = 0;
  mutable std::mutex mutex;
  std::map<std::string, HttpReply> replies;
  std::vector<std::string> requests;
  std::size_t connections = 0;

  // Returns a copy made under the lock, so a later Serve for the same path does not disturb a
  // reply being sent.
  HttpReply ReplyFor(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex);
    const auto it = replies.find(path);
    return it == replies.end() ? HttpNotFound() : it->second;
  }
  void Record(const std::string& request) {
    std::lock_guard<std::mutex> lock(mutex);
    requests.push_back(request);
  }
};

namespace {

// Serves one connection: read a request, record it, send the reply's pieces, then close or stall.
// Each pending handler holds a shared pointer to the session, which therefore lives until its last
// handler is gone. Handlers run on the server's single thread, so the session's own fields need no
// lock.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(HttpTestServer::State& state, tcp::socket socket)
      : state_(state), socket_(std::move(socket)), timer_(socket_.get_executor()) {}

  void Start() {
    // The timer and the read race each other, and whichever finishes first gives the answer.
    timer_.expires_after(kRequestWait);
    timer_.async_wait([self = shared_from_this()](const error_code& e) {
      if (!e) self->Answer();
    });
    ReadRequest();
  }

 private:
  void ReadRequest() {
    socket_.async_read_some(asio::buffer(chunk_), [self = shared_from_this()](const error_code& e, std::size_t n) {
      // The timer may have answered while this read was pending; its bytes are then dropped.
      if (self->answered_) return;
      self->request_.append(self->chunk_, n);
      // Reads on until the blank line, the cap or an error. The search covers the whole request so
      // far, so a blank line split over two reads is found.
      if (!e && self->request_.find("\r\n\r\n") == std::string::npos && self->request_.size() < kRequestCap)
        return self->ReadRequest();
      self->timer_.cancel();
      self->Answer();
    });
  }

  void Answer() {
    // Cancelling the timer cannot stop a handler that is already queued, so a second call has to
    // be caught here.
    if (answered_) return;
    answered_ = true;
    // The path is the second word of the first line: "GET /a.txt HTTP/1.0" gives "/a.txt". A
    // request too short for that leaves it empty, which gets the 404 reply unless an empty path
    // was served.
    std::istringstream line(request_.substr(0, request_.find("\r\n")));
    std::string method, path;
    line >> method >> path;
    // Recorded before the first byte goes out, so a client that has its reply will find its
    // request in Requests().
    state_.Record(request_);
    // Kept in the session because async_write refers to the pieces' memory without copying it.
    reply_ = state_.ReplyFor(path);
    WritePiece(0);
  }

  void WritePiece(std::size_t i) {
    if (i == reply_.pieces.size()) return reply_.stall ? Stall() : Close();
    const auto write = [self = shared_from_this(), i] {
      asio::async_write(self->socket_, asio::buffer(self->reply_.pieces[i]),
                        [self, i](const error_code& e, std::size_t) {
                          if (e) return self->Close();
                          self->WritePiece(i + 1);
                        });
    };
    // The first piece goes out at once; the pause applies between pieces.
    if (i == 0 || reply_.pause.count() == 0) return write();
    timer_.expires_after(reply_.pause);
    timer_.async_wait([write](const error_code& e) {
      if (!e) write();
    });
  }

  // Reads and drops whatever comes until the client closes its side.
  void Stall() {
    socket_.async_read_some(asio::buffer(chunk_), [self = shared_from_this()](const error_code& e, std::size_t) {
      if (e) return self->Close();
      self->Stall();
    });
  }

  void Close() {
    // Errors are dropped because the client may already have closed its side.
    error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
  }

  HttpTestServer::State& state_;
  tcp::socket socket_;
  asio::steady_timer timer_;
  char chunk_[4096];
  std::string request_;
  HttpReply reply_;
  bool answered_ = false;
};

// Counts the connection, starts its session and then waits for the next one. An error ends the
// chain, and no more connections are accepted.
void Accept(HttpTestServer::State& state) {
  state.acceptor.async_accept([&state](const error_code& e, tcp::socket socket) {
    if (e) return;
    {
      std::lock_guard<std::mutex> lock(state.mutex);
      ++state.connections;
    }
    std::make_shared<Session>(state, std::move(socket))->Start();
    Accept(state);
  });
}

}  // namespace

HttpTestServer::HttpTestServer() : state_(std::make_shared<State>()) {
  // Port 0 lets the system choose a free port, which is read back after binding; servers running
  // side by side do not collide.
  const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), 0);
  state_->acceptor.open(endpoint.protocol());
  state_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  state_->acceptor.bind(endpoint);
  state_->acceptor.listen();
  state_->port = state_->acceptor.local_endpoint().port();
  // The first accept is queued before the thread starts, because run() returns at once when it has
  // no work.
  Accept(*state_);
  state_->thread = std::thread([state = state_.get()] { state->io.run(); });
}

HttpTestServer::~HttpTestServer() {
  // Stopping makes run() return even with connections stalled or waiting; the join then ensures
  // that the thread no longer uses the state.
  state_->io.stop();
  state_->thread.join();
}

std::uint16_t HttpTestServer::Port() const { return state_->port; }

// Replaces an earlier reply for the path and may be called while the server runs. The reply is
// looked up when a request is answered, not when the connection opens.
void HttpTestServer::Serve(const std::string& path, HttpReply reply) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->replies[path] = std::move(reply);
}

std::vector<std::string> HttpTestServer::Requests() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->requests;
}

std::size_t HttpTestServer::Connections() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->connections;
}

void HttpTestServer::ClearRequests() {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->connections = 0;
  state_->requests.clear();
}

std::vector<std::string> HttpTestServer::RequestedPaths() const {
  std::vector<std::string> paths;
  // Requests() hands out a copy, so the lock is not held during this loop.
  for (const std::string& r : Requests()) {
    // Takes the text between the first two spaces: in "GET /a HTTP/1.0" start is 4 and the next
    // space is at 6, giving "/a". Without a space, npos + 1 wraps to 0, which marks a request with
    // no path.
    const std::size_t start = r.find(' ') + 1;
    paths.push_back(start == 0 ? std::string() : r.substr(start, r.find(' ', start) - start));
  }
  return paths;
}

}  // namespace hostkit
