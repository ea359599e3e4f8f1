// A feature's failure as the page receives it: the status of its kind and
// {"error": its text}.
#include <gtest/gtest.h>

#include <cerrno>

#include "gui/features.h"
#include "gui/transport/http.h"

namespace gui {
namespace {

TEST(Answers, EachKindHasItsStatus) {
  struct Case {
    Refusal kind;
    unsigned status;
  };
  const Case cases[] = {
      {Refusal::invalid, 400},  {Refusal::wrongPassphrase, 401}, {Refusal::notFound, 404},   {Refusal::conflict, 409},
      {Refusal::locked, 428},   {Refusal::failed, 500},          {Refusal::unreachable, 502},
  };
  for (const auto& c : cases) {
    const std::string text = "refused <because> \"so\"";
    Reply made, direct;
    writeRefusal(made, refused(c.kind, text));
    writeRefusal(direct, c.kind, text);
    for (Reply* w : {&made, &direct}) {
      EXPECT_EQ(w->statusCode(), c.status) << static_cast<int>(c.kind);
      EXPECT_EQ(w->headerValue("Content-Type"), "application/json");
      EXPECT_EQ(w->body(), "{\"error\":\"refused \\u003cbecause\\u003e \\\"so\\\"\"}\n");
    }
  }
}

TEST(Answers, KindSurvivesWrappingAndPlainFailuresAre500) {
  // A refusal passed up through a step that names itself keeps its kind.
  auto wrapped = errs::Errorf("add host: {}", refused(Refusal::conflict, "taken"));
  EXPECT_EQ(refusalOf(wrapped), Refusal::conflict);
  Reply w;
  writeRefusal(w, wrapped);
  EXPECT_EQ(w.statusCode(), 409u);
  EXPECT_EQ(w.body(), "{\"error\":\"add host: taken\"}\n");

  // A failure of another module is no refusal, whatever fixed failure it
  // carries.
  for (const auto& err : {errs::Error::FromErrno(ENOENT, "open", "/nowhere"), errs::Error("not found")}) {
    EXPECT_EQ(refusalOf(err), Refusal::failed) << err.Text();
    Reply plain;
    writeRefusal(plain, err);
    EXPECT_EQ(plain.statusCode(), 500u);
    EXPECT_EQ(plain.body(), "{\"error\":\"" + err.Text() + "\"}\n");
  }
}

TEST(Answers, StateOrRefusal) {
  Reply ok;
  writeState(ok, std::string(R"({"hosts":[]})"));
  EXPECT_EQ(ok.statusCode(), 200u);
  EXPECT_EQ(ok.headerValue("Content-Type"), "application/json");
  EXPECT_EQ(ok.body(), "{\"hosts\":[]}\n");

  Reply no;
  writeState(no, refuse(Refusal::notFound, "No such tunnel."));
  EXPECT_EQ(no.statusCode(), 404u);
  EXPECT_EQ(no.body(), "{\"error\":\"No such tunnel.\"}\n");
}

}  // namespace
}  // namespace gui
