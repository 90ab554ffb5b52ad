// Browser mode from start to end: the server, the one line that tells the
// user where the program is, the browser (given a launch file, so that the
// token is on no command line), and the wait for a termination request.
#pragma once

#include <ostream>

#include "app/app.h"
#include "common/result.h"
#include "platform/instance.h"
#include "shell/web/server.h"

namespace shell::web {

struct RunOptions {
  int port = 0;
  bool openBrowser = true;
  // The program's instance lock, when it holds one: its note then names the
  // address without the token, for a second start to print.
  platform::InstanceLock* instance = nullptr;
};

// Serves app until a termination request, then shuts its core down once. The
// caller has called CatchTerminationRequests before starting any thread.
// Fails only when the server cannot start.
common::Status Run(app::App& app, const RunOptions& opts, std::ostream& out, std::ostream& err);

}  // namespace shell::web
