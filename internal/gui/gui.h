// The application server of one process: the application state (app.h)
// served by the HTTP server (server.h), with every route of the program.
#pragma once

#include <memory>
#include <stop_token>
#include <string>

#include "errs/error.h"
#include "gui/app/app.h"
#include "gui/transport/server.h"

namespace gui {

class Backend {
 public:
  Backend(std::unique_ptr<App> app, std::unique_ptr<Server> http);
  ~Backend();

  // Starts serving and returns the page's URL (see Server::start).
  errs::Result<std::string> Start(std::stop_token lifetime) { return http_->start(std::move(lifetime)); }

  App& app() { return *app_; }
  Server& http() { return *http_; }

 private:
  std::unique_ptr<App> app_;
  std::unique_ptr<Server> http_;
};

// Builds the application server for the vault and secrets files: loads the
// vault (a sealed one waits behind an empty placeholder until it is unlocked;
// any other failure to load it is returned), makes the run's token and
// registers every route. Nothing else is read before it is needed.
errs::Result<std::unique_ptr<Backend>> New(const std::string& vaultPath, const std::string& secretsPath);

}  // namespace gui
