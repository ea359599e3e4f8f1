// File helpers and a temporary folder for the session log and history tests.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "gui/gui.h"

namespace gui::testutil {

inline std::string readFile(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

inline void writeFile(const std::string& p, std::string_view data) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(data.data(), static_cast<std::streamsize>(data.size()));
}

// A fixture with a fresh folder, removed afterwards.
class TempFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "quillot-log-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  std::string dir;
};

// A server over a vault in the folder, as the program makes it.
inline std::unique_ptr<Backend> newServer(const std::string& dir) {
  auto made = New(dir + "/vault.yaml", dir + "/secrets.age");
  if (!made) {
    ADD_FAILURE() << made.error().Text();
    return nullptr;
  }
  return std::move(*made);
}

// Runs one request through the server's route table, as the server would
// after the token check.
inline Reply call(Backend& b, http::verb method, const std::string& target, const std::string& body = {}) {
  auto path = target.substr(0, target.find('?'));
  auto m = b.http().handler().match(method, path);
  Reply w;
  if (m.route == nullptr) {
    w.status(405);
    return w;
  }
  http::request<http::string_body> msg{method, target, 11};
  msg.body() = body;
  msg.prepare_payload();
  Request r(std::move(msg), m.params);
  m.route->handler(w, r);
  return w;
}

}  // namespace gui::testutil
