#pragma once

#include <map>
#include <memory>
#include <string>

#include "cli/app.h"
#include "platform/io.h"

namespace corvane::cli {

// An App wired to in-memory streams and an environment table, for in-process tests of the run
// context and the failure reporter.
struct AppFixture {
  explicit AppFixture(std::string stdin_data = "") : In(std::move(stdin_data)) {
    App.StdIn = &In;
    App.StdOut = &Out;
    App.StdErr = &Err;
    App.Getenv = [this](std::string_view name) {
      auto it = Env.find(std::string(name));
      return it == Env.end() ? std::string() : it->second;
    };
    App.IsTerminal = [] { return false; };
    App.BuiltinBaseURL = "";
  }

  io::StringReader In;
  io::StringWriter Out;
  io::StringWriter Err;
  std::map<std::string, std::string> Env;
  cli::App App;
};

}  // namespace corvane::cli
