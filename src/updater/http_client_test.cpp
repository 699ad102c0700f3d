/*
 * Runs both HTTP clients against a scripted local server and checks what they report for whole,
 * rejected, cut-off, stalled and oversized replies. The fixture holds the server, the captured
 * diagnostics and a scratch folder; a typical test scripts a reply, aims a client at the server's
 * port, drives it and compares the outcome. The asynchronous client is judged by its accessors
 * after Run, the synchronous one by HttpGet's result and what the attached handler holds. The
 * diagnostic sink and loopback switch are set through free functions, so the fixture sets both
 * before each test body.
 */
#include "updater/http_client.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "hostkit/http_test_server.h"
#include "hostkit/mutation.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using QUARN_GLOBAL::StreamResponseHandler;
using QUARN_GLOBAL::StreamResponseHandler_Filesize;
using QUARN_GLOBAL::StreamResponseHandler_List;

// Six tokens of 7 characters, each with CR LF: 6 * 9 = 54 bytes. That 54 is also written by hand
// in the "200" row and in the mutation corpus, so a change of length here must be carried to both.
// The first and last tokens differ from the middle ones, which lets a wrong order show.
const std::string kVersions = "1.00.01\r\n1.00.00\r\n1.00.00\r\n1.00.00\r\n1.00.00\r\n1.00.02\r\n";

// Copies without consuming, so the buffer can still be read afterwards. The explicit length keeps
// zero bytes; it relies on the streambuf exposing its readable bytes as one contiguous block.
std::string Text(boost::asio::streambuf& buffer) {
  return {static_cast<const char*>(buffer.data().data()), buffer.size()};
}

// Binary mode keeps CR LF and zero bytes as written. A file that cannot be opened gives an empty
// string, the same as an empty file.
std::string ReadFile(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Keeps what it was handed, untouched.
struct Recorder : StreamResponseHandler {
  bool Process(boost::asio::streambuf& buffer) override {
    seen = Text(buffer);
    return true;
  }
  std::string seen;
};

// Google Test builds a new fixture for each test, so the server and the diagnostics start fresh,
// while the scratch folder has the same path throughout the process and is cleared by TearDown.
class HttpExchange : public ::testing::Test {
 public:
  hostkit::HttpTestServer server;
  std::string diagnostics;
  // The process id keeps test processes running at the same time out of each other's folder.
  fs::path dir = fs::path(::testing::TempDir()) / ("http_" + std::to_string(::getpid()));

  void SetUp() override {
    // Set explicitly, so the environment variable does not decide; TearDown leaves it on.
    SetHttpLoopbackOnly(true);
    SetHttpDiagnosticSink([this](const std::string& s) { diagnostics += s; });
    fs::create_directories(dir);
  }
  void TearDown() override {
    // The sink set in SetUp captures this fixture, so it must be gone before the fixture is
    // destroyed.
    SetHttpDiagnosticSink({});
    fs::remove_all(dir);
  }
  // The connect timeout and header cap keep their defaults; the port is the one this fixture's
  // server reports.
  HttpOptions Options(std::chrono::milliseconds idle = 5000ms, std::uint64_t bodyCap = kHttpListCap) const {
    HttpOptions o;
    o.port = server.Port();
    o.idleTimeout = idle;
    o.bodyCap = bodyCap;
    return o;
  }
};

// The asynchronous client over each scripted reply.
TEST_F(HttpExchange, AsyncClientAcceptsOnlyWholeBoundedReplies) {
  // 70 * 1024 = 71680 bytes, above the default body cap of 65536.
  const std::string big(70 * 1024, 'x');
  struct Case {
    const char* name;
    hostkit::HttpReply reply;
    std::chrono::milliseconds idle;
    bool failed;
    unsigned status;
    bool succeeded;
    std::string diagnostic;  // a line the diagnostics hold
    std::string body;        // the buffer afterwards, checked when succeeded
  };
  // Failed and succeeded are separate columns because a 404 or a bad status line is neither: the
  // exchange ended in order but gave no usable body. Rows that wait out the idle deadline use 150
  // ms; the others get 5000 ms, so that a slow machine does not turn them into timeouts.
  const Case cases[] = {
      {"200", hostkit::HttpOk(kVersions), 5000ms, false, 200, true, "Content-Length: 54\r\n", kVersions},
      {"404", hostkit::HttpNotFound(), 5000ms, false, 404, false, "Response returned with status code 404\n", ""},
      {"bad status line", hostkit::HttpBadStatusLine(), 5000ms, false, 0, false, "Invalid response\n", ""},
      {"no Content-Length", hostkit::HttpNoContentLength("1.00.01"), 5000ms, false, 200, true, "", "1.00.01"},
      {"split headers", hostkit::HttpSplitHeaders(kVersions), 5000ms, false, 200, true, "", kVersions},
      {"closed mid-body", hostkit::HttpClosedMidBody("1.00", 7), 5000ms, true, 200, false,
       "Error: the body ended after 4 of 7 bytes\n", ""},
      {"stall before the status line", hostkit::HttpStall(""), 150ms, true, 0, false, "Error: no data within 150 ms\n",
       ""},
      {"stall in the body", hostkit::HttpStall("HTTP/1.0 200 OK\r\nContent-Length: 9\r\n\r\n1.0"), 150ms, true, 200,
       false, "Error: no data within 150 ms\n", ""},
      {"oversized headers", hostkit::HttpOversizedHeaders(kHttpHeaderCap), 5000ms, true, 200, false,
       "Error: the status line and headers exceed 16384 bytes\n", ""},
      {"oversized announced body", hostkit::HttpOk(big), 5000ms, true, 200, false,
       "Error: the reply announces 71680 bytes, more than 65536\n", ""},
      {"oversized unannounced body", hostkit::HttpNoContentLength(big), 5000ms, true, 200, false,
       "Error: the body exceeds 65536 bytes\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    diagnostics.clear();
    server.Serve("/v", c.reply);
    // The client keeps a reference to io, so io is declared first and destroyed last.
    boost::asio::io_context io;
    HttpClient client(io, "127.0.0.1", "/v", "", Options(c.idle));
    client.Run();
    EXPECT_EQ(client.Failed(), c.failed);
    EXPECT_EQ(client.Status(), c.status);
    EXPECT_EQ(client.Succeeded(), c.succeeded);
    // An empty diagnostic is found at position 0 in whatever was logged, so rows with "" check
    // nothing here.
    EXPECT_NE(diagnostics.find(c.diagnostic), std::string::npos) << diagnostics;
    if (c.succeeded) {
      EXPECT_EQ(Text(client.Response()), c.body);
      EXPECT_EQ(client.BodyBytes(), c.body.size());
    }
  }
}

// The synchronous client over each scripted reply, with the handler the update protocol attaches.
TEST_F(HttpExchange, SyncClientHandsTheHandlerWhatItsOptionsRead) {
  constexpr std::uint32_t kSize = HttpRequest::ReadOnce | HttpRequest::SendOnce | HttpRequest::SkipStatus;
  // The second Content-Length lies after the blank line, in the body. The size handler must stop
  // at that line and report 1234, not 99.
  const std::string rawReply = "HTTP/1.0 200 OK\r\nContent-Length: 1234\r\n\r\nContent-Length: 99\r\n";
  struct Case {
    const char* name;
    hostkit::HttpReply reply;
    std::uint32_t options;
    std::chrono::milliseconds idle;
    bool result;
    std::string diagnostic;              // the whole diagnostics, or (ending in "*") a part of them
    std::vector<std::string> versions;   // List<6> entries afterwards (empty: not checked)
    long size;                           // Filesize afterwards (-1: not checked)
    std::string raw;                     // what a recording handler saw (empty: not checked)
  };
  // Six empty strings, the state of a new List<6>. Expecting them after a failed exchange shows
  // that no token reached the handler.
  const std::vector<std::string> none(6);
  // Without a trailing "*" the diagnostics must match exactly, so "" demands silence, as for the
  // 404, which the asynchronous client does report. The "*" rows allow other lines, such as echoed
  // headers, around the expected part.
  const Case cases[] = {
      {"404 is silent", hostkit::HttpNotFound(), HttpRequest::ReadStatusLine, 5000ms, false, "", none, -1, ""},
      {"bad status line", hostkit::HttpBadStatusLine(), HttpRequest::ReadStatusLine, 5000ms, false,
       "Invalid response\n", none, -1, ""},
      {"three tokens fill three", hostkit::HttpOk("1.00.01\r\n1.00.02\r\n1.00.03\r\n"), HttpRequest::ReadStatusLine,
       5000ms, true, "Content-Type*", {"1.00.01", "1.00.02", "1.00.03", "", "", ""}, -1, ""},
      {"split headers", hostkit::HttpSplitHeaders(kVersions), HttpRequest::ReadStatusLine | HttpRequest::KeepAlive,
       5000ms, true, "Content-Type*", {"1.00.01", "1.00.00", "1.00.00", "1.00.00", "1.00.00", "1.00.02"}, -1, ""},
      {"skip status: raw reply", hostkit::HttpStall(rawReply), kSize, 5000ms, true, "", {}, -1, rawReply},
      {"size from the headers only", hostkit::HttpStall(rawReply), kSize, 5000ms, true, "", {}, 1234, ""},
      {"no Content-Length in the first read", hostkit::HttpStall("HTTP/1.0 200 OK\r\nServer: t\r\n"), kSize, 5000ms,
       true, "", {}, 0, ""},
      {"stall before the status line", hostkit::HttpStall(""), HttpRequest::ReadStatusLine, 150ms, false,
       "Exception: no data within 150 ms\n", none, -1, ""},
      {"stall in a size query", hostkit::HttpStall(""), kSize, 150ms, false, "Exception: no data within 150 ms\n", {},
       0, ""},
      {"stall in the body", hostkit::HttpStall("HTTP/1.0 200 OK\r\nContent-Length: 9\r\n\r\n1.0"),
       HttpRequest::ReadStatusLine, 150ms, false, "Exception: *", none, -1, ""},
      {"oversized headers", hostkit::HttpOversizedHeaders(kHttpHeaderCap), HttpRequest::ReadStatusLine, 5000ms, false,
       "Exception: the status line and headers exceed 16384 bytes\n", none, -1, ""},
      {"oversized body", hostkit::HttpNoContentLength(std::string(70 * 1024, 'x')), HttpRequest::ReadStatusLine,
       5000ms, false, "Exception: *", none, -1, ""},
      {"closed mid-body", hostkit::HttpClosedMidBody("1.00", 7), HttpRequest::ReadStatusLine, 5000ms, false, "Exception: *", none,
       -1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    diagnostics.clear();
    server.Serve("/v", c.reply);
    HttpRequest request;
    request.options = c.options;
    StreamResponseHandler_List<6> list;
    StreamResponseHandler_Filesize size;
    Recorder recorder;
    // A size of 0 or more picks the size handler, otherwise a non-empty raw picks the recorder,
    // otherwise the list. The casts give the three branches one common type. The request does not
    // own the handler, which here lives until the end of the iteration.
    request.response.handler = c.size >= 0 ? static_cast<StreamResponseHandler*>(&size)
                               : !c.raw.empty() ? static_cast<StreamResponseHandler*>(&recorder)
                                                : static_cast<StreamResponseHandler*>(&list);
    EXPECT_EQ(HttpGet(request, "127.0.0.1", "/v", "", Options(c.idle)), c.result);
    // The empty check must come first, since back() on an empty string is undefined.
    if (!c.diagnostic.empty() && c.diagnostic.back() == '*') {
      EXPECT_NE(diagnostics.find(c.diagnostic.substr(0, c.diagnostic.size() - 1)), std::string::npos) << diagnostics;
    } else {
      EXPECT_EQ(diagnostics, c.diagnostic);
    }
    if (!c.versions.empty()) {
      EXPECT_EQ(list.entries, c.versions);
    }
    if (c.size >= 0) {
      EXPECT_EQ(size.size, static_cast<std::uint32_t>(c.size));
    }
    if (!c.raw.empty()) {
      EXPECT_EQ(recorder.seen, c.raw);
    }
  }
}

TEST_F(HttpExchange, RequestsAreExactlyTheFourLines) {
  server.Serve("/quarn/updateserver/25/version.txt", hostkit::HttpOk(kVersions));
  boost::asio::io_context io;
  HttpClient client(io, "127.0.0.1", "/quarn/updateserver/25/version.txt", "", Options());
  client.Run();
  HttpRequest request;
  request.options = HttpRequest::ReadStatusLine;
  EXPECT_TRUE(HttpGet(request, "127.0.0.1", "/quarn/updateserver/25/version.txt", "", Options()));
  // In the order sent: the asynchronous client first, then HttpGet, whose Host line has a space
  // before its CR LF.
  const std::vector<std::string> expected = {
      "GET /quarn/updateserver/25/version.txt HTTP/1.0\r\nHost: 127.0.0.1\r\nAccept: */*\r\nConnection: close\r\n\r\n",
      "GET /quarn/updateserver/25/version.txt HTTP/1.0\r\nHost: 127.0.0.1 \r\nAccept: */*\r\nConnection: close\r\n\r\n"};
  EXPECT_EQ(server.Requests(), expected);
}

TEST_F(HttpExchange, DownloadsIntoTheOutputFileOrFailsBeforeConnecting) {
  // The length is given because the data holds zero bytes: 4 + 2 + 7 = 13. Without it the string
  // would end after the first four.
  const std::string archive = std::string("PK\x03\x04\0\0archive", 13);
  server.Serve("/a.zip", hostkit::HttpSplitHeaders(archive));
  {
    // The block destroys the client, and with it the output stream, before the file is read back.
    boost::asio::io_context io;
    // The body cap equals the archive's 13 bytes, so a body exactly at the cap must pass.
    HttpClient client(io, "127.0.0.1", "/a.zip", (dir / "a.zip").string(), Options(5000ms, archive.size()));
    int slices = 0;
    client.Run([&] { return ++slices > 0; }, 1ms);
    EXPECT_TRUE(client.Succeeded());
    EXPECT_EQ(client.BodyBytes(), archive.size());
  }
  EXPECT_EQ(ReadFile(dir / "a.zip"), archive);

  // A missing folder fails in the first handler; nothing is connected.
  server.ClearRequests();
  diagnostics.clear();
  boost::asio::io_context io;
  HttpClient client(io, "127.0.0.1", "/a.zip", (dir / "missing" / "a.zip").string(), Options());
  EXPECT_EQ(io.run_one(), 1u);
  EXPECT_TRUE(client.Failed());
  EXPECT_EQ(diagnostics, "Error: cannot write " + (dir / "missing" / "a.zip").string() + "\n");
  // Run on a client that has already failed must return and still leave the server without a
  // connection.
  client.Run();
  EXPECT_EQ(server.Connections(), 0u);
  EXPECT_FALSE(fs::exists(dir / "missing"));
}

TEST_F(HttpExchange, ACancelFromBetweenTheSlicesIsAFailure) {
  server.Serve("/v", hostkit::HttpStall("HTTP/1.0 200 OK\r\n"));
  boost::asio::io_context io;
  HttpClient client(io, "127.0.0.1", "/v", "", Options());
  int slices = 0;
  // The callback answers true twice and false the third time. Three slices of 5 ms stay far below
  // the 5000 ms idle limit, so the cancel ends the exchange, not the deadline.
  client.Run([&] { return ++slices < 3; }, 5ms);
  EXPECT_TRUE(client.Failed());
  EXPECT_EQ(slices, 3);
  EXPECT_EQ(diagnostics, "Error: the exchange was cancelled\n");
}

TEST_F(HttpExchange, LoopbackOnlyRefusesOtherEndpointsBeforeConnecting) {
  boost::asio::io_context io;
  // A numeric address from a range reserved for documentation.
  HttpClient client(io, "192.0.2.1", "/v", "", Options());
  EXPECT_EQ(io.run_one(), 1u);  // the first handler decides
  EXPECT_TRUE(client.Failed());
  HttpRequest request;
  request.options = HttpRequest::ReadStatusLine;
  EXPECT_FALSE(HttpGet(request, "192.0.2.1", "/v", "", Options()));
  EXPECT_EQ(diagnostics,
            "Error: 192.0.2.1 is outside the loopback range\n"
            "Exception: 192.0.2.1 is outside the loopback range\n");
  for (const char* address : {"127.0.0.1", "127.255.0.9", "::1", "::ffff:127.0.0.2"})
    EXPECT_TRUE(IsLoopbackAddress(boost::asio::ip::make_address(address))) << address;
  for (const char* address : {"192.0.2.1", "128.0.0.1", "::2", "::ffff:10.0.0.1", "0.0.0.0"})
    EXPECT_FALSE(IsLoopbackAddress(boost::asio::ip::make_address(address))) << address;
}

TEST_F(HttpExchange, ALineBreakInHostOrPathNeverReachesTheWire) {
  boost::asio::io_context io;
  // Sent as is, the CR LF would end the request line early and make the rest a header line of its
  // own. The synchronous call below tries a bare LF in the host instead.
  HttpClient client(io, "127.0.0.1", "/v\r\nX-Evil: 1", "", Options());
  client.Run();
  EXPECT_TRUE(client.Failed());
  HttpRequest request;
  request.options = HttpRequest::ReadStatusLine;
  EXPECT_FALSE(HttpGet(request, "127.0.0.1\n", "/v", "", Options()));
  EXPECT_EQ(server.Connections(), 0u);
}

// Mutated replies: each client gives a result and one diagnostic at most per failure, never a
// crash, a hang or more body than its cap.
TEST_F(HttpExchange, MutatedRepliesGiveAResult) {
  // Replaces the fixture's capturing sink, as this test does not look at the diagnostics.
  SetHttpDiagnosticSink([](const std::string&) {});
  const std::vector<std::string> corpus = {
      "HTTP/1.0 200 OK\r\nContent-Length: 54\r\n\r\n" + kVersions,
      "HTTP/1.1 404 Not Found\r\nContent-Length: 3\r\n\r\nno\n",
      "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\n1.00.01 1.00.02",
      "HTTP/1.0 200 OK\r\n\r\n",
  };
  constexpr std::uint64_t kSeed = 0x6874747031;
  const int only = hostkit::MutantToReproduce();
  // A negative value runs mutants 0 to 299; a value such as 17 runs only mutant 17, the index
  // SCOPED_TRACE prints on a failure.
  for (int i = only < 0 ? 0 : only; i < (only < 0 ? 300 : only + 1); ++i) {
    SCOPED_TRACE(i);
    server.Serve("/m", hostkit::HttpRaw(hostkit::Mutant(corpus, kSeed, i)));
    {
      boost::asio::io_context io;
      // The cap of 64 leaves room for the 54-byte version list, so an unharmed reply can succeed
      // while a longer body breaches it.
      HttpClient client(io, "127.0.0.1", "/m", "", Options(5000ms, 64));
      client.Run();
      if (client.Succeeded()) {
        EXPECT_LE(client.Response().size(), 64u);
      }
    }
    HttpRequest request;
    request.options = HttpRequest::ReadStatusLine;
    StreamResponseHandler_List<6> list;
    request.response.handler = &list;
    // The result is ignored, since a mutant may be either accepted or rejected; the call only has
    // to return.
    HttpGet(request, "127.0.0.1", "/m", "", Options(5000ms, 64));
    HttpRequest size;
    size.options = HttpRequest::ReadOnce | HttpRequest::SkipStatus;
    StreamResponseHandler_Filesize handler;
    size.response.handler = &handler;
    // SkipStatus ignores the status line and ReadOnce is content with one byte, so even a mangled
    // reply must give TRUE.
    EXPECT_TRUE(HttpGet(size, "127.0.0.1", "/m", "", Options(5000ms, 64)));
  }
}

}  // namespace
