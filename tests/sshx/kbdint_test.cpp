// A server that asks keyboard-interactive questions without end: no OpenSSH
// set-up does that, so a small libssh server plays it. The client must give up
// after its round limit with the usual "unable to authenticate" failure.
#include <arpa/inet.h>
#include <libssh/server.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <thread>

#include "helpers.h"

namespace {

using namespace sshxtest;

TEST(KeyboardInteractive, EndlessRoundsAreCapped) {
  ts::TempHome home;
  ts::TempDir dir;
  auto hostkey = ts::KeyPair::Make(dir.Path() / "hostkey");
  ssh_bind bind = ssh_bind_new();
  ASSERT_NE(bind, nullptr);
  int port = 0;
  int verbosity = SSH_LOG_NOLOG;
  ssh_bind_options_set(bind, SSH_BIND_OPTIONS_BINDADDR, "127.0.0.1");
  // A port of 0 lets the kernel choose one; the chosen port is read back from the bind's socket
  // once it listens.
  ssh_bind_options_set(bind, SSH_BIND_OPTIONS_BINDPORT, &port);
  ssh_bind_options_set(bind, SSH_BIND_OPTIONS_HOSTKEY, hostkey.privatePath.c_str());
  ssh_bind_options_set(bind, SSH_BIND_OPTIONS_LOG_VERBOSITY, &verbosity);
  ASSERT_EQ(ssh_bind_listen(bind), SSH_OK) << ssh_get_error(bind);
  // The port the kernel picked.
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(ssh_bind_get_fd(bind), reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);

  // Counts the responses the client sends; the server thread writes it and the test reads it after
  // the join.
  std::atomic<int> answers{0};
  std::thread server([&] {
    ssh_session s = ssh_new();
    if (ssh_bind_accept(bind, s) == SSH_OK && ssh_handle_key_exchange(s) == SSH_OK) {
      const char* prompts[] = {"Password: "};
      char echo[] = {0};
      // The loop runs until ssh_message_get returns no message, as when the client disconnects.
      while (ssh_message msg = ssh_message_get(s)) {
        if (ssh_message_type(msg) == SSH_REQUEST_AUTH && ssh_message_subtype(msg) == SSH_AUTH_METHOD_INTERACTIVE) {
          // Every keyboard-interactive request, whether it starts the method or answers a prompt,
          // gets another one-prompt round until 50 answers. That is well above the client's cap,
          // so the client, not the server, ends the exchange.
          if (ssh_message_auth_kbdint_is_response(msg)) ++answers;
          if (answers < 50)
            ssh_message_auth_interactive_request(msg, "", "", 1, prompts, echo);
          else
            ssh_message_reply_default(msg);
        } else {
          // Any other request, such as "none" or password, is refused, and only
          // keyboard-interactive is offered, so the supplied password is never accepted.
          ssh_message_auth_set_methods(msg, SSH_AUTH_METHOD_INTERACTIVE);
          ssh_message_reply_default(msg);
        }
        ssh_message_free(msg);
      }
    }
    ssh_disconnect(s);
    ssh_free(s);
  });

  sshx::Target t;
  t.Address = "127.0.0.1";
  t.Port = port;
  t.Username = "someone";
  t.Password = "pw";
  // The temporary home trusts no host here, so any host key is accepted.
  t.HostKey = [](auto&, auto&, auto&) -> errs::Result<bool> { return true; };
  auto c = sshx::Dial(t);
  // Joining before reading answers makes the count final.
  server.join();
  ssh_bind_free(bind);
  ASSERT_FALSE(c);
  EXPECT_NE(c.error().Text().find("unable to authenticate"), std::string::npos) << c.error().Text();
  // Eight answers show the client's round limit.
  EXPECT_EQ(answers.load(), 8);
}

}  // namespace
