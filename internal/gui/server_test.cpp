// The server over real HTTP: curl for the edge cases, raw sockets for the
// time limits, a Beast WebSocket client for a connection taken over.
#include "gui/gui.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <regex>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/websocket.hpp>

#include "gui/transport/jsonio.h"
#include "support/sshd.h"

namespace gui {
namespace {

namespace fs = std::filesystem;
using testsupport::ProcResult;
using testsupport::RunProgram;

// readJSON fills this for "POST /test/echo". ExpectContinueIsAnswered sends "Label" and expects it
// back in label, and its "other" key is dropped.
struct echoBody {
  std::string label;
  std::vector<std::string> tags;
  void jsonFields(JsonFields& f) {
    f("label", label);
    f("tags", tags);
  }
};

// The gate lets handlers through only once `want` of them are inside at
// once: with a small fixed pool of handler threads it would never open.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  // Handlers inside the gate right now, counted under mu.
  int inside = 0;
  // How many handlers must be inside before any may leave. Each test sets it under mu.
  int want = 0;
};
// Never destroyed: a handler's thread may still be leaving the gate while the
// test program exits.
Gate& gate = *new Gate;

// What the handler of "GET /test/gone" saw: it waits until its client goes
// away or the time in "ms" has passed, then records which.
struct GoneProbe {
  std::mutex mu;
  // condition_variable_any is needed because the "/test/gone" handler waits with a stop_token.
  std::condition_variable_any cv;
  // Counts handlers that have started, so a test can close its socket only while one runs.
  int entered = 0;
  // One entry per finished handler: true when the client-gone token fired before the time ran out.
  std::vector<bool> gone;
};
// Never destroyed, for the same reason as gate.
GoneProbe& goneProbe = *new GoneProbe;

// Shared by every ServerTest test and built once in SetUpTestSuite.
Backend* server = nullptr;
std::string base;

struct Http {
  int code = 0;
  // Only the last block, so an interim "100 Continue" does not hide the final status.
  std::string headers;  // the last reply's header block
  std::string allHeaders;
  std::string body;
  std::string output;  // curl's own output (-v and errors)
  int exit = 0;

  // The name is used as regex text and matched without regard to case, at the start or after a
  // CRLF. A missing header gives "<absent>", never "".
  std::string header(const std::string& name) const {
    std::regex re("(^|\r\n)" + name + ": ([^\r\n]*)", std::regex::icase);
    std::smatch m;
    return std::regex_search(headers, m, re) ? m[2].str() : std::string("<absent>");
  }
};

Http curl(std::vector<std::string> args) {
  testsupport::TempDir dir("gui-curl");
  auto body = dir.Path() / "body", hdr = dir.Path() / "hdr";
  // The body and every header block go to files. The caller's arguments follow, so the URL comes
  // last.
  std::vector<std::string> argv{"curl", "-sS", "-o", body.string(), "-D", hdr.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  ProcResult res = RunProgram(argv);
  Http h;
  h.exit = res.status;
  h.output = res.output;
  if (fs::exists(body)) h.body = testsupport::ReadFile(body);
  if (fs::exists(hdr)) h.allHeaders = testsupport::ReadFile(hdr);
  // rfind picks the final reply. The status is the three digits after the nine characters of
  // "HTTP/1.1 ", so "HTTP/1.1 403 Forbidden" gives 403. Without a header block, code stays 0.
  auto last = h.allHeaders.rfind("HTTP/1.1 ");
  if (last != std::string::npos) {
    h.headers = h.allHeaders.substr(last);
    h.code = std::stoi(h.headers.substr(9, 3));
  }
  return h;
}

class ServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Skips a second setup when the suite runs again in the same process.
    if (server != nullptr) return;
    // Paths under a directory that does not exist; New must still succeed.
    auto made = New("/nonexistent-dir/vault.yaml", "/nonexistent-dir/secrets.age");
    ASSERT_TRUE(made) << made.error().Text();
    // Kept for the whole test program: a started server lives until exit.
    server = made->release();
    server->http().handle("POST /test/echo", [](Reply& w, Request& r) {
      echoBody b;
      if (!readJSON(w, r, b)) return;
      // size is the raw body length, so the body-limit test can check exactly how many bytes
      // arrived.
      writeJSON(w, 200, json{{"label", b.label}, {"tags", b.tags}, {"size", r.body().size()}});
    });
    server->http().handle("GET /test/items/{id}", [](Reply& w, Request& r) {
      writeJSON(w, 200, json{{"id", r.pathValue("id")}, {"q", r.query("q")}});
    });
    server->http().handle("DELETE /test/empty", [](Reply& w, Request&) { w.status(204); });
    server->http().handle("GET /test/gone", [](Reply& w, Request& r) {
      std::unique_lock lock(goneProbe.mu);
      ++goneProbe.entered;
      goneProbe.cv.notify_all();
      // The wait ends only when this token fires or "ms" runs out. The always-false predicate
      // rules out any other wake-up.
      auto stop = r.clientGone();
      goneProbe.cv.wait_for(lock, stop, std::chrono::milliseconds(std::stoi(r.query("ms"))), [] { return false; });
      goneProbe.gone.push_back(stop.stop_requested());
      goneProbe.cv.notify_all();
      writeJSON(w, 200, json{{"gone", stop.stop_requested()}});
    });
    server->http().handle("GET /test/gate", [](Reply& w, Request&) {
      std::unique_lock lock(gate.mu);
      ++gate.inside;
      gate.cv.notify_all();
      // A handler leaves once want are inside at the same time. After 30 seconds it gives up and
      // answers 500.
      bool open = gate.cv.wait_for(lock, std::chrono::seconds(30), [] { return gate.inside >= gate.want; });
      writeJSON(w, open ? 200 : 500, json{{"inside", gate.inside}});
    });
    server->http().handle("GET /test/ws", [](Reply&, Request& r) {
      namespace websocket = boost::beast::websocket;
      // After hijack the server writes nothing more. accept is given the original request so the
      // upgrade reply can be built from it.
      auto conn = r.hijack();
      websocket::stream<boost::asio::ip::tcp::socket> ws(std::move(conn.socket));
      ws.accept(r.message());
      boost::beast::flat_buffer buf;
      ws.read(buf);
      std::string text = boost::beast::buffers_to_string(buf.data());
      for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      ws.write(boost::asio::buffer(text));
      ws.close(websocket::close_code::normal);
    });
    // A default stop_token is never stopped, so this server keeps serving until exit.
    auto url = server->Start({});
    ASSERT_TRUE(url) << url.error().Text();
    base = "http://" + server->http().addr();
    // The URL is the address plus "/?t=" and the token.
    ASSERT_EQ(*url, base + "/?t=" + server->http().token());
  }

  std::string tok() const { return server->http().token(); }
};

TEST_F(ServerTest, TokenIsFreshLowerHex) {
  EXPECT_TRUE(std::regex_match(server->http().token(), std::regex("[0-9a-f]{32}")));
  // A second New draws its own token, which must differ from the first.
  auto other = New("/x/vault.yaml", "/x/secrets.age");
  ASSERT_TRUE(other);
  EXPECT_TRUE(std::regex_match((*other)->http().token(), std::regex("[0-9a-f]{32}")));
  EXPECT_NE((*other)->http().token(), server->http().token());
}

TEST_F(ServerTest, TokenRules) {
  std::string upper = tok();
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string query;
    // Every case hits the guarded "/test/items/x", so only the token decides between 200 and 403.
    int code;
  } cases[] = {
      {"header", {"-H", "X-Quillot-Token: " + tok()}, "", 200},
      {"header name in other case", {"-H", "x-quillot-TOKEN: " + tok()}, "", 200},
      {"query", {}, "?t=" + tok(), 200},
      {"empty header falls back to query", {"-H", "X-Quillot-Token;"}, "?t=" + tok(), 200},
      {"wrong header is final", {"-H", "X-Quillot-Token: " + std::string(32, 'a')}, "?t=" + tok(), 403},
      {"upper case", {"-H", "X-Quillot-Token: " + upper}, "", 403},
      {"prefix", {"-H", "X-Quillot-Token: " + tok().substr(0, 31)}, "", 403},
      {"longer", {"-H", "X-Quillot-Token: " + tok() + "0"}, "", 403},
      {"none", {}, "", 403},
      {"empty query", {}, "?t=", 403},
  };
  for (const auto& c : cases) {
    auto args = c.args;
    args.push_back(base + "/test/items/x" + c.query);
    auto h = curl(args);
    EXPECT_EQ(h.code, c.code) << c.name << "\n" << h.output;
    // Refusals come from httpError: plain text, "nosniff" and "forbidden" with a line feed.
    if (c.code == 403) {
      EXPECT_EQ(h.body, "forbidden\n") << c.name;
      EXPECT_EQ(h.header("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(h.header("X-Content-Type-Options"), "nosniff");
    }
  }
}

TEST_F(ServerTest, UnknownPathsAndMethods) {
  for (std::string auth : {std::string("X-Quillot-Token: ") + tok(), std::string("X-Other: 1")}) {
    auto h = curl({"-H", auth, base + "/api/no-such-thing"});
    EXPECT_EQ(h.code, 404) << auth;  // from the files, never 403
  }
  // POST to an unknown path gets 405 with the methods the file route allows.
  auto post = curl({"-X", "POST", "-H", "X-Quillot-Token: " + tok(), base + "/api/no-such-thing"});
  EXPECT_EQ(post.code, 405);
  EXPECT_EQ(post.header("Allow"), "GET, HEAD");
  auto wrongMethod = curl({"-X", "DELETE", base + "/test/items/x"});
  EXPECT_EQ(wrongMethod.code, 405);  // before the guard: no token was needed to learn that
  EXPECT_EQ(wrongMethod.header("Allow"), "GET, HEAD");
  // A malformed percent escape in the path is answered 400.
  auto badEscape = curl({base + "/api/%zz"});
  EXPECT_EQ(badEscape.code, 400);
}

TEST_F(ServerTest, PathValuesAndHead) {
  // %2F and %20 decode to "/" and " " in the path value, and "+" decodes to a space in the query.
  auto h = curl({"-H", "X-Quillot-Token: " + tok(), base + "/test/items/a%2Fb%20c?q=x+y"});
  ASSERT_EQ(h.code, 200) << h.output;
  EXPECT_EQ(json::parse(h.body), (json{{"id", "a/b c"}, {"q", "x y"}}));

  auto head = curl({"-I", "-H", "X-Quillot-Token: " + tok(), base + "/test/items/a%2Fb%20c?q=x+y"});
  EXPECT_EQ(head.code, 200);
  EXPECT_EQ(head.body, head.allHeaders);  // curl -I prints the headers as the body: nothing follows them
  // HEAD reports the GET body's length but sends no body.
  EXPECT_EQ(head.header("Content-Length"), std::to_string(h.body.size()));
  EXPECT_EQ(head.header("Content-Type"), "application/json");
  auto headForbidden = curl({"-I", base + "/test/items/x"});
  EXPECT_EQ(headForbidden.code, 403);
}

// A 204 announces no length and no chunking.
TEST_F(ServerTest, NoContentAnnouncesNoBody) {
  auto h = curl({"-X", "DELETE", "-H", "X-Quillot-Token: " + tok(), base + "/test/empty"});
  EXPECT_EQ(h.code, 204) << h.output;
  EXPECT_EQ(h.header("Content-Length"), "<absent>");
  EXPECT_EQ(h.header("Transfer-Encoding"), "<absent>");
  EXPECT_EQ(h.body, "");
}

TEST_F(ServerTest, RepliesCarryTheDate) {
  // Date has one-second precision, so the window is floored to the second and widened by a second
  // at each end.
  const auto before = std::chrono::system_clock::now() - std::chrono::seconds(1);
  // The replies cover a gzip file, HEAD, a missing file, a refusal, a 204 and a 431.
  std::vector<Http> replies = {
      curl({base + "/specs.json"}),
      curl({"-I", base + "/specs.json"}),
      curl({base + "/no-such-file"}),
      curl({base + "/api/state"}),
      curl({"-X", "DELETE", "-H", "X-Quillot-Token: " + tok(), base + "/test/empty"}),
      curl({"-H", "Cookie: a=" + std::string(70 * 1024, 'c'), base + "/specs.json"}),
  };
  const auto after = std::chrono::system_clock::now() + std::chrono::seconds(1);
  static const std::regex imf(R"((Mon|Tue|Wed|Thu|Fri|Sat|Sun), (\d\d) (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) (\d{4}) (\d\d):(\d\d):(\d\d) GMT)");
  for (const auto& h : replies) {
    SCOPED_TRACE(h.headers);
    std::smatch m;
    const std::string date = h.header("Date");
    ASSERT_TRUE(std::regex_match(date, m, imf)) << date;
    std::tm tm{};
    ASSERT_NE(strptime(date.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm), nullptr);
    // timegm reads the parsed fields as UTC, matching "GMT".
    const auto at = std::chrono::system_clock::from_time_t(timegm(&tm));
    EXPECT_TRUE(at >= std::chrono::floor<std::chrono::seconds>(before) && at <= after) << date;
  }
}

TEST_F(ServerTest, BodyLimitIsExactlyOneMebibyte) {
  testsupport::TempDir dir("gui-body");
  // Builds a JSON body of exactly size bytes: the 10-byte prefix and 2-byte suffix leave size - 12
  // letters, so 1048576 gives 1048564 'a's. It is passed to curl as "@file".
  auto make = [&](std::size_t size) {
    std::string prefix = "{\"label\":\"", suffix = "\"}";
    std::string text = prefix + std::string(size - prefix.size() - suffix.size(), 'a') + suffix;
    auto path = dir.Path() / std::to_string(size);
    testsupport::WriteFile(path, text);
    return "@" + path.string();
  };
  // 1 MiB passes and one byte more is refused.
  auto ok = curl({"-H", "X-Quillot-Token: " + tok(), "-H", "Content-Type: application/json", "--data-binary", make(1048576), base + "/test/echo"});
  ASSERT_EQ(ok.code, 200) << ok.output;
  EXPECT_EQ(json::parse(ok.body)["size"], 1048576);

  auto over = curl({"-H", "X-Quillot-Token: " + tok(), "-H", "Content-Type: application/json", "--data-binary", make(1048577), base + "/test/echo"});
  EXPECT_EQ(over.code, 400) << over.output;
  EXPECT_EQ(over.body, "{\"error\":\"http: request body too large\"}\n");

  // Without "Expect: 100-continue" the body is already on its way when the
  // 400 comes; the reply must still arrive whole.
  auto streamed = curl({"-H", "X-Quillot-Token: " + tok(), "-H", "Expect:", "-H", "Content-Type: application/json", "--data-binary", make(3 << 20),
                        base + "/test/echo"});
  // Exit 0 means curl read the 400 without a broken connection while it was still sending.
  EXPECT_EQ(streamed.exit, 0) << streamed.output;
  EXPECT_EQ(streamed.code, 400);

  // A chunked body has the same limit, counted over its chunks.
  for (std::size_t size : {std::size_t{1048576}, std::size_t{1048577}, std::size_t{3} << 20}) {
    SCOPED_TRACE(size);
    auto chunked = curl({"-H", "X-Quillot-Token: " + tok(), "-H", "Transfer-Encoding: chunked", "-H", "Content-Type: application/json", "--data-binary",
                         make(size), base + "/test/echo"});
    EXPECT_EQ(chunked.exit, 0) << chunked.output;
    if (size == 1048576) {
      ASSERT_EQ(chunked.code, 200) << chunked.output;
      EXPECT_EQ(json::parse(chunked.body)["size"], 1048576);
    } else {
      EXPECT_EQ(chunked.code, 400);
      EXPECT_EQ(chunked.body, "{\"error\":\"http: request body too large\"}\n");
    }
  }

  // The guard comes before the body: a wrong token with a large body is 403.
  for (std::string expect : {"Expect: 100-continue", "Expect:"}) {
    // A wrong token gets 403 before any body is read, so the server never sends "100 Continue",
    // whether curl asks for it or not.
    auto forbidden = curl({"-H", "X-Quillot-Token: nope", "-H", expect, "--data-binary", make(2 << 20),
                           base + "/test/echo"});
    EXPECT_EQ(forbidden.exit, 0) << forbidden.output;
    EXPECT_EQ(forbidden.code, 403) << expect;
    EXPECT_EQ(forbidden.allHeaders.find("100 Continue"), std::string::npos);
  }
}

TEST_F(ServerTest, ExpectContinueIsAnswered) {
  auto h = curl({"-H", "X-Quillot-Token: " + tok(), "-H", "Expect: 100-continue", "-H", "Content-Type: application/json", "--data-binary",
                 R"({"Label":"x","tags":["a"],"other":1})", base + "/test/echo"});
  ASSERT_EQ(h.code, 200) << h.output << h.body;
  // The interim reply shows only in allHeaders; code comes from the last block.
  EXPECT_NE(h.allHeaders.find("HTTP/1.1 100 Continue"), std::string::npos) << h.allHeaders;
  auto v = json::parse(h.body);
  EXPECT_EQ(v["label"], "x");
  EXPECT_EQ(v["tags"], json::array({"a"}));
}

TEST_F(ServerTest, EmptyAndBrokenBodies) {
  // A POST with no body reaches readJSON, which reports the parser's "unexpected end of input".
  auto empty = curl({"-X", "POST", "-H", "X-Quillot-Token: " + tok(), base + "/test/echo"});
  EXPECT_EQ(empty.code, 400);
  EXPECT_NE(json::parse(empty.body)["error"].get<std::string>().find("unexpected end of input"), std::string::npos)
      << empty.body;
  auto broken = curl({"-H", "X-Quillot-Token: " + tok(), "-H", "Content-Type: application/json", "--data-binary", "{\"label\":", base + "/test/echo"});
  EXPECT_EQ(broken.code, 400);
  EXPECT_EQ(broken.header("Content-Type"), "application/json");
}

TEST_F(ServerTest, PageFilesNeedNoToken) {
  auto page = curl({base + "/"});
  ASSERT_EQ(page.code, 200);
  EXPECT_EQ(page.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(page.body.find("<title>quillot</title>"), std::string::npos);

  auto js = curl({base + "/vendor/xterm.js"});
  EXPECT_EQ(js.code, 200);
  EXPECT_EQ(js.header("Content-Type"), "text/javascript; charset=utf-8");
  EXPECT_GT(js.body.size(), 100000u);
  EXPECT_EQ(curl({base + "/vendor/xterm.css"}).header("Content-Type"), "text/css; charset=utf-8");
  EXPECT_EQ(curl({base + "/vendor/xterm-addon-fit.js"}).code, 200);

  // The redirect keeps the query string, so the page keeps its token.
  auto index = curl({base + "/index.html?t=abc"});
  EXPECT_EQ(index.code, 301);
  EXPECT_EQ(index.header("Location"), "./?t=abc");
  auto folder = curl({base + "/vendor?t=abc"});
  EXPECT_EQ(folder.code, 301);
  EXPECT_EQ(folder.header("Location"), "vendor/?t=abc");
  // A directory URL with the slash is 404: no listing.
  EXPECT_EQ(curl({base + "/vendor/"}).code, 404);  // no listing
  EXPECT_EQ(curl({base + "/nothing.js"}).code, 404);
  // --path-as-is sends "../" unnormalized, and it must not escape the page's files.
  EXPECT_EQ(curl({"--path-as-is", base + "/../../etc/passwd"}).code, 404);
}

TEST_F(ServerTest, CatalogueIsSentGzipAsStored) {
  auto raw = curl({base + "/specs.json"});
  ASSERT_EQ(raw.code, 200);
  EXPECT_EQ(raw.header("Content-Encoding"), "gzip");
  EXPECT_EQ(raw.header("Content-Type"), "application/json");
  EXPECT_EQ(raw.header("Cache-Control"), "max-age=86400");
  ASSERT_GE(raw.body.size(), 2u);
  // The first two bytes are the gzip magic number.
  EXPECT_EQ(raw.body.substr(0, 2), "\x1f\x8b");
  // Whatever the client accepts, the stored bytes go out.
  auto identity = curl({"-H", "Accept-Encoding: identity", base + "/specs.json"});
  EXPECT_EQ(identity.body, raw.body);
  EXPECT_EQ(identity.header("Content-Encoding"), "gzip");

  // --compressed makes curl inflate the body. Each catalogue entry's "n" array starts with its own
  // key.
  auto decoded = curl({"--compressed", base + "/specs.json"});
  auto catalogue = json::parse(decoded.body);
  ASSERT_TRUE(catalogue.is_object());
  for (const auto& [name, spec] : catalogue.items()) {
    ASSERT_TRUE(spec["n"].is_array()) << name;
    EXPECT_EQ(spec["n"][0], name);
  }
}

TEST_F(ServerTest, LargeCookieHeadersFit) {
  std::vector<std::string> args;
  // Eight 60 KiB headers, about 480 KiB, stay under maxHeaderBytes (1 MiB + 4096) and below 64 KiB
  // per line.
  for (int i = 0; i < 8; ++i) {
    args.push_back("-H");
    args.push_back(fmt::format("X-Cookie-{}: a={}", i, std::string(60 * 1024, 'c')));
  }
  args.push_back(base + "/specs.json");
  EXPECT_EQ(curl(args).code, 200);
  // Over the header limit (curl does not send that much): 431.
  {
    using boost::asio::ip::tcp;
    boost::asio::io_context ioc;
    tcp::socket sock(ioc);
    auto port = static_cast<unsigned short>(std::stoi(server->http().addr().substr(server->http().addr().rfind(':') + 1)));
    sock.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
    std::string req = "GET /specs.json HTTP/1.1\r\nHost: x\r\n";
    // Twenty 60 KiB lines come to about 1.2 MiB, over maxHeaderBytes. A raw socket is used because
    // curl will not send that much.
    for (int i = 0; i < 20; ++i) req += fmt::format("X-Cookie-{}: a={}\r\n", i, std::string(60 * 1024, 'c'));
    req += "\r\n";
    boost::asio::write(sock, boost::asio::buffer(req));
    boost::beast::flat_buffer buf;
    http::response<http::string_body> res;
    http::read(sock, buf, res);
    EXPECT_EQ(res.result_int(), 431u);
  }
  // A single line longer than 64 KiB is refused the same way.
  auto huge = curl({"-H", "Cookie: a=" + std::string(70 * 1024, 'c'), base + "/specs.json"});
  EXPECT_EQ(huge.code, 431) << huge.output;
  // After the 431s the server still serves.
  EXPECT_EQ(curl({base + "/specs.json"}).code, 200);
}

TEST_F(ServerTest, HandlersDoNotShareASmallPool) {
  constexpr int n = 8;
  {
    std::lock_guard lock(gate.mu);
    gate.inside = 0;
    gate.want = n;
  }
  std::vector<std::future<Http>> calls;
  for (int i = 0; i < n; ++i)
    calls.push_back(std::async(std::launch::async, [&] { return curl({"-H", "X-Quillot-Token: " + tok(), base + "/test/gate"}); }));
  for (auto& c : calls) EXPECT_EQ(c.get().code, 200);
}

TEST_F(ServerTest, HijackedConnectionCarriesAWebSocket) {
  namespace websocket = boost::beast::websocket;
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::resolver resolver(ioc);
  websocket::stream<boost::asio::ip::tcp::socket> ws(ioc);
  auto port = server->http().addr().substr(server->http().addr().rfind(':') + 1);
  boost::asio::connect(ws.next_layer(), resolver.resolve("127.0.0.1", port));
  // The upgrade carries the token in "t", like any guarded request.
  ws.handshake("127.0.0.1", "/test/ws?t=" + tok());
  ws.write(boost::asio::buffer(std::string("hello")));
  boost::beast::flat_buffer buf;
  ws.read(buf);
  EXPECT_EQ(boost::beast::buffers_to_string(buf.data()), "HELLO");

  // Without the token the upgrade is refused like any request.
  auto refused = curl({"-H", "Connection: Upgrade", "-H", "Upgrade: websocket", "-H", "Sec-WebSocket-Version: 13",
                       "-H", "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==", base + "/test/ws?t=" + std::string(32, '0')});
  EXPECT_EQ(refused.code, 403);
}

// Raw bytes over one connection: everything the server answered until it
// closed the connection (or 10 seconds passed).
std::string exchange(const std::string& bytes) {
  using boost::asio::ip::tcp;
  boost::asio::io_context ioc;
  tcp::socket sock(ioc);
  auto port = static_cast<unsigned short>(std::stoi(server->http().addr().substr(server->http().addr().rfind(':') + 1)));
  sock.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
  boost::asio::write(sock, boost::asio::buffer(bytes));
  std::string out;
  // One deadline for the whole exchange. Each poll waits only for the time that is left.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{sock.native_handle(), POLLIN, 0};
    // A poll timeout or error means the server kept the connection open, which is a test failure.
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
      ADD_FAILURE() << "the connection was not closed";
      break;
    }
    char chunk[4096];
    ssize_t n = ::read(sock.native_handle(), chunk, sizeof chunk);
    // read returns 0 once the server has closed the connection.
    if (n <= 0) break;
    out.append(chunk, static_cast<std::size_t>(n));
  }
  return out;
}

std::vector<std::string> statusLines(const std::string& replies) {
  std::vector<std::string> lines;
  // Matches both 1.0 and 1.1 status lines, in the order they appear.
  static const std::regex re("HTTP/1\\.[01] [0-9]{3}");
  for (auto it = std::sregex_iterator(replies.begin(), replies.end(), re); it != std::sregex_iterator(); ++it)
    lines.push_back(it->str());
  return lines;
}

TEST_F(ServerTest, PipelinedAndOldRequestsAreAnsweredInOrder) {
  auto auth = "X-Quillot-Token: " + tok() + "\r\n";
  const std::string json = "Content-Type: application/json\r\n";
  // All four requests go in one write. The POST's Content-Length 13 is exactly {"label":"c"}, so
  // the next request starts right after it. The final Connection: close lets exchange end.
  auto replies = exchange("GET /test/items/a HTTP/1.1\r\nHost: x\r\n" + auth + "\r\n" +
                          "HEAD /test/items/b HTTP/1.1\r\nHost: x\r\n" + auth + "\r\n" +
                          "POST /test/echo HTTP/1.1\r\nHost: x\r\nContent-Length: 13\r\n" + json + auth +
                          "\r\n{\"label\":\"c\"}" +
                          "GET /test/items/d HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + auth + "\r\n");
  EXPECT_EQ(statusLines(replies),
            (std::vector<std::string>{"HTTP/1.1 200", "HTTP/1.1 200", "HTTP/1.1 200", "HTTP/1.1 200"}))
      << replies;
  auto a = replies.find("\"id\":\"a\""), c = replies.find("\"label\":\"c\""), d = replies.find("\"id\":\"d\"");
  // Body order proves the replies came in request order.
  EXPECT_TRUE(a < c && c < d && d != std::string::npos) << replies;
  EXPECT_EQ(replies.find("\"id\":\"b\""), std::string::npos);  // HEAD: no body

  // HTTP/1.0 without keep-alive: one reply, then the connection closes.
  auto old = exchange("GET /test/items/e HTTP/1.0\r\n" + auth + "\r\nGET /test/items/f HTTP/1.0\r\n\r\n");
  EXPECT_EQ(statusLines(old), (std::vector<std::string>{"HTTP/1.0 200"})) << old;
}

TEST_F(ServerTest, MalformedRequestsLeaveTheServerServing) {
  auto auth = "X-Quillot-Token: " + tok() + "\r\n";
  struct Case {
    // Cases expecting 400 carry no Connection: close, so exchange finishing without a failure
    // shows that the server closes after a malformed request.
    std::string name, bytes, status;  // status "": the connection is closed without a reply
  } cases[] = {
      {"garbage", "NOT HTTP AT ALL\r\n\r\n", "400"},
      {"two lengths", "POST /test/echo HTTP/1.1\r\nContent-Length: 2\r\nContent-Length: 3\r\n" + auth + "\r\n{}",
       "400"},
      {"length and chunked",
       "POST /test/echo HTTP/1.1\r\nContent-Length: 4\r\nTransfer-Encoding: chunked\r\n" + auth + "\r\n0\r\n\r\n",
       "400"},
      {"huge length", "POST /test/echo HTTP/1.1\r\nContent-Length: 99999999999999999999999\r\n" + auth + "\r\n",
       "400"},
      {"bad chunk",
       "POST /test/echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Type: application/json\r\n" + auth +
           "\r\nzz\r\n",
       "400"},
      {"bad chunk after a good one",
       "POST /test/echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Type: application/json\r\n" + auth +
           "\r\n2\r\n{}\r\nx\r\n",
       "400"},
      {"bad escape in {id}", "GET /test/items/%zz HTTP/1.1\r\n" + auth + "\r\n", "400"},
      {"truncated escape", "GET /test/items/a% HTTP/1.1\r\n" + auth + "\r\n", "400"},
      {"escaped NUL", "GET /test/items/%00 HTTP/1.1\r\nConnection: close\r\n" + auth + "\r\n", "200"},
      {"bytes over 0x7f", "GET /test/items/\xff\xfe HTTP/1.1\r\nConnection: close\r\n" + auth + "\r\n", "200"},
      {"unknown method", std::string(5000, 'G') + " /test/items/x HTTP/1.1\r\nConnection: close\r\n\r\n", "405"},
  };
  for (const auto& c : cases) {
    auto lines = statusLines(exchange(c.bytes));
    if (c.status.empty()) {
      EXPECT_TRUE(lines.empty()) << c.name;
    } else {
      ASSERT_EQ(lines.size(), 1u) << c.name;
      EXPECT_EQ(lines[0].substr(9), c.status) << c.name;
    }
  }
  // The server still serves after all the malformed requests.
  EXPECT_EQ(curl({base + "/specs.json"}).code, 200);
}

// Requests that change something take the token from the header alone and
// JSON bodies alone: a page on another site can make a browser send the query
// parameter and a "simple" body, never the header.
TEST_F(ServerTest, ChangesNeedTheHeaderTokenAndJSONBodies) {
  const std::string header = "X-Quillot-Token: " + tok(), query = "?t=" + tok();
  const std::string body = R"({"label":"x"})";
  struct Case {
    std::string name;
    std::vector<std::string> args;
    int code;
  } cases[] = {
      {"query token, JSON body", {"-H", "Content-Type: application/json", "--data-binary", body, base + "/test/echo" + query}, 403},
      {"query token, form body", {"--data-binary", body, base + "/test/echo" + query}, 403},
      {"query token, no body", {"-X", "DELETE", base + "/test/empty" + query}, 403},
      {"header token, text/plain", {"-H", header, "-H", "Content-Type: text/plain", "--data-binary", body, base + "/test/echo"}, 415},
      {"header token, form body", {"-H", header, "--data-binary", body, base + "/test/echo"}, 415},
      {"header token, multipart", {"-H", header, "-F", "label=x", base + "/test/echo"}, 415},
      {"header token, no type", {"-H", header, "-H", "Content-Type:", "--data-binary", body, base + "/test/echo"}, 415},
      {"header token, JSON look-alike", {"-H", header, "-H", "Content-Type: application/jsonx", "--data-binary", body, base + "/test/echo"}, 415},
      {"header token, JSON", {"-H", header, "-H", "Content-Type: application/json", "--data-binary", body, base + "/test/echo"}, 200},
      {"header token, JSON with charset", {"-H", header, "-H", "Content-Type: Application/JSON ; charset=utf-8", "--data-binary", body, base + "/test/echo"}, 200},
      {"header token, chunked JSON", {"-H", header, "-H", "Transfer-Encoding: chunked", "-H", "Content-Type: application/json", "--data-binary", body, base + "/test/echo"}, 200},
      {"header token, no body", {"-X", "DELETE", "-H", header, base + "/test/empty"}, 204},
      {"header token, no body where one is read", {"-X", "POST", "-H", header, base + "/test/echo"}, 400},
      {"query token, reading", {base + "/test/items/x" + query}, 200},
  };
  for (const auto& c : cases) {
    auto h = curl(c.args);
    EXPECT_EQ(h.code, c.code) << c.name << "\n" << h.output << h.body;
    if (c.code == 403) {
      EXPECT_EQ(h.body, "forbidden\n") << c.name;
    }
    if (c.code == 415) {
      EXPECT_EQ(h.header("Content-Type"), "application/json") << c.name;
      EXPECT_EQ(h.body, "{\"error\":\"Request bodies must be JSON (Content-Type: application/json).\"}\n") << c.name;
    }
  }
}

// A handler learns that its client went away while it ran; a client that
// stays (and sends its next request meanwhile) is answered in order.
TEST_F(ServerTest, HandlerLearnsItsClientHasGone) {
  using boost::asio::ip::tcp;
  // The port is the part of addr after its last ':'.
  auto port = static_cast<unsigned short>(std::stoi(server->http().addr().substr(server->http().addr().rfind(':') + 1)));
  tcp::endpoint ep(boost::asio::ip::make_address("127.0.0.1"), port);
  boost::asio::io_context ioc;
  const std::string auth = "X-Quillot-Token: " + tok() + "\r\n";
  // Waits up to 10 seconds under goneProbe.mu for the condition; returns false on timeout.
  auto waitFor = [](auto done) {
    std::unique_lock lock(goneProbe.mu);
    return goneProbe.cv.wait_for(lock, std::chrono::seconds(10), done);
  };
  {
    std::lock_guard lock(goneProbe.mu);
    goneProbe.entered = 0;
    goneProbe.gone.clear();
  }

  // Both a full close and a half close, with the socket still readable, must count as gone.
  for (bool halfClose : {false, true}) {
    SCOPED_TRACE(halfClose ? "half-closed" : "closed");
    const std::size_t before = goneProbe.gone.size();
    tcp::socket sock(ioc);
    sock.connect(ep);
    // ms=20000 is longer than waitFor's 10 seconds, so only the client's leaving can finish this
    // handler in time.
    boost::asio::write(sock, boost::asio::buffer("GET /test/gone?ms=20000 HTTP/1.1\r\nHost: x\r\n" + auth + "\r\n"));
    // Closing only after the handler has entered makes the close happen while it runs.
    ASSERT_TRUE(waitFor([&] { return goneProbe.entered == static_cast<int>(before) + 1; }));
    if (halfClose) {
      sock.shutdown(tcp::socket::shutdown_send);
    } else {
      sock.close();
    }
    ASSERT_TRUE(waitFor([&] { return goneProbe.gone.size() == before + 1; }));
    EXPECT_TRUE(goneProbe.gone.back());
  }

  // Staying: the pipelined second request comes while the first runs.
  const std::size_t before = goneProbe.gone.size();
  // The second request arrives while the first handler waits 300 ms. Those bytes must not look
  // like the client leaving: the first answers {"gone":false} and both replies come in order.
  auto replies = exchange("GET /test/gone?ms=300 HTTP/1.1\r\nHost: x\r\n" + auth + "\r\n" +
                          "GET /test/items/next HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + auth + "\r\n");
  EXPECT_EQ(statusLines(replies), (std::vector<std::string>{"HTTP/1.1 200", "HTTP/1.1 200"})) << replies;
  EXPECT_NE(replies.find("{\"gone\":false}"), std::string::npos) << replies;
  EXPECT_NE(replies.find("\"id\":\"next\""), std::string::npos) << replies;
  // The lock is needed because handler threads append to gone.
  std::lock_guard lock(goneProbe.mu);
  ASSERT_EQ(goneProbe.gone.size(), before + 1);
  EXPECT_FALSE(goneProbe.gone.back());
}

TEST_F(ServerTest, OneOverlongHeaderLineIsAnswered431) {
  // Behind lines that fit, in the same packet as the next request, or as the
  // last line: 431, then the connection closes. A long request line is no
  // header field and is served.
  const std::string fits = "X-Fits: " + std::string(60 * 1024, 'f') + "\r\n";
  // "X-Long: " plus 64 KiB is just over the 64 KiB line limit. The 60 KiB fits line stays under
  // it.
  const std::string longLine = "X-Long: " + std::string(64 * 1024, 'l') + "\r\n";
  for (const std::string& req : {"GET /specs.json HTTP/1.1\r\nHost: x\r\n" + fits + longLine + "\r\n",
                                 "GET /specs.json HTTP/1.1\r\n" + longLine + "\r\nGET /specs.json HTTP/1.1\r\n\r\n",
                                 "GET /specs.json HTTP/1.1\r\nX-Name-" + std::string(70 * 1024, 'n') + ": v\r\n\r\n"}) {
    // Exactly one 431 each time, even when the next request is in the same packet.
    EXPECT_EQ(statusLines(exchange(req)), (std::vector<std::string>{"HTTP/1.1 431"}));
  }
  // The 70 KiB query is in the request line, so it is served.
  EXPECT_EQ(statusLines(exchange("GET /specs.json?q=" + std::string(70 * 1024, 'q') + " HTTP/1.1\r\n" + fits +
                                 "Connection: close\r\n\r\n")),
            (std::vector<std::string>{"HTTP/1.1 200"}));
}

// Header bytes that keep coming, but too slowly, are cut off too: the limit
// is on the whole header, not on each read.
TEST_F(ServerTest, HeaderTimeLimitCoversATrickle) {
  using boost::asio::ip::tcp;
  boost::asio::io_context ioc;
  auto port = static_cast<unsigned short>(std::stoi(server->http().addr().substr(server->http().addr().rfind(':') + 1)));
  tcp::socket sock(ioc);
  sock.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
  const auto started = std::chrono::steady_clock::now();
  std::atomic<bool> stop{false};
  std::thread trickle([&] {
    const std::string head = "GET /specs.json HTTP/1.1\r\nHost: x\r\nX-Slow: ";
    boost::system::error_code ec;
    boost::asio::write(sock, boost::asio::buffer(head), ec);
    // One byte every 250 ms keeps each read short. The thread stops on a write error, on stop, or
    // after 15 seconds.
    while (!ec && !stop && std::chrono::steady_clock::now() - started < std::chrono::seconds(15)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
      boost::asio::write(sock, boost::asio::buffer(std::string("s")), ec);
    }
  });
  char c;
  boost::system::error_code ec;
  // Blocks until the server closes. Reset is accepted because the trickle may still be writing
  // when the close comes.
  const std::size_t n = boost::asio::read(sock, boost::asio::buffer(&c, 1), ec);
  const auto took = std::chrono::steady_clock::now() - started;
  stop = true;
  trickle.join();
  EXPECT_EQ(n, 0u);  // closed without a reply
  EXPECT_TRUE(ec == boost::asio::error::eof || ec == boost::asio::error::connection_reset) << ec.message();
  // The header limit is headerTimeoutSeconds (5), so the close must fall between 4 and 10 seconds.
  EXPECT_GE(took, std::chrono::seconds(4));
  EXPECT_LT(took, std::chrono::seconds(10));
}

// The header limit runs from a request's first byte: an idle keep-alive
// connection outlives it, a request that stops half-way does not.
TEST_F(ServerTest, HeaderTimeLimitSparesIdleConnections) {
  using boost::asio::ip::tcp;
  boost::asio::io_context ioc;
  auto port = static_cast<unsigned short>(std::stoi(server->http().addr().substr(server->http().addr().rfind(':') + 1)));
  tcp::endpoint ep(boost::asio::ip::make_address("127.0.0.1"), port);
  const std::string request = "GET /specs.json HTTP/1.1\r\nHost: x\r\n\r\n";

  auto readReply = [](tcp::socket& s) {
    boost::beast::flat_buffer buf;
    http::response<http::string_body> res;
    http::read(s, buf, res);
    return res.result_int();
  };

  tcp::socket idle(ioc);
  idle.connect(ep);
  boost::asio::write(idle, boost::asio::buffer(request));
  // The idle connection finishes one request and is then left open without bytes.
  EXPECT_EQ(readReply(idle), 200u);

  tcp::socket stalled(ioc);
  stalled.connect(ep);
  // A request cut off in the middle of a header name.
  boost::asio::write(stalled, boost::asio::buffer(std::string("GET / HTTP/1.1\r\nHo")));
  auto started = std::chrono::steady_clock::now();
  char c;
  boost::beast::error_code ec;
  boost::asio::read(stalled, boost::asio::buffer(&c, 1), ec);
  EXPECT_EQ(ec, boost::asio::error::eof);  // closed by the server, without a reply
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(4));

  // By 6 seconds the idle connection has been quiet longer than the header limit. It must still be
  // served, because its timer only starts with a request's first byte.
  std::this_thread::sleep_until(started + std::chrono::seconds(6));
  boost::asio::write(idle, boost::asio::buffer(request));
  EXPECT_EQ(readReply(idle), 200u);
}

}  // namespace
}  // namespace gui

namespace gui {
namespace {

TEST(New, SealedVaultStartsLockedOtherFailuresEndStartUp) {
  testsupport::TempDir dir("gui-new");
  auto vault = (dir.Path() / "vault.yaml").string();

  // The vault file does not exist yet, and New must still succeed.
  auto plain = New(vault, (dir.Path() / "secrets.age").string());
  ASSERT_TRUE(plain) << plain.error().Text();
  App& app = (*plain)->app();
  EXPECT_EQ(app.vaultPath(), vault);
  app.hold([&](App::Held& h) {
    EXPECT_FALSE(h.state()["vault_locked"].get<bool>());
    EXPECT_EQ(h.secrets().Path(), (dir.Path() / "secrets.age").string());
  });
  // Asking about a tunnel that was never started reports it as not running.
  EXPECT_FALSE(app.tunnels().Status("none").running);

  // A key file beside the vault: sealed, so an empty placeholder, locked.
  testsupport::WriteFile(dir.Path() / "vault.key", "{}");
  auto sealed = New(vault, (dir.Path() / "secrets.age").string());
  ASSERT_TRUE(sealed) << sealed.error().Text();
  (*sealed)->app().hold([&](App::Held& h) {
    EXPECT_TRUE(h.state()["vault_locked"].get<bool>());
    EXPECT_TRUE(h.store().Vault().Hosts.empty());
  });
  // Removing the key means the next case fails on the broken YAML alone.
  fs::remove(dir.Path() / "vault.key");

  testsupport::WriteFile(vault, "hosts: [unclosed\n");
  auto broken = New(vault, (dir.Path() / "secrets.age").string());
  EXPECT_FALSE(broken);
}

// The secrets file gets the passphrase given in this run, else the
// keychain's (there is none here), else it is locked.
TEST(New, PassphraseComesFromTheCacheElseIsLocked) {
  testsupport::TempDir dir("gui-pass");
  auto s = New((dir.Path() / "vault.yaml").string(), (dir.Path() / "secrets.age").string());
  ASSERT_TRUE(s);
  (*s)->app().hold([&](App::Held& h) {
    // No passphrase is cached and no keychain exists, so creating the file fails with errLocked.
    auto none = h.secrets().Set("pw_a", "x");  // a new file: asks with create set
    ASSERT_FALSE(none);
    EXPECT_TRUE(errs::Is(none.error(), errLocked));
    ASSERT_TRUE(h.unlock("correct horse", false));
    h.secrets().WorkFactor = 10;
    ASSERT_TRUE(h.secrets().Set("pw_a", "x"));
    ASSERT_TRUE(h.secrets().Save());
  });
  // A second run: the existing file asks with create unset.
  auto again = New((dir.Path() / "vault.yaml").string(), (dir.Path() / "secrets.age").string());
  ASSERT_TRUE(again);
  (*again)->app().hold([&](App::Held& h) {
    auto none = h.secrets().Refs();
    ASSERT_FALSE(none);
    EXPECT_TRUE(errs::Is(none.error(), errLocked));
    ASSERT_TRUE(h.unlock("correct horse", false));
    EXPECT_EQ(h.secrets().Get("pw_a").value(), "x");
  });
}

}  // namespace
}  // namespace gui

namespace gui {
namespace {

// Ending the lifetime stops accepting, closes idle connections, lets a
// request in progress finish and then stops the tunnels.
TEST(Shutdown, ClosesIdleConnectionsAndFinishesBusyOnes) {
  using boost::asio::ip::tcp;
  testsupport::TempDir dir("gui-stop");
  auto made = New((dir.Path() / "vault.yaml").string(), (dir.Path() / "secrets.age").string());
  ASSERT_TRUE(made);
  auto& s = (*made)->http();
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, release = false;
  // The handler blocks until release, so the request is still in progress when the lifetime ends.
  s.handle("GET /test/slow", [&](Reply& w, Request&) {
    std::unique_lock lock(mu);
    entered = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
    w.write("done");
  });
  std::stop_source lifetime;
  auto url = s.start(lifetime.get_token());
  ASSERT_TRUE(url);
  auto port = static_cast<unsigned short>(std::stoi(s.addr().substr(s.addr().rfind(':') + 1)));
  tcp::endpoint ep(boost::asio::ip::make_address("127.0.0.1"), port);
  boost::asio::io_context ioc;

  tcp::socket idle(ioc), busy(ioc);
  idle.connect(ep);
  // Served once, then left idle on keep-alive.
  boost::asio::write(idle, boost::asio::buffer(std::string("GET /specs.json HTTP/1.1\r\nHost: x\r\n\r\n")));
  boost::beast::flat_buffer buf;
  http::response<http::string_body> res;
  http::read(idle, buf, res);
  ASSERT_EQ(res.result_int(), 200u);

  busy.connect(ep);
  boost::asio::write(busy, boost::asio::buffer(fmt::format(
                               "GET /test/slow HTTP/1.1\r\nHost: x\r\nX-Quillot-Token: {}\r\n\r\n", s.token())));
  {
    std::unique_lock lock(mu);
    // Stopping only after the handler has entered makes the busy connection count as in progress.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return entered; }));
  }

  lifetime.request_stop();
  char c;
  boost::beast::error_code ec;
  boost::asio::read(idle, boost::asio::buffer(&c, 1), ec);
  // The idle connection is closed while the busy handler is still blocked.
  EXPECT_EQ(ec, boost::asio::error::eof);  // the idle connection was closed

  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  boost::beast::flat_buffer buf2;
  http::response<http::string_body> slow;
  http::read(busy, buf2, slow);
  // The held request still gets its full reply, marked not to keep the connection.
  EXPECT_EQ(slow.body(), "done");
  EXPECT_FALSE(slow.keep_alive());

  // No new connections are taken.
  bool refused = false;
  // Retries for up to about 2 seconds (100 × 20 ms), because the listener may close after the
  // reply.
  for (int i = 0; i < 100 && !refused; ++i) {
    tcp::socket late(ioc);
    late.connect(ep, ec);
    refused = static_cast<bool>(ec);
    if (!refused) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(refused);
}

}  // namespace
}  // namespace gui

namespace gui {
namespace {

// A server of its own with small connection limits, reached over raw sockets.
class Limited : public ::testing::Test {
 protected:
  testsupport::TempDir dir_{"gui-limits"};
  std::unique_ptr<Backend> backend_;
  int port_ = 0;

  // The limits are set before start, so they hold from the first connection.
  void start(const ConnectionLimits& limits) {
    auto made = New((dir_.Path() / "vault.yaml").string(), (dir_.Path() / "secrets.age").string());
    ASSERT_TRUE(made);
    backend_ = std::move(*made);
    backend_->http().limits(limits);
    ASSERT_TRUE(backend_->http().start({}));
    const auto addr = backend_->http().addr();
    port_ = std::stoi(addr.substr(addr.rfind(':') + 1));
  }
  std::string token() const { return backend_->http().token(); }

  struct Conn {
    int fd = -1;
    explicit Conn(int port) {
      fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(static_cast<uint16_t>(port));
      EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    }
    ~Conn() { ::close(fd); }
    Conn(const Conn&) = delete;
    // MSG_NOSIGNAL turns a send on a closed connection into an error instead of SIGPIPE. The error
    // is ignored.
    void send(const std::string& bytes) const { (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
    // The status of the next reply (its body is skipped); 0 when none came
    // within the time or the connection ended first.
    int status(std::chrono::milliseconds within = std::chrono::seconds(10)) const {
      // got is local, so bytes beyond this reply are dropped. Each call should follow a single
      // request.
      std::string got;
      const auto until = std::chrono::steady_clock::now() + within;
      std::size_t end;
      while ((end = got.find("\r\n\r\n")) == std::string::npos) {
        if (!readSome(got, until)) return 0;
      }
      std::smatch m;
      std::size_t length = 0;
      const std::string head = got.substr(0, end);
      // A reply without Content-Length is taken to have no body.
      if (std::regex_search(head, m, std::regex("\r\nContent-Length: ([0-9]+)", std::regex::icase)))
        length = std::stoul(m[1]);
      while (got.size() < end + 4 + length)
        if (!readSome(got, until)) return 0;
      return std::stoi(got.substr(9, 3));
    }
    // Whether the server closes the connection within the time.
    bool closedWithin(std::chrono::milliseconds within) const {
      // Incoming data is read and thrown away. recv returning 0 or an error counts as closed.
      std::string ignored;
      const auto until = std::chrono::steady_clock::now() + within;
      for (;;) {
        pollfd p{fd, POLLIN, 0};
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
        char buf[4096];
        if (::recv(fd, buf, sizeof buf, 0) <= 0) return true;
      }
    }

   private:
    bool readSome(std::string& got, std::chrono::steady_clock::time_point until) const {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      pollfd p{fd, POLLIN, 0};
      // False on timeout, a poll error, or the end of the connection.
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      char buf[16384];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return false;
      got.append(buf, static_cast<std::size_t>(n));
      return true;
    }
  };

  std::string get(const std::string& path, const std::string& extra = "") const {
    // Each extra header must end with its own CRLF.
    return "GET " + path + " HTTP/1.1\r\nHost: x\r\n" + extra + "\r\n";
  }
  std::string withToken() const { return "X-Quillot-Token: " + token() + "\r\n"; }
};

TEST_F(Limited, IdleConnectionsAreClosedAfterAWhile) {
  // Idle limit of 1.5 seconds: still open at 0.5 seconds, closed within 5. The page's connection
  // closes too.
  start({.idle = std::chrono::milliseconds(1500)});
  Conn stranger(port_), page(port_);
  stranger.send(get("/favicon.svg"));
  page.send(get("/api/state", withToken()));
  ASSERT_EQ(stranger.status(), 200);
  ASSERT_EQ(page.status(), 200);
  // Still there a moment later, gone once the idle time has passed.
  EXPECT_FALSE(stranger.closedWithin(std::chrono::milliseconds(500)));
  EXPECT_TRUE(stranger.closedWithin(std::chrono::seconds(5)));
  EXPECT_TRUE(page.closedWithin(std::chrono::seconds(5)));
}

// At the cap, a new connection closes the stranger's that has waited
// longest: the page's connections (which showed the token) stay, and the
// page's new ones are served.
TEST_F(Limited, AtTheCapStrangersMakeRoom) {
  constexpr int cap = 8, strangers = 30;
  start({.connections = cap});
  Conn page(port_);
  page.send(get("/api/state", withToken()));
  // This connection showed the token, so it counts as the page's.
  ASSERT_EQ(page.status(), 200);

  std::vector<std::unique_ptr<Conn>> held;
  for (int i = 0; i < strangers; ++i) {
    held.push_back(std::make_unique<Conn>(port_));
    held.back()->send(get("/favicon.svg"));
    // Each stranger is served and left open, pushing past the cap of 8.
    EXPECT_EQ(held.back()->status(), 200) << i;
  }
  Conn fresh(port_);
  fresh.send(get("/api/state", withToken()));
  EXPECT_EQ(fresh.status(), 200);
  page.send(get("/api/state", withToken()));
  EXPECT_EQ(page.status(), 200);

  int closed = 0;
  // Cap 8 minus the page's two leaves at most 6 strangers, so at least 24 of the 30 must be
  // closed.
  for (const auto& c : held) closed += c->closedWithin(std::chrono::milliseconds(200)) ? 1 : 0;
  // The page's two connections and at most cap - 2 strangers are left.
  EXPECT_GE(closed, strangers - (cap - 2));
  // Oldest first: the last stranger is still open.
  EXPECT_FALSE(held.back()->closedWithin(std::chrono::milliseconds(100)));
}

// Strangers share a bounded amount of header memory: past it their requests
// are refused, while the page (and a stranger once the others are gone) is
// served.
TEST_F(Limited, StrangersShareABoundedHeaderMemory) {
  start({.strangerHeaderBytes = 256 << 10});
  // About 100 KiB per stranger against a 256 KiB shared budget, so only two or so fit.
  const std::string big = "X-Big-1: " + std::string(50 << 10, 'b') + "\r\nX-Big-2: " + std::string(50 << 10, 'b') + "\r\n";
  std::vector<std::unique_ptr<Conn>> held;
  for (int i = 0; i < 12; ++i) {
    held.push_back(std::make_unique<Conn>(port_));
    held.back()->send("GET /specs.json HTTP/1.1\r\nHost: x\r\n" + big);  // never finished
  }
  int refused = 0;
  // At least 8 of the 12 unfinished headers are refused with 503.
  for (const auto& c : held) refused += c->status(std::chrono::milliseconds(1500)) == 503 ? 1 : 0;
  EXPECT_GE(refused, 8);

  // The page, with a large header of its own on a connection that showed the token.
  Conn page(port_);
  page.send(get("/api/state", withToken()));
  EXPECT_EQ(page.status(), 200);
  std::string pageHeader = withToken();
  // Six 50 KiB headers, about 300 KiB, exceed the strangers' budget. They are served because this
  // connection showed the token.
  for (int i = 0; i < 6; ++i) pageHeader += "X-Page-" + std::to_string(i) + ": " + std::string(50 << 10, 'p') + "\r\n";
  page.send(get("/api/state", pageHeader));
  EXPECT_EQ(page.status(), 200);

  // Closing the held strangers frees their header memory. The pause lets the server notice the
  // closes.
  held.clear();
  // Given back: a stranger's large header fits again.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  Conn later(port_);
  later.send(get("/favicon.svg", big));
  EXPECT_EQ(later.status(), 200);
}

}  // namespace
}  // namespace gui
