// The connection progress reporter and the host-key question over a real
// WebSocket: the events' members, the step that never goes back, what is
// dropped after "ready", and how the question ends.
#include "gui/progress.h"

#include <gtest/gtest.h>

#include <future>

#include <boost/beast/core/buffers_to_string.hpp>

#include "gui/transport/ws_testutil.h"

namespace gui {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using namespace std::chrono_literals;

class ProgressTest : public testutil::WsTest {
 protected:
  void SetUp() override {
    WsTest::SetUp();
    ws = connect(page);
  }
  // The session goes before the server that runs it.
  void TearDown() override {
    ws.reset();
    WsTest::TearDown();
  }
  // The next event the page receives, with "ms" checked and taken out.
  json event() {
    beast::flat_buffer buf;
    page.read(buf);
    EXPECT_TRUE(page.got_text());
    json e = json::parse(beast::buffers_to_string(buf.data()));
    EXPECT_TRUE(e["ms"].is_number_integer()) << e;
    EXPECT_GE(e["ms"].get<int64_t>(), 0);
    e.erase("ms");
    return e;
  }
  void say(std::string_view text, bool binary = false) {
    page.binary(binary);
    page.write(asio::buffer(text));
  }

  WsClient page{ioc};
  std::shared_ptr<WsSession> ws;
};

TEST_F(ProgressTest, EventsAndSteps) {
  // An error before "begin": no step.
  Progress early(*ws);
  early.fail("host \"x\": not found");
  EXPECT_EQ(event(), json::parse(R"({"event":"error","steps":5,"error":"host \"x\": not found"})"));

  Progress p(*ws);
  p.begin("Box", "SSH 10.0.0.1:22");
  EXPECT_EQ(event(), json::parse(R"({"event":"begin","title":"Box","sub":"SSH 10.0.0.1:22","steps":5})"));
  p.stage(sshx::StageConnect, "10.0.0.1:22");
  EXPECT_EQ(event(), json::parse(R"({"event":"stage","title":"Opening the connection","stage":"connect",)"
                                 R"("detail":"10.0.0.1:22","step":2,"steps":5})"));
  p.stage("rekey", "");  // not in the order: its own name, the step so far
  EXPECT_EQ(event(), json::parse(R"({"event":"stage","title":"rekey","stage":"rekey","step":2,"steps":5})"));
  p.stage(sshx::StageVerify, "SHA256:abc");
  EXPECT_EQ(event()["step"], 3);
  p.stage(sshx::StageJump, "j:22");  // the step never goes back
  EXPECT_EQ(event()["step"], 3);
  p.ready();
  EXPECT_EQ(event(), json::parse(R"({"event":"ready","step":5,"steps":5})"));
  p.stage(sshx::StageAuth, "root");  // dropped after "ready"
  p.fail("connection lost");         // still sent
  json e = event();
  EXPECT_EQ(e["event"], "error");
  EXPECT_EQ(e["error"], "connection lost");
}

// While the question waits, keystrokes, answers that are no boolean and
// resizes are dropped; {"trust": false} answers it.
TEST_F(ProgressTest, QuestionTakesOnlyABooleanAnswer) {
  Progress p(*ws);
  auto answer = std::async(std::launch::async, [&] { return p.askHostKey("h:22", "ssh-ed25519", "SHA256:fp"); });
  EXPECT_EQ(event(), json::parse(R"({"event":"hostkey","title":"h:22","sub":"ssh-ed25519","stage":"verify",)"
                                 R"("detail":"SHA256:fp"})"));
  say("yes\r", true);
  for (auto text : {R"({"trust":null})", R"({"trust":"yes"})", R"({"trust":1})", R"({"rows":30,"cols":100})", "{"})
    say(text);
  EXPECT_EQ(answer.wait_for(300ms), std::future_status::timeout);
  say(R"({"trust":false})");
  auto got = answer.get();
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_FALSE(*got);
}

// No answer in time declines the key and leaves the socket open, so the
// failure that follows still reaches the page.
TEST_F(ProgressTest, UnansweredQuestionDeclines) {
  Progress p(*ws, 200ms);
  auto got = p.askHostKey("h:22", "ssh-ed25519", "SHA256:fp");
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_FALSE(*got);
  EXPECT_FALSE(ws->ended());
  EXPECT_EQ(event()["event"], "hostkey");
  p.fail("host key for h:22 was not accepted");
  EXPECT_EQ(event()["error"], "host key for h:22 was not accepted");
}

// A page that goes away during the question: the prompt's failure.
TEST_F(ProgressTest, ClosedSocketFailsTheQuestion) {
  Progress p(*ws);
  auto answer = std::async(std::launch::async, [&] { return p.askHostKey("h:22", "ssh-ed25519", "SHA256:fp"); });
  EXPECT_EQ(event()["event"], "hostkey");
  page.close(beast::websocket::close_code::normal);
  ASSERT_EQ(answer.wait_for(10s), std::future_status::ready);
  auto got = answer.get();
  ASSERT_FALSE(got);
  EXPECT_TRUE(errs::Is(got.error(), errSessionEnded));
}

}  // namespace
}  // namespace gui
