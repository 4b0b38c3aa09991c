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
  explicit AppFixture(std::string stdin_data = "") : in(std::move(stdin_data)) {
    app.std_in = &in;
    app.std_out = &out;
    app.std_err = &err;
    app.getenv = [this](std::string_view name) {
      auto it = env.find(std::string(name));
      return it == env.end() ? std::string() : it->second;
    };
    app.is_terminal = [] { return false; };
    app.builtin_base_url = "";
  }

  io::StringReader in;
  io::StringWriter out;
  io::StringWriter err;
  std::map<std::string, std::string> env;
  App app;
};

}  // namespace corvane::cli
